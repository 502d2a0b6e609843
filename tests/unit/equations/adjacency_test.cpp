// The pattern of the equations (full lists, relationship and covariance
// blocks, the stored pattern) and the ordering driver with its files.
#include "equations/ordering/adjacency.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/records.h"
#include "dense_supernodes.h"
#include "base/memory.h"
#include "equations/ordering/eqnorders.h"
#include "equations/ordering/pattern_rows.h"
#include "linalg/linkedlist.h"
#include "scratch_dir.h"
#include "state/datavecs.h"
#include "state/denseadjac.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/px_lnklst.h"
#include "state/snp_analyses.h"
#include "state/sparse.h"

namespace tarsil::testing {
namespace {

using Pairs = std::set<std::pair<int, int>>;  // (larger row, smaller row)

class PatternTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    linked_list = LinkedListBlock{};
    orders = OrdersBlock{};
    sparse = SparseBlock{};
    mmequations = MmequationsBlock{};
    denseadjac = DenseadjacBlock{};
    snp_analyses = SnpAnalysesBlock{};
    px_lnklst = PxLnklstBlock{};
    geninverse = GeninverseBlock{};
    nnrminverse = NnrminverseBlock{};
    numbers.ibig = 2147483647;
    numbers.nq = 1;
    numbers.krand = 0;
    numbers.nrankx = 3;
    numbers.lim1 = 0;
    options.savebins = true;
  }
  // An empty pattern for n equations, all kept (or those with jeq given).
  void start_list(std::int32_t neqns, std::int32_t capacity) {
    mmequations.neqns = neqns;
    set_jeq();
    linked_list.ifirst.assign(1, numbers.nsrow + 2, 0);
    linked_list.lmxcol = capacity;
    linked_list.nrczhz = 0;
    pattern_rows().start(numbers.nsrow);
  }
  static void insert(const Pairs& pairs) {
    for (auto [r, c] : pairs) pattern_rows().add(r, c);
  }
  // The pairs of the compressed full lists (each must appear in both rows).
  static Pairs full_pairs(std::int32_t n) {
    Pairs p;
    std::multiset<std::pair<int, int>> both;
    for (int i = 1; i <= n; ++i) {
      int last = 0;
      for (int k = linked_list.ifirst(i); k < linked_list.ifirst(i + 1); ++k) {
        const int j = linked_list.ivcol(k);
        EXPECT_GT(j, last) << "row " << i << " sorted and free of duplicates";
        EXPECT_NE(j, i);
        last = j;
        both.insert({std::max(i, j), std::min(i, j)});
        p.insert({std::max(i, j), std::min(i, j)});
      }
    }
    for (const auto& q : p) EXPECT_EQ(both.count(q), 2u) << q.first << "," << q.second;
    return p;
  }
  // The pairs of the pattern being built, after a merge (each row's
  // columns ascending, below the row and free of repeats).
  static Pairs list_pairs(std::int32_t n) {
    merge_pattern();
    const PatternRows& rows = pattern_rows();
    EXPECT_EQ(rows.rows(), n);
    Pairs p;
    for (int i = 1; i <= rows.rows(); ++i) {
      int last = 0;
      for (std::int64_t k = rows.start()[static_cast<std::size_t>(i) - 1]; k < rows.start()[static_cast<std::size_t>(i)]; ++k) {
        const int j = rows.columns()[static_cast<std::size_t>(k)];
        EXPECT_GT(j, last) << "row " << i;
        EXPECT_LT(j, i);
        last = j;
        p.insert({i, j});
      }
    }
    return p;
  }
  // Writes adjacency.bin for the pattern pairs and right-hand-side rows.
  void store_pattern(std::int32_t neqns, const Pairs& pairs, const std::set<int>& rhs_rows, std::int32_t capacity = 1000) {
    start_list(neqns, capacity);
    insert(pairs);
    merge_pattern();
    sparse.llxrhs.assign(neqns, 1, 0);
    for (int r : rhs_rows) sparse.llxrhs(r, 1) = -1;
    write_adjacency();
    sparse.llxrhs.deallocate();
    linked_list = LinkedListBlock{};
    pattern_rows().release();
  }
};

