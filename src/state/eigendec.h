// Work space of eigen decompositions of covariance matrices.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct EigendecBlock {
  base::Vec<double> eig{"eig"};  // eigenvalues
  base::Mat<double> vv{"vv"};    // eigenvectors, by columns
  double es = 0.0;               // sum of the eigenvalues
  std::int32_t ineg = 0;         // number of eigenvalues below the threshold
};

inline EigendecBlock eigendec;

}  // namespace tarsil
