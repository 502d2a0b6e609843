// The sparse inverse and the backward differentiation of the factor against
// independent dense computations made in the test: the inverse of the
// coefficient matrix and the solutions by LAPACK, the closed forms of the
// derivatives of log det C and y'Py, and central finite differences of
// dense LAPACK factorisations.
#include <malloc.h>
#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/memory.h"
#include "base/stops.h"
#include "linalg/autodiff.h"
#include "linalg/ggsfct.h"
#include "linalg/nodes_internal.h"
#include "linalg/nodes_sweep.h"
#include "linalg/qjgsfct_nodes.h"
#include "linalg/shared_work.h"
#include "linalg/takahashi.h"
#include "processes.h"
#include "progress_lines.h"
#include "scratch_dir.h"
#include "sparse_fixture.h"
#include "state/filenames.h"
#include "state/likelihoods.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/sparse.h"

using namespace tarsil;
using sparse_fixture::Problem;
using sparse_fixture::Spec;
using tarsil::base::Vec;
using tarsil::testing::capture;
using tarsil::testing::Outcome;
using tarsil::testing::progress_lines;
using tarsil::testing::ProgressInterval;
using tarsil::testing::TestClock;
using tarsil::testing::expect_growing_shares;

namespace {

class SparseInverse : public tarsil::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    sparse = SparseBlock{};
    numbers = NumbersBlock{};
    solutions = SolutionsBlock{};
    likelihoods = LikelihoodsBlock{};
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
    solutions = SolutionsBlock{};
    likelihoods = LikelihoodsBlock{};
    ScratchDirTest::TearDown();
  }
  int threads_ = 1;
  double work_per_thread_ = 0;
};

// The cases: small random; a dense tail of 50 columns; a separator of 80
// columns joined to later rows and a final block of 600 columns (worked on
// in panels by threads); two wide blocks with rows below them; the tail
// with its subscripts stored last column first.
Spec small_case() { return {40, 0.12, 3, {}, true, false}; }
Spec tail_case() { return {150, 0.03, 5, {{100, 50, 0.0}}, true, false}; }
Spec large_case() { return {1400, 0.002, 7, {{500, 80, 0.5}, {800, 600, 0.0}}, true, false}; }
Spec two_blocks_case() { return {1200, 0.002, 9, {{300, 40, 0.4}, {600, 300, 0.6}, {900, 300, 0.0}}, true, false}; }
// Two supernodes wider than twice the panel of the sweeps, so that they are
// worked a panel at a time: one of 1100 columns with rows below it, the
// last (with the right-hand-side row) of 1100 columns.
Spec very_wide_case() { return {2500, 0.001, 13, {{200, 1100, 0.3}, {1400, 1100, 0.0}}, true, false}; }
Spec reversed_case() {
  Spec s = tail_case();
  s.reversed = true;
  return s;
}

// Dense reference: Z = C^-1 (C the matrix without its last row and column)
// and the solutions b = Z r.
struct Reference {
  int m = 0;
  std::vector<double> z;  // m x m
  std::vector<double> b;
  double zz(int i, int j) const { return z[static_cast<std::size_t>(j - 1) * m + (i - 1)]; }  // 1-based
};

Reference reference(const Problem& p) {
  Reference r;
  const int m = r.m = p.n - 1;
  r.z.assign(static_cast<std::size_t>(m) * m, 0.0);
  r.b.assign(static_cast<std::size_t>(m), 0.0);
  if (m == 0) return r;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) r.z[static_cast<std::size_t>(j) * m + i] = p.at(i, j);
  int info = 0;
  dpotrf_("L", &m, r.z.data(), &m, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &m, r.z.data(), &m, &info, 1);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < j; ++i) r.z[static_cast<std::size_t>(j) * m + i] = r.z[static_cast<std::size_t>(i) * m + j];
  for (int i = 0; i < m; ++i) {
    double s = 0;
    for (int k = 0; k < m; ++k) s += r.z[static_cast<std::size_t>(k) * m + i] * p.at(p.n - 1, k);
    r.b[static_cast<std::size_t>(i)] = s;
  }
  return r;
}

double max_abs(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s = std::max(s, std::abs(x));
  return s;
}

// Largest difference of the Takahashi elements in the store from the
// reference, relative to the largest element of the inverse.
double inverse_error(const Problem& p, const Reference& r) {
  double err = 0;
  for (int j = 1; j < p.n; ++j) {
    err = std::max(err, std::abs(sparse.dia(j) - r.zz(j, j)));
    std::int64_t s = p.ixvec2(j);
    for (std::int64_t k = p.ixvec1(j); k < p.ixvec1(j + 1); ++k, ++s) {
      const int row = p.ixsub(s);
      if (row < p.n) err = std::max(err, std::abs(sparse.xspars(k) - r.zz(row, j)));
    }
  }
  return err / max_abs(r.z);
}

double solution_error(const Problem& p, const Reference& r) {
  double err = 0;
  for (int j = 1; j < p.n; ++j) err = std::max(err, std::abs(solutions.solns(j) - r.b[static_cast<std::size_t>(j - 1)]));
  return err / std::max(1.0, max_abs(r.b));
}

// Installs the problem's matrix in the sparse block with its maximal
// partition (or another one) and factorises it supernodally.
void factor_nodes(const Problem& p, const std::vector<int>& bounds) {
  p.install();
  sparse_fixture::set_partition(bounds);
  options.switch2old = false;
  qjgsfct_right_nodes(p.n, sparse.ixvec1, sparse.xspars, sparse.ixvec2, sparse.ixsub, sparse.dia);
  ASSERT_FALSE(options.switch2old);
}

void factor_columns(const Problem& p, int ndense) {
  p.install();
  sparse.mmdense = ndense;
  std::int32_t iflag = 0;
  ggsfct(ndense, p.n, sparse.ixvec1, sparse.xspars, sparse.ixvec2, sparse.ixsub, sparse.dia, iflag, 1e-8, false);
  ASSERT_EQ(iflag, 0);
}

void ready_solutions(int n) {
  solutions.solns.allocate(0, n);
  solutions.solns.fill(7.0);  // whatever it held is overwritten
  likelihoods.current.allocate(1, 3);
  likelihoods.current.fill(0.5);
}

// ---- Sparse inverse

TEST_F(SparseInverse, SupernodalInverseEqualsTheDenseInverse) {
  for (const Spec& spec :
       {small_case(), tail_case(), reversed_case(), large_case(), two_blocks_case(), very_wide_case()}) {
    const Problem base = sparse_fixture::make_problem(spec);
    const Reference ref = reference(base);
    for (bool maximal : {true, false}) {
      if (!maximal && spec.n > 200) continue;
      SCOPED_TRACE("order " + std::to_string(spec.n) + (maximal ? ", maximal supernodes" : ", single columns"));
      const std::vector<int> bounds =
          maximal ? sparse_fixture::partition_of(base) : sparse_fixture::single_columns(base.n);
      factor_nodes(base, bounds);
      const Vec<double> fdia = sparse.dia, fx = sparse.xspars;
      ready_solutions(base.n);
      takainv_nodes(base.n);
      EXPECT_LT(inverse_error(base, ref), 1e-11);
      EXPECT_LT(solution_error(base, ref), 1e-11);
      EXPECT_EQ(solutions.solns(0), 0.0);
      EXPECT_EQ(solutions.solns(base.n), 0.0);
      // The right-hand-side row and the last diagonal keep the factor's values.
      EXPECT_EQ(sparse.dia(base.n), fdia(base.n));
      for (int j = 1; j < base.n; ++j) {
        const std::vector<int> rows = base.rows(j);
        if (!rows.empty() && rows.back() == base.n) {
          const std::int64_t k = base.ixvec1(j + 1) - 1;
          EXPECT_EQ(sparse.xspars(k), fx(k));
        }
      }
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(likelihoods.current(i), -999.99);
      EXPECT_FALSE(sparse.ttt2.allocated());
      EXPECT_FALSE(sparse.fff2.allocated());
    }
  }
}

