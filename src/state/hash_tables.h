// The identity hash tables: lists that give every positive 4-byte identity
// entered into them a running number 1, 2, ... in the order of first entry.
//
// Each list is an open-addressing table of table_size slots (slot 0 is
// never used), probed in steps of probe_step. The three arrays are indexed
// (slot or running number 0..table_size, list 1..mlists); hlist holds the
// identity in a slot (0 = empty), running the running number of that
// identity, position the slot that holds the identity of a running number.
// The tables exist only within one call of their user, which sets mlists,
// calls hash_setup, enters and looks up identities with hash_it and frees
// the tables with hash_deall.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil {

struct HashTablesBlock {
  // Usable slots per list; a prime.
  static constexpr std::int32_t table_size = 6026179;
  // Distance between successive slots tried for one identity.
  static constexpr std::int32_t probe_step = 123;
  // A list holding more identities than this is reported as over 90 % full
  // (the nearest integer to 0.9 * table_size), once, by the entry that
  // takes it past this count.
  static constexpr std::int32_t warn_count = 5423561;
  // Most identities one list can hold: one slot always stays empty.
  static constexpr std::int32_t max_count = table_size - 1;

  std::int32_t mlists = 0;
  // What each list holds, for the message of a full list: the identities
  // in words ("subjects (animals) of the data file") and the file they
  // come from; and, where each of them becomes an animal of the run's
  // pedigree list, the most animals that list takes (0: no such limit),
  // past which the run is refused at once instead of filling the table.
  // Set by the user of the tables after hash_setup; blank for a list it
  // does not describe.
  struct Contents {
    std::string what, file;
    std::int32_t animal_limit = 0;
  };
  std::vector<Contents> holds;
  base::Mat<std::int32_t> hlist{"hlist"};
  base::Mat<std::int32_t> running{"running"};
  base::Mat<std::int32_t> position{"position"};
  base::Vec<std::int32_t> nlevels{"nlevels"};
};

inline HashTablesBlock hash_tables;

}  // namespace tarsil
