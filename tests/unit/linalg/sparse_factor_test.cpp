// The sparse Cholesky factorisations against LAPACK's dense factor: every
// scheme on matrices with dense blocks, a dense right-hand-side row and
// shared subscript runs; their failure roads; the dense trailing block.
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "base/format.h"
#include "linalg/ggsfct.h"
#include "linalg/nodes_internal.h"
#include "linalg/qjgsfct_nodes.h"
#include "progress_lines.h"
#include "scratch_dir.h"
#include "sparse_fixture.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/sparse.h"

using namespace tarsil;
using sparse_fixture::Problem;
using sparse_fixture::Spec;
using tarsil::testing::capture;
using tarsil::testing::Outcome;
using tarsil::testing::progress_lines;
using tarsil::testing::ProgressInterval;
using tarsil::testing::TestClock;
using tarsil::testing::ProgressLine;
using tarsil::testing::expect_growing_shares;

namespace {

class SparseFactor : public tarsil::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    sparse = SparseBlock{};
    numbers = NumbersBlock{};
    options.supernode = true;
    threads_ = omp_get_max_threads();
    omp_set_num_threads(4);  // several threads, so that the parallel paths run
    // However small the matrix: a whole team.
    work_per_thread_ = nodes_internal::team_work_per_thread;
    nodes_internal::team_work_per_thread = 0;
  }
  void TearDown() override {
    nodes_internal::team_work_per_thread = work_per_thread_;
    omp_set_num_threads(threads_);
    sparse = SparseBlock{};
    ScratchDirTest::TearDown();
  }
  int threads_ = 1;
  double work_per_thread_ = 0;
};

// The test matrices: small random, a dense tail of 50 columns (a supernode
// worked on by threads), a large one with a separator of 80 columns joined
// to many later rows and a final dense block of 600 columns (tiles, pulled
// updates), and the tail case with its subscripts stored last column first.
Spec small_case() { return {40, 0.12, 3, {}, true, false}; }
Spec tail_case() { return {150, 0.03, 5, {{100, 50, 0.0}}, true, false}; }
Spec large_case() { return {1400, 0.002, 7, {{500, 80, 0.5}, {800, 600, 0.0}}, true, false}; }
// Two wide dense blocks, the first joined to the second: updates handed to
// a wide supernode that has rows below it.
Spec two_blocks_case() { return {1200, 0.002, 9, {{300, 40, 0.4}, {600, 300, 0.6}, {900, 300, 0.0}}, true, false}; }
// A last supernode of about 1,040 columns with narrow supernodes before it
// joined to nearly all of its columns, single columns between them; two of
// them receive what small supernodes of subtrees hand over (joined to them
// alone, and to the right-hand sides): the narrow ones are factorised
// inside the last one's dense block.
Spec front_case() {
  return {1270,
          0.0,
          11,
          {{100, 2, 1.0, 201, 202},
           {110, 1, 1.0, 224, 224},
           {150, 2, 0.3, 224},
           {200, 4, 0.97, 230},
           {210, 3, 0.9, 230},
           {224, 6, 0.99, 230},
           {230, 1040, 0.0}},
          true,
          false};
}
// Well over 640 rows below two supernodes of 100 columns, each joined to
// nine in ten of the 1,300 rows after them (a last supernode), so that
// their update panels are formed in several runs of rows.
Spec long_rows_case() { return {1500, 0.0, 17, {{0, 100, 0.9}, {100, 100, 0.9}, {200, 1300, 0.0}}, true, false}; }
Spec reversed_case() {
  Spec s = tail_case();
  s.reversed = true;
  return s;
}

using Scheme = std::function<void(Problem&, std::int32_t&)>;

struct Named {
  const char* name;
  Scheme run;
  bool large;  // fast enough for the large matrix
};

