// The REML log likelihood of a parameter vector.
//
// -2 log L = log|C| + y'Py + sum over random effects i (other than the one
// carried by the residuals, "PEQ") of [q_i log|A_i| + m_i log|G_i|]
//            + sum over trait combinations l of n_l log|R_l|
//            (random regression or residuals by record: the sum of the
//            log determinants over all records)
//            + the log factors of the weights + the penalty,
// C the coefficient matrix of the mixed-model equations, q_i the number of
// coefficients fitted per level of effect i, A_i its relationship matrix
// (log|A_i| = the sum of the logarithms of the Mendelian sampling factors
// d of its pedigree), m_i its levels, G_i its covariance matrix, n_l the
// subjects with combination l and R_l their residual covariance matrix. No
// constant (no multiple of log 2 pi) is added. For a full-rank X this is
// log|V| + log|X'V^-1 X| + y'Py, V = ZGZ' + R.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Evaluates the point x (n parameters, residual ones first). mode: 0 a
// trial point (the memo may answer), 1 also derivative matrices of the
// covariance inverses (and of penalties), -1 an ordinary point, -2
// evaluation only (nothing is kept: log determinants and the held point
// are cleared, no solutions, no bookkeeping). An invalid point gives
// minus2logl 1e36 and logl -1e36. Keeps the memo, the counters, the best
// point (BestPoint) and its solutions. The 10000th call within one iterate
// (likelihoods.lcall) stops the run.
void loglike(base::Vec<double>& x, std::int32_t n, double& minus2logl, double& logl, std::int32_t mode);

namespace likelihood {

// The working values of one evaluation, shared by its steps.
struct Evaluation {
  base::Vec<double>& x;
  std::int32_t n;
  double& minus2logl;
  double& logl;
  std::int32_t mode;
  bool newfactor = false;  // the equations were built and factorised for this point
  bool found = false;      // the memo answered
  bool invalid = false;    // the point cannot be evaluated
  double logl_unpen = 0;   // log L before the penalty
};

// Sums the terms of -2 log L into minus2logl, then adds the penalty in
// penalised runs; sets logl_unpen and logl.
void calc_logl(Evaluation& e);
// Adds the penalty of the penalty choice to minus2logl (nfit: the order of
// fit of the first random effect); penalties.penpen and penscale.
void add_penalty(Evaluation& e, std::int32_t nfit);
// Counters and timing of a new factorisation, the held point, the memo and
// the best point of the run with BestPoint and its solutions.
void housekeeping(Evaluation& e);
// The phenotypic covariance matrix of the point (order numbers.mfit) added
// into p.
void get_phenvarmat(Evaluation& e, base::Mat<double>& p);

}  // namespace likelihood

}  // namespace tarsil