TEST_F(SparseInverse, ColumnInverseEqualsTheDenseInverse) {
  for (const Spec& spec : {small_case(), tail_case(), reversed_case(), two_blocks_case()}) {
    const Problem base = sparse_fixture::make_problem(spec);
    const Reference ref = reference(base);
    const std::vector<double> l = sparse_fixture::lapack_factor(base);
    for (int ndense : {0, 1, 30, 700}) {
      if (ndense >= spec.n || (spec.n > 1000) != (ndense == 700)) continue;
      SCOPED_TRACE("order " + std::to_string(spec.n) + ", dense block " + std::to_string(ndense));
      factor_columns(base, ndense);
      ready_solutions(base.n);
      takaha_inverse(base.n);
      EXPECT_LT(inverse_error(base, ref), 1e-11);
      EXPECT_LT(solution_error(base, ref), 1e-11);
      // The right-hand-side row in the LDL' form: L(n,j) / L(j,j); the
      // last diagonal y'Py.
      const auto L = [&](int i, int j) { return l[static_cast<std::size_t>(j - 1) * base.n + (i - 1)]; };
      EXPECT_NEAR(sparse.dia(base.n), L(base.n, base.n) * L(base.n, base.n), 1e-12 * sparse.dia(base.n));
      for (int j = 1; j < base.n; ++j) {
        const std::vector<int> rows = base.rows(j);
        if (!rows.empty() && rows.back() == base.n) {
          EXPECT_NEAR(sparse.xspars(base.ixvec1(j + 1) - 1), L(base.n, j) / L(j, j), 1e-12);
        }
      }
      EXPECT_EQ(likelihoods.current(2), -999.99);
    }
  }
}

// The inverse of one factor is the same to the last bit for any number of
// threads.
TEST_F(SparseInverse, SupernodalInverseDoesNotDependOnThreads) {
  const Problem base = sparse_fixture::make_problem(two_blocks_case());
  factor_nodes(base, sparse_fixture::partition_of(base));
  const Vec<double> d0 = sparse.dia, x0 = sparse.xspars;
  auto invert = [&](int threads) {
    omp_set_num_threads(threads);
    sparse.dia = d0;
    sparse.xspars = x0;
    ready_solutions(base.n);
    takainv_nodes(base.n);
    return std::make_pair(sparse.dia, sparse.xspars);
  };
  const auto one = invert(1);
  for (int threads : {2, 3, 6, 16}) {
    const auto many = invert(threads);
    int differ = 0;
    for (int j = 1; j <= base.n; ++j) differ += one.first(j) != many.first(j);
    for (std::int64_t k = 1; k <= base.maxlnz; ++k) differ += one.second(k) != many.second(k);
    EXPECT_EQ(differ, 0) << threads << " threads";
  }
}

// Edge cases: one equation, no equation, a diagonal matrix (every column
// without rows below, or with the right-hand-side row alone).
TEST_F(SparseInverse, SmallAndDiagonalMatrices) {
  for (bool nodes : {true, false}) {
    SCOPED_TRACE(nodes ? "supernodal" : "column-wise");
    // M = ((4, 2), (2, 5)): Z = 1/4, the solution 1/2.
    Problem p = sparse_fixture::make_problem({2, 0.0, 1, {}, true, false});
    p.at(0, 0) = 4;
    p.at(1, 0) = p.at(0, 1) = 2;
    p.at(1, 1) = 5;
    p.load();
    if (nodes) factor_nodes(p, sparse_fixture::single_columns(2));
    else factor_columns(p, 0);
    ready_solutions(2);
    if (nodes) takainv_nodes(2);
    else takaha_inverse(2);
    EXPECT_DOUBLE_EQ(sparse.dia(1), 0.25);
    EXPECT_DOUBLE_EQ(solutions.solns(1), 0.5);
    // The right-hand side only (order 1): nothing inverted, solutions 0.
    Problem q = sparse_fixture::make_problem({1, 0.0, 1, {}, true, false});
    if (nodes) factor_nodes(q, sparse_fixture::single_columns(1));
    else factor_columns(q, 0);
    ready_solutions(1);
    const double d1 = sparse.dia(1);
    if (nodes) takainv_nodes(1);
    else takaha_inverse(1);
    EXPECT_EQ(solutions.solns(0), 0.0);
    EXPECT_EQ(solutions.solns(1), 0.0);
    EXPECT_EQ(sparse.dia(1), nodes ? d1 : d1 * d1);
    EXPECT_EQ(likelihoods.current(1), -999.99);
    // Diagonal coefficients, right-hand sides in every second column.
    Problem d = sparse_fixture::make_problem({9, 0.0, 1, {}, false, false});
    for (int j = 0; j < 8; j += 2) d.filled[static_cast<std::size_t>(j) * 9 + 8] = 1;
    sparse_fixture::build_structure(d, false);
    for (int j = 0; j < 8; j += 2) d.at(8, j) = d.at(j, 8) = 0.5 + j;
    d.at(8, 8) = 1000.0;
    d.load();
    const Reference ref = reference(d);
    if (nodes) factor_nodes(d, sparse_fixture::partition_of(d));
    else factor_columns(d, 0);
    const Vec<double> fx = sparse.xspars;
    ready_solutions(9);
    if (nodes) takainv_nodes(9);
    else takaha_inverse(9);
    EXPECT_LT(inverse_error(d, ref), 1e-14);
    EXPECT_LT(solution_error(d, ref), 1e-14);
    if (nodes) {
      for (std::int64_t k = 1; k <= d.maxlnz; ++k) EXPECT_EQ(sparse.xspars(k), fx(k));
    }
  }
}

// With a dense trailing block asked for, the supernodal factorisation keeps
// the block of its last supernode in sparse.ttt2; the inverse and the
// differentiation release it before they take blocks of their own.
TEST_F(SparseInverse, DenseBlockHeldByTheFactorisationIsReleased) {
  const Problem base = sparse_fixture::make_problem(tail_case());
  const Reference ref = reference(base);
  const std::vector<int> bounds = sparse_fixture::partition_of(base);
  for (bool inverse : {true, false}) {
    sparse.mmdense = bounds[0] - bounds[1];
    factor_nodes(base, bounds);
    ASSERT_TRUE(sparse.ttt2.allocated());
    if (inverse) {
      ready_solutions(base.n);
      const auto out = capture([&] { takainv_nodes(base.n); });
      ASSERT_FALSE(out.stopped) << out.stop;
      EXPECT_LT(inverse_error(base, ref), 1e-11);
    } else {
      sparse.fdia.allocate(1, base.n);
      sparse.foff.allocate(1, base.maxlnz);
      const auto out = capture([&] {
        autodiff_2(base.n, base.maxlnz, sparse.dia, sparse.xspars, sparse.fdia, sparse.foff, sparse.ixvec1,
                   sparse.ixvec2, static_cast<std::int32_t>(base.ixsub.size()), sparse.ixsub);
      });
      ASSERT_FALSE(out.stopped) << out.stop;
    }
    EXPECT_FALSE(sparse.ttt2.allocated());
    EXPECT_FALSE(sparse.fff2.allocated());
  }
}

// ---- Backward differentiation

// The driver's seeds for F = (log det C + y'Py) / 2.
void seed_logdet_ypy(int n, std::int64_t maxlnz) {
  sparse.fdia.allocate(1, n);
  sparse.foff.allocate(1, std::max<std::int64_t>(maxlnz, 0));
  sparse.foff.fill(0.0);
  for (int j = 1; j <= n; ++j) sparse.fdia(j) = 1.0 / sparse.dia(j);
  sparse.fdia(n) = sparse.dia(n);
}