std::vector<Named> schemes() {
  auto gg = [](int ndense) {
    return [ndense](Problem& p, std::int32_t& iflag) {
      const int nd = ndense < 0 ? p.n : ndense;
      ggsfct(nd, p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag, 1e-8, false);
    };
  };
  auto nodes = [](bool maximal, bool right) {
    return [maximal, right](Problem& p, std::int32_t& iflag) {
      sparse_fixture::set_partition(maximal ? sparse_fixture::partition_of(p) : sparse_fixture::single_columns(p.n));
      iflag = 0;
      options.switch2old = false;
      if (right)
        qjgsfct_right_nodes(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia);
      else
        qjgsfct_left_nodes(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag);
      if (options.switch2old) iflag = -1;
    };
  };
  return {
      {"ggsfct", gg(0), true},
      {"ggsfct dense 1", gg(1), true},
      {"ggsfct dense 10", gg(10), true},
      {"ggsfct dense 700", gg(700), true},
      {"ggsfct all dense", gg(-1), false},
      {"qjgsfct", [](Problem& p, std::int32_t& f) { qjgsfct(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, f, 1e-8); }, false},
      {"qjgsfct_left", [](Problem& p, std::int32_t& f) { qjgsfct_left(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, f, 1e-8); }, false},
      {"qjgsfct_left2", [](Problem& p, std::int32_t& f) { qjgsfct_left2(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, f, 1e-8); }, false},
      {"right nodes", nodes(true, true), true},
      {"right nodes, single columns", nodes(false, true), false},
      {"left nodes", nodes(true, false), true},
      {"left nodes, single columns", nodes(false, false), false},
  };
}

// (The panels' products in runs of rows below their triangle on every
// matrix with enough rows: factor_panels_bytes at 0.)
struct RunsOfRows {
  double was = factor_panels_bytes;
  RunsOfRows() { factor_panels_bytes = 0.0; }
  ~RunsOfRows() { factor_panels_bytes = was; }
};

TEST_F(SparseFactor, EverySchemeGivesLapacksFactor) {
  const RunsOfRows runs;
  for (const Spec& spec :
       {small_case(), tail_case(), reversed_case(), large_case(), two_blocks_case(), front_case(), long_rows_case()}) {
    const Problem base = sparse_fixture::make_problem(spec);
    const std::vector<double> l = sparse_fixture::lapack_factor(base);
    double logdet = 0, ypy = 0;
    sparse_fixture::logdet_ypy(base, logdet, ypy);
    for (const Named& s : schemes()) {
      const bool large = spec.n > 1000;
      if (large && !s.large) continue;
      if (std::string(s.name) == "ggsfct dense 700" && spec.n < 700) continue;
      SCOPED_TRACE(std::string(s.name) + ", order " + std::to_string(spec.n));
      Problem p = base;
      std::int32_t iflag = 99;
      sparse.ttt2.deallocate();
      s.run(p, iflag);
      ASSERT_EQ(iflag, 0);
      EXPECT_LT(sparse_fixture::factor_error(p, p.dia, p.xspars, l), 1e-12);
      double ld = 0;
      for (int j = 1; j < p.n; ++j) ld += 2.0 * std::log(p.dia(j));
      EXPECT_NEAR(ld, logdet, 1e-10 * std::abs(logdet));
      EXPECT_NEAR(p.dia(p.n) * p.dia(p.n), ypy, 1e-10 * ypy);
    }
  }
}

// Two supernodes of 200 columns, each joined to most of the 531 rows after
// them, which form the last supernode: all three lie in the top region, and
// the rows below the first two are solved in blocks of rows whose number
// follows the team.
Spec rows_below_case() { return {931, 0.0, 13, {{0, 200, 0.02}, {200, 200, 0.02}}, true, false}; }

// The factor is the same to the last bit whatever the number of threads,
// one included.
TEST_F(SparseFactor, SupernodalResultDoesNotDependOnThreads) {
  const RunsOfRows runs;
  for (const Spec& spec : {large_case(), rows_below_case(), front_case(), long_rows_case()}) {
    SCOPED_TRACE("order " + std::to_string(spec.n));
    const Problem base = sparse_fixture::make_problem(spec);
    sparse_fixture::set_partition(sparse_fixture::partition_of(base));
    auto factor = [&](int threads) {
      Problem p = base;
      omp_set_num_threads(threads);
      qjgsfct_right_nodes(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia);
      return p;
    };
    const Problem two = factor(2);
    for (int threads : {1, 3, 4, 6}) {
      const Problem many = factor(threads);
      int differ = 0;
      for (int j = 1; j <= base.n; ++j) differ += two.dia(j) != many.dia(j);
      for (std::int64_t q = 1; q <= base.maxlnz; ++q) differ += two.xspars(q) != many.xspars(q);
      EXPECT_EQ(differ, 0) << threads << " threads";
    }
  }
}

