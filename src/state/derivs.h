// State block derivs: first derivatives of log L, the average-information
// matrix on the covariance scale and on the scale of the estimated
// parameters, the matrix, gradient and Newton step of the free parameters
// of an iterate (which parameters are free the block does not say: the
// maximiser passes that on as a value), and the sampling covariances of the
// covariance components. Half-stored matrices are the upper triangle by
// rows (ihmssf), npp = nparm(nparm+1)/2.
#pragma once

#include <cstdint>

#include "base/array.h"
#include "base/arraynd.h"

namespace tarsil {

struct DerivsBlock {
  base::Vec<double> devc{"devc"};    // (nparm) derivative of log|C| + y'Py
  base::Vec<double> devcc{"devcc"};  // (nparm) its quadratic part of reduced-rank effects
  base::Vec<double> devl1{"devl1"};  // (nparm) first derivatives of log L
  double lnorm = 0;                  // norm of devl1
  base::Vec<double> dypy2{"dypy2"};  // (npp) sums of products of the working variables
  base::Vec<double> devl2{"devl2"};  // (npp) -1/2 dypy2: average information of log L
  base::Vec<double> der1{"der1"};    // (nparm) first derivatives on the parameter scale
  base::Vec<double> der2{"der2"};    // (npp) average information on the parameter scale
  base::Vec<double> der22{"der22"};  // (npp) second-order terms of the reparameterisation
  bool jdentity = false;             // the last transformation was the identity
  // der2 holds the second-derivative terms of the parameterisation (the
  // matrix of a Newton step, no longer the average information itself).
  bool second_terms = false;
  // (nparm) 0, or the parameter whose step a parameter takes: canonical
  // eigenvalues that meet move as one, their first free one leading.
  base::Vec<std::int32_t> tied_to{"tied_to"};
  std::int32_t ntied = 0;                    // parameters that take another's step
  base::Vec<double> hess{"hess"};            // (npp) matrix of the free parameters
  base::Vec<double> grad{"grad"};            // (nparm) gradient of the free parameters
  base::Vec<double> newtsteps{"newtsteps"};  // (nparm) Newton step of the free parameters
  base::Mat<double> hess2{"hess2"};          // (nsigz, nsigz) sampling covariances
  // (mfit, mfit, 0..krand+1): position of element (i, j) of matrix k among
  // the components and their linear functions.
  base::ArrayND<std::int32_t, 3> cov2vec{"cov2vec"};
  // Whether the adjoints of the backward sweep (sparse.foff, the size of
  // the factor) stay from one sweep to the next, decided at the first sweep
  // of an estimation and forgotten when its iterates end. With by_peak they
  // are kept where that sweep raised the run's resident peak above
  // everything the run held before it (the set-up, the factorisation, the
  // average information) by at least their size, so that holding them
  // through the passes of the next iterate leaves the peak as it is; else
  // they are freed after every sweep (the factorisation then holds about as
  // much as the sweep, and they would raise the peak by their size). The
  // tests set always or never.
  enum class Rule { by_peak, always, never };
  struct KeptAdjoints {
    Rule rule = Rule::by_peak;
    bool decided = false;
    bool kept = false;
    std::uint64_t peak_before = 0;  // the run's resident peak before the first sweep
  };
  KeptAdjoints adjoints;
};

inline DerivsBlock derivs;

}  // namespace tarsil
