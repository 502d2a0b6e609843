// The set-up of the sparse store: value and solution arrays, the supernode
// partition and the dense trailing block, and the refusal of a factor that
// does not fit into memory.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../linalg/sparse_fixture.h"
#include "base/memory.h"
#include "estimation/likelihood/setup4like.h"
#include "scratch_dir.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/sparse.h"

using namespace tarsil;
using sparse_fixture::Problem;
using tarsil::testing::capture;

namespace {

class Setup4mmm : public tarsil::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    sparse = SparseBlock{};
    solutions = SolutionsBlock{};
    numbers = NumbersBlock{};
    options.supernode = true;
    options.supernode2 = false;
  }
  void TearDown() override {
    sparse = SparseBlock{};
    solutions = SolutionsBlock{};
    ScratchDirTest::TearDown();
  }
  // Puts the structure of p into the sparse block (no values).
  static void structure(const Problem& p) {
    Problem q = p;
    q.install();
    sparse.xspars.deallocate();
    sparse.dia.deallocate();
  }
  static std::vector<int> bounds() {
    std::vector<int> b;
    for (int k = 1; k <= sparse.nnode + 1; ++k) b.push_back(sparse.inode(k));
    return b;
  }
};

// A structure given column by column (1-based rows), without values.
Problem columns(const std::vector<std::vector<int>>& rows) {
  Problem p;
  p.n = static_cast<int>(rows.size());
  p.a.assign(static_cast<std::size_t>(p.n) * p.n, 0.0);
  p.filled.assign(static_cast<std::size_t>(p.n) * p.n, 0);
  for (int j = 0; j < p.n; ++j)
    for (int r : rows[static_cast<std::size_t>(j)]) p.filled[static_cast<std::size_t>(j) * p.n + (r - 1)] = 1;
  sparse_fixture::build_structure(p, false);
  return p;
}

TEST_F(Setup4mmm, ArraysOfTheStore) {
  const Problem p = sparse_fixture::make_problem({60, 0.1, 4, {{40, 20, 0.0}}, true, false});
  structure(p);
  numbers.lim1 = 3;
  options.supernode2 = true;  // the default: room for the errors of the solutions
  const auto out = capture(setup4mmm);
  ASSERT_FALSE(out.stopped) << out.stop;
  EXPECT_EQ(sparse.xspars.size(), p.maxlnz);
  EXPECT_EQ(sparse.dia.size(), 60);
  EXPECT_EQ(sparse.xrhs.size(), 60);
  EXPECT_EQ(sparse.xhx.rows(), 3);
  EXPECT_EQ(solutions.rhs.size(), 60);
  EXPECT_EQ(solutions.solns.lbound(), 0);
  EXPECT_EQ(solutions.solns.ubound(), 60);
  EXPECT_EQ(solutions.solsave.lbound(), 0);
  EXPECT_EQ(solutions.solsave.ubound(), 60);
  // Room only: no inversion has filled them yet, so none count as there.
  EXPECT_FALSE(solutions.solserrors);
  ASSERT_EQ(solutions.solerrs.size(), 60);
  for (double e : solutions.solerrs) EXPECT_EQ(e, 0.0);
  // The partition is the one of the rule, checked column by column here.
  EXPECT_EQ(bounds(), sparse_fixture::partition_of(p));
  EXPECT_EQ(sparse.mmdense, 0);

  // Without any of the three switches no error array; a right-hand-side
  // array that is large enough and a covariable block are kept.
  sparse = SparseBlock{};
  solutions = SolutionsBlock{};
  structure(p);
  options.supernode2 = false;
  sparse.xrhs.allocate(1, 70);
  sparse.xrhs(70) = 5.0;
  sparse.xhx.allocate(2, 2);
  sparse.xhx(2, 2) = 7.0;
  capture(setup4mmm);
  EXPECT_FALSE(solutions.solserrors);
  EXPECT_FALSE(solutions.solerrs.allocated());
  EXPECT_EQ(sparse.xrhs(70), 5.0);
  EXPECT_EQ(sparse.xhx(2, 2), 7.0);
  // One that is too short is taken anew.
  sparse.xrhs.allocate(1, 10);
  capture(setup4mmm);
  EXPECT_EQ(sparse.xrhs.size(), 60);
}

