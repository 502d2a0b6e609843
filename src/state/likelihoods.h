// State block likelihoods: the parts of the last log likelihood, the point
// whose factor the store holds, the counters of evaluations and the memo of
// evaluated points.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct LikelihoodsBlock {
  // (1..nparm) the point whose coefficient matrix the store holds
  // factorised: its residual covariance components (residualvars.varvecres)
  // in 1..nrparm, the rest of the parameter vector after them. A marker in
  // every element (0, -1, -99, -999.99) means no usable factor is held:
  // steps that overwrite the factor in place (the sparse inverse: -999.99)
  // set one, so that the next evaluation builds and factorises again.
  base::Vec<double> current{"current"};
  double detc = 0;  // log det of the coefficient matrix of the last evaluation
  double ypy = 0;   // y'Py of the last evaluation
  // Evaluations within the current iterate of a maximiser; the 10000th
  // stops the run.
  std::int32_t lcall = 0;
  // Memo of evaluated points (0..nparm, 1..200), one column per point,
  // oldest first: row 0 the log likelihood, then the point as in current.
  base::Mat<double> likesav{"likesav"};
  std::int32_t nlogl = 0;    // columns of likesav in use
  double xlast = -5e35;      // log likelihood of the newest memo column
  std::int32_t ncall = 0;    // evaluations that factorised anew
  std::int32_t nfactor = 0;  // builds and factorisations of the equations
  std::int32_t nreuse = 0;   // evaluations that used the factor held
  // Factorisations of the run by factorise_mmm, and of them those made by
  // columns because the supernodal scheme in force found a diagonal block
  // not positive definite in that matrix (the next goes by supernodes
  // again); the run's end reports them when there are such.
  std::int64_t factorisations = 0;
  std::int64_t column_retries = 0;
  // What the last factorisation that failed met, in a user's words, for
  // the log line that follows the message of a run that stops on it
  // (estimation/likelihood/factorise.h); empty after one that succeeded.
  std::string failed_factorisation;
  // The term that takes log L of the records in standard units to log L of
  // the records in the user's units (estimation/likelihood/units_term.h),
  // set once with the likelihood.
  double units_term = 0;
};

inline LikelihoodsBlock likelihoods;

}  // namespace tarsil
