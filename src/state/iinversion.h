// State block iinversion: settings of the matrix-inversion mode.
#pragma once

#include <string>

namespace tarsil {

struct IinversionBlock {
  std::string invmode;  // "DQJ", "REV", "EIG", "SPA" or "LAP"
  std::string matmode;  // "FULL" or "SPAR"
  double eigmin = 0;    // smallest eigenvalue kept ("EIG")
  // The floor was given with the option (in the units of the matrix);
  // otherwise it is eigmin times the largest eigenvalue in size.
  bool eigmin_given = false;
};

inline IinversionBlock iinversion;

}  // namespace tarsil