void run_autodiff(const Problem& p, bool nodes) {
  if (nodes) {
    autodiff_2(p.n, p.maxlnz, sparse.dia, sparse.xspars, sparse.fdia, sparse.foff, sparse.ixvec1, sparse.ixvec2,
               static_cast<std::int32_t>(p.ixsub.size()), sparse.ixsub);
  } else {
    sparse.xrhs.allocate(1, std::max(p.n, 1));
    autodiff_1(p.n, p.maxlnz, sparse.dia, sparse.xspars, sparse.fdia, sparse.foff, sparse.xrhs, sparse.ixvec1,
               sparse.ixvec2, static_cast<std::int32_t>(p.ixsub.size()), sparse.ixsub);
  }
}

// Largest difference of the adjoints from the closed forms of half the
// derivatives of log det C + y'Py: (Z(j,j) + b(j)^2) / 2 on the diagonal,
// Z(i,j) + b(i) b(j) below it, -b(j) in the right-hand-side row, 1/2 at
// the last diagonal; relative to the largest of them.
double adjoint_error(const Problem& p, const Reference& r) {
  auto b = [&](int i) { return r.b[static_cast<std::size_t>(i - 1)]; };
  double err = std::abs(sparse.fdia(p.n) - 0.5), scale = 0.5;
  for (int j = 1; j < p.n; ++j) {
    const double want = (r.zz(j, j) + b(j) * b(j)) / 2;
    scale = std::max(scale, std::abs(want));
    err = std::max(err, std::abs(sparse.fdia(j) - want));
    std::int64_t s = p.ixvec2(j);
    for (std::int64_t k = p.ixvec1(j); k < p.ixvec1(j + 1); ++k, ++s) {
      const int i = p.ixsub(s);
      const double w = i < p.n ? r.zz(i, j) + b(i) * b(j) : -b(j);
      scale = std::max(scale, std::abs(w));
      err = std::max(err, std::abs(sparse.foff(k) - w));
    }
  }
  return err / scale;
}

TEST_F(SparseInverse, DerivativesOfLogDetAndYPyEqualTheClosedForms) {
  struct Road {
    const char* name;
    bool nodes;
    int ndense;     // column-wise: columns of the dense trailing block (-1: all)
    bool maximal;   // supernodal: maximal supernodes, else single columns
  };
  const Road roads[] = {{"supernodal", true, 0, true},      {"supernodal, single columns", true, 0, false},
                        {"column-wise", false, 0, false},   {"column-wise, dense 1", false, 1, false},
                        {"column-wise, dense 30", false, 30, false}, {"column-wise, dense 700", false, 700, false},
                        {"column-wise, all dense", false, -1, false}};
  for (const Spec& spec :
       {small_case(), tail_case(), reversed_case(), large_case(), two_blocks_case(), very_wide_case()}) {
    const Problem base = sparse_fixture::make_problem(spec);
    const Reference ref = reference(base);
    for (const Road& road : roads) {
      // The large matrices: the supernodal road and one column-wise road
      // (the largest, the supernodal road alone).
      const bool big = spec.n > 1000;
      if (big && (road.nodes ? !road.maximal : road.ndense != 700 || spec.n > 2000)) continue;
      if (road.ndense >= spec.n) continue;
      SCOPED_TRACE(std::string(road.name) + ", order " + std::to_string(spec.n));
      if (road.nodes) {
        factor_nodes(base, road.maximal ? sparse_fixture::partition_of(base) : sparse_fixture::single_columns(base.n));
      } else {
        factor_columns(base, road.ndense < 0 ? base.n : road.ndense);
      }
      const Vec<double> d0 = sparse.dia, x0 = sparse.xspars;
      seed_logdet_ypy(base.n, base.maxlnz);
      run_autodiff(base, road.nodes);
      EXPECT_LT(adjoint_error(base, ref), 1e-10);
      // The factor is unchanged; no dense block is left.
      for (int j = 1; j <= base.n; ++j) ASSERT_EQ(sparse.dia(j), d0(j));
      for (std::int64_t k = 1; k <= base.maxlnz; ++k) ASSERT_EQ(sparse.xspars(k), x0(k));
      EXPECT_FALSE(sparse.ttt2.allocated());
      EXPECT_FALSE(sparse.fff2.allocated());
    }
  }
}

// The two terms apart: seeds 2/L(j,j) (j < n) give d log det C / dM, which
// is (2 - delta_ij) Z(i,j) within C and 0 in the right-hand-side row; the
// seed 2 L(n,n) gives d y'Py / dM: (2 - delta_ij) b(i) b(j) within C,
// -2 b(j) in the right-hand-side row, 1 at the last diagonal.
TEST_F(SparseInverse, DerivativesOfLogDetAndOfYPyApart) {
  for (const Spec& spec : {small_case(), tail_case()}) {
    const Problem base = sparse_fixture::make_problem(spec);
    const Reference ref = reference(base);
    auto b = [&](int i) { return ref.b[static_cast<std::size_t>(i - 1)]; };
    for (int road : {-1, 0, 20}) {  // supernodal; column-wise with a dense block of road columns
      for (bool logdet : {true, false}) {
        SCOPED_TRACE("order " + std::to_string(spec.n) + ", road " + std::to_string(road) + (logdet ? ", log det" : ", y'Py"));
        if (road < 0) factor_nodes(base, sparse_fixture::partition_of(base));
        else factor_columns(base, road);
        const int n = base.n;
        sparse.fdia.allocate(1, n);
        sparse.foff.allocate(1, base.maxlnz);
        sparse.foff.fill(0.0);
        for (int j = 1; j < n; ++j) sparse.fdia(j) = logdet ? 2.0 / sparse.dia(j) : 0.0;
        sparse.fdia(n) = logdet ? 0.0 : 2.0 * sparse.dia(n);
        run_autodiff(base, road < 0);
        double err = std::abs(sparse.fdia(n) - (logdet ? 0.0 : 1.0));
        for (int j = 1; j < n; ++j) {
          err = std::max(err, std::abs(sparse.fdia(j) - (logdet ? ref.zz(j, j) : b(j) * b(j))));
          std::int64_t s = base.ixvec2(j);
          for (std::int64_t k = base.ixvec1(j); k < base.ixvec1(j + 1); ++k, ++s) {
            const int i = base.ixsub(s);
            const double want = i == n ? (logdet ? 0.0 : -2.0 * b(j)) : 2.0 * (logdet ? ref.zz(i, j) : b(i) * b(j));
            err = std::max(err, std::abs(sparse.foff(k) - want));
          }
        }
        EXPECT_LT(err, 1e-10 * std::max(max_abs(ref.z), max_abs(ref.b) * max_abs(ref.b)));
      }
    }
  }
}

