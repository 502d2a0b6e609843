// State block estimates: the reader's part (per covariance matrix flags).
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct EstimatesBlock {
  base::Vec<bool> change2logs{"change2logs"};  // 0..mrand
  base::Vec<bool> logdiagonals{"logdiagonals"};  // per random-effect matrix
  bool reorder = false;     // the equations may be re-ordered during the iterations
  std::int32_t nparm = 0;  // number of parameters to estimate

  // ---- The parameter vector and its bookkeeping (covariance parameterisation)
  // Per covariance matrix 0..krand: parameterisation word, 8 characters:
  // "Variance", "Cholesky", "Original" or "CanonDec".
  base::Vec<std::string> para_form{"para_form"};
  // Per matrix 0..krand: number of parameters (allocated by set_nparms).
  base::Vec<std::int32_t> nnparm{"nnparm"};
  std::int32_t nrparm1 = 0;  // parameters of the residual matrix (all steps)
  std::int32_t nrparm2 = 0;  // parameters of the random effect with option PEQ
  std::int32_t nrparm = 0;   // nrparm1 + nrparm2
  std::int32_t ngparm = 0;   // parameters of the other random effects
  std::int32_t nsigs = 0;    // covariance components of all matrices
  std::int32_t nsigz = 0;    // length of covvec: components and their functions
  std::int32_t mestep = 1;   // residual step being turned into parameters or rebuilt
  std::int32_t npreres = 0;  // parameters ahead of the canonical ones
  // Pivot order of the Cholesky factors, (place, matrix 0..krand): for
  // matrix m of order k and residual step s, entry k (s - 1) + t is the row
  // at place t. (The trailing subscript of extent 1 is left out.)
  base::Mat<std::int32_t> index{"index"};
  // Per parameter 1..nparm.
  base::Vec<double> parvec{"parvec"}, parbest{"parbest"};
  base::Vec<std::string> parnames{"parnames"};  // 14 characters
  base::Vec<bool> parlogs{"parlogs"};           // the parameter is a natural logarithm
  base::Vec<bool> notfixed{"notfixed"};         // the parameter is estimated
  base::Mat<std::int32_t> iparnos{"iparnos"};   // (1:4, parameter): matrix, row, column, step
  // Parameter number of each factor element, (row place, column place,
  // matrix 0..krand, residual step).
  struct ParameterMap {
    base::Vec<std::int32_t> v{"jparnos"};
    std::int32_t n = 0, nmat = 0, nstep = 0;
    void allocate(std::int32_t order, std::int32_t krand, std::int32_t steps) {
      n = order;
      nmat = krand + 1;
      nstep = steps;
      v.allocate(1, static_cast<base::index_t>(n) * n * nmat * nstep);
    }
    bool allocated() const { return v.allocated(); }
    void fill(std::int32_t x) { v.fill(x); }
    std::int32_t& operator()(std::int32_t a, std::int32_t b, std::int32_t m, std::int32_t s) {
      return v(1 + (a - 1) + static_cast<base::index_t>(n) *
                                 ((b - 1) + static_cast<base::index_t>(n) * (m + nmat * (s - 1))));
    }
  };
  ParameterMap jparnos;
  base::Vec<double> covvec{"covvec"};  // covariance components, nsigz of them
  double xbest = -5e35;                // best log likelihood so far
  double xbest00 = 0;                  // the same without the penalty
};
inline EstimatesBlock estimates;

}  // namespace tarsil
