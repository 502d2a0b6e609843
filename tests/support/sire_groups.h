// A generated sire model beside genetic groups given as pseudo-animals
// treated as fixed (PSEUDOFIX) in which the fixed effects absorb a group:
// the third group is the sire of records alone (no sire descends from it,
// the founders it stood for given an unknown sire), and its records stand
// in a herd of their own, 99, so that the group's proportions in the
// records (1 in each of its own) are those of that herd.
#pragma once

#include <cstddef>

#include "reference/reference_model.h"

namespace tarsil::testing {

inline void group_of_its_own_herd(reference::Description& d) {
  for (reference::PedigreeLine& p : d.pedigree)
    if (p.id != 3 && p.sire == 3) p.sire = 0;
  const auto sire = static_cast<std::size_t>(d.column("sire")), herd = static_cast<std::size_t>(d.column("herd"));
  for (reference::DataLine& l : d.lines)
    if (l.values[sire] == 3) l.values[herd] = 99;
}

}  // namespace tarsil::testing