// The product with a symmetric block of the store, as the wide supernodes
// form it (strips of rows for BLAS, serially and as tasks) and as the
// memory-saving road forms it (pair by pair), against a dense product.
TEST_F(SparseInverse, StripsAndPairsGiveTheSameProduct) {
  const Problem p = sparse_fixture::make_problem(two_blocks_case());
  p.install();
  sparse_fixture::set_partition(sparse_fixture::partition_of(p));
  // The rows below a column of the first wide block: the symmetric matrix
  // is the stored matrix on those rows (zero where a fill place holds 0).
  const std::vector<int> rows = p.rows(320);
  const int m = static_cast<int>(rows.size()), w = 37;
  ASSERT_GT(m, 300);
  nodes_sweep::Store s = nodes_internal::view("TEST", p.n, sparse.ixvec1, sparse.xspars, sparse.ixvec2, sparse.ixsub,
                                               sparse.dia);
  const nodes_sweep::Plan plan = nodes_sweep::plan_sweep(s);
  nodes_sweep::Sym sym;
  sym.kind = nodes_sweep::Sym::Kind::store;
  sym.m = m;
  sym.s = &s;
  sym.node_end = &plan.node_end;
  sym.rows = rows.data();
  sym.sd = s.d;
  sym.sx = s.x;
  sym.dscale = 2.0;
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> bm(static_cast<std::size_t>(m) * w), want(static_cast<std::size_t>(m) * w, 0.0);
  for (double& x : bm) x = u(gen);
  for (int c = 0; c < w; ++c)
    for (int q = 0; q < m; ++q) {
      double t = 0;
      for (int r = 0; r < m; ++r) {
        const double z = q == r ? 2.0 * p.at(rows[q] - 1, rows[q] - 1) : p.at(rows[q] - 1, rows[r] - 1);
        t += z * bm[static_cast<std::size_t>(c) * m + r];
      }
      want[static_cast<std::size_t>(c) * m + q] = -t;
    }
  nodes_sweep::prepare_scratch(nodes_sweep::team_size());
  const std::int32_t tall = nodes_sweep::tall_strips_from;
  const std::int64_t once_room = nodes_sweep::once_room_bytes;
  const std::int64_t strip_room = nodes_sweep::strip_room_reals;
  for (int road : {0, 1, 2}) {
    // In one thread's strips, in strips of 128 rows for tasks, in strips of
    // 256 rows for tasks; each strip gathered once with partial sums of the
    // later rows, and each pair gathered twice; each strip whole, and by
    // pieces of a few rows and columns (the last one shorter), or of one.
    const bool tasks = road > 0;
    nodes_sweep::tall_strips_from = road == 2 ? 0 : tall;
    double err = 0;
    for (bool once : {true, false})
      for (std::int64_t room : {strip_room, std::int64_t{1000}, std::int64_t{1}}) {
        nodes_sweep::once_room_bytes = once ? once_room : 0;
        nodes_sweep::strip_room_reals = room;
        std::vector<double> got(static_cast<std::size_t>(m) * w, 5.0);
        nodes_sweep::run_in_team([&] {
          ASSERT_TRUE(nodes_sweep::sym_times(sym, w, -1.0, bm.data(), m, 0.0, got.data(), m, false, tasks, true));
        });
        err = 0;
        for (std::size_t k = 0; k < got.size(); ++k) err = std::max(err, std::abs(got[k] - want[k]));
        EXPECT_LT(err, 1e-12 * max_abs(want))
            << "road " << road << (once ? ", once" : ", twice") << ", strip room " << room;
      }
    nodes_sweep::once_room_bytes = once_room;
    nodes_sweep::strip_room_reals = strip_room;
    // Pair by pair, on rows.
    std::vector<double> br(static_cast<std::size_t>(m) * w), cr(static_cast<std::size_t>(m) * w, 0.0);
    for (int q = 0; q < m; ++q)
      for (int c = 0; c < w; ++c) br[static_cast<std::size_t>(q) * w + c] = bm[static_cast<std::size_t>(c) * m + q];
    nodes_sweep::run_in_team([&] { nodes_sweep::sym_times_pairs(sym, w, -1.0, br.data(), cr.data(), tasks); });
    err = 0;
    for (int q = 0; q < m; ++q)
      for (int c = 0; c < w; ++c)
        err = std::max(err, std::abs(cr[static_cast<std::size_t>(q) * w + c] - want[static_cast<std::size_t>(c) * m + q]));
    EXPECT_LT(err, 1e-12 * max_abs(want)) << (tasks ? "tasks" : "serial");
  }
  nodes_sweep::tall_strips_from = tall;
  nodes_sweep::release_scratch();
  EXPECT_EQ(nodes_sweep::take_missing(), 0);
}

// The examples worked by hand: M = ((4, 2), (2, 5)) and M = ((4, 2, 4),
// (2, 10, 5), (4, 5, 6)) (factor rows (2), (1, 3), (2, 1, 1)).
TEST_F(SparseInverse, DerivativesOfSmallMatricesWorkedByHand) {
  Problem two = sparse_fixture::make_problem({2, 0.0, 1, {}, true, false});
  two.at(0, 0) = 4;
  two.at(1, 0) = two.at(0, 1) = 2;
  two.at(1, 1) = 5;
  two.load();
  Problem three = sparse_fixture::make_problem({3, 0.0, 1, {}, true, false});
  const double m3[3][3] = {{4, 2, 4}, {2, 10, 5}, {4, 5, 6}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) three.at(i, j) = m3[i][j];
  three.filled[1] = 1;  // (2, 1) stored
  sparse_fixture::build_structure(three, false);
  three.load();
  struct Want {
    std::vector<double> fdia, foff;
  };
  const Want w2{{0.25, 0.5}, {-0.5}}, w3{{35.0 / 72, 1.0 / 9, 0.5}, {2.0 / 9, -5.0 / 6, -1.0 / 3}};
  for (int ndense : {0, 1, 2, 3, -1, -2}) {  // column-wise with a dense block; -1, -2: supernodal
    for (const auto& [p, w] : {std::pair<const Problem&, const Want&>{two, w2}, {three, w3}}) {
      if (ndense > p.n) continue;
      SCOPED_TRACE("order " + std::to_string(p.n) + ", road " + std::to_string(ndense));
      const bool nodes = ndense < 0;
      if (nodes) factor_nodes(p, ndense == -1 ? sparse_fixture::partition_of(p) : sparse_fixture::single_columns(p.n));
      else factor_columns(p, ndense);
      seed_logdet_ypy(p.n, p.maxlnz);
      run_autodiff(p, nodes);
      for (int j = 1; j <= p.n; ++j) EXPECT_NEAR(sparse.fdia(j), w.fdia[static_cast<std::size_t>(j - 1)], 1e-15);
      for (std::int64_t k = 1; k <= p.maxlnz; ++k) EXPECT_NEAR(sparse.foff(k), w.foff[static_cast<std::size_t>(k - 1)], 1e-15);
    }
  }
  // Order 1: the right-hand-side row alone; the adjoint becomes 1/2.
  Problem one = sparse_fixture::make_problem({1, 0.0, 1, {}, true, false});
  for (bool nodes : {true, false}) {
    if (nodes) factor_nodes(one, sparse_fixture::single_columns(1));
    else factor_columns(one, 0);
    seed_logdet_ypy(1, 0);
    run_autodiff(one, nodes);
    EXPECT_DOUBLE_EQ(sparse.fdia(1), 0.5);
  }
}