// A matrix of order 6 whose first pivot is given and whose first column
// has nothing below the diagonal, the rest diagonal dominant; every
// column-wise routine meets its pivot at column 1.
Problem first_pivot(double d) {
  Problem p = sparse_fixture::make_problem({6, 0.5, 11, {}, true, false});
  p.dia(1) = d;
  for (std::int64_t q = p.ixvec1(1); q < p.ixvec1(2); ++q) p.xspars(q) = 0.0;
  return p;
}

// At a zero interval the factorisation writes a line at every coarse point
// of the thread that walks its schedule (a subtree, a supernode of the top
// region, a tile or panel of a wide block), in one thread and in a team:
// every line of the factorisation, the shares never falling and below
// 100 %. The factor is the same as without the lines; at the usual interval
// a factorisation that ends within it (the clock stands still) writes none.
TEST_F(SparseFactor, ProgressLinesAtAZeroInterval) {
  const Problem base = sparse_fixture::make_problem(large_case());
  sparse_fixture::set_partition(sparse_fixture::partition_of(base));
  const TestClock still;
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    Problem quiet = base, shown = base;
    const Outcome usual = capture([&] {
      qjgsfct_right_nodes(quiet.n, quiet.ixvec1, quiet.xspars, quiet.ixvec2, quiet.ixsub, quiet.dia);
    });
    EXPECT_TRUE(progress_lines(usual.out).empty()) << usual.out;
    Outcome r;
    {
      const ProgressInterval every(0);
      r = capture([&] {
        qjgsfct_right_nodes(shown.n, shown.ixvec1, shown.xspars, shown.ixvec2, shown.ixsub, shown.dia);
      });
    }
    const std::vector<ProgressLine> lines = progress_lines(r.out);
    ASSERT_GE(lines.size(), 2u) << threads << " threads";
    EXPECT_GE(expect_growing_shares(lines, "factorisation"), 50) << "the last line comes near the end";
    int differ = 0;
    for (int j = 1; j <= base.n; ++j) differ += quiet.dia(j) != shown.dia(j);
    for (std::int64_t q = 1; q <= base.maxlnz; ++q) differ += quiet.xspars(q) != shown.xspars(q);
    EXPECT_EQ(differ, 0) << threads << " threads";
  }
}

TEST_F(SparseFactor, ColumnPivotTestAtTheTolerance) {
  const double tol = 1e-8;
  struct Case {
    double pivot;
    bool passes;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{tol, true}, {tol * (1 - 1e-12), false}, {-tol, false}, {-2 * tol, false}, {nan, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pivot);
    {
      Problem p = first_pivot(c.pivot);
      const Problem before = p;
      sparse.ttt2.deallocate();
      std::int32_t iflag = -5;
      // A dense block of two columns, except where a value that is not a
      // number would reach it (LAPACK refuses those).
      const int ndense = std::isnan(c.pivot) ? 0 : 2;
      const auto out = capture([&] { ggsfct(ndense, p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag, tol, false); });
      EXPECT_EQ(iflag, c.passes ? 0 : 1);
      // A failed pivot writes nothing: the caller says what it means for
      // its matrix.
      EXPECT_TRUE(out.out.empty()) << out.out;
      if (!c.passes) {
        // Nothing computed: the store holds the matrix, and the dense block
        // was never called.
        for (int j = 1; j <= p.n; ++j) EXPECT_EQ(p.dia(j), before.dia(j));
        for (std::int64_t q = 1; q <= p.maxlnz; ++q) EXPECT_EQ(p.xspars(q), before.xspars(q));
        EXPECT_FALSE(sparse.ttt2.allocated());
      } else if (std::isnan(c.pivot)) {
        EXPECT_TRUE(std::isnan(p.dia(1)));
      } else {
        EXPECT_EQ(p.dia(1), std::sqrt(tol));
      }
    }
    using Variant = void (*)(std::int32_t, const base::Vec<std::int64_t>&, base::Vec<double>&,
                             const base::Vec<std::int32_t>&, const base::Vec<std::int32_t>&, base::Vec<double>&,
                             std::int32_t&, double);
    for (Variant v : {&qjgsfct, &qjgsfct_left, &qjgsfct_left2}) {
      Problem p = first_pivot(c.pivot);
      std::int32_t iflag = -5;
      const auto out = capture([&] { v(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag, tol); });
      EXPECT_EQ(iflag, c.passes ? 0 : 1);
      EXPECT_EQ(out.out.find("QJGSFCT invalid pivot - at row 1") != std::string::npos, !c.passes) << out.out;
    }
  }
}

