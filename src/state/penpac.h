// Penalties on partial autocorrelations.
#pragma once

namespace tarsil {

struct PenpacBlock {
  // Penalties on partial autocorrelations are used.
  bool pacpac = false;
};

inline PenpacBlock penpac;

}  // namespace tarsil
