// State block errorlines: the run-wide message buffer.
// (Interim: the run-control branch owns this block.)
#pragma once

#include <string>

#include "base/array.h"

namespace tarsil {

struct errorlines_block {
  base::Vec<std::string> errl{125, "errl"};  // 125 lines of 120 characters
  bool print_curline = false;
};
inline errorlines_block errorlines;

}  // namespace tarsil
