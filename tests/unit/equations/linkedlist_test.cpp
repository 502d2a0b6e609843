// The row linked list: insertion, capacity, compression; the capacity of the
// lists of the whole equations.
#include "linalg/linkedlist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/memory.h"
#include "base/stops.h"
#include "services/trzroutines.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"

namespace tarsil::testing {
namespace {

class LinkedListTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    linked_list = LinkedListBlock{};
  }
  static void allocate(std::int32_t rows, std::int32_t capacity, bool values) {
    LinkedListBlock& ll = linked_list;
    ll.ifirst.assign(1, rows + 1, 0);
    ll.inext.assign(1, capacity, 0);
    ll.ivcol.assign(1, capacity, 0);
    if (values) ll.zhz.assign(1, capacity, 0.0);
    ll.lmx1st = rows + 1;
    ll.lmxcol = capacity;
    ll.nrczhz = 0;
  }
  static void put(std::int32_t row, std::vector<std::int32_t> cols, std::vector<double> vals = {}) {
    if (vals.empty()) vals.assign(cols.size(), 1.0);
    bool lerror = true;
    lnkzhz(row, static_cast<std::int32_t>(cols.size()), cols, vals, true, lerror);
    EXPECT_FALSE(lerror);
  }
  // The chain of a row as (column, value) pairs, and the slots it uses.
  static std::vector<std::pair<std::int32_t, double>> chain(std::int32_t row, std::vector<std::int32_t>* slots = nullptr) {
    std::vector<std::pair<std::int32_t, double>> r;
    for (std::int32_t p = linked_list.ifirst(row); p > 0; p = linked_list.inext(p)) {
      r.emplace_back(linked_list.ivcol(p), linked_list.zhz(p));
      if (slots) slots->push_back(p);
    }
    return r;
  }

};

using Chain = std::vector<std::pair<std::int32_t, double>>;

TEST_F(LinkedListTest, InsertionKeepsColumnsAscendingAndAddsToPresentElements) {
  allocate(3, 10, true);
  put(2, {5, 9}, {1.0, 2.0});
  put(2, {7}, {3.0});
  std::vector<std::int32_t> slots;
  EXPECT_EQ(chain(2, &slots), (Chain{{5, 1.0}, {7, 3.0}, {9, 2.0}}));
  EXPECT_EQ(slots, (std::vector<std::int32_t>{1, 3, 2}));
  // A present column uses no slot; its value is added. A zero creates an element.
  put(2, {5, 6, 9}, {0.5, 0.0, 0.25});
  EXPECT_EQ(chain(2), (Chain{{5, 1.5}, {6, 0.0}, {7, 3.0}, {9, 2.25}}));
  EXPECT_EQ(linked_list.nrczhz, 4);
  // Without values only the pattern grows.
  const std::vector<std::int32_t> cols{1, 5};
  lnkzhz(2, 2, cols, {}, false);
  EXPECT_EQ(chain(2), (Chain{{1, 0.0}, {5, 1.5}, {6, 0.0}, {7, 3.0}, {9, 2.25}}));
  // Row 0 and an empty call change nothing.
  put(0, {1});
  lnkzhz(1, 0, cols, {}, true);
  EXPECT_EQ(linked_list.nrczhz, 5);
  EXPECT_EQ(linked_list.ifirst(1), 0);
}

TEST_F(LinkedListTest, ProgressLineAtEachMultipleOfTheInterval) {
  allocate(3, 10, true);
  linked_list.lnkint = 2;
  linked_list.lnktxt = "NRMInv";
  ::testing::internal::CaptureStdout();
  put(3, {1, 2, 3});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, " Relationship inverse: 2 elements of 10, at row 3 of 4\n");
}

TEST_F(LinkedListTest, FullListStopsWithTheCapacityMessage) {
  allocate(2, 2, true);
  put(1, {1});
  put(2, {1});  // slot 2 = capacity: accepted
  put(2, {1}, {5.0});  // adding to a present element at full capacity
  EXPECT_EQ(chain(2), (Chain{{1, 6.0}}));
  const Outcome r = capture([&] { put(2, {2}); });
  EXPECT_REFUSAL(r, "Error building linked list - allocated array not big enough!");
  const std::string& out = r.out;
  EXPECT_NE(out.find(" ... Mixed-model equations: 3 elements, at row 2"), std::string::npos) << out;
  EXPECT_NE(out.find(" ... current limit is 2"), std::string::npos) << out;
  EXPECT_NE(out.find("--choozhz"), std::string::npos) << out;
}

