// State block densemme: dense storage of the coefficient matrix (fields used so far).
#pragma once

#include <string>

#include "base/array.h"

namespace tarsil {

struct DensemmeBlock {
  bool dense_pack = false;  // the dense coefficient matrix is held packed
  // Storage of the dense coefficient matrix: "dpotrf" full (zhzfull),
  // "dpptrf" packed, "dpftrf" rectangular full packed and "tiles" the lower
  // triangle by tile columns (zdense; linalg/dense_address.h).
  std::string how_factor = "dpotrf";
  // The dense coefficient matrix (nsrow x nsrow), full storage: its lower
  // triangle and diagonal the working matrix (then its factor L, then its
  // inverse); the strict upper triangle the data part in parameter-expanded EM.
  base::Mat<double> zhzfull{"zhzfull"};
  base::Vec<double> zhzdia{"zhzdia"};    // (1..nsrow) diagonal of the data part
  base::Vec<double> zdense{"zdense"};    // packed or tiled storage; after factorising, its factor
};

inline DensemmeBlock densemme;

}  // namespace tarsil