TEST_F(Setup4mmm, SupernodePartition) {
  struct Case {
    const char* name;
    Problem p;
    std::vector<int> bounds;
    std::string line;
  };
  // Order 1: one supernode of one column.
  Case one{"order 1", columns({{}}), {1, 0}, " No. of rows =      1  No. of super-nodes =      1  Max. size =      1"};
  // No column holds its successor row: every column its own supernode.
  Case apart{"apart", columns({{3}, {}, {}}), {3, 2, 1, 0}, ""};
  // Columns 2..4 dense with the last row; column 1 lacks row 3.
  Case chain{"chain", columns({{2, 4}, {3, 4}, {4}, {}}), {4, 1, 0}, " No. of rows =      4  No. of super-nodes =      2  Max. size =      3"};
  for (const Case& c : {one, apart, chain}) {
    SCOPED_TRACE(c.name);
    sparse = SparseBlock{};
    solutions = SolutionsBlock{};
    structure(c.p);
    const auto out = capture(setup4mmm);
    ASSERT_FALSE(out.stopped) << out.stop;
    EXPECT_EQ(bounds(), c.bounds);
    EXPECT_EQ(sparse.inode.size(), c.p.n + 1);
    if (!c.line.empty()) {
      EXPECT_NE(out.out.find(c.line + "\n"), std::string::npos) << out.out;
    }
  }
  // The sizes of the supernodes in verbose mode.
  sparse = SparseBlock{};
  structure(chain.p);
  options.verbose = true;
  const auto out = capture(setup4mmm);
  EXPECT_NE(out.out.find(" Supernodes of     1 columns:     1\n Supernodes of     3 columns:     1\n"), std::string::npos) << out.out;
}

TEST_F(Setup4mmm, DenseTrailingBlock) {
  // With supernodes: the width of the last supernode, without limits.
  const Problem tail = sparse_fixture::make_problem({60, 0.05, 9, {{45, 15, 0.0}}, true, false});
  structure(tail);
  sparse.denseprop = 90;
  capture(setup4mmm);
  EXPECT_EQ(sparse.mmdense, sparse.inode(1) - sparse.inode(2));
  EXPECT_GE(sparse.mmdense, 15);

  struct Case {
    const char* name;
    Problem p;
    double denseprop;
    std::string mm_line;  // "" when no line is expected
    std::int32_t mmdense;
  };
  std::vector<std::vector<int>> full5;
  for (int j = 1; j <= 5; ++j) {
    std::vector<int> r;
    for (int i = j + 1; i <= 5; ++i) r.push_back(i);
    full5.push_back(r);
  }
  // Column 4 lacks row 5: the scan stops at once.
  std::vector<std::vector<int>> lacking = full5;
  lacking[3].clear();
  // A fully dense matrix of order 12, and one of order 30 whose last 14
  // columns are dense and column 16 only 50 % full.
  std::vector<std::vector<int>> full12, half30;
  for (int j = 1; j <= 12; ++j) {
    std::vector<int> r;
    for (int i = j + 1; i <= 12; ++i) r.push_back(i);
    full12.push_back(r);
  }
  for (int j = 1; j <= 30; ++j) {
    std::vector<int> r;
    for (int i = j + 1; i <= 30; ++i)
      if (j > 16 || (j == 16 && i % 2 == 0) || i == 30) r.push_back(i);
    half30.push_back(r);
  }
  Case cases[] = {
      {"no block asked for", columns(full5), 0.0, "", 0},
      {"dense, order 5", columns(full5), 90.0, " mm = 5 90 % full\n", 0},
      {"last column lacks the right-hand side", columns(lacking), 90.0, " mm = 1 90 % full\n", 0},
      {"dense, order 12", columns(full12), 90.0, " mm = 12 90 % full\n", 12},
      {"dense tail", columns(half30), 90.0, " mm = 14 90 % full\n", 14},
  };
  options.supernode = false;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    sparse = SparseBlock{};
    solutions = SolutionsBlock{};
    structure(c.p);
    sparse.denseprop = c.denseprop;
    const auto out = capture(setup4mmm);
    ASSERT_FALSE(out.stopped) << out.stop;
    EXPECT_EQ(sparse.mmdense, c.mmdense);
    EXPECT_EQ(out.out.find(" mm =") != std::string::npos, !c.mm_line.empty()) << out.out;
    if (!c.mm_line.empty()) {
      EXPECT_NE(out.out.find(c.mm_line), std::string::npos) << out.out;
    }
    EXPECT_NE(out.out.find(" don't use supernodes\n"), std::string::npos);
    EXPECT_EQ(sparse.nnode, 0);
  }
  // The block is cut to sparse.maxdense columns.
  sparse = SparseBlock{};
  structure(columns(full12));
  sparse.denseprop = 90;
  sparse.maxdense = 11;
  capture(setup4mmm);
  EXPECT_EQ(sparse.mmdense, 11);
}

