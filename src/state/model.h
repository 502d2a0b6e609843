// The model as the parameter file gives it.
#pragma once

#include <string>

#include "base/array.h"

namespace tarsil {

struct ModelBlock {
  // The word after the analysis keyword (at most 15 characters); "XXX"
  // before the parameter file is read.
  std::string analysis = "XXX";
  // The parameter file's comment line (at most 75 characters).
  std::string commentline;
  // Names of the random effects (covariance matrices 1..krand).
  base::Vec<std::string> krandom{"krandom"};
};

inline ModelBlock model;

}  // namespace tarsil
