// State block densemme: dense storage of the coefficient matrix (fields used so far).
#pragma once

namespace tarsil {

struct densemme_block {
  bool dense_pack = false;  // the dense coefficient matrix is held packed
};

inline densemme_block densemme;

}  // namespace tarsil
