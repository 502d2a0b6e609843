// Identity hash tables: running numbers, slots, probing, capacity and stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "input/pedigree/reducepeds.h"
#include "services/trzroutines.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "state/errorlines.h"
#include "state/hash_tables.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil::testing {
namespace {

constexpr std::int32_t size = HashTablesBlock::table_size;

// Runs the tests in a fresh directory (stops write the log) with fresh
// tables of the given number of lists.
class HashTables : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    hash_tables = HashTablesBlock{};
  }
  void TearDown() override {
    hash_tables = HashTablesBlock{};
    ScratchDirTest::TearDown();
  }
  static void setup(std::int32_t lists) {
    hash_tables.mlists = lists;
    hash_setup();
  }
  struct Found {
    std::int32_t run = -1, slot = -1;
  };
  static Found enter(std::int32_t id, std::int32_t list = 1) {
    Found f;
    hash_it(id, list, f.run, f.slot, false);
    return f;
  }
  static Found look(std::int32_t id, std::int32_t list = 1) {
    Found f;
    hash_it(id, list, f.run, f.slot, true);
    return f;
  }
  // The stop text of body, or "" when it returns; how it ended in last_.
  template <class F>
  static std::string stop_of(F&& body) {
    last_ = capture(std::forward<F>(body));
    last_out_ = last_.out;
    return last_.stop;
  }
  // The table invariants of list l.
  static void expect_consistent(std::int32_t l) {
    const HashTablesBlock& h = hash_tables;
    const std::int32_t n = h.nlevels(l);
    for (std::int32_t k = 1; k <= n; ++k) {
      const std::int32_t s = h.position(k, l);
      ASSERT_GE(s, 1);
      ASSERT_EQ(h.running(s, l), k);
      ASSERT_NE(h.hlist(s, l), 0);
    }
    EXPECT_EQ(h.position(n + 1, l), 0);
    EXPECT_EQ(h.hlist(0, l), 0);
    EXPECT_EQ(h.running(0, l), 0);
    EXPECT_EQ(h.position(0, l), 0);
  }

  static inline Outcome last_;
  static inline std::string last_out_;
};

TEST_F(HashTables, SetupGivesEmptyZeroedListsAndDeallFreesThem) {
  setup(2);
  const HashTablesBlock& h = hash_tables;
  EXPECT_EQ(h.hlist.lbound(1), 0);
  EXPECT_EQ(h.hlist.ubound(1), size);
  EXPECT_EQ(h.position.ubound(2), 2);
  for (std::int32_t l = 1; l <= 2; ++l) {
    EXPECT_EQ(h.nlevels(l), 0);
    for (std::int32_t s : {0, 1, 6, size / 2, size}) {
      EXPECT_EQ(h.hlist(s, l), 0);
      EXPECT_EQ(h.running(s, l), 0);
      EXPECT_EQ(h.position(s, l), 0);
    }
  }
  EXPECT_INTERNAL_FAULT(capture([] { hash_setup(); }), "alloc hashtabs");  // already allocated
  hash_deall();
  EXPECT_FALSE(hash_tables.hlist.allocated());
  EXPECT_FALSE(hash_tables.nlevels.allocated());
  EXPECT_INTERNAL_FAULT(capture([] { hash_deall(); }), "deall hashtabs");
  setup(1);  // a full cycle can start again
  EXPECT_EQ(enter(7).run, 1);
}

TEST_F(HashTables, FirstEntriesTheirSlotsAndRepeatedEntries) {
  setup(1);
  EXPECT_EQ(look(42).run, 0);
  EXPECT_EQ(look(42).slot, 0);
  EXPECT_EQ(hash_tables.nlevels(1), 0);

  Found a = enter(42);
  EXPECT_EQ(a.run, 1);
  EXPECT_EQ(a.slot, 43);
  Found again = enter(42);
  EXPECT_EQ(again.run, 1);
  EXPECT_EQ(again.slot, 43);
  EXPECT_EQ(hash_tables.nlevels(1), 1);
  Found l = look(42);
  EXPECT_EQ(l.run, 1);
  EXPECT_EQ(l.slot, 43);

  // Identity 0 is no identity, whether entered or looked up.
  for (bool only : {false, true}) {
    std::int32_t run = -1, slot = -1;
    hash_it(0, 1, run, slot, only);
    EXPECT_EQ(run, 0);
    EXPECT_EQ(slot, 0);
  }
  EXPECT_EQ(hash_tables.nlevels(1), 1);

  // Edges of the first slot: the table size goes to slot 1, one below it
  // to the last slot, the largest identity anywhere in between.
  EXPECT_EQ(enter(size).slot, 1);
  EXPECT_EQ(enter(size - 1).slot, size);
  Found big = enter(2147483647);
  EXPECT_EQ(big.slot, 2147483647 % size + 1);
  EXPECT_EQ(big.run, 4);
  expect_consistent(1);
}

