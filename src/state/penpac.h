// State block penpac: penalties on partial autocorrelations (fields used so far).
#pragma once

namespace tarsil {

struct penpac_block {
  bool pacpac = false;  // the penalty is on partial autocorrelations
};

inline penpac_block penpac;

}  // namespace tarsil
