// State block densemme: dense storage of the coefficient matrix (fields used so far).
#pragma once

#include <string>

#include "base/array.h"

namespace tarsil {

struct DensemmeBlock {
  bool dense_pack = false;  // the dense coefficient matrix is held packed
  // Storage of the dense coefficient matrix (6 characters): "dpotrf" full
  // (zhzfull), "dpptrf" packed and "dpftrf" rectangular full packed (zdense).
  std::string how_factor = "dpotrf";
  base::Mat<double> zhzfull{"zhzfull"};  // full storage; after factorising, L in its lower triangle
  base::Vec<double> zdense{"zdense"};    // packed storage; after factorising, its factor
};

inline DensemmeBlock densemme;

}  // namespace tarsil