TEST_F(HashTables, CollidingIdentitiesProbeInStepsAndWrapAround) {
  setup(1);
  // 5 and 5 + size share slot 6; the second goes 123 slots further.
  EXPECT_EQ(enter(5).slot, 6);
  Found b = enter(5 + size);
  EXPECT_EQ(b.slot, 129);
  EXPECT_EQ(b.run, 2);
  EXPECT_EQ(look(5 + size).slot, 129);
  EXPECT_EQ(look(5 + 2 * size).slot, 0);  // absent: stops at the empty slot 252

  // Slot size is followed by slot 123 ...
  EXPECT_EQ(enter(size - 1).slot, size);
  EXPECT_EQ(enter(2 * size - 1).slot, 123);
  // ... and slot size - 122 by slot 1.
  EXPECT_EQ(enter(size - 123).slot, size - 122);
  EXPECT_EQ(enter(2 * size - 123).slot, 1);
  expect_consistent(1);
}

TEST_F(HashTables, ListsAreIndependentAndIdorigInvertsEntry) {
  setup(2);
  const std::vector<std::int32_t> ids = {17, 3, 17 + size, 999999, 3 + 2 * size};
  for (std::int32_t id : ids) enter(id, 1);
  enter(3, 2);
  EXPECT_EQ(hash_tables.nlevels(1), 5);
  EXPECT_EQ(hash_tables.nlevels(2), 1);
  EXPECT_EQ(look(3, 2).run, 1);
  EXPECT_EQ(look(3, 1).run, 2);
  EXPECT_EQ(look(17, 2).run, 0);
  EXPECT_EQ(hash_tables.hlist(18, 2), 0);
  for (std::size_t j = 0; j < ids.size(); ++j) EXPECT_EQ(hash_idorig(static_cast<std::int32_t>(j + 1), 1), ids[j]);
  EXPECT_EQ(hash_idorig(0, 1), 0);
  EXPECT_EQ(hash_idorig(6, 1), 0);
  EXPECT_EQ(hash_idorig(2, 2), 0);
  EXPECT_EQ(hash_idorig(size + 1, 1), 0);  // outside the table
  EXPECT_EQ(hash_idorig(1, 3), 0);

  // Emptying all lists in full, as a user may between passes.
  hash_tables.hlist.fill(0);
  hash_tables.running.fill(0);
  hash_tables.position.fill(0);
  hash_tables.nlevels.fill(0);
  EXPECT_EQ(look(17, 1).run, 0);
  EXPECT_EQ(enter(999999, 1).run, 1);
}

TEST_F(HashTables, AgreesWithAStandardMapOnRandomAndClusteredIdentities) {
  setup(2);
  std::mt19937_64 gen(20261217);
  std::uniform_int_distribution<std::int32_t> anywhere(1, 2147483647);
  std::uniform_int_distribution<std::int32_t> few(1, 400);
  std::unordered_map<std::int32_t, std::int32_t> ref[3];
  auto check = [&](std::int32_t id, std::int32_t list, bool only) {
    Found f = only ? look(id, list) : enter(id, list);
    auto it = ref[list].find(id);
    if (it == ref[list].end()) {
      if (only) {
        ASSERT_EQ(f.run, 0) << id;
        return;
      }
      const std::int32_t next = static_cast<std::int32_t>(ref[list].size()) + 1;
      ref[list].emplace(id, next);
      ASSERT_EQ(f.run, next) << id;
    } else {
      ASSERT_EQ(f.run, it->second) << id;
    }
    ASSERT_EQ(hash_tables.hlist(f.slot, list), id);
  };
  for (int i = 0; i < 120000; ++i) {
    // List 1: the whole positive range, with repeats. List 2: identities
    // that all share a few first slots (multiples of the table size apart)
    // plus runs of consecutive identities, so that probe chains interleave.
    const std::int32_t r = anywhere(gen);
    check(i % 3 == 0 && !ref[1].empty() ? ref[1].begin()->first : r, 1, (i % 5) == 4);
    const std::int32_t clustered = (i % 2 == 0) ? few(gen) + size * (few(gen) % 356) : 1000000 + i / 2;
    check(clustered, 2, (i % 7) == 6);
  }
  EXPECT_EQ(hash_tables.nlevels(1), static_cast<std::int32_t>(ref[1].size()));
  EXPECT_EQ(hash_tables.nlevels(2), static_cast<std::int32_t>(ref[2].size()));
  for (std::int32_t l = 1; l <= 2; ++l) {
    expect_consistent(l);
    for (const auto& [id, run] : ref[l]) ASSERT_EQ(hash_idorig(run, l), id);
  }
}

TEST_F(HashTables, ListNumberOutOfRangeAndNegativeIdentitiesStop) {
  setup(2);
  for (std::int32_t list : {0, 3, -1}) {
    for (std::int32_t id : {0, 5}) {
      std::int32_t run = 0, slot = 0;
      EXPECT_INTERNAL_FAULT(capture([&] { hash_it(id, list, run, slot, false); }), "HASH : list no.");
    }
  }
  std::int32_t run = 0, slot = 0;
  stop_of([&] { hash_it(-5, 1, run, slot, false); });
  EXPECT_REFUSAL(last_, "\"HASH_IT\": invalid identity");
  EXPECT_EQ(hash_tables.nlevels(1), 0);
  EXPECT_EQ(last_.stop, "exit \"TARSIL\"");
}

