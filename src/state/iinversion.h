// State block iinversion: settings of the matrix-inversion mode.
#pragma once

#include <string>

namespace tarsil {

struct iinversion_block {
  std::string invmode;  // "DQJ", "REV", "EIG", "SPA" or "LAP"
  std::string matmode;  // "FULL" or "SPAR"
  double eigmin = 0;    // smallest eigenvalue kept ("EIG")
};

inline iinversion_block iinversion;

}  // namespace tarsil