// A list sized for more elements than the memory holds takes memory as it
// is filled: before each 4,194,304 elements more it checks that the memory
// has room for them, and stops as a failed allocation (status 2) when it
// has not, naming the list, instead of filling on until the system kills
// the run.
TEST_F(LinkedListTest, AListFilledBeyondTheMemoryStopsBeforeItsNextElements) {
  constexpr std::int32_t per_check = std::int32_t{1} << 22;
  const std::int32_t rows = per_check + 8;
  allocate(rows, rows, true);
  linked_list.lnktxt = "Adj-  ";
  base::set_memory_available_for_tests(std::uint64_t{32} << 20);
  std::int32_t put_rows = 0;
  const Outcome r = capture([&] {
    for (std::int32_t row = 1; row <= rows; ++row, ++put_rows) put(row, {1});
  });
  base::set_memory_available_for_tests(std::nullopt);
  const std::string report = base::take_memory_report();
  ASSERT_TRUE(r.stopped);
  EXPECT_EQ(put_rows, per_check - 1);
  for (const std::string& text : {r.stop, report})
    EXPECT_NE(text.find(" Not enough memory for the elements of the list \"Adj-\" beyond 4194303 (4194304 more)"),
              std::string::npos)
        << text;
  EXPECT_EQ(linked_list.nrczhz, per_check - 1);
}

TEST_F(LinkedListTest, RowBeyondTheRowHeadsAndListWithoutRoomStop) {
  allocate(2, 4, true);
  // A row beyond the row heads is a fault of the caller, caught before it
  // writes outside the arrays.
  EXPECT_INTERNAL_FAULT(capture([&] { put(4, {1}); }), "lnkzhz row/col no");
  allocate(2, 0, true);
  EXPECT_REFUSAL(capture([&] { put(1, {1}); }), " ... current limit is 0");
}

TEST_F(LinkedListTest, CompressionGroupsRowsInChainOrder) {
  allocate(4, 10, true);
  // Created interleaved: row 2, row 1, row 2, row 3, row 1; row 4 empty.
  put(2, {3}, {23.0});
  put(1, {4}, {14.0});
  put(2, {1}, {21.0});
  put(3, {2}, {32.0});
  put(1, {2}, {12.0});
  LinkedListBlock& ll = linked_list;
  sort_lnklst2(4, 10, ll.ifirst, ll.inext, ll.ivcol, ll.zhz);
  EXPECT_EQ(std::vector<std::int32_t>(ll.ifirst.begin(), ll.ifirst.end()), (std::vector<std::int32_t>{1, 3, 5, 6, 6}));
  EXPECT_EQ(std::vector<std::int32_t>(ll.ivcol.begin(), ll.ivcol.begin() + 5), (std::vector<std::int32_t>{2, 4, 1, 3, 2}));
  EXPECT_EQ(std::vector<double>(ll.zhz.begin(), ll.zhz.begin() + 5), (std::vector<double>{12, 14, 21, 23, 32}));
  EXPECT_EQ(ll.nrczhz, 5);
  // Pattern only, and no rows at all.
  allocate(2, 4, false);
  const std::vector<std::int32_t> c2{2}, c1{1};
  lnkzhz(2, 1, c2, {}, false);
  lnkzhz(1, 1, c1, {}, false);
  lnkzhz(2, 1, c1, {}, false);
  sort_lnklst(2, 4, ll.ifirst, ll.inext, ll.ivcol);
  EXPECT_EQ(std::vector<std::int32_t>(ll.ifirst.begin(), ll.ifirst.end()), (std::vector<std::int32_t>{1, 2, 4}));
  EXPECT_EQ(std::vector<std::int32_t>(ll.ivcol.begin(), ll.ivcol.begin() + 3), (std::vector<std::int32_t>{1, 1, 2}));
  sort_lnklst(0, 4, ll.ifirst, ll.inext, ll.ivcol);
  EXPECT_EQ(ll.ifirst(1), 1);
}

// Contributions gathered per row give the list that inserting them one by
// one gives, values summed in the same order.
TEST_F(LinkedListTest, RowContributionsMatchSingleInsertions) {
  struct C {
    std::int32_t r, c;
    double v;
  };
  const std::vector<C> cs = {{3, 1, 0.1}, {3, 3, 1.0}, {2, 2, 0.3}, {3, 1, 0.2}, {1, 1, 2.0},
                             {3, 2, -0.7}, {3, 1, 0.3}, {0, 1, 9.0}, {2, 2, 0.4}};
  allocate(3, 20, true);
  for (const C& c : cs) put(c.r, {c.c}, {c.v});
  std::vector<Chain> want;
  for (std::int32_t r = 1; r <= 3; ++r) want.push_back(chain(r));
  const std::int32_t count = linked_list.nrczhz;
  allocate(3, 20, true);
  RowContributions rows(3);
  for (const C& c : cs) rows.count(c.r);
  rows.start_adding();
  for (const C& c : cs) rows.add(c.r, c.c, c.v);
  rows.insert_all();
  for (std::int32_t r = 1; r <= 3; ++r) EXPECT_EQ(chain(r), want[static_cast<std::size_t>(r - 1)]) << "row " << r;
  EXPECT_EQ(linked_list.nrczhz, count);
}

class CapacityTest : public LinkedListTest {
 protected:
  void SetUp() override {
    LinkedListTest::SetUp();
    numbers.nq = 1;
    numbers.newczhz = -1;
    numbers.ibig = 2147483647;
    parameters.maxzhzits = numbers.ibig - 10;
    mmequations = MmequationsBlock{};
    mmequations.neqns = 1000;
    geninverse = GeninverseBlock{};
    filenames = FilenamesBlock{};
  }
};

