// State block denseadjac: an effect with dense rows of the equations.
#pragma once

#include <string>

namespace tarsil {

struct DenseadjacBlock {
  bool dense_adjacency = false;
  std::string dense_name;
};
inline DenseadjacBlock denseadjac;

}  // namespace tarsil