// A failure at a later column: columns before it hold the factor of the
// leading block, the failing column and all after it their matrix values;
// the dense block is not called. The right-looking variant leaves the later
// columns reduced by the earlier ones.
TEST_F(SparseFactor, ColumnFailureLeavesTheRestAsItCame) {
  Problem p = sparse_fixture::make_problem(tail_case());
  const int fail = 60;
  // Make the pivot of column 60 negative by lowering its diagonal.
  Problem lead = p;
  {
    std::int32_t iflag = 0;
    ggsfct(0, lead.n, lead.ixvec1, lead.xspars, lead.ixvec2, lead.ixsub, lead.dia, iflag, 1e-8, false);
    const double l60 = lead.dia(fail);
    p.at(fail - 1, fail - 1) -= l60 * l60 + 5.0;
    p.load();
  }
  const std::vector<double> l = sparse_fixture::lapack_factor(lead);
  for (const char* name : {"ggsfct", "qjgsfct", "qjgsfct_left", "qjgsfct_left2"}) {
    SCOPED_TRACE(name);
    Problem q = p;
    std::int32_t iflag = 0;
    const std::string which = name;
    const auto out = capture([&] {
      if (which == "ggsfct") ggsfct(30, q.n, q.ixvec1, q.xspars, q.ixvec2, q.ixsub, q.dia, iflag, 1e-8, false);
      if (which == "qjgsfct") qjgsfct(q.n, q.ixvec1, q.xspars, q.ixvec2, q.ixsub, q.dia, iflag, 1e-8);
      if (which == "qjgsfct_left") qjgsfct_left(q.n, q.ixvec1, q.xspars, q.ixvec2, q.ixsub, q.dia, iflag, 1e-8);
      if (which == "qjgsfct_left2") qjgsfct_left2(q.n, q.ixvec1, q.xspars, q.ixvec2, q.ixsub, q.dia, iflag, 1e-8);
    });
    EXPECT_EQ(iflag, fail);
    EXPECT_FALSE(sparse.ttt2.allocated());
    // Columns 1..59 are those of the complete factor of the matrix with the
    // original diagonal (the change lies beyond them).
    EXPECT_LT(sparse_fixture::factor_error(q, q.dia, q.xspars, l, 1, fail - 1), 1e-12);
    if (which != "qjgsfct") {
      for (int j = fail; j <= q.n; ++j) {
        EXPECT_EQ(q.dia(j), p.dia(j));
        for (std::int64_t k = q.ixvec1(j); k < q.ixvec1(j + 1); ++k) EXPECT_EQ(q.xspars(k), p.xspars(k));
      }
    } else {
      EXPECT_LT(q.dia(fail), 0.0);  // the failed pivot, reduced by the earlier columns
    }
  }
}

TEST_F(SparseFactor, ColumnRoutinesWriteProgressLines) {
  // A diagonal matrix: every column without values below the diagonal.
  auto diagonal = [](int n) {
    Problem p;
    p.n = n;
    p.ixvec1.allocate(1, n + 1);
    p.ixvec2.allocate(1, n + 1);
    p.ixvec1.fill(1);
    p.ixvec2.fill(1);
    p.ixsub.allocate(1, 0);
    p.maxlnz = 0;
    p.dia.allocate(1, n);
    p.dia.fill(4.0);
    p.xspars.allocate(1, 0);
    return p;
  };
  {
    Problem p = diagonal(60020);
    std::int32_t iflag = 0;
    const auto out = capture([&] { ggsfct(20, p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag, 1e-8, true); });
    EXPECT_EQ(out.out, "Factorise MMM       25000\nFactorise MMM       50000\n");
    EXPECT_EQ(p.dia(60020), 2.0);
  }
  options.verbose = true;
  {
    Problem p = diagonal(50000);
    std::int32_t iflag = 0;
    auto out = capture([&] { qjgsfct(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag, 1e-8); });
    EXPECT_EQ(out.out, "Factorise MMM       25000\nFactorise MMM       50000\n");
    p = diagonal(50000);
    out = capture([&] { qjgsfct_left2(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag, 1e-8); });
    EXPECT_EQ(out.out, " Factorise MMM 20000\n Factorise MMM 40000\n");
  }
  options.verbose = false;
  {
    Problem p = diagonal(50000);
    std::int32_t iflag = 0;
    const auto out = capture([&] { qjgsfct_left(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag, 1e-8); });
    EXPECT_EQ(out.out, "");
  }
  // Order 0: nothing to do.
  Problem empty = diagonal(0);
  std::int32_t iflag = 7;
  ggsfct(0, 0, empty.ixvec1, empty.xspars, empty.ixvec2, empty.ixsub, empty.dia, iflag, 1e-8, false);
  EXPECT_EQ(iflag, 0);
}

