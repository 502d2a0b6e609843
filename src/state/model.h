// The model as the parameter file gives it.
#pragma once

#include <string>

namespace tarsil {

struct ModelBlock {
  // The word after the analysis keyword (at most 15 characters); "XXX"
  // before the parameter file is read.
  std::string analysis = "XXX";
  // The parameter file's comment line (at most 75 characters).
  std::string commentline;
};

inline ModelBlock model;

}  // namespace tarsil