// Any seeds: the derivatives of F = sum of seed times factor element with
// respect to every stored element of M, against central differences of
// dense LAPACK factorisations. Seeds inside the diagonal blocks of
// supernodes count like any other.
TEST_F(SparseInverse, DerivativesOfAnySeedsEqualFiniteDifferences) {
  const Problem base = sparse_fixture::make_problem({14, 0.25, 21, {{8, 5, 0.5}}, true, false});
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> sd(static_cast<std::size_t>(base.n)), so(static_cast<std::size_t>(base.maxlnz));
  for (double& x : sd) x = u(gen);
  for (double& x : so) x = u(gen);
  // F of a dense matrix a through its LAPACK factor.
  auto f_of = [&](const std::vector<double>& a) {
    Problem q = base;
    q.a = a;
    const std::vector<double> l = sparse_fixture::lapack_factor(q);
    double f = 0;
    for (int j = 1; j <= q.n; ++j) {
      f += sd[static_cast<std::size_t>(j - 1)] * l[static_cast<std::size_t>(j - 1) * q.n + (j - 1)];
      std::int64_t s = q.ixvec2(j);
      for (std::int64_t k = q.ixvec1(j); k < q.ixvec1(j + 1); ++k, ++s)
        f += so[static_cast<std::size_t>(k - 1)] * l[static_cast<std::size_t>(j - 1) * q.n + (q.ixsub(s) - 1)];
    }
    return f;
  };
  const double h = 1e-6;
  auto difference = [&](int i, int j) {  // one stored value standing for (i, j) and (j, i), 1-based
    std::vector<double> a = base.a;
    auto bump = [&](double by) {
      a[static_cast<std::size_t>(j - 1) * base.n + (i - 1)] += by;
      if (i != j) a[static_cast<std::size_t>(i - 1) * base.n + (j - 1)] += by;
    };
    bump(h);
    const double fp = f_of(a);
    bump(-2 * h);
    const double fm = f_of(a);
    return (fp - fm) / (2 * h);
  };
  for (int road : {0, 1, 6, 14, -1, -2}) {  // column-wise with a dense block of road columns; supernodal
    SCOPED_TRACE("road " + std::to_string(road));
    const bool nodes = road < 0;
    if (nodes) factor_nodes(base, road == -1 ? sparse_fixture::partition_of(base) : sparse_fixture::single_columns(base.n));
    else factor_columns(base, road);
    sparse.fdia.allocate(1, base.n);
    sparse.foff.allocate(1, base.maxlnz);
    for (int j = 1; j <= base.n; ++j) sparse.fdia(j) = sd[static_cast<std::size_t>(j - 1)];
    for (std::int64_t k = 1; k <= base.maxlnz; ++k) sparse.foff(k) = so[static_cast<std::size_t>(k - 1)];
    run_autodiff(base, nodes);
    for (int j = 1; j <= base.n; ++j) {
      EXPECT_NEAR(sparse.fdia(j), difference(j, j), 1e-7) << "diagonal " << j;
      std::int64_t s = base.ixvec2(j);
      for (std::int64_t k = base.ixvec1(j); k < base.ixvec1(j + 1); ++k, ++s)
        EXPECT_NEAR(sparse.foff(k), difference(base.ixsub(s), j), 1e-7) << "row " << base.ixsub(s) << " column " << j;
    }
  }
}

// Any seeds through supernodes worked by panels: the derivative in a random
// symmetric direction E over the stored places, sum of the adjoints times E,
// against the central difference of F along E from dense LAPACK factors.
TEST_F(SparseInverse, DerivativesOfAnySeedsAlongADirectionThroughPanels) {
  const Problem base = sparse_fixture::make_problem(very_wide_case());
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int n = base.n;
  std::vector<double> sd(static_cast<std::size_t>(n)), so(static_cast<std::size_t>(base.maxlnz));
  std::vector<double> ed(static_cast<std::size_t>(n)), eo(static_cast<std::size_t>(base.maxlnz));
  for (double& x : sd) x = u(gen);
  for (double& x : so) x = u(gen);
  for (double& x : ed) x = u(gen);
  for (double& x : eo) x = u(gen);
  auto f_along = [&](double t) {
    Problem q = base;
    for (int j = 1; j <= n; ++j) {
      q.at(j - 1, j - 1) += t * ed[static_cast<std::size_t>(j - 1)];
      std::int64_t s = q.ixvec2(j);
      for (std::int64_t k = q.ixvec1(j); k < q.ixvec1(j + 1); ++k, ++s) {
        const int i = q.ixsub(s);
        q.at(i - 1, j - 1) += t * eo[static_cast<std::size_t>(k - 1)];
        q.at(j - 1, i - 1) += t * eo[static_cast<std::size_t>(k - 1)];
      }
    }
    const std::vector<double> l = sparse_fixture::lapack_factor(q);
    double f = 0;
    for (int j = 1; j <= n; ++j) {
      f += sd[static_cast<std::size_t>(j - 1)] * l[static_cast<std::size_t>(j - 1) * n + (j - 1)];
      std::int64_t s = q.ixvec2(j);
      for (std::int64_t k = q.ixvec1(j); k < q.ixvec1(j + 1); ++k, ++s)
        f += so[static_cast<std::size_t>(k - 1)] * l[static_cast<std::size_t>(j - 1) * n + (q.ixsub(s) - 1)];
    }
    return f;
  };
  const double h = 1e-5;
  const double want = (f_along(h) - f_along(-h)) / (2 * h);
  factor_nodes(base, sparse_fixture::partition_of(base));
  // The last supernode (no rows below) as one block worked by tiles, and,
  // with too little memory for that block, by panels.
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "last supernode by tiles" : "last supernode by panels");
    if (!whole) base::set_memory_available_for_tests(std::uint64_t{1} << 20);
    sparse.fdia.allocate(1, n);
    sparse.foff.allocate(1, base.maxlnz);
    for (int j = 1; j <= n; ++j) sparse.fdia(j) = sd[static_cast<std::size_t>(j - 1)];
    for (std::int64_t k = 1; k <= base.maxlnz; ++k) sparse.foff(k) = so[static_cast<std::size_t>(k - 1)];
    run_autodiff(base, true);
    base::set_memory_available_for_tests(std::nullopt);
    double got = 0, size = 0;
    for (int j = 1; j <= n; ++j) {
      got += sparse.fdia(j) * ed[static_cast<std::size_t>(j - 1)];
      size += std::abs(sparse.fdia(j) * ed[static_cast<std::size_t>(j - 1)]);
    }
    for (std::int64_t k = 1; k <= base.maxlnz; ++k) {
      got += sparse.foff(k) * eo[static_cast<std::size_t>(k - 1)];
      size += std::abs(sparse.foff(k) * eo[static_cast<std::size_t>(k - 1)]);
    }
    EXPECT_NEAR(got, want, 1e-7 * size);
  }
}

TEST_F(SparseInverse, DerivativesDoNotDependOnThreads) {
  // Wide supernodes in one block; single columns, whose top region has
  // many supernodes side by side; a last supernode worked by tiles.
  for (const auto& [spec, maximal] : {std::pair{large_case(), true}, std::pair{large_case(), false},
                                      std::pair{very_wide_case(), true}}) {
    SCOPED_TRACE("order " + std::to_string(spec.n) + (maximal ? "" : ", single columns"));
    const Problem base = sparse_fixture::make_problem(spec);
    factor_nodes(base, maximal ? sparse_fixture::partition_of(base) : sparse_fixture::single_columns(base.n));
    auto run = [&](int threads) {
      omp_set_num_threads(threads);
      seed_logdet_ypy(base.n, base.maxlnz);
      run_autodiff(base, true);
      return std::make_pair(sparse.fdia, sparse.foff);
    };
    const auto one = run(1);
    for (int threads : {2, 5, 16}) {
      const auto many = run(threads);
      int differ = 0;
      for (int j = 1; j <= base.n; ++j) differ += one.first(j) != many.first(j);
      for (std::int64_t k = 1; k <= base.maxlnz; ++k) differ += one.second(k) != many.second(k);
      EXPECT_EQ(differ, 0) << threads << " threads";
    }
  }
}