TEST_F(HashTables, NinetyPercentWarningAndFullListStop) {
  setup(2);
  // A list with warn_count identities is filled directly (users may work on
  // the arrays); the next entry is the first above 90 %.
  hash_tables.nlevels(1) = HashTablesBlock::warn_count;
  EXPECT_EQ(stop_of([] { EXPECT_EQ(enter(11).run, HashTablesBlock::warn_count + 1); }), "");
  EXPECT_EQ(last_out_, " \"HASH_IT\": hash table >90% full\n");
  // Said once: the later entries of the list add without a word.
  EXPECT_EQ(stop_of([] {
              for (std::int32_t id = 100000; id < 101000; ++id) enter(id);
            }),
            "");
  EXPECT_EQ(last_out_, "");
  EXPECT_EQ(hash_tables.nlevels(1), HashTablesBlock::warn_count + 1001);
  EXPECT_EQ(stop_of([] { enter(11); }), "");  // nor does a known identity
  EXPECT_EQ(last_out_, "");
  EXPECT_EQ(hash_tables.nlevels(2), 0);
  // The other list warns once for itself.
  hash_tables.nlevels(2) = HashTablesBlock::warn_count;
  EXPECT_EQ(stop_of([] { enter(11, 2); }), "");
  EXPECT_EQ(last_out_, " \"HASH_IT\": hash table >90% full\n");

  // The entry that would make the count equal to the table size stops,
  // storing nothing.
  hash_tables.nlevels(1) = HashTablesBlock::max_count;
  stop_of([] { enter(77); });
  EXPECT_REFUSAL(last_, "\"HASH_IT\": size of hash table exceeded");
  EXPECT_EQ(last_.stop, "exit \"TARSIL\"");
  EXPECT_NE(last_out_.find("6026179"), std::string::npos);
  EXPECT_EQ(hash_tables.nlevels(1), HashTablesBlock::max_count);
  EXPECT_EQ(hash_tables.hlist(78, 1), 0);
  EXPECT_EQ(look(77).run, 0);
}

// A full list says what it holds, from which file, its limit, and what to
// do: on this road an analysis takes at most 1999999 animals, so for more
// the iterative solution; with a larger road limit no such advice.
TEST_F(HashTables, FullListSaysWhatItHoldsAndWhatToDo) {
  setup(1);
  const std::int32_t ibig = numbers.ibig;
  numbers.ibig = 2147483647;
  hash_tables.holds[1] = {"subjects (animals) of the data file", "big.dat"};
  hash_tables.nlevels(1) = HashTablesBlock::max_count;
  stop_of([] { enter(77); });
  EXPECT_REFUSAL(last_, "\"HASH_IT\": size of hash table exceeded");
  EXPECT_NE(last_out_.find(" ... more than 6026178 subjects (animals) of the data file: an identity list holds at most "
                           "6026178\n ... file \"big.dat\"\n"),
            std::string::npos)
      << last_out_;
  EXPECT_NE(last_out_.find(" ... this analysis takes at most 1999999 animals in its pedigree; for more animals solve the\n"
                           "     equations iteratively (run option --solvit), or give files of fewer animals\n"),
            std::string::npos)
      << last_out_;
  const bool was = options.solvitonly;
  options.solvitonly = true;
  stop_of([] { enter(78); });
  options.solvitonly = was;
  numbers.ibig = ibig;
  EXPECT_REFUSAL(last_, "subjects (animals) of the data file");
  EXPECT_EQ(last_out_.find("--solvit"), std::string::npos) << last_out_;
}

// A list whose identities all become animals of the run stops as soon as
// it holds more than the run takes, long before the table fills, naming
// what and where, and what to do.
TEST_F(HashTables, ListOfAnimalsStopsPastTheAnimalsTheRunTakes) {
  setup(1);
  hash_tables.holds[1] = {"subjects (animals) of the data file", "big.dat", 5};
  for (std::int32_t id = 11; id <= 15; ++id) EXPECT_EQ(stop_of([id] { enter(id); }), "");
  EXPECT_EQ(stop_of([] { enter(13); }), "");  // a known one is no new animal
  stop_of([] { enter(16); });
  EXPECT_REFUSAL(last_, "Too many animals for this analysis:");
  EXPECT_EQ(last_out_,
            " Too many animals for this analysis:\n"
            " ... more than 5 subjects (animals) of the data file\n"
            " ... file \"big.dat\"\n"
            " ... this analysis takes at most 5 animals in its pedigree; for more animals solve the\n"
            "     equations iteratively (run option --solvit), or give files of fewer animals\n");
  EXPECT_EQ(hash_tables.nlevels(1), 5);
  EXPECT_EQ(look(16).run, 0);
}

}  // namespace
}  // namespace tarsil::testing