// After the structure changes (a new ordering), the partition and the
// dense block are worked out again from the new structure.
TEST_F(Setup4mmm, PartitionFollowsANewStructure) {
  const Problem first = sparse_fixture::make_problem({50, 0.08, 2, {{30, 20, 0.0}}, true, false});
  const Problem second = sparse_fixture::make_problem({50, 0.08, 3, {{38, 12, 0.0}}, true, false});
  structure(first);
  sparse.denseprop = 50;
  capture(setup4mmm);
  EXPECT_EQ(bounds(), sparse_fixture::partition_of(first));
  structure(second);
  capture(partition_factor);
  EXPECT_EQ(bounds(), sparse_fixture::partition_of(second));
  EXPECT_EQ(sparse.mmdense, sparse.inode(1) - sparse.inode(2));
}

// A factor too large for the memory stops the run at once, as a failed
// allocation, before any array is taken, with its size, the memory it needs
// and the limit that refuses it; no count overflows.
TEST_F(Setup4mmm, FactorTooLargeForMemory) {
  const Problem p = sparse_fixture::make_problem({20, 0.1, 4, {}, true, false});
  structure(p);
  sparse.maxlnz = 3'000'000'000'000'000LL;
  const auto out = capture(setup4mmm);
  ASSERT_TRUE(out.stopped);
  EXPECT_NE(out.out.find("The Cholesky factor of the mixed model equations does not fit into the memory of this machine"),
            std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("elements of the factor below the diagonal =    3000000000000000"), std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("memory needed for the factor and its work  =   22351741.79 GB"), std::string::npos) << out.out;
  // The limit that leaves the run the least room is named; the stop is that
  // of a failed allocation.
  EXPECT_NE(out.out.find(" ... the limit that leaves the least: "), std::string::npos) << out.out;
  EXPECT_NE(out.stop.find("Not enough memory for the Cholesky factor"), std::string::npos) << out.stop;
  EXPECT_FALSE(sparse.xspars.allocated());
  EXPECT_FALSE(sparse.dia.allocated());
}


// An average-information run holds, at every iterate, the factor and its
// adjoints as large beside it, and the work of its threads: where the
// factor fits but that does not, the run stops before any array is taken,
// naming both needs and fewer threads; another run goes on.
TEST_F(Setup4mmm, IterateOfAnAverageInformationRunTooLargeForMemory) {
  const Problem p = sparse_fixture::make_problem({20, 0.1, 4, {}, true, false});
  const std::int64_t maxlnz = std::int64_t{1} << 22;  // 32 MiB
  const int threads = std::max(1, omp_get_max_threads());
  const double mib = 1048576.0;
  const double iterate = 2 * 32 * mib + 8.0 * 8 * (20 + 1) + threads * 24 * mib;
  for (const bool aireml : {false, true}) {
    SCOPED_TRACE(aireml ? "average information" : "another run");
    sparse = SparseBlock{};
    structure(p);
    sparse.maxlnz = maxlnz;
    options.aireml = aireml;
    // The 48 MiB beside what the process holds now: set after the arrays
    // of the last round went back, so that the memory they (or earlier
    // tests of this process) held is not counted as room.
    base::set_memory_available_for_tests(std::uint64_t{48} << 20);
    const auto out = capture(setup4mmm);
    ASSERT_EQ(out.stopped, aireml) << out.out;
    if (!aireml) continue;
    char line[64];
    std::snprintf(line, sizeof line, "memory needed in every iterate            =%14.2f GB", iterate / 1073741824.0);
    for (const std::string& text : {std::string(line), std::string("its adjoints, 0.03 GB each")})
      EXPECT_NE(out.out.find(text), std::string::npos) << text << "\n" << out.out;
    // The room is what the 48 MiB leave beside what the run already holds
    // (more in the checked build): at most 0.05 GB.
    const std::string head = "memory available                          =";
    const std::size_t at = out.out.find(head);
    ASSERT_NE(at, std::string::npos) << out.out;
    EXPECT_LE(std::stod(out.out.substr(at + head.size(), 14)), 0.05) << out.out;
    EXPECT_EQ(out.out.find("fewer threads (OMP_NUM_THREADS)") != std::string::npos, threads > 1) << out.out;
    EXPECT_FALSE(sparse.xspars.allocated());
  }
  options.aireml = false;
  base::set_memory_available_for_tests(std::nullopt);
}

}  // namespace