// The work array shared by the factorisation and the sweep, held from one
// evaluation to the next as the estimation holds it: factorisations and
// sweeps back to back at 4 and 16 threads, the adjoints lent from the
// array as it stands (the sweep told that its seeds below the diagonal
// are zero, as the driver tells it) and given back with all of it, part of
// it or none of it resident, every value left in it spoilt before it goes
// back. The factor and the adjoints are those of one thread with arrays of
// their own to the last bit, and the adjoints the closed forms of the
// dense inverse. A factorisation from a held array leaves none of its pages
// beyond the adjoints resident (the passes before the sweep do not run
// beside them). A factorisation outside the iterates (the array not held)
// leaves nothing behind.
TEST_F(SparseInverse, SharedWorkArrayServesFactorisationAndSweepBackToBack) {
  const double spoilt = std::nan("");
  // The whole pages of a beyond its first keep reals, and how many of them
  // are resident (the system's own account, mincore).
  auto pages_beyond = [](const Vec<double>& a, std::int64_t keep) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(a.data() + keep) + page - 1) / page * page;
    const auto to = reinterpret_cast<std::uintptr_t>(a.data() + a.size()) / page * page;
    if (to <= from) return std::pair<std::int64_t, std::int64_t>{0, 0};
    std::vector<unsigned char> in((to - from) / page);
    if (::mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return std::pair<std::int64_t, std::int64_t>{0, -1};
    return std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(in.size()),
                                                 std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; })};
  };
  std::int64_t beyond = 0;
  // Narrow supernodes only (the adjoints a few pages, so that only some
  // are given back); wide ones; very wide ones worked as one block.
  const Spec narrow_only{600, 0.002, 17, {}, true, false};
  for (const Spec& spec : {narrow_only, large_case(), two_blocks_case(), very_wide_case()}) {
    SCOPED_TRACE("order " + std::to_string(spec.n));
    const Problem base = sparse_fixture::make_problem(spec);
    const Reference ref = reference(base);
    shared_work::release();
    omp_set_num_threads(1);
    factor_nodes(base, sparse_fixture::partition_of(base));
    EXPECT_EQ(shared_work::size(), 0);
    const Vec<double> d1 = sparse.dia, x1 = sparse.xspars;
    seed_logdet_ypy(base.n, base.maxlnz);
    run_autodiff(base, true);
    const Vec<double> fd1 = sparse.fdia, fo1 = sparse.foff;
    ASSERT_LT(adjoint_error(base, ref), 1e-10);
    sparse.foff.deallocate();
    struct Round {
      int threads;
      const char* resident;  // what of the array stays resident: "all", "factorisation", "none"
    };
    for (const Round& round : {Round{4, "all"}, Round{16, "all"}, Round{4, "factorisation"}, Round{16, "factorisation"},
                               Round{4, "none"}, Round{16, "all"}}) {
      SCOPED_TRACE(std::to_string(round.threads) + " threads, resident " + round.resident);
      omp_set_num_threads(round.threads);
      const bool held = shared_work::held();
      factor_nodes(base, sparse_fixture::partition_of(base));
      // (Huge pages of the environment's allocator go back only whole.)
      if (held && shared_work::last_take() > base.maxlnz && !tarsil::base::allocator_set_by_environment(environ)) {
        const auto [pages, resident] = pages_beyond(sparse.work.array, base.maxlnz);
        EXPECT_EQ(resident, 0) << "of " << pages << " pages beyond the adjoints";
        beyond += pages;
      }
      int differ = 0;
      for (int j = 1; j <= base.n; ++j) differ += sparse.dia(j) != d1(j);
      for (std::int64_t k = 1; k <= base.maxlnz; ++k) differ += sparse.xspars(k) != x1(k);
      EXPECT_EQ(differ, 0) << "factor";
      shared_work::Lend lend(sparse.foff, base.maxlnz, "FOFF");
      ASSERT_GE(sparse.foff.size(), base.maxlnz);
      sparse.fdia.allocate(1, base.n);
      for (int j = 1; j <= base.n; ++j) sparse.fdia(j) = 1.0 / sparse.dia(j);
      sparse.fdia(base.n) = sparse.dia(base.n);
      autodiff_2(base.n, base.maxlnz, sparse.dia, sparse.xspars, sparse.fdia, sparse.foff, sparse.ixvec1,
                 sparse.ixvec2, static_cast<std::int32_t>(base.ixsub.size()), sparse.ixsub, false,
                 OffDiagonalSeeds::zero);
      differ = 0;
      for (int j = 1; j <= base.n; ++j) differ += sparse.fdia(j) != fd1(j);
      for (std::int64_t k = 1; k <= base.maxlnz; ++k) differ += sparse.foff(k) != fo1(k);
      EXPECT_EQ(differ, 0) << "adjoints";
      EXPECT_LT(adjoint_error(base, ref), 1e-10);
      const std::int64_t whole = sparse.foff.size();
      sparse.foff.fill(spoilt);
      const std::string resident = round.resident;
      lend.give_back(resident == "all" ? whole : resident == "factorisation" ? shared_work::last_take() : 0);
      EXPECT_FALSE(sparse.foff.allocated());
      EXPECT_EQ(shared_work::held(), resident != "none");
      EXPECT_EQ(shared_work::size(), resident == "none" ? 0 : whole);
    }
    shared_work::release();
    EXPECT_EQ(shared_work::size(), 0);
    EXPECT_FALSE(shared_work::held());
  }
  // The wide cases take more of the array than their adjoints.
  if (!tarsil::base::allocator_set_by_environment(environ)) {
    EXPECT_GT(beyond, 0);
  }
}

// The work array is lent to one sweep at a time: while it is lent, the
// factorisation takes no second array beside it (it takes blocks of its
// own) and a second lend is refused, the first lend left as it was; given
// back, the array is held and lent again.
TEST_F(SparseInverse, WorkArrayLentOnceAtATime) {
  shared_work::release();
  Vec<double> first{"first"}, second{"second"};
  {
    shared_work::Lend lend(first, 5000, "first");
    EXPECT_TRUE(lend.fresh());
    lend.give_back(5000);
  }
  ASSERT_TRUE(shared_work::held());
  ASSERT_EQ(shared_work::size(), 5000);
  {
    shared_work::Lend lend(first, 5000, "first");
    EXPECT_FALSE(lend.fresh());
    EXPECT_EQ(shared_work::take(4000, "S21"), nullptr);
    EXPECT_EQ(shared_work::size(), 0);
    EXPECT_THROW(shared_work::Lend again(second, 5000, "second"), InternalFault);
    EXPECT_FALSE(second.allocated());
    ASSERT_TRUE(first.allocated());
    EXPECT_EQ(first.size(), 5000);
    lend.give_back(5000);
  }
  EXPECT_TRUE(shared_work::held());
  EXPECT_EQ(shared_work::size(), 5000);
  EXPECT_NE(shared_work::take(4000, "S21"), nullptr);
  {
    shared_work::Lend lend(second, 5000, "second");
    EXPECT_FALSE(lend.fresh());
    EXPECT_TRUE(second.allocated());
  }
  EXPECT_FALSE(shared_work::held());
  EXPECT_EQ(shared_work::size(), 0);
}

// Told that its seeds below the diagonal are zero, the sweep reads none of
// what the adjoints' array holds (every value not a number here): the
// adjoints are the closed forms on every road of the sweep, the widest
// supernode as one block (its pages taken as the factor's are given back)
// or by panels, narrow supernodes and single columns.
TEST_F(SparseInverse, ZeroSeedsReadNothingTheAdjointsHeld) {
  struct Road {
    const char* name;
    int problem;  // 0: wide supernodes, 1: very wide ones
    bool maximal, spent, panels;
  };
  const Problem problems[] = {sparse_fixture::make_problem(large_case()), sparse_fixture::make_problem(very_wide_case())};
  const Reference refs[] = {reference(problems[0]), reference(problems[1])};
  for (const Road& road : {Road{"single columns", 0, false, false, false}, Road{"maximal supernodes", 0, true, false, false},
                           Road{"the widest as one block of a spent factor", 1, true, true, false},
                           Road{"the widest by panels", 1, true, false, true}}) {
    SCOPED_TRACE(road.name);
    const Problem& base = problems[road.problem];
    const Reference& ref = refs[road.problem];
    factor_nodes(base, road.maximal ? sparse_fixture::partition_of(base) : sparse_fixture::single_columns(base.n));
    seed_logdet_ypy(base.n, base.maxlnz);
    sparse.foff.fill(std::nan(""));
    if (road.panels) base::set_memory_available_for_tests(std::uint64_t{1} << 20);
    autodiff_2(base.n, base.maxlnz, sparse.dia, sparse.xspars, sparse.fdia, sparse.foff, sparse.ixvec1, sparse.ixvec2,
               static_cast<std::int32_t>(base.ixsub.size()), sparse.ixsub, road.spent, OffDiagonalSeeds::zero,
               road.spent ? SweepMemory::least : SweepMemory::by_size);
    base::set_memory_available_for_tests(std::nullopt);
    EXPECT_LT(adjoint_error(base, ref), 1e-10);
  }
}

