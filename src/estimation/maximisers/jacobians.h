// The first derivatives and the average-information matrix carried from the
// covariance scale to the scale of the estimated parameters.
//
// The derivative steps give derivs.devl1 and derivs.devl2 with respect to
// the element at each parameter position: the covariance element for a
// matrix parameterised as "Variance" (whose parameters are the elements of
// its Cholesky factor, diagonals optionally on the log scale), the
// parameter itself otherwise. With J(k, m) = d sigma_m / d theta_k and D =
// diag(natural value of a log-scale diagonal, 1 elsewhere):
//   der1 = D J devl1,  der2 = -(D J) devl2 (D J)'
// and, with the second-derivative terms, der2 = -(D (J devl2 J' + der22) D
// + C), der22 = sum_m devl1(m) d2 sigma_m / d theta d theta', C the
// diagonal term devl1-chain of the exponential of log-scale diagonals.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"
#include "state/estimates.h"
#include "state/numbers.h"
#include "state/model.h"
#include "state/residualvars.h"

namespace tarsil {

// derivs.der1, derivs.der2 (and derivs.der22 with lsecond) from
// derivs.devl1 and derivs.devl2 at estimates.parvec. jacmode: "spsjacob"
// (position list; the only mode with the second-derivative terms) or
// "newjacob" (parameter lists). lsecond with "newjacob" stops the run.
// estimates.parvec is read only, whether the call ends or stops.
void jacob_var2chol(bool lsecond, const std::string& jacmode);

// The block of matrix m (residual step `step`) of the Jacobian jacob
// (jacob(a, v) = d sigma_v / d theta_a) from the parameter lists, at the
// parameters x with their log-scale diagonals on the natural scale; c0, the
// parameters walked before, is advanced past the matrix. A parameter of
// another matrix in the range stops the run with "err jacob".
void get_newjacob(std::int32_t m, std::int32_t step, const base::Vec<double>& x, std::int32_t& c0,
                  base::Mat<double>& jacob, base::Vec<double>& jaclog);

namespace jacob_var2chol_internal {

// The walk over the covariance matrices in the order of their parameters:
// the residual once per residual step (estimates.mestep set), the effect
// carried by the residuals, the other random effects. f(m) is called for
// each; estimates.mestep is 1 afterwards.
template <class F>
void walk_matrices(F&& f) {
  for (std::int32_t s = 1; s <= model.rr_resteps; ++s) {
    estimates.mestep = s;
    f(0);
  }
  estimates.mestep = 1;
  if (residualvars.peq_model) f(residualvars.krndpeq);
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (k != residualvars.krndpeq) f(k);
}

// Number of parameters of matrix m as the parameter vector holds them.
std::int32_t matrix_parameters(std::int32_t m);

// Rank used for the rows of matrix m: the traits with repeated records for
// the effect carried by the residuals, the fitted rank otherwise.
std::int32_t matrix_rank(std::int32_t m);

// The matrix counts as diagonal (diagonal, or a random-regression residual
// with its covariances fixed at zero).
bool counted_diagonal(std::int32_t m);

// The position list of the walk: list(r) such that element (r, c) of the
// stacked matrices is parameter max(r, c) + list(min(r, c)), each matrix
// numbered by its own parameter count.
base::Vec<std::int32_t> position_list();

}  // namespace jacob_var2chol_internal

}  // namespace tarsil