TEST(Adjac2full, SpreadsTheHalfStoredPattern) {
  struct Case {
    int n;
    std::vector<std::int32_t> first, cols, want_first, want_cols;
  };
  const std::vector<Case> cases = {
      {3, {1, 1, 1, 1}, {}, {1, 1, 1, 1}, {}},
      {2, {1, 1, 2}, {1}, {1, 2, 3}, {2, 1}},
      {3, {1, 1, 2, 4}, {1, 1, 2}, {1, 3, 5, 7}, {2, 3, 1, 3, 1, 2}},
      {5, {1, 1, 1, 2, 3, 6}, {1, 1, 2, 3, 4}, {1, 3, 4, 6, 8, 11}, {3, 4, 5, 1, 5, 1, 5, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    linked_list = LinkedListBlock{};
    linked_list.ifirst.assign(1, c.n + 1, 0);
    for (int i = 0; i <= c.n; ++i) linked_list.ifirst(i + 1) = c.first[static_cast<std::size_t>(i)];
    linked_list.ivcol.assign(1, 2 * (c.n + static_cast<std::int64_t>(c.cols.size())) + 1, 0);
    for (std::size_t i = 0; i < c.cols.size(); ++i) linked_list.ivcol(static_cast<std::int64_t>(i) + 1) = c.cols[i];
    linked_list.nrczhz = static_cast<std::int32_t>(c.cols.size());
    adjac2full(c.n);
    EXPECT_EQ(std::vector<std::int32_t>(linked_list.ifirst.begin(), linked_list.ifirst.end()), c.want_first);
    EXPECT_EQ(std::vector<std::int32_t>(linked_list.ivcol.begin(), linked_list.ivcol.begin() + static_cast<std::ptrdiff_t>(c.want_cols.size())),
              c.want_cols);
  }
}

// Relationship blocks of a random effect with two equations per level,
// from an in-memory inverse; an identity effect; a diagonal covariance.
TEST_F(PatternTest, RelationshipBlocksOpenQByQBlocks) {
  // Three animals, equations 2..7 (level a: 2a, 2a+1); equation 1 a fixed
  // level. Inverse elements (1,1), (2,1), (2,2), (3,2), (3,3).
  numbers.krand = 2;
  model.kovrnd.assign(1, 2, "NRM");
  model.kovrnd(2) = "IDE";
  model.krfit.assign(0, 2, 2);
  model.krfit(2) = 3;
  model.diagonal.assign(1, 2, false);
  levels.rn_nlev.assign(2, 1, 3);
  levels.rn_nlev(2, 1) = 2;
  mudmap.rn_start.assign(1, 2, 1);
  mudmap.rn_start(2) = 7;
  geninverse.nrmcore.assign(1, 2, false);
  geninverse.nrmcore(1) = true;
  nnrminverse.corcol.assign(1, 2, 1);
  pedigreelist.iranno.assign(1, 2, 1);
  nnrminverse.cor_ifirst.assign(4, 1, 0);
  nnrminverse.cor_ivcol.assign(5, 1, 0);
  const std::vector<int> first{1, 2, 4, 6}, cols{1, 1, 2, 2, 3};
  for (int i = 0; i < 4; ++i) nnrminverse.cor_ifirst(i + 1, 1) = first[static_cast<std::size_t>(i)];
  for (int i = 0; i < 5; ++i) nnrminverse.cor_ivcol(i + 1, 1) = cols[static_cast<std::size_t>(i)];
  start_list(13, 1000);
  std::int32_t iwhich = 0;
  covar2adjac(false, 1, iwhich);
  EXPECT_EQ(iwhich, 1);
  // Direct: every element (a, b) opens equations {2b, 2b+1} x {2a, 2a+1}.
  Pairs want;
  for (auto [a, b] : std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {2, 2}, {3, 2}, {3, 3}})
    for (int k = 0; k < 2; ++k)
      for (int m = 0; m < 2; ++m) {
        const int r = 2 * a + k, c = 2 * b + m;
        if (r != c) want.insert({std::max(r, c), std::min(r, c)});
      }
  EXPECT_EQ(list_pairs(13), want);
  // Identity effect, three equations per level: each level's own triangle.
  covar2adjac(false, 2, iwhich);
  for (int lev = 0; lev < 2; ++lev) {
    const int e = 8 + 3 * lev;
    for (auto p : {std::pair{e + 1, e}, {e + 2, e}, {e + 2, e + 1}}) want.insert(p);
  }
  EXPECT_EQ(list_pairs(13), want);
  // A diagonal covariance matrix: only (k, k) pairs of different levels;
  // the identity effect then contributes nothing.
  start_list(13, 1000);
  model.diagonal(1) = true;
  model.diagonal(2) = true;
  covar2adjac(true, 1, iwhich);
  covar2adjac(true, 2, iwhich);
  EXPECT_EQ(list_pairs(13), (Pairs{{4, 2}, {5, 3}, {6, 4}, {7, 5}}));
}

// "HIN": the pedigree part (from the stored file) and the single-step
// additions both enter the pattern.
TEST_F(PatternTest, SingleStepEffectGetsItsAdditions) {
  numbers.krand = 1;
  model.kovrnd.assign(1, 1, "HIN");
  model.krfit.assign(0, 1, 1);
  model.diagonal.assign(1, 1, false);
  levels.rn_nlev.assign(1, 1, 4);
  mudmap.rn_start.assign(1, 1, 0);
  geninverse.nrmcore.assign(1, 1, false);
  pedigreelist.iranno.assign(1, 1, 1);
  nnrminverse.nrmname.assign(1, 1, "nrminvers1h.bin");
  nnrminverse.corcol.assign(1, 1, 0);
  filenames.nrmfile = "nrminverse.bin";
  {
    // The stored inverse: header, count, diagonal, element records.
    base::RecordWriter out("nrminvers1h.bin");
    std::int64_t sum = 0;
    out.write(std::int32_t{4}, std::int32_t{1}, std::int32_t{4}, std::int32_t{0}, std::string("HIN "), sum);
    out.write(std::int32_t{2}, 0.0);
    out.write(std::vector<double>{1, 1, 1, 1});
    out.write(std::int32_t{1}, std::int32_t{2}, 0.5);
    out.write(std::int32_t{2}, std::int32_t{3}, 0.5);
    out.commit();
    base::RecordWriter h("H22grm.bin");
    h.write(std::int32_t{4}, std::int32_t{1}, 0.1);
    h.write(std::int32_t{4}, std::int32_t{3}, 0.1);
    h.commit();
  }
  start_list(4, 100);
  std::int32_t iwhich = 0;
  const Outcome r = capture([&] { covar2adjac(false, 1, iwhich); });
  ASSERT_FALSE(r.stopped) << r.stop;
  EXPECT_EQ(list_pairs(4), (Pairs{{2, 1}, {3, 2}, {4, 1}, {4, 3}}));
}

TEST_F(PatternTest, DenseEquationsOfTheNamedEffect) {
  numbers.nq = 2;
  numbers.nfix.assign(1, 2, 1);
  model.fixed(1, 1) = "HYS";
  model.fixed(1, 2) = "HYS";
  levels.fx_nlev.assign(1, 2, 0);
  levels.fx_nlev(1, 1) = 5;
  levels.fx_nlev(1, 2) = 3;
  mudmap.fx_start.assign(1, 2, 0);
  mudmap.fx_start(1, 2) = 5;
  mmequations.neqns = 10;
  mmequations.nzero = 2;
  mmequations.ieqzero.assign(1, 2, 0);
  mmequations.ieqzero(1) = 7;
  mmequations.ieqzero(2) = 8;
  set_jeq();
  denseadjac.dense_adjacency = true;
  denseadjac.dense_name = "HYS";
  std::int32_t nxrhs = 1;
  const Outcome r = capture([&] { set_dense_nos(numbers.nsrow, nxrhs); });
  EXPECT_EQ(nxrhs, 7);
  EXPECT_NE(r.out.find("Adjacency: Dense equations 7"), std::string::npos);
  EXPECT_EQ(std::vector<std::int32_t>(denseadjac.idense_nos.begin(), denseadjac.idense_nos.end()),
            (std::vector<std::int32_t>{-8, 1, 2, 3, 4, 5, 6, 0, 0}));
  EXPECT_EQ(denseadjac.idense_seq(3), 4);
  // No effect of that name: switched off, nothing printed.
  denseadjac.dense_name = "HERD";
  nxrhs = 1;
  const Outcome none = capture([&] { set_dense_nos(numbers.nsrow, nxrhs); });
  EXPECT_FALSE(denseadjac.dense_adjacency);
  EXPECT_EQ(nxrhs, 1);
  EXPECT_TRUE(none.out.empty());
}

// The stored pattern: taken over by both calls (with the right-hand-side
// row added by the second), and refused when it does not fit.
TEST_F(PatternTest, StoredPatternIsTakenOverOnlyWhenItFits) {
  const Pairs pairs{{2, 1}, {3, 2}, {5, 1}, {5, 4}, {6, 3}};
  store_pattern(6, pairs, {1, 3, 6});
  start_list(6, 1000);
  linked_list.ivcol.deallocate();
  linked_list.inext.deallocate();
  adjacency(6, 100, true, true, false, false, true);
  EXPECT_EQ(full_pairs(6), pairs);
  EXPECT_GE(linked_list.ivcol.size(), 2 * (6 + linked_list.nrczhz));
  // Second call: one more row, the right-hand side, joined to rows 1, 3, 6;
  // the pattern of the first call kept in memory, then (let go) the file.
  Pairs with_rhs = pairs;
  for (int r : {1, 3, 6}) with_rhs.insert({7, r});
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "from the file");
    if (!kept) forget_kept_pattern();
    numbers.nsrow = 7;
    linked_list.ifirst.fill(0);
    adjacency(6, 100, true, true, true, false, true);
    EXPECT_EQ(full_pairs(7), with_rhs);
    numbers.nsrow = 6;
    if (kept) {
      linked_list.ifirst.fill(0);
      adjacency(6, 100, true, true, false, false, true);
    }
  }

  // Damaged or foreign files are not taken over: the build is tried instead,
  // whose data pass finds no recoded data here.
  auto tamper = [&](auto&& change) {
    store_pattern(6, pairs, {1});
    change();
    start_list(6, 1000);
    return capture([&] { adjacency(6, 100, true, true, false, false, true); });
  };
  const std::vector<std::pair<const char*, std::function<void()>>> faults = {
      {"another number of equations", [] { mmequations.neqns = 6; numbers.nrankx = 4; }},
      {"cut short", [] { std::filesystem::resize_file("adjacency.bin", std::filesystem::file_size("adjacency.bin") - 6); }},
      {"a column above its row",
       [] {
         // Last ivcol record: its last value becomes 9.
         std::fstream f("adjacency.bin", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-8, std::ios::end);
         const std::int32_t nine = 9;
         f.write(reinterpret_cast<const char*>(&nine), 4);
       }},
  };
  for (const auto& [what, change] : faults) {
    const Outcome r = tamper(change);
    EXPECT_TRUE(r.stopped) << what;
    EXPECT_NE(r.stop.find("Error opening file \"recoded2.bin\""), std::string::npos) << what << ": " << r.stop;
    numbers.nrankx = 3;
  }
}

