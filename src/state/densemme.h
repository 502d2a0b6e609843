// State block densemme: dense storage of the coefficient matrix (fields used so far).
#pragma once

namespace tarsil {

struct DensemmeBlock {
  bool dense_pack = false;  // the dense coefficient matrix is held packed
};

inline DensemmeBlock densemme;

}  // namespace tarsil
