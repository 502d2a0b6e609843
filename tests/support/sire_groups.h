// Generated sire models: beside genetic groups given as pseudo-animals
// treated as fixed (PSEUDOFIX), one in which the fixed effects absorb a
// group, and one with maternal granddams.
//
// The absorbed group:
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

// A generated sire model's maternal granddams (SIRE+MGD): each sire born
// in the pedigree takes an earlier level as his granddam (now and then a
// group), other than his sire and his grandsire, a quarter of whose value
// and proportions of the groups he takes.
inline void with_granddams(reference::Description& d) {
  d.granddams = true;
  for (reference::PedigreeLine& p : d.pedigree) {
    if (p.dam == 0) continue;
    const long pick = 1 + (p.id * 7) % (p.id - 1);
    if (pick != p.sire && pick != p.dam) p.granddam = pick;
  }
}

}  // namespace tarsil::testing
