// Symbols of the parameter file and the fixed limits of the program.
#pragma once

#include <cstdint>

namespace tarsil {

struct ParametersBlock {
  char cmtsymbol = '#';   // comment
  char contsymbol = '+';  // continuation of an item list
  char intactsym = '*';   // interaction
  // Set at start-up to numbers.ibig - 10.
  std::int32_t maxzhzits = 0;
};

inline ParametersBlock parameters;

}  // namespace tarsil