// The dense block: a pivot of 1e-12 within it is accepted; a pivot of 0
// is the failure of the matrix, as a sparse pivot is (the column is
// returned and the run goes on: the point is invalid), not a stop.
TEST_F(SparseFactor, DenseBlockPivots) {
  Problem p = sparse_fixture::make_problem({8, 0.0, 2, {}, false, false});  // diagonal, no right-hand side
  p.dia.fill(4.0);
  p.dia(7) = 1e-12;
  std::int32_t iflag = 0;
  ggsfct(3, p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag, 1e-8, false);
  EXPECT_EQ(iflag, 0);
  EXPECT_DOUBLE_EQ(p.dia(7), 1e-6);
  // The block's factor stays, indexed by the global columns 6..8.
  ASSERT_TRUE(sparse.ttt2.allocated());
  EXPECT_EQ(sparse.ttt2.lbound(1), 6);
  EXPECT_EQ(sparse.ttt2.ubound(2), 8);
  EXPECT_DOUBLE_EQ(sparse.ttt2(7, 7), 1e-6);

  p.dia.fill(4.0);
  p.dia(7) = 0.0;
  const auto out = capture([&] { ggsfct(3, p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag, 1e-8, false); });
  EXPECT_FALSE(out.stopped) << out.stop << out.out;
  EXPECT_EQ(iflag, 7);
  EXPECT_DOUBLE_EQ(p.dia(7), 0.0);  // nothing written back
}

// Factor of a matrix whose supernode at columns first..last is not
// positive definite: it is spoilt by lowering the diagonal of column bad.
Problem spoilt(const Problem& good, int bad) {
  Problem p = good;
  Problem f = good;
  std::int32_t iflag = 0;
  ggsfct(0, f.n, f.ixvec1, f.xspars, f.ixvec2, f.ixsub, f.dia, iflag, 1e-8, false);
  p.at(bad - 1, bad - 1) -= f.dia(bad) * f.dia(bad) + 1.0;
  p.load();
  return p;
}

