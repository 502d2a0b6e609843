// State block penalties: penalised estimation (fields used so far).
#pragma once

#include <string>

namespace tarsil {

struct penalties_block {
  bool modifyrg = false;     // the genetic correlation matrix may be modified at the start
  bool force_check = false;  // a derivative-free search step is enforced
  bool singlepen = false;    // only a single tuning factor is used
  bool best2phen = false;    // the penalty target is built from the best point
  bool no_canon = false;     // the penalty is not applied to canonical eigenvalues
  double ptune = 0;          // tuning factor
  std::string penchoice;     // kind of penalty (6 characters), e.g. "CANEIG", "PACPAC"
};

inline penalties_block penalties;

}  // namespace tarsil