// The key of the pattern's inputs follows each of them: the recoded data,
// the equations set to zero, which parameters are zero, the switches, each
// random effect's option, order of fit, levels and relationship inverse
// (the pedigree's checksum, a user-supplied inverse's file).
TEST_F(PatternTest, KeyFollowsEveryInputOfThePattern) {
  numbers.krand = 2;
  model.krandom.assign(0, 2, "");
  model.krandom(2) = "plant";
  model.kovrnd.assign(1, 2, "NRM");
  model.kovrnd(2) = "GIN";
  model.krfit.assign(0, 2, 1);
  model.diagonal.assign(1, 2, false);
  mudmap.rn_start.assign(1, 2, 3);
  mudmap.rn_start(2) = 43;
  levels.rn_nlev.assign(2, 1, 40);
  levels.rn_nlev(2, 1) = 6;
  nnrminverse.nrmsum.assign(1, 2, 0);
  nnrminverse.nrmsum(1) = 987654321;
  mmequations.neqns = 49;
  mmequations.nzero = 1;
  mmequations.ieqzero.assign(1, 1, 2);
  estimates.nparm = 3;
  estimates.parvec.assign(1, 3, 1.0);
  estimates.parvec(2) = 0.0;
  datavecs.recoded_key = 17;
  std::ofstream("plant.gin") << "1.5\n1 1 2.0\n";
  const std::int64_t base = pattern_key();
  EXPECT_EQ(pattern_key(), base);

  struct Change {
    const char* what;
    std::function<void()> make, undo;
  };
  const std::vector<Change> changes = {
      {"a record", [] { datavecs.recoded_key = 18; }, [] { datavecs.recoded_key = 17; }},
      {"the equation set to zero", [] { mmequations.ieqzero(1) = 3; }, [] { mmequations.ieqzero(1) = 2; }},
      {"a zero parameter", [] { estimates.parvec(2) = 0.1; }, [] { estimates.parvec(2) = 0.0; }},
      {"the pedigree", [] { nnrminverse.nrmsum(1) += 1; }, [] { nnrminverse.nrmsum(1) -= 1; }},
      {"the covariance option", [] { model.kovrnd(1) = "IDE"; }, [] { model.kovrnd(1) = "NRM"; }},
      {"the order of fit", [] { model.krfit(1) = 2; }, [] { model.krfit(1) = 1; }},
      {"a diagonal matrix", [] { model.diagonal(1) = true; }, [] { model.diagonal(1) = false; }},
      {"the levels", [] { levels.rn_nlev(2, 1) = 7; }, [] { levels.rn_nlev(2, 1) = 6; }},
      {"principal components", [] { options.principal = true; }, [] { options.principal = false; }},
  };
  for (const Change& c : changes) {
    c.make();
    EXPECT_NE(pattern_key(), base) << c.what;
    c.undo();
    EXPECT_EQ(pattern_key(), base) << c.what;
  }
  // The parameter values themselves do not count, only which are zero.
  estimates.parvec(1) = 2.5;
  EXPECT_EQ(pattern_key(), base);
  // A user-supplied inverse written again.
  std::ofstream("plant.gin") << "1.5\n1 1 2.0\n2 2 2.0\n";
  EXPECT_NE(pattern_key(), base);
  model = ModelBlock{};
  levels = LevelsBlock{};
  mudmap = MudmapBlock{};
  estimates = EstimatesBlock{};
  datavecs.recoded_key = 0;
}