// The failing supernode: in the dense tail (the end of the matrix), and,
// in the large matrix, two early small ones far apart (factorised by
// different threads; the factor stops at the first in the order of the
// columns).
TEST_F(SparseFactor, SupernodalFailureSwitchesToTheColumnScheme) {
  struct Case {
    Spec spec;
    std::vector<int> bad;
  };
  for (const Case& cs : {Case{tail_case(), {120}}, Case{large_case(), {40, 300}}}) {
    const Problem good = sparse_fixture::make_problem(cs.spec);
    const std::vector<int> bounds = sparse_fixture::partition_of(good);
    Problem p = good;
    for (int bad : cs.bad) p = spoilt(p, bad);
    const int bad = cs.bad[0];
    // The first column of the failing supernode.
    int first = 0;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
      if (bounds[k + 1] < bad && bad <= bounds[k]) first = bounds[k + 1] + 1;
    const std::vector<double> l = sparse_fixture::lapack_factor(good);
    for (bool right : {true, false}) {
      SCOPED_TRACE(std::string(right ? "right-looking" : "left-looking") + ", order " + std::to_string(p.n));
      Problem q = p;
      sparse_fixture::set_partition(bounds);
      options.supernode = true;
      options.switch2old = false;
      sparse.mmdense = right ? bounds[0] - bounds[1] : 0;
      sparse.ttt2.allocate(1, 2, 1, 2);  // a block left from elsewhere
      std::int32_t iflag = 5;
      const auto out = capture([&] {
        if (right) qjgsfct_right_nodes(q.n, q.ixvec1, q.xspars, q.ixvec2, q.ixsub, q.dia);
        else qjgsfct_left_nodes(q.n, q.ixvec1, q.xspars, q.ixvec2, q.ixsub, q.dia, iflag);
      });
      EXPECT_FALSE(out.stopped);
      // Nothing is written: the caller factorises the matrix again by
      // columns and says what that finds.
      EXPECT_TRUE(out.out.empty()) << out.out;
      EXPECT_TRUE(options.switch2old);
      EXPECT_TRUE(options.supernode);  // the next matrix goes by supernodes again
      EXPECT_FALSE(sparse.ttt2.allocated());
      if (!right) {
        EXPECT_EQ(iflag, 0);
        // Column by column up to the failing supernode: the factor before
        // it, the matrix values from it on.
        EXPECT_LT(sparse_fixture::factor_error(q, q.dia, q.xspars, l, 1, first - 1), 1e-12);
        for (int j = first; j <= q.n; ++j) EXPECT_EQ(q.dia(j), p.dia(j));
      } else if (p.n < 1000) {
        // The dense tail is the last supernode: all before it hold the factor.
        EXPECT_LT(sparse_fixture::factor_error(q, q.dia, q.xspars, l, 1, first - 1), 1e-12);
      }
      // The column-wise scheme, on the matrix assembled again, reports the
      // failing column.
      Problem again = p;
      std::int32_t failed = 0;
      capture([&] { ggsfct(0, again.n, again.ixvec1, again.xspars, again.ixvec2, again.ixsub, again.dia, failed, 1e-8, false); });
      EXPECT_EQ(failed, bad);
    }
  }
}

// With a dense trailing block asked for, the supernodal factorisation keeps
// the factored block of its last supernode; any later allocation of the
// block for other bounds releases it first, and the left-looking routine
// and a factorisation without the block release it.
TEST_F(SparseFactor, HeldDenseBlockIsReleasedBeforeItIsTakenAgain) {
  const Problem good = sparse_fixture::make_problem(tail_case());
  const std::vector<int> bounds = sparse_fixture::partition_of(good);
  const int w1 = bounds[0] - bounds[1];
  const std::vector<double> l = sparse_fixture::lapack_factor(good);
  sparse_fixture::set_partition(bounds);
  sparse.mmdense = w1;
  Problem p = good;
  qjgsfct_right_nodes(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia);
  ASSERT_TRUE(sparse.ttt2.allocated());
  EXPECT_EQ(sparse.ttt2.lbound(1), bounds[1] + 1);
  EXPECT_EQ(sparse.ttt2.ubound(1), p.n);
  double err = 0;
  for (int j = bounds[1] + 1; j <= p.n; ++j)
    for (int i = bounds[1] + 1; i <= p.n; ++i)
      err = std::max(err, std::abs(sparse.ttt2(i, j) - (i >= j ? l[static_cast<std::size_t>(j - 1) * p.n + i - 1] : 0.0)));
  EXPECT_LT(err, 1e-12);

  // The column-wise scheme with a block of other bounds, then of the same.
  for (int nd : {w1 + 7, w1 + 7, w1}) {
    Problem q = good;
    std::int32_t iflag = 0;
    ggsfct(nd, q.n, q.ixvec1, q.xspars, q.ixvec2, q.ixsub, q.dia, iflag, 1e-8, false);
    EXPECT_EQ(iflag, 0);
    EXPECT_LT(sparse_fixture::factor_error(q, q.dia, q.xspars, l), 1e-12);
    EXPECT_EQ(sparse.ttt2.lbound(1), q.n - nd + 1);
  }
  // The left-looking scheme releases it on entry and holds none after.
  Problem q = good;
  std::int32_t iflag = 0;
  qjgsfct_left_nodes(q.n, q.ixvec1, q.xspars, q.ixvec2, q.ixsub, q.dia, iflag);
  EXPECT_FALSE(sparse.ttt2.allocated());
  // Without a dense block nothing is held; nor with no supernode at all.
  sparse.mmdense = 0;
  sparse.ttt2.allocate(3, 4, 3, 4);
  q = good;
  qjgsfct_right_nodes(q.n, q.ixvec1, q.xspars, q.ixvec2, q.ixsub, q.dia);
  EXPECT_FALSE(sparse.ttt2.allocated());
  EXPECT_LT(sparse_fixture::factor_error(q, q.dia, q.xspars, l), 1e-12);
  sparse.ttt2.allocate(3, 4, 3, 4);
  sparse.nnode = 0;
  q = good;
  qjgsfct_right_nodes(q.n, q.ixvec1, q.xspars, q.ixvec2, q.ixsub, q.dia);
  EXPECT_FALSE(sparse.ttt2.allocated());
  EXPECT_EQ(q.dia(1), good.dia(1));
}

