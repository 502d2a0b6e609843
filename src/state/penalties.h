// Penalised estimation: penalty choice and form, tuning factors, targets.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"
#include "base/arraynd.h"

namespace tarsil {

struct PenaltiesBlock {
  // The shrinkage target is to be built from an earlier run's estimates.
  bool best2phen = false;
  bool modifyrg = false;     // the genetic correlation matrix may be modified at the start
  bool force_check = false;  // a derivative-free search step is enforced
  bool singlepen = false;    // only a single tuning factor is used
  bool no_canon = false;     // the penalty is not applied to canonical eigenvalues
  double ptune = 0;          // tuning factor
  std::string penchoice;     // kind of penalty (6 characters), e.g. "CANEIG", "PACPAC"
  // Defaults the parameter-file reader sets before the file is read.
  bool no_unpen = true, read_pentarget = true, kulleib = false;
  bool limitlogl = false, lrange_set = false, splitpen = false;
  double penliklim = 1000.0;

  // Read from the PENALTY lines of the SPECIAL block.
  std::string pen_form;   // scale of the penalty on canonical eigenvalues (8 characters)
  std::string can_form;   // parameterisation of the canonical eigenvalues (8 characters)
  bool bothlogs = false;  // the LOG scale applies to both eigenvalue terms (LOGB)
  double lambda_low = 0, lambda_upp = 0;  // range of order statistics of canonical eigenvalues (EIGRA)
  double ceig_min = 0, ceig_max = 0;      // bounds of the canonical eigenvalues
  std::string split_type;                 // type of split of the traits: "A", "B" or "C" (SPLIT)
  std::int32_t npen1 = 0, npen2 = 0;      // traits in the first and second group of the split
  std::int32_t nmatpen = 0;               // number of covariance matrices penalised
  // (matrix 0..): position in the list of penalised matrices, 0 when not penalised.
  base::Vec<std::int32_t> iirndpen{"iirndpen"};
  // (position 1..): the covariance matrix penalised there, -1 when unused.
  base::Vec<std::int32_t> jjrndpen{"jjrndpen"};
  std::int32_t npenal = 0;                // number of tuning factors
  // Tuning factors in 1..npenal, ascending; element 0 holds -111.
  base::Vec<double> ptvec{"ptvec"};
  // (1..mfit): canonical eigenvalues of the current pair of matrices.
  base::Vec<double> caneig{"caneig"};
  // (mfit, mfit, parameter 1..nparm): the derivative of a covariance matrix
  // (ddsig) and its inverse times that derivative (td00), for the penalty.
  base::ArrayND<double, 3> td00{"td00"}, ddsig{"ddsig"};
};

inline PenaltiesBlock penalties;

}  // namespace tarsil