// A factor that the caller gives up (the driver's road: the store is
// cleared next): the widest supernodes, worked as one block each, give the
// memory of their columns back as they are gathered. The adjoints are the
// closed forms and the same bits as with the factor kept, at any number of
// threads; the factor outside those supernodes is as it was.
TEST_F(SparseInverse, DerivativesOfASpentFactor) {
  // The pages are given back however small the supernode's columns
  // (SweepMemory::least).
  const Problem base = sparse_fixture::make_problem(very_wide_case());
  const Reference ref = reference(base);
  factor_nodes(base, sparse_fixture::partition_of(base));
  const Vec<double> d0 = sparse.dia, x0 = sparse.xspars;
  omp_set_num_threads(1);
  seed_logdet_ypy(base.n, base.maxlnz);
  run_autodiff(base, true);
  const Vec<double> kept_d = sparse.fdia, kept_o = sparse.foff;
  EXPECT_LT(adjoint_error(base, ref), 1e-10);
  // The columns of the supernodes wider than the panels of the sweep.
  std::vector<char> whole(static_cast<std::size_t>(base.n) + 1, 0);
  for (std::int32_t k = 1; k <= sparse.nnode; ++k)
    if (sparse.inode(k) - sparse.inode(k + 1) > 1024)
      for (std::int32_t j = sparse.inode(k + 1) + 1; j <= sparse.inode(k); ++j) whole[static_cast<std::size_t>(j)] = 1;
  for (int threads : {1, 2, 5, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    sparse.dia = d0;
    sparse.xspars = x0;
    omp_set_num_threads(threads);
    seed_logdet_ypy(base.n, base.maxlnz);
    autodiff_2(base.n, base.maxlnz, sparse.dia, sparse.xspars, sparse.fdia, sparse.foff, sparse.ixvec1, sparse.ixvec2,
               static_cast<std::int32_t>(base.ixsub.size()), sparse.ixsub, true, OffDiagonalSeeds::in_foff,
               SweepMemory::least);
    int differ = 0;
    for (int j = 1; j <= base.n; ++j) differ += sparse.fdia(j) != kept_d(j);
    for (std::int64_t k = 1; k <= base.maxlnz; ++k) differ += sparse.foff(k) != kept_o(k);
    EXPECT_EQ(differ, 0);
    std::int64_t given_back = 0;
    for (int j = 1; j <= base.n; ++j) {
      ASSERT_EQ(sparse.dia(j), d0(j));
      if (whole[static_cast<std::size_t>(j)]) {
        for (std::int64_t k = base.ixvec1(j); k < base.ixvec1(j + 1); ++k) given_back += sparse.xspars(k) != x0(k);
        continue;
      }
      for (std::int64_t k = base.ixvec1(j); k < base.ixvec1(j + 1); ++k) ASSERT_EQ(sparse.xspars(k), x0(k));
    }
    // The pages of those supernodes' columns were given back (they read as
    // zero now).
    EXPECT_GT(given_back, 0);
  }
}

// A supernode whose square is a large array (64 MB or more) while its
// columns are not gives its columns' pages back as it gathers them into
// the square: the sweep of a spent factor that is one dense supernode of
// 3,001 columns (its square 72 MB, its columns 36 MB) raises the resident
// memory of its process by less than the square less half the columns,
// where the square beside the columns would add all of it. So it does with
// the adjoints' pages resident before the sweep, and where they are not (an
// array lent with its pages given back) and the sweep holds the least
// memory (SweepMemory::least): the adjoints' pages are then taken only as
// the square gives its own back, where taken whole before the sweep they
// would add another 36 MB. Measured in a child process (the system's
// account of its high-water mark, in kB), on one thread, under a memory
// figure of the test's own, so that the square is taken whole on any
// machine. Not built under the address sanitizer, whose allocator keeps
// what is freed resident. The route's adjoints are checked against the
// closed forms by DerivativesOfASpentFactor.
#ifndef __SANITIZE_ADDRESS__
TEST_F(SparseInverse, WidestColumnsGoBackAsTheirSquareIsGathered) {
  const int n = 3001;
  const Problem base = sparse_fixture::make_problem({n, 0.0, 5, {{0, n - 1, 0.0}}, true, false});
  factor_nodes(base, sparse_fixture::partition_of(base));
  ASSERT_EQ(sparse.nnode, 1);
  const double square = 8.0 * n * n, columns = 8.0 * static_cast<double>(base.maxlnz);
  ASSERT_GE(square, static_cast<double>(base::large_block_bytes));
  ASSERT_LT(columns, static_cast<double>(base::large_block_bytes));
  struct Case {
    const char* name;
    SweepMemory memory;
    bool adjoints_resident;
  };
  for (const Case& c : {Case{"by size, the adjoints resident", SweepMemory::by_size, true},
                        Case{"the least, the adjoints' pages given back", SweepMemory::least, false}}) {
    SCOPED_TRACE(c.name);
    seed_logdet_ypy(base.n, base.maxlnz);
    const tarsil::testing::ChildSaid said = tarsil::testing::in_child([&] {
      omp_set_num_threads(1);
      base::set_memory_available_for_tests(std::uint64_t{16} << 30);
      if (!c.adjoints_resident) base::release_pages(sparse.foff.data(), sparse.foff.size());
      // Kilobytes of a line of the process's status ("VmRSS:", "VmHWM:").
      const auto kb = [](const std::string& name) {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
          if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size()));
        return -1.0;
      };
      const double resident = kb("VmRSS:"), high = kb("VmHWM:");
      if (resident < 0.0 || high < 0.0) return std::string("the system gives no account of the resident memory");
      // (A child starts with its high-water mark at what it holds; where
      // the adjoints' pages went since, at most their bytes above it,
      // within the bound below.)
      if (high > resident + 4096.0 + (c.adjoints_resident ? 0.0 : columns / 1024.0))
        return "the high-water mark " + std::to_string(high) + " kB lies above the " + std::to_string(resident) +
               " kB resident before the sweep";
      autodiff_2(base.n, base.maxlnz, sparse.dia, sparse.xspars, sparse.fdia, sparse.foff, sparse.ixvec1,
                 sparse.ixvec2, static_cast<std::int32_t>(base.ixsub.size()), sparse.ixsub, true,
                 OffDiagonalSeeds::zero, c.memory);
      const double rise = 1024.0 * (kb("VmHWM:") - resident);
      if (rise >= square - columns / 2)
        return "the sweep raised the resident memory by " + std::to_string(rise / (1 << 20)) + " MB (the square " +
               std::to_string(square / (1 << 20)) + " MB, its columns " + std::to_string(columns / (1 << 20)) +
               " MB)";
      return std::string();
    });
    EXPECT_TRUE(said.ended);
    EXPECT_EQ(said.text, "");
  }
}
#endif