// A structure that cannot hold the factor, or a partition that does not
// fit it, stops the supernodal routines with a message (never a wrong or
// out-of-bounds write).
TEST_F(SparseFactor, StructureFaultsStop) {
  const Problem good = sparse_fixture::make_problem(tail_case());
  // A partition claiming the first 10 columns form one supernode.
  {
    Problem p = good;
    std::vector<int> bounds = sparse_fixture::single_columns(p.n);
    bounds.erase(bounds.end() - 10, bounds.end() - 1);
    sparse_fixture::set_partition(bounds);
    for (bool right : {true, false}) {
      std::int32_t iflag = 0;
      const auto out = capture([&] {
        if (right) qjgsfct_right_nodes(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia);
        else qjgsfct_left_nodes(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag);
      });
      EXPECT_TRUE(out.stopped);
      EXPECT_NE(out.out.find("the supernode partition does not fit the structure of the factor"), std::string::npos)
          << out.out;
    }
  }
  // A structure without one of its fill elements: column j drops its last
  // row below the diagonal, which a column before it passes on.
  {
    Problem p = sparse_fixture::make_problem(small_case());
    int j = 0;
    for (int c = 1; c < p.n && j == 0; ++c) {
      const std::vector<int> r = p.rows(c);
      if (r.size() >= 3) j = r[0];  // the first row of c; c passes its later rows to j
    }
    ASSERT_GT(j, 0);
    // Rebuild the structure with the last row of column j left out.
    Problem q = p;
    const int drop = q.rows(j).back();
    q.filled[static_cast<std::size_t>(j - 1) * q.n + (drop - 1)] = 0;
    sparse_fixture::build_structure(q, false);
    q.load();
    sparse_fixture::set_partition(sparse_fixture::single_columns(q.n));
    const auto out = capture([&] { qjgsfct_right_nodes(q.n, q.ixvec1, q.xspars, q.ixvec2, q.ixsub, q.dia); });
    EXPECT_TRUE(out.stopped);
    EXPECT_NE(out.out.find("the structure of the factor has no place for an element it fills"), std::string::npos)
        << out.out;
  }
  // Column pointers one place short of the equations (as a set-up again
  // with more equations than the set-up before left them): the first line
  // of the message says in words what could not be done, the routine comes
  // only after it.
  {
    Problem p = good;
    p.ixvec1.deallocate();
    p.ixvec1.allocate(1, p.n);
    for (std::int32_t j = 1; j <= p.n; ++j) p.ixvec1(j) = good.ixvec1(j);
    sparse_fixture::set_partition(sparse_fixture::single_columns(p.n));
    for (bool right : {true, false}) {
      std::int32_t iflag = 0;
      const auto out = capture([&] {
        if (right) qjgsfct_right_nodes(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia);
        else qjgsfct_left_nodes(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia, iflag);
      });
      EXPECT_TRUE(out.stopped);
      const std::size_t said = out.out.find(" The factor of the equations could not be formed: its store does not hold "
                                            "the equations\n ... order of the equations = " +
                                            std::to_string(p.n));
      EXPECT_NE(said, std::string::npos) << out.out;
      EXPECT_EQ(out.out.find("Routine "), std::string::npos) << out.out;
      const std::size_t routine = out.out.find(right ? "(QJGSFCT_RIGHT_NODES)" : "(QJGSFCT_LEFT_NODES)");
      EXPECT_NE(routine, std::string::npos) << out.out;
      EXPECT_GT(routine, said) << out.out;
    }
  }
}

}  // namespace
