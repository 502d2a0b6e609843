// State block denseadjac: an effect with dense rows of the equations.
#pragma once

#include <string>

namespace tarsil {

struct denseadjac_block {
  bool dense_adjacency = false;
  std::string dense_name;
};
inline denseadjac_block denseadjac;

}  // namespace tarsil
