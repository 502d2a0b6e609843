// The covariance matrices of a point as full matrices, the phenotypic
// covariance matrix, the report of one covariance matrix with its
// eigenvalues, correlations and variance ratios, and the approximate
// sampling errors of ratios and correlations by the delta method.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/arraynd.h"
#include "output/approxai_covs.h"
#include "units/run_units.h"

namespace tarsil {

// sig(i, j, k): element (i, j) of covariance matrix k (0 the residual,
// 1..krand the random effects), i, j in 1..mfit.
using CovArray = base::ArrayND<double, 3>;

// Allocates sig for the current model (1..mfit, 1..mfit, 0..krand).
void alloc_sig(CovArray& sig);

// Unpacks model.cov into full symmetric matrices (zero outside each
// matrix's order). A diagonal matrix with one common variance puts that
// variance on every diagonal place. Residual elements held at zero are
// forced to zero (with a screen line when they were not). In a
// random-regression analysis the residual blocks go to residualvars.eevec.
void covvec2sig(CovArray& sig);

// The covariance matrices of a point in the units of the traits.
struct UserCovariances {
  CovArray sig{"user sig"};  // laid out as covvec2sig lays them
  // The residual matrices of the steps of a random regression, as
  // residualvars.eevec holds them (upper triangle by rows, column s step
  // s); empty in other analyses.
  base::Mat<double> residual_steps{"user residual steps"};
};

// The matrices of sig, and the residual matrices of the steps of a random
// regression (residualvars.eevec), taken from standard units into the units
// of the traits: element (i, j) of matrix k times the units of rows i and j
// (units/data_scale.h). Neither is changed.
UserCovariances sig_to_user(const CovArray& sig);

// The trait of row i of covariance matrix irand; stops the run ("err
// get_iq") when the model tables hold none.
std::int32_t get_iq(std::int32_t irand, std::int32_t i);

// Where covariance component c is a variance of a random effect's matrix
// at lower rank that is zero at that rank (its row at zero, and without
// variance given the rows before it as well: a matrix of rank 0, or a row
// at zero uncorrelated with the rest), the row and matrix, as "row 1 of
// "litter""; empty otherwise. sig: the matrices in the units of the traits.
std::string variance_at_zero(std::int32_t c, const CovArray& sig);

// The phenotypic covariance matrix of the traits (univariate and
// multivariate analyses) into sigp (mfit x mfit) and, behind the
// components, into estimates.covvec; phenvar tells whether it was formed.
void calc_phenvars(const CovArray& sig, bool& phenvar, base::Mat<double>& sigp);

// Delta-method sampling errors from positions in derivs.hess2: of the
// correlation x / sqrt(y z) and of the ratio x / y. 0 for a numerator held
// fixed, -1 when the approximation fails.
void corr_se(std::int32_t ix, std::int32_t iy, std::int32_t iz, double x, double y, double z, double& se);
void hsq_se(std::int32_t ix, std::int32_t iy, double x, double y, double& se);
// The same from given sampling (co)variances.
double vratio_se(double x, double y, double vx, double cxy, double vy);
double correl_se(double x, double y, double z, double vx, double vy, double vz, double cxy, double cxz, double cyz);

// The report of one covariance matrix on out: variances (and ratios) of a
// diagonal matrix, or the lower triangle, the eigenvalues and the
// correlations with variance ratios; then, with options.serrors, every
// element that is a covariance component with its sampling error and that
// of its correlation or ratio. irand: 0 residual, 1..krand random effects,
// krand + 1 phenotypic, krand + 2 the sum of two random effects. zig holds
// the matrix (mfit x mfit). qjsum (1..nsigz, index 0 unused) receives the
// listed lines, txsum (1..4, 0..krand+1) the LaTeX values. Beside the
// sampling errors of a matrix that holds parameters the data cannot tell
// apart (inseparable, from the approximation of the sampling covariances),
// a line names them.
void write_covmat(std::ostream& out, std::int32_t irand, std::int32_t nfit, std::int32_t nrank,
                  const base::Mat<double>& zig, const base::Mat<double>& sigp, bool ratios,
                  std::vector<std::string>& qjsum, base::Mat<double>& txsum,
                  const approxai::Inseparable& inseparable);

}  // namespace tarsil
