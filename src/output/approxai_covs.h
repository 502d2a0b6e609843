// Steps of the approximate sampling covariances (approxai_covs, declared in
// write_estimates.h), open to the tests.
//
// Function numbers: 1..nsigs the covariance components (residual, with one
// block per residual step in random-regression analyses; the PEQ effect;
// the other random effects; each matrix by rows of its upper triangle, the
// diagonal only for a diagonal matrix, one number for a matrix with one
// common variance); then, in UNI and MUV analyses, the phenotypic
// covariances of traits i <= j at nsigs + ihmssf(i, j, nq) (of the
// mfit(mfit+1)/2 numbers reserved for them the rest stay empty); last the
// user functions of the SE+ block. The same numbering places the values in
// estimates.covvec and the names in estimates.covnames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil::approxai {

// Under weights that follow the sire, dam and residual variances of the
// point (SD-M) the information at the estimates (AvInfoCovs, AvInfoParms)
// is written by an estimation by Powell's search or the simplex whose end
// the Newton steps on differences of log L confirm (search_end_checks.h);
// one that ended unconverged, was given --pivot or ran with an earlier
// version wrote none. A run that asks for it (run: "--sample",
// "--readai") where either file is missing is refused in words, naming
// the files, why, and what to run instead, before any other work (the
// sampling run had stopped on "Error opening file"). Returns where both
// are there or the weights are others.
void refuse_information_under_sire_dam_weights(const std::string& run);

// Function number of element (r1, r2) of matrix m (0 the residual,
// 1..krand the random effects) in residual step `step`; 0 when the element
// has none. Valid for the residual of random-regression analyses too, whose
// elements have no entry in derivs.cov2vec.
std::int32_t component_number(std::int32_t m, std::int32_t step, std::int32_t r1, std::int32_t r2);

// The unit of each covariance component (function numbers 1 .. nsigs; entry
// 0 unused): the product of the units of its row and column
// (units/data_scale.h). The values and sampling covariances in
// standard units times these are those in the units of the traits.
std::vector<double> component_units();

// The parameters (numbers from free, the rows of block in that order) that
// take part in the combinations without information of the symmetric
// block: those holding a tenth or more of the largest element of an
// eigenvector of one of its nnull smallest eigenvalues (nnull 0: of those
// that are zero to rounding, 1e-8 of the largest in size, if any). Empty
// when the block has no such combination.
std::vector<std::int32_t> dependent_parameters(base::Mat<double> block, const std::vector<std::int32_t>& free,
                                               std::int32_t nnull);

// Whether an information matrix has full rank is decided on its
// correlation form, H(a, b) / sqrt(H(a, a) H(b, b)) over the rows taken
// (its diagonal 1, its eigenvalues from 0 to its order, whatever the units
// of the parameters): an eigenvalue below null_information is a
// combination without information, one at or below -null_information
// makes the matrix no information matrix. The limit lies far above the
// rounding of the matrix (some 1e-14 either side of 0), so that the same
// analysis with its equations in another order comes to the same
// decision.
inline constexpr double null_information = 1e-6;

struct CorrelationForm {
  std::vector<std::int32_t> rows;  // the rows taken, in their order
  std::vector<double> scale;       // 1 / sqrt(H(a, a)) of each
  std::vector<double> eig;         // eigenvalues, ascending
  base::Mat<double> vectors;       // their eigenvectors, by columns
  bool valid = false;  // every element finite, every diagonal positive, decomposed
  std::int32_t nnull = 0;  // eigenvalues below null_information
  bool indefinite = false;  // an eigenvalue at or below -null_information
  std::int32_t rank() const { return static_cast<std::int32_t>(rows.size()) - nnull; }
  // The parameters of the combinations without information (the rule of
  // dependent_parameters on its nnull smallest eigenvalues).
  std::vector<std::int32_t> dependent() const;
};

// The correlation form of the rows of the half-stored matrix h of order n
// (ihmssf) and its eigen decomposition.
CorrelationForm correlation_form(const base::Vec<double>& h, std::int32_t n, const std::vector<std::int32_t>& rows);

// The words that say that the named parameters cannot be told apart, as
// the screen, the log and the estimates summary give them.
std::string inseparable_line(const std::string& names);

// What an approximation (approx_svars) found the data cannot tell apart:
// the names, as listed, and the matrix (0 the residual, 1..krand the
// random effects) of each of them. Empty names when nothing.
struct Inseparable {
  std::string names;
  std::vector<std::int32_t> matrices;
  bool involves(std::int32_t m) const {
    for (const std::int32_t k : matrices)
      if (k == m) return true;
    return false;
  }
};

// Sampling covariances of the components into the leading nsigs x nsigs
// block of derivs.hess2 (cleared whole first); options.serrors tells
// whether they were formed. A component whose sampling variance could not
// be formed gets a negative diagonal element, which the readers print as a
// failed approximation. Returns the parameters it found the data cannot
// tell apart.
Inseparable approx_svars();

// The derivatives of the components with respect to the parameters par
// (laid out as for delta_method): d component c / d parameter p = d, one
// term per pair (a pair may have two terms, summed); failed(c) for a
// component of a matrix whose parameters are not factor elements or the
// components themselves. An element of a factor held at zero is 0 in the
// matrix at lower rank.
struct JacobianTerm {
  std::int32_t c, p;
  double d;
};
struct Jacobian {
  std::vector<JacobianTerm> terms;
  std::vector<bool> failed;  // 1..nsigs
};
Jacobian component_jacobian(const base::Vec<double>& par);

// Delta method: derivs.hess2(1:nsigs, 1:nsigs) := J hess J', J the
// derivatives of the components with respect to the parameters par (the
// parameter vector of the point of the information matrix, in the
// parameterisation that estimates.iparnos, index, parlogs and para_form
// describe). Components of matrices whose parameters are not factor
// elements or the components themselves are marked failed.
void delta_method(const base::Mat<double>& hess, const base::Vec<double>& par);

// Coefficients of every function (nsigz x nsigz) and derivs.cov2vec.
void set_lin_funcs(base::Mat<double>& linfun);

// Rows and columns nsigs+1..nsigz of derivs.hess2 from linfun; a function
// built on a failed one fails too.
void calc_add_svars(const base::Mat<double>& linfun);

}  // namespace tarsil::approxai
