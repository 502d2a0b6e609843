// State block iinversion: settings of the matrix-inversion mode.
#pragma once

#include <string>

namespace tarsil {

struct IinversionBlock {
  std::string invmode;  // "DQJ", "REV", "EIG", "SPA" or "LAP"
  std::string matmode;  // "FULL" or "SPAR"
  double eigmin = 0;    // smallest eigenvalue kept ("EIG")
};

inline IinversionBlock iinversion;

}  // namespace tarsil
