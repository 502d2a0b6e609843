// State block errorlines: the message buffer.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct errorlines_block {
  // The message buffer: lines 1..125 of at most 120 characters.
  base::Vec<std::string> errl{1, 125, "errl"};
  std::int32_t m1 = 0;
  bool print_curline = false;
};

inline errorlines_block errorlines;

}  // namespace tarsil
