// State block denseadjac: an effect with dense rows of the equations and,
// while one pattern of the equations is built, the rows of its equations.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct DenseadjacBlock {
  bool dense_adjacency = false;
  std::string dense_name;
  // Entry 1: minus the row count; entries 2..nxrhs: the dense rows in the
  // order found; further entries 0.
  base::Vec<std::int32_t> idense_nos{"idense_nos"};
  // Per row: its column of the indicator array (2 or more), 0 for a row
  // that is no dense equation.
  base::Vec<std::int32_t> idense_seq{"idense_seq"};
};
inline DenseadjacBlock denseadjac;

}  // namespace tarsil