TEST_F(CapacityTest, AutomaticValues) {
  struct Case {
    const char* what;
    std::int32_t nq, neqns;
    bool siremodel, fa, lrg, solvit;
    std::int32_t want;
  };
  const std::vector<Case> cases = {
      {"one trait", 1, 1000, false, false, false, false, 99000},
      {"lrg", 1, 1000, false, false, true, false, 495000},
      {"two traits", 2, 1000, false, false, false, false, 148500},
      {"sire model", 1, 1000, true, false, false, false, 100000},
      {"factor-analytic sire model", 1, 1000, true, true, false, false, 33333},
      {"iterative solution without file", 1, 1000, false, false, false, true, 25000},
      {"too large", 4, 200000000, false, false, false, false, 2112345678},
      {"too large, lrg", 4, 200000000, false, false, true, false, 2112345678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    numbers.nq = c.nq;
    mmequations.neqns = c.neqns;
    options = OptionsBlock{};
    options.siremodel = c.siremodel;
    options.fa_model = c.fa;
    options.setuplrg = c.lrg;
    options.solvitonly = c.solvit;
    std::int32_t mzhz = 0;
    set_mzhz(mzhz);
    EXPECT_EQ(mzhz, c.want);
  }
  // The elements of user-supplied inverses count as well.
  options = OptionsBlock{};
  numbers.nq = 1;
  mmequations.neqns = 1000;
  geninverse.nnginv.assign(1, 2, 500);
  std::int32_t mzhz = 0;
  set_mzhz(mzhz);
  EXPECT_EQ(mzhz, 3 * (1000 + 33000));
}

TEST_F(CapacityTest, MaxNonZerosFileInTheIterativeSolution) {
  options.solvitonly = true;
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::int32_t>>{
           {"123456\n", 123456}, {"2147483647 9\n", 2147483637}, {"abc\n", 25000}, {"-5\n", 25000}, {"0\n", 25000}}) {
    dir_.write("MaxNonZeros", text);
    std::int32_t mzhz = 0;
    ::testing::internal::CaptureStdout();
    set_mzhz(mzhz);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(mzhz, want) << text;
    EXPECT_EQ(out.find("MaxNonZeros read =") != std::string::npos, want != 25000) << out;
  }
}

TEST_F(CapacityTest, ChosenByTheUser) {
  options.choosezhz = true;
  numbers.newczhz = 777;
  std::int32_t nn = 5;
  choose_zhz(nn);
  EXPECT_EQ(nn, 777);
  options.choosezhz = false;
  nn = 5;
  choose_zhz(nn);
  EXPECT_EQ(nn, 5);
  // A redone ordering takes the number typed before.
  options.choosezhz = true;
  numbers.newczhz = -1;
  options.redoeqns = true;
  mmequations.savenn = 4242;
  choose_zhz(nn);
  EXPECT_EQ(nn, 4242);
}

// A batch run does not wait at the prompt: the automatic capacity stays.
TEST_F(CapacityTest, BatchRunTakesTheAutomaticCapacity) {
  options.choosezhz = true;
  options.batchrun = true;
  numbers.newczhz = -1;
  std::istringstream input("500000\n");
  std::streambuf* old = std::cin.rdbuf(input.rdbuf());
  std::int32_t nn = 1234;
  ::testing::internal::CaptureStdout();
  choose_zhz(nn);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::cin.rdbuf(old);
  EXPECT_EQ(nn, 1234);
  EXPECT_EQ(out.find("Type in"), std::string::npos) << out;
  EXPECT_NE(out.find("Variable MAXZHZ set to automatic value (no prompt in this run)=  1234"), std::string::npos) << out;
}

// The prompt: a number below 1 is refused and asked for again; input that
// is not an integer stops the run.
TEST_F(CapacityTest, PromptAsksAgainUntilAValidNumber) {
  options.choosezhz = true;
  numbers.newczhz = -1;
  std::istringstream input("0\n\n500000\n");
  std::streambuf* old = std::cin.rdbuf(input.rdbuf());
  std::int32_t nn = 1234;
  ::testing::internal::CaptureStdout();
  choose_zhz(nn);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(nn, 500000);
  EXPECT_EQ(mmequations.savenn, 500000);
  EXPECT_NE(out.find(" Invalid integer no. given? 0"), std::string::npos) << out;
  EXPECT_NE(out.find("(value must be between 1 and 2147483647 )"), std::string::npos) << out;
  EXPECT_NE(out.find("Variable MAXZHZ set to user-specified value=  500000"), std::string::npos) << out;
  std::istringstream bad("x\n");
  std::cin.rdbuf(bad.rdbuf());
  EXPECT_REFUSAL(capture([&] { choose_zhz(nn); }), "Error when trying to read no. of NNZ required");
  std::cin.rdbuf(old);
}

}  // namespace
}  // namespace tarsil::testing