// The room a work buffer of the sweep is given for the light supernodes of
// the top region (Buffer::reserve, one for each thread) lies outside the C
// library's pools: the system counts only the pages written, a take within
// the room hands out the same block however its sizes come (the
// supernodes a thread works one after another reuse it, freeing nothing
// into the pools in between), and release hands every page back, where a
// block of the pools would stay resident there once freed. Measured in a
// child process by the system's account of its resident memory, with the
// pools' thresholds as the program's main sets them (blocks from 32 MB
// mapped on their own, a free top given back from 64 MB), in blocks of
// many megabytes so that no page size matters. Not built under the address
// sanitizer, whose shadow memory the writes touch.
#ifndef __SANITIZE_ADDRESS__
TEST_F(SparseInverse, ReservedRoomIsTakenAsWrittenReusedAndGivenBackWhole) {
  const tarsil::testing::ChildSaid said = tarsil::testing::in_child([] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    const auto resident_mb = [] {
      std::ifstream in("/proc/self/status");
      for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
      return -1.0;
    };
    const double before = resident_mb();
    if (before < 0.0) return std::string("the system gives no account of the resident memory");
    const std::int64_t mb = (std::int64_t{1} << 20) / 8;  // reals in a MB
    auto rose = [&](double want, const char* when) {
      const double rise = resident_mb() - before;
      return std::abs(rise - want) <= 2.0 ? std::string()
                                          : std::string(when) + ": the resident memory rose by " +
                                                std::to_string(rise) + " MB, not " + std::to_string(want);
    };
    nodes_sweep::Buffer b;
    if (!b.reserve(24 * mb)) return std::string("no room of 24 MB");
    if (std::string e = rose(0.0, "reserved"); !e.empty()) return e;
    double* const p = b.take(12 * mb, 1, "TEST");
    std::fill(p, p + 12 * mb, 1.0);
    if (std::string e = rose(12.0, "12 MB written"); !e.empty()) return e;
    for (const std::int64_t count : {8 * mb, 24 * mb, 20 * mb, mb})
      if (b.take(count, 1, "TEST") != p) return "a take of " + std::to_string(count) + " reals moved the block";
    std::fill(p, p + 20 * mb, 2.0);
    if (std::string e = rose(20.0, "20 MB written"); !e.empty()) return e;
    if (p[20 * mb - 1] != 2.0 || p[0] != 2.0) return std::string("the block lost its values");
    b.release();
    if (std::string e = rose(0.0, "released"); !e.empty()) return e;
    return std::string();
  });
  EXPECT_TRUE(said.ended);
  EXPECT_EQ(said.text, "");
}
#endif

// ---- Progress lines and faults

TEST_F(SparseInverse, ProgressLines) {
  // A diagonal matrix of order 120001: every column alone.
  const int n = 120001;
  Problem p;
  p.n = n;
  p.ixvec1.allocate(1, n + 1);
  p.ixvec2.allocate(1, n + 1);
  p.ixvec1.fill(1);
  p.ixvec2.fill(1);
  p.ixsub.allocate(1, 0);
  p.dia.allocate(1, n);
  p.dia.fill(4.0);
  p.xspars.allocate(1, 0);
  p.install();
  sparse.fdia.allocate(1, n);
  sparse.fdia.fill(0.5);
  sparse.foff.allocate(1, 0);
  sparse.xrhs.allocate(1, n);
  // The progress lines of the differentiation are for the record: in the
  // log, on the screen only in verbose runs.
  const std::string rows = " Derivatives through the factor: row      100000           0\n"
                           " Derivatives through the factor: row       50000           0\n";
  const std::string nodes = " Derivatives through the factor: supernode       50000           0\n"
                            " Derivatives through the factor: supernode      100000           0\n";
  auto logged = [] {
    close_trzlog();
    const std::string text = tarsil::testing::read_file(filenames.errlogfile);
    std::filesystem::remove(filenames.errlogfile);
    return text;
  };
  std::filesystem::remove(filenames.errlogfile);
  auto out = capture([&] { run_autodiff(p, false); });
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(logged(), rows);
  EXPECT_DOUBLE_EQ(sparse.fdia(7), 0.0625);
  sparse_fixture::set_partition(sparse_fixture::single_columns(n));
  sparse.fdia.fill(0.5);
  out = capture([&] { run_autodiff(p, true); });
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(logged(), nodes);
  options.verbose = true;
  sparse.fdia.fill(0.5);
  out = capture([&] { run_autodiff(p, true); });
  options.verbose = false;
  EXPECT_EQ(out.out, nodes);
  EXPECT_EQ(logged(), nodes);
  options.terse = true;
  out = capture([&] { run_autodiff(p, true); });
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(logged(), "");
  options.terse = false;
  // The column-wise inverse: lines every 25000 columns (none in terse mode).
  ready_solutions(n);
  out = capture([&] { takaha_inverse(n); });
  EXPECT_EQ(out.out, " SparseInv 100000 120000\n SparseInv 75000 120000\n SparseInv 50000 120000\n SparseInv 25000 120000\n");
  EXPECT_DOUBLE_EQ(sparse.dia(5), 1.0 / 16);
}

// At a zero interval the backward differentiation and the sparse inverse
// write a line at every coarse point of the thread that walks the sweep,
// in one thread and in a team: the phase named, the shares never falling
// and below 100 %; the results are those of a sweep without lines. The
// clock stands still, so at the usual interval no line comes however long
// the sweep takes.
TEST_F(SparseInverse, SweepProgressLinesAtAZeroInterval) {
  const Problem base = sparse_fixture::make_problem(very_wide_case());
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    auto sweep = [&](bool inverse, double interval) {
      factor_nodes(base, sparse_fixture::partition_of(base));
      const ProgressInterval at(interval);
      const TestClock still;
      Outcome r;
      if (inverse) {
        ready_solutions(base.n);
        r = capture([&] { takainv_nodes(base.n); });
      } else {
        seed_logdet_ypy(base.n, base.maxlnz);
        r = capture([&] { run_autodiff(base, true); });
      }
      EXPECT_FALSE(r.stopped) << r.stop;
      const Vec<double>& d = inverse ? sparse.dia : sparse.fdia;
      const Vec<double>& x = inverse ? sparse.xspars : sparse.foff;
      return std::make_tuple(progress_lines(r.out), Vec<double>(d), Vec<double>(x));
    };
    for (bool inverse : {false, true}) {
      const auto [none, d0, x0] = sweep(inverse, 10);
      EXPECT_TRUE(none.empty());
      const auto [lines, d1, x1] = sweep(inverse, 0);
      ASSERT_GE(lines.size(), 2u) << threads << " threads";
      expect_growing_shares(lines, inverse ? "sparse inverse" : "backward differentiation of the factor");
      int differ = 0;
      for (int j = 1; j <= base.n; ++j) differ += d0(j) != d1(j);
      for (std::int64_t k = 1; k <= x0.ubound(); ++k) differ += x0(k) != x1(k);
      EXPECT_EQ(differ, 0) << threads << " threads";
    }
  }
}

// A structure without one of the elements the factorisation fills stops
// the supernodal routines with a message.
TEST_F(SparseInverse, MissingElementStops) {
  Problem p = sparse_fixture::make_problem(small_case());
  // Column c passes its second row on to the column of its first row, j:
  // the structure drops that element of column j.
  int j = 0, drop = 0;
  for (int c = 1; c < p.n && j == 0; ++c) {
    const std::vector<int> r = p.rows(c);
    if (r.size() >= 3 && r[1] < p.n) {
      j = r[0];
      drop = r[1];
    }
  }
  ASSERT_GT(j, 0);
  const std::vector<double> l = sparse_fixture::lapack_factor(p);
  Problem q = p;
  q.filled[static_cast<std::size_t>(j - 1) * q.n + (drop - 1)] = 0;
  sparse_fixture::build_structure(q, false);
  // The factor's values where the structure has them.
  q.dia.allocate(1, q.n);
  q.xspars.allocate(1, q.maxlnz);
  for (int c = 1; c <= q.n; ++c) {
    q.dia(c) = l[static_cast<std::size_t>(c - 1) * q.n + (c - 1)];
    std::int64_t s = q.ixvec2(c);
    for (std::int64_t k = q.ixvec1(c); k < q.ixvec1(c + 1); ++k, ++s)
      q.xspars(k) = l[static_cast<std::size_t>(c - 1) * q.n + (q.ixsub(s) - 1)];
  }
  for (bool inverse : {true, false}) {
    q.install();
    sparse_fixture::set_partition(sparse_fixture::single_columns(q.n));
    ready_solutions(q.n);
    seed_logdet_ypy(q.n, q.maxlnz);
    const auto out = capture([&] {
      if (inverse) takainv_nodes(q.n);
      else run_autodiff(q, true);
    });
    EXPECT_TRUE(out.stopped);
    EXPECT_NE(out.out.find("the structure of the factor has no place for an element it fills"), std::string::npos)
        << out.out;
  }
}

}  // namespace