// The whole ordering, with the pattern supplied through adjacency.bin:
// files written, read back on a second run, and rebuilt when the equations
// changed.
class OrderingDriverTest : public PatternTest {
 protected:
  // A small animal-model-like pattern: equations 1..3 fixed (equation 2 set
  // to zero), 4..n random, each random row joined to a fixed row and to its
  // parents.
  void analysis(int neqns, bool zero_two = true) {
    mmequations.neqns = neqns;
    mmequations.neq_fix = 3;
    mmequations.neq_rnd = neqns - 3;
    mmequations.nzero = zero_two ? 1 : 0;
    mmequations.ieqzero.assign(1, 1, 2);
    set_jeq();
    const int n = numbers.nsrow;
    pairs_.clear();
    rhs_.clear();
    for (int r = 3; r <= n; ++r) {
      pairs_.insert({r, 1 + (r % 2)});
      if (r > 6) pairs_.insert({r, r - 3});
      if (r > 9) pairs_.insert({r, r - 7});
      rhs_.insert(r);
    }
    rhs_.insert(1);
    // The pattern file is written in the row numbering of the kept equations,
    // with the key of this analysis that the driver takes.
    orders.pattern_key = pattern_key();
    store_pattern(neqns, pairs_, rhs_);
    mmequations.nzero = zero_two ? 1 : 0;
    set_jeq();
  }
  Outcome run() {
    orders.order_type = 0;
    return capture([] { eqnorders(); });
  }
  static std::string slurp(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static int lines(const char* name) {
    std::ifstream in(name);
    std::string l;
    int k = 0;
    while (std::getline(in, l)) ++k;
    return k;
  }
  // The structure in sparse is the factor of the augmented pattern in the
  // order of orders.invprm.
  void expect_structure_matches() {
    const int N = numbers.nsrow;
    std::vector<std::vector<char>> a(static_cast<std::size_t>(N) + 1, std::vector<char>(static_cast<std::size_t>(N) + 1, 0));
    Pairs all = pairs_;
    for (int r : rhs_) all.insert({N, r});
    for (auto [r, c] : all) {
      const int i = orders.invprm(r), j = orders.invprm(c);
      a[static_cast<std::size_t>(std::max(i, j))][static_cast<std::size_t>(std::min(i, j))] = 1;
    }
    for (int k = 1; k <= N; ++k) {
      std::vector<int> col;
      for (int i = k + 1; i <= N; ++i)
        if (a[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]) col.push_back(i);
      for (int i : col)
        for (int j : col)
          if (j < i) a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = 1;
      ASSERT_EQ(sparse.ixvec1(k + 1) - sparse.ixvec1(k), static_cast<std::int64_t>(col.size())) << "column " << k;
      for (std::size_t p = 0; p < col.size(); ++p)
        EXPECT_EQ(sparse.ixsub(sparse.ixvec2(k) + static_cast<std::int32_t>(p)), col[p]);
    }
    EXPECT_EQ(sparse.ixsub.ubound(), sparse.maxsub);
    for (int e = 1; e <= mmequations.neqns; ++e)
      EXPECT_EQ(orders.ieqnew(e), orders.jeq(e) > 0 ? orders.invprm(orders.jeq(e)) : 0);
  }
  Pairs pairs_;
  std::set<int> rhs_;
};

// Operations and work of the factorisation of the kept rows' pattern in the
// order pos (pos[r] the position of row r), by a dense elimination: c (c +
// 3) / 2 operations for a column of c entries below the diagonal; the
// supernodes from the last column down, a column joining the supernode
// above it when it holds every row up to that supernode's last column, and
// w^3/3 + b w^2 + b^2 w + 4 b^2 + 2000 for a supernode of width w with b
// rows below its last column.
struct DenseCost {
  double ops = 0, work = 0;
};
DenseCost dense_factor_cost(int n, const Pairs& pairs, const std::vector<int>& pos) {
  std::vector<std::vector<char>> a(static_cast<std::size_t>(n) + 1, std::vector<char>(static_cast<std::size_t>(n) + 1, 0));
  for (auto [r, c] : pairs) {
    const int i = pos[static_cast<std::size_t>(r)], j = pos[static_cast<std::size_t>(c)];
    a[static_cast<std::size_t>(std::max(i, j))][static_cast<std::size_t>(std::min(i, j))] = 1;
  }
  DenseCost cost;
  std::vector<std::vector<int>> below(static_cast<std::size_t>(n) + 1);
  for (int k = 1; k <= n; ++k) {
    auto& col = below[static_cast<std::size_t>(k)];
    for (int i = k + 1; i <= n; ++i)
      if (a[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]) col.push_back(i);
    for (int i : col)
      for (int j : col)
        if (j < i) a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = 1;
    const double c = static_cast<double>(col.size());
    cost.ops += c * (c + 3) / 2;
  }
  for_each_supernode(n, below, [&](int first, int last) {
    cost.work += supernode_work(last - first + 1, static_cast<double>(below[static_cast<std::size_t>(last)].size()));
  });
  return cost;
}

// The default of a small model orders by both methods and keeps the order
// whose factor needs fewer operations; when the two counts lie within 2 %
// of each other, the one whose factor takes less work (on equal work the
// multiple minimum degree); the log says which. Each method's order is that
// of a run with the method chosen by a run option, its operations and work
// counted by a dense elimination. The cases: the multiple minimum degree
// fewer operations (one trait: half those of the approximate method, whose
// factor takes less work; four traits), the approximate method fewer (an
// animal-model-like pattern), and counts as good as equal (the same; 1 %
// apart, the approximate method's more) where the approximate method
// leaves fewer, wider supernodes.
TEST_F(OrderingDriverTest, ASmallModelKeepsTheOrderOfFewerOperations) {
  enum Winner { fewer_mmd_operations, fewer_amd_operations, less_work };
  struct Case {
    const char* what;
    Winner winner;
    bool amd_less_work;  // the approximate method's factor takes less work
    std::function<void()> make;
  };
  // Rows 1..nt herds the herds by trait, then nt rows per animal; each
  // animal's traits joined to each other, to its herd's and to its dam's,
  // the dam dam_gap animals earlier.
  const auto traits_by_herds = [&](int nt, int herds, int animals, int dam_gap) {
    const int neqns = nt * (herds + animals);
    mmequations.neqns = neqns;
    mmequations.neq_fix = nt * herds;
    mmequations.neq_rnd = nt * animals;
    mmequations.nzero = 0;
    set_jeq();
    pairs_.clear();
    rhs_.clear();
    for (int an = 0; an < animals; ++an) {
      const int row0 = nt * (herds + an), herd0 = nt * (an % herds),
                dam0 = an >= dam_gap ? nt * (herds + an - dam_gap) : -1;
      for (int t = 1; t <= nt; ++t) {
        rhs_.insert(row0 + t);
        for (int u = 1; u <= nt; ++u) {
          if (u < t) pairs_.insert({row0 + t, row0 + u});
          pairs_.insert({row0 + t, herd0 + u});
          if (dam0 >= 0) pairs_.insert({row0 + t, dam0 + u});
        }
      }
    }
    orders.pattern_key = pattern_key();
    store_pattern(neqns, pairs_, rhs_, 100000);
    set_jeq();
  };
  const std::vector<Case> cases = {
      {"one trait, 8 herds", fewer_mmd_operations, true, [&] { traits_by_herds(1, 8, 200, 5); }},
      {"four traits, 8 herds", fewer_mmd_operations, false, [&] { traits_by_herds(4, 8, 60, 5); }},
      {"animal model, 150 equations", fewer_amd_operations, true, [&] { analysis(150); }},
      {"animal model, 30 equations", less_work, true, [&] { analysis(30); }},
      {"two traits, 8 herds", less_work, true, [&] { traits_by_herds(2, 8, 60, 5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> pos[2];
    DenseCost cost[2];
    int n = 0;
    for (int type : {1, 2}) {
      std::filesystem::remove("eqnsorder.bin");
      std::filesystem::remove("symbfact.bin");
      sparse = SparseBlock{};
      orders = OrdersBlock{};
      c.make();
      n = numbers.nsrow;
      orders.order_type = type;
      const Outcome r = capture([] { eqnorders(); });
      ASSERT_FALSE(r.stopped) << r.stop;
      auto& p = pos[type - 1];
      p.assign(static_cast<std::size_t>(n) + 1, 0);
      for (int row = 1; row <= n; ++row) p[static_cast<std::size_t>(row)] = orders.invprm(row);
      cost[type - 1] = dense_factor_cost(n, pairs_, p);
    }
    const double mmd = cost[0].ops, amd = cost[1].ops;
    const bool same_count = std::abs(mmd - amd) <= 0.02 * std::min(mmd, amd);
    switch (c.winner) {
      case fewer_mmd_operations:
        EXPECT_LT(mmd, amd / 1.02);
        break;
      case fewer_amd_operations:
        EXPECT_LT(amd, mmd / 1.02);
        break;
      case less_work:
        EXPECT_TRUE(same_count) << mmd << " " << amd;
        break;
    }
    EXPECT_EQ(cost[1].work < cost[0].work, c.amd_less_work) << cost[0].work << " " << cost[1].work;
    const int kept = (same_count ? cost[1].work < cost[0].work : amd < mmd) ? 2 : 1;
    // In one thread the two methods order in turn; with two, the
    // approximate one orders a copy beside the other: the same order and
    // the same lines.
    const int threads = omp_get_max_threads();
    std::string out_alone;
    for (const int t : {1, 2}) {
      SCOPED_TRACE(t == 1 ? "in turn" : "side by side");
      omp_set_num_threads(t);
      std::filesystem::remove("eqnsorder.bin");
      std::filesystem::remove("symbfact.bin");
      sparse = SparseBlock{};
      orders = OrdersBlock{};
      c.make();
      options.verbose = true;
      const Outcome r = run();
      options.verbose = false;
      omp_set_num_threads(threads);
      ASSERT_FALSE(r.stopped) << r.stop;
      EXPECT_EQ(orders.order_type, kept) << mmd << " " << amd;
      for (int row = 1; row <= n; ++row) EXPECT_EQ(orders.invprm(row), pos[kept - 1][static_cast<std::size_t>(row)]);
      const std::string line = std::string(" Ordering: ") +
                               (kept == 1 ? "multiple minimum degree" : "approximate minimum degree") + " kept, " +
                               (same_count ? "the operations of the two methods tried within 2 % of each other and less "
                                             "work in its supernodes"
                                           : "the fewer operations of the two methods tried");
      EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
      if (t == 1)
        out_alone = r.out;
      else
        EXPECT_EQ(r.out, out_alone);
      expect_structure_matches();
    }
  }
}

TEST_F(OrderingDriverTest, FirstRunWritesTheFilesAndASecondRunReadsThem) {
  analysis(30);
  const Outcome first = run();
  ASSERT_FALSE(first.stopped) << first.stop << first.out;
  EXPECT_EQ(numbers.nsrow, 30);  // 29 kept equations and the right-hand side
  // A model this small is ordered by both methods and one of them is kept
  // (which one: OrderingChoice in ordering_test.cpp).
  const int chosen = orders.order_type;
  EXPECT_TRUE(chosen == 1 || chosen == 2) << chosen;
  EXPECT_NE(first.out.find(" Equations ordered by multiple minimum degree"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find(" Equations ordered by approximate minimum degree"), std::string::npos) << first.out;
  EXPECT_EQ(orders.ivperm(30), 30);
  expect_structure_matches();
  EXPECT_EQ(lines("OperationCounts"), 1);
  const std::string order_file = slurp("eqnsorder.bin"), factor_file = slurp("symbfact.bin");
  ASSERT_FALSE(order_file.empty());
  ASSERT_FALSE(factor_file.empty());

  // Second run: the stored order and factor, nothing computed, files unchanged.
  sparse = SparseBlock{};
  orders = OrdersBlock{};
  set_jeq();
  const Outcome second = run();
  ASSERT_FALSE(second.stopped) << second.stop;
  EXPECT_NE(second.out.find("Previous equation ordering found : Order type = " + std::to_string(chosen)),
            std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find("Equations ordered by"), std::string::npos) << second.out;
  expect_structure_matches();
  EXPECT_EQ(lines("OperationCounts"), 1);
  EXPECT_EQ(slurp("eqnsorder.bin"), order_file);
  EXPECT_EQ(slurp("symbfact.bin"), factor_file);

  // A factor file of another order is not taken over: the factor is
  // computed again for the stored order and the file rewritten to match.
  {
    std::fstream f("symbfact.bin", std::ios::in | std::ios::out | std::ios::binary);
    // Record 4 (ivperm) starts after records 1-3: swap its first two values.
    const std::streamoff at = (4 + 28 + 4) + (4 + 4 * 30 + 4) * 2 + 4;
    std::int32_t v[2];
    f.seekg(at);
    f.read(reinterpret_cast<char*>(v), 8);
    std::swap(v[0], v[1]);
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(v), 8);
  }
  sparse = SparseBlock{};
  orders = OrdersBlock{};
  set_jeq();
  const Outcome third = run();
  ASSERT_FALSE(third.stopped) << third.stop;
  expect_structure_matches();
  EXPECT_EQ(lines("OperationCounts"), 2);
  EXPECT_EQ(slurp("symbfact.bin"), factor_file);
}

// The subscript store of the symbolic factorisation takes what the factor
// needs, not a bound from the capacity of the coefficient matrix: with a
// capacity of 400,000,000 elements (whose twice as many subscripts would
// take 3.0 GB) the ordering fits into 2 GB, and the structure is that of a
// dense elimination.
TEST_F(OrderingDriverTest, TheSubscriptStoreTakesWhatTheFactorNeeds) {
  analysis(150);
  options.choosezhz = true;
  numbers.newczhz = 400000000;
  base::set_memory_available_for_tests(std::uint64_t{2} << 30);
  const Outcome r = run();
  base::set_memory_available_for_tests(std::nullopt);
  ASSERT_FALSE(r.stopped) << r.stop << r.out << base::take_memory_report();
  expect_structure_matches();
}

TEST_F(OrderingDriverTest, ChangedEquationsGiveANewOrder) {
  analysis(30);
  ASSERT_FALSE(run().stopped);
  // One more animal: the stored order and factor belong to other equations.
  sparse = SparseBlock{};
  orders = OrdersBlock{};
  analysis(31);
  const Outcome r = run();
  ASSERT_FALSE(r.stopped) << r.stop;
  EXPECT_NE(r.out.find(" Previous equation ordering \"eqnsorder.bin\" found, but it was made for other equations"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Error reading previous ordering"), std::string::npos) << r.out;
  EXPECT_EQ(numbers.nsrow, 31);
  expect_structure_matches();
  EXPECT_EQ(lines("OperationCounts"), 2);
  // A stored order that is not a permutation is not used either.
  {
    std::fstream f("eqnsorder.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-12, std::ios::end);
    const std::int32_t one = 1;
    f.write(reinterpret_cast<const char*>(&one), 4);
  }
  sparse = SparseBlock{};
  orders = OrdersBlock{};
  set_jeq();
  const Outcome bad = run();
  ASSERT_FALSE(bad.stopped) << bad.stop;
  EXPECT_NE(bad.out.find("Error reading previous ordering"), std::string::npos);
  expect_structure_matches();
}

// A set-up again in the run (the hand-over to the factor form) keeps the
// store of the set-up before it: where it holds more equations, the
// symbolic factor is formed in column pointers of their size, on the road
// of the run's own ordering and on that of a stored order taken over
// (their arrays held 31 places where 43 were needed, and the factorisation
// stopped on a store that did not hold the equations).
TEST_F(OrderingDriverTest, ASetUpAgainWithMoreEquationsHasTheStoreOfItsOwn) {
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "the stored order of these equations" : "ordered again");
    std::filesystem::remove("eqnsorder.bin");
    std::filesystem::remove("symbfact.bin");
    sparse = SparseBlock{};
    orders = OrdersBlock{};
    const auto copy = [](const char* from, const char* to) {
      std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    };
    if (stored) {
      // The files of the larger equations, from a run of their own.
      analysis(42);
      ASSERT_FALSE(run().stopped);
      copy("eqnsorder.bin", "eqnsorder.42");
      copy("symbfact.bin", "symbfact.42");
      sparse = SparseBlock{};
      orders = OrdersBlock{};
    }
    analysis(30);
    ASSERT_FALSE(run().stopped);
    ASSERT_EQ(sparse.ixvec1.size(), 31);
    analysis(42);
    if (stored) {
      copy("eqnsorder.42", "eqnsorder.bin");
      copy("symbfact.42", "symbfact.bin");
    }
    const Outcome r = capture([] { eqnorders_again(OrderInHand{}); });
    ASSERT_FALSE(r.stopped) << r.stop << r.out;
    EXPECT_EQ(r.out.find("(stored order: ") != std::string::npos, stored) << r.out;
    EXPECT_EQ(numbers.nsrow, 42);
    EXPECT_GE(sparse.ixvec1.size(), numbers.nsrow + 1);
    EXPECT_GE(sparse.ixvec2.size(), numbers.nsrow + 1);
    expect_structure_matches();
  }
}

// The same numbers of equations, but other inputs (one record changed): the
// stored order, factor and pattern are refused, each said in one line, and
// the pattern is to be built from the recoded data (absent here).
TEST_F(OrderingDriverTest, OtherInputsWithTheSameEquationsAreNotTakenOver) {
  analysis(30);
  ASSERT_FALSE(run().stopped);
  const std::uint64_t kept = datavecs.recoded_key;
  datavecs.recoded_key ^= 1;
  sparse = SparseBlock{};
  orders = OrdersBlock{};
  set_jeq();
  const Outcome r = run();
  datavecs.recoded_key = kept;
  ASSERT_TRUE(r.stopped);
  EXPECT_NE(r.out.find(" Previous equation ordering \"eqnsorder.bin\" found, but it was made for other equations"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" File \"adjacency.bin\" found - but no match for analysis: pattern of the equations built again"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.stop.find("Error opening file \"recoded2.bin\""), std::string::npos) << r.stop;
}

// A stored order whose stored count is below what its factor needs (the
// pattern changed within the same dimensions) is used once, not reloaded
// for ever, and its count is corrected; an approximate minimum degree run
// against it keeps the cheaper order.
TEST_F(OrderingDriverTest, StoredCountBelowTheTrueCountEnds) {
  analysis(30);
  ASSERT_FALSE(run().stopped);
  const int stored_type = orders.order_type;
  {
    std::fstream f("eqnsorder.bin", std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff at = (4 + 24 + 4) + (4 + 4 * 6 + 4) + 4 + 8;  // record 3, the count
    const double tiny = 1.0;
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(&tiny), 8);
  }
  std::filesystem::remove("symbfact.bin");
  sparse = SparseBlock{};
  orders = OrdersBlock{};
  set_jeq();
  const Outcome r = run();
  ASSERT_FALSE(r.stopped) << r.stop;
  expect_structure_matches();
  EXPECT_TRUE(std::filesystem::exists("symbfact.bin"));
  // With the method chosen by a run option, the other method's stored order
  // does not match, a new order is computed and the cheaper one is kept.
  sparse = SparseBlock{};
  orders = OrdersBlock{};
  set_jeq();
  orders.order_type = stored_type == 1 ? 2 : 1;
  options.batchrun = true;
  const Outcome amd = capture([] { eqnorders(); });
  ASSERT_FALSE(amd.stopped) << amd.stop;
  EXPECT_NE(amd.out.find("Previous equation ordering found, but no match"), std::string::npos) << amd.out;
  expect_structure_matches();
}

TEST_F(ScratchDirTest, AutomaticChoiceOfTheMethod) {
  for (auto [n, want] : std::vector<std::pair<int, int>>{{24999, 1}, {25000, 2}}) {
    orders.order_type = 0;
    bool pre = true;
    assign_order(n, pre);
    EXPECT_EQ(orders.order_type, want);
    EXPECT_FALSE(pre);
  }
  orders.order_type = 2;
  bool pre = false;
  assign_order(10, pre);
  EXPECT_TRUE(pre);
  EXPECT_EQ(orders.order_type, 2);
}

}  // namespace
}  // namespace tarsil::testing
