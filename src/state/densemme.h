// State block densemme: dense storage of the coefficient matrix (fields used so far).
#pragma once

#include "base/array.h"

namespace tarsil {

struct DensemmeBlock {
  bool dense_pack = false;  // the dense coefficient matrix is held packed
  // The dense coefficient matrix (nsrow x nsrow): its lower triangle and
  // diagonal the working matrix (then its factor, then its inverse); the
  // strict upper triangle the data part in parameter-expanded EM.
  base::Mat<double> zhzfull{"zhzfull"};
  base::Vec<double> zhzdia{"zhzdia"};  // (1..nsrow) diagonal of the data part
};

inline DensemmeBlock densemme;

}  // namespace tarsil
