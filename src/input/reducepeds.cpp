// Identity hash tables of the pedigree reduction and the data order check.
#include "input/reducepeds.h"

#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "main/trzroutines.h"
#include "state/errorlines.h"
#include "state/hash_tables.h"

namespace tarsil {

namespace hashtabs {

// Allocates one table of slots 0..table_size for every list, zeroed.
void allocate_table(base::Mat<std::int32_t>& table, std::int32_t mlists) {
  table.allocate(0, HashTablesBlock::table_size, 1, mlists);
}

}  // namespace hashtabs

void hash_setup() {
  HashTablesBlock& h = hash_tables;
  if (h.hlist.allocated() || h.running.allocated() || h.position.allocated() || h.nlevels.allocated()) {
    throw ProgrammedStop("alloc hashtabs");
  }
  try {
    // Allocation value-initialises: every element starts at 0.
    hashtabs::allocate_table(h.hlist, h.mlists);
    hashtabs::allocate_table(h.running, h.mlists);
    hashtabs::allocate_table(h.position, h.mlists);
    h.nlevels.allocate(1, h.mlists);
  } catch (const ProgrammedStop&) {
    h.hlist.deallocate();
    h.running.deallocate();
    h.position.deallocate();
    h.nlevels.deallocate();
    throw ProgrammedStop("alloc hashtabs");
  }
}

void hash_it(std::int32_t id, std::int32_t ilist, std::int32_t& irun, std::int32_t& islot,
             bool lookup_only) {
  constexpr std::int32_t size = HashTablesBlock::table_size;
  constexpr std::int32_t step = HashTablesBlock::probe_step;
  HashTablesBlock& h = hash_tables;
  if (ilist < 1 || ilist > h.mlists || !h.hlist.allocated()) throw ProgrammedStop("HASH : list no.");
  irun = 0;
  islot = 0;
  if (id == 0) return;
  if (id < 0) {
    // A negative identity has no first slot: refuse it rather than probe
    // outside the table.
    errorlines.errl.set(1, base::list_line("\"HASH_IT\": invalid identity (must be positive) =", id));
    write_errlines(1, 1, true);
  }

  // The probe runs over the list's column of slots directly: slot s is
  // element s of the column (row 0 is slot 0).
  std::int32_t* const ids = h.hlist.col(ilist);
  std::int32_t slot = id % size + 1;
  while (ids[slot] != id && ids[slot] != 0) {
    slot += step;
    if (slot > size) slot -= size;
  }

  if (ids[slot] == 0) {
    if (lookup_only) return;
    const std::int32_t count = h.nlevels(ilist) + 1;
    if (count > HashTablesBlock::max_count) {
      errorlines.errl.set(1, base::list_line("\"HASH_IT\": size of hash table exceeded", size));
      write_errlines(1, 1, true);
    }
    if (count > HashTablesBlock::warn_count) {
      errorlines.errl.put(1, "\"HASH_IT\": hash table >90% full");
      write_errlines(1, 1, false);
    }
    h.nlevels(ilist) = count;
    ids[slot] = id;
    h.running(slot, ilist) = count;
    h.position(count, ilist) = slot;
  }
  irun = h.running(slot, ilist);
  islot = slot;
}

void hash_deall() {
  HashTablesBlock& h = hash_tables;
  if (!h.hlist.allocated() || !h.running.allocated() || !h.position.allocated() || !h.nlevels.allocated()) {
    throw ProgrammedStop("deall hashtabs");
  }
  h.hlist.deallocate();
  h.running.deallocate();
  h.position.deallocate();
  h.nlevels.deallocate();
}

std::int32_t hash_idorig(std::int32_t k, std::int32_t l) {
  const HashTablesBlock& h = hash_tables;
  // Out-of-range arguments read as "no identity" instead of reading outside
  // the tables.
  if (!h.position.allocated() || l < 1 || l > h.mlists || k < 0 || k > HashTablesBlock::table_size) return 0;
  return h.hlist(h.position(k, l), l);
}

}  // namespace tarsil
