// The diagonal and block preconditioners of the single-step solver on a
// small system built here in the three stores of the equations (sparse
// rows, genotyped block in one or two sub-blocks, genetic-group block):
// the product with the whole matrix, the preconditioner of each scheme
// against the dense block-diagonal inverse, and the solutions against a
// dense solve.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "linalg/blas_lapack.h"
#include "modes/singlestep/s1blox.h"
#include "modes/singlestep/single_step.h"
#include "scratch_dir.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/px_lnklst.h"
#include "state/singlestep.h"
#include "state/solutions.h"
#include "state/solveits.h"

namespace tarsil::testing {
namespace {

// Solution of the symmetric positive definite system a x = b (a row-major
// m x m), by LAPACK.
std::vector<double> dense_solve(int m, std::vector<double> a, std::vector<double> b) {
  int info = 0, one = 1;
  dpotrf_("L", &m, a.data(), &m, &info, 1);
  EXPECT_EQ(info, 0);
  dpotrs_("L", &m, &one, a.data(), &m, b.data(), &m, &info, 1);
  EXPECT_EQ(info, 0);
  return b;
}

// The effects, in equation order unless fixed_last: a fixed effect of 3
// levels; genetic groups (IDE, 2 levels); the animal effect, 2 equations a
// level, 5 levels of which the first 3 are genotyped (one sub-block, the
// equations of an animal consecutive, or one sub-block per equation of a
// level); an IDE effect of 27 equations a level (2 levels, the second
// without couplings inside); an IDE effect of 3 equations a level (2
// levels, the first coupled only between its equations 2 and 3).
struct Layout {
  const char* what;
  bool principal;
  bool fixed_last;
};

class SingleStepBlocksTest : public ScratchDirTest {
 protected:
  // One thread: at these orders a team of the BLAS, on a busy machine,
  // makes the calls slower, not faster.
  int threads_before = omp_get_max_threads();
  void SetUp() override {
    ScratchDirTest::SetUp();
    omp_set_num_threads(1);
  }
  void TearDown() override {
    omp_set_num_threads(threads_before);
    ScratchDirTest::TearDown();
  }
  int n = 75;
  std::vector<double> c;  // row-major n x n
  std::vector<double> b;
  int fx = 0;
  int rn[5] = {0, 0, 0, 0, 0};

  double& at(int i, int j) { return c[static_cast<std::size_t>((i - 1) * n + (j - 1))]; }

  // Sub-block of genotyped equation i (0 outside the block).
  int sub(int i) const {
    const SinglestepBlock& s = singlestep;
    if (i <= s.kkstart || i > s.kkend) return 0;
    return (i - s.kkstart - 1) / s.kkeqnsub + 1;
  }
  bool group(int i) const { return i >= geneticgroups.kghg1 && i <= geneticgroups.kghg2; }

  void build(const Layout& l, unsigned seed) {
    fx = l.fixed_last ? 72 : 0;
    const int start = l.fixed_last ? 0 : 3;
    rn[1] = start;
    rn[2] = start + 2;
    rn[3] = start + 12;
    rn[4] = start + 66;
    numbers = NumbersBlock{};
    numbers.nq = 1;
    numbers.ncov.assign(1, 1, 0);
    numbers.nfix.assign(1, 1, 1);
    numbers.krand = 4;
    numbers.mfit = 27;
    options.equal_model = options.sweetfa = options.principal = false;
    solveits = SolveitsBlock{};
    s1blox = S1BloxState{};
    levels.fx_nlev.assign(1, 1, 3);
    mudmap.fx_start.assign(1, 1, fx);
    mudmap.rn_start.assign(1, 4, 0);
    model.kovrnd.allocate(1, 4);
    model.krfit.assign(1, 4, 0);
    levels.rn_nlev.assign(4, 1, 0);
    const char* kov[4] = {"IDE", "GIN", "IDE", "IDE"};
    const int fit[4] = {1, 2, 27, 3}, nlev[4] = {2, 5, 2, 2};
    for (int k = 1; k <= 4; ++k) {
      model.kovrnd(k) = kov[k - 1];
      model.krfit(k) = fit[k - 1];
      levels.rn_nlev(k, 1) = nlev[k - 1];
      mudmap.rn_start(k) = rn[k];
    }
    model.mean.deallocate();
    mmequations.neqns = n;
    geneticgroups = GeneticgroupsBlock{};
    geneticgroups.gengroups = true;
    geneticgroups.krndggrp = 1;
    geneticgroups.kghg1 = rn[1] + 1;
    geneticgroups.kghg2 = rn[1] + 2;
    geneticgroups.kkgrps = 2;
    singlestep = SinglestepBlock{};
    SinglestepBlock& s = singlestep;
    s.krndgin = 2;
    s.nanim22 = 3;
    s.kkstart = rn[2];
    s.kkeqns = 6;
    s.kkend = s.kkstart + 6;
    s.ndensub = l.principal ? 2 : 1;
    s.kkeqnsub = l.principal ? 3 : 6;
    s.ieqsub.assign(s.kkstart + 1, s.kkend, 1);
    for (int i = s.kkstart + 1; i <= s.kkend; ++i) s.ieqsub(i) = sub(i);

    // The matrix: random couplings, a dominant diagonal.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::bernoulli_distribution coupled(0.3);
    c.assign(static_cast<std::size_t>(n) * n, 0.0);
    const int big2 = rn[3] + 27, small1 = rn[4];
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j < i; ++j) {
        if (i > big2 && j > big2 && i <= big2 + 27) continue;  // second level of the 27-equation effect
        if (j == small1 + 1 && (i == small1 + 2 || i == small1 + 3)) continue;
        // Coupled always: equations 2 and 3 of the first 3-equation level,
        // the second such level and the levels of the other animals.
        const bool forced = (i == small1 + 3 && j == small1 + 2) || (j > small1 + 3) ||
                            (j > singlestep.kkend && i <= singlestep.kkend + 4 && (i - singlestep.kkend) / 3 ==
                                                                                     (j - singlestep.kkend) / 3);
        if (!coupled(gen) && !forced) continue;
        at(i, j) = at(j, i) = u(gen);
      }
    for (int i = 1; i <= n; ++i) {
      double s = 0.0;
      for (int j = 1; j <= n; ++j) s += j == i ? 0.0 : std::abs(at(i, j));
      at(i, i) = s + 0.5 + 0.5 * (u(gen) + 1.0);
    }
    b.assign(static_cast<std::size_t>(n), 0.0);
    for (double& v : b) v = 3.0 * u(gen);
    store();
  }

  // The three stores of the matrix.
  void store() {
    PxLnklstBlock& p = px_lnklst;
    SinglestepBlock& s = singlestep;
    GeneticgroupsBlock& g = geneticgroups;
    s.zhzddd.assign(1, std::int64_t{s.kkeqnsub} * s.kkeqnsub * s.ndensub, 0.0);
    g.ghg.deallocate();
    g.ghg.allocate(g.kghg1, g.kghg2, g.kghg1, g.kghg2);
    g.ghg.fill(0.0);
    p.jfirst.assign(1, n + 1, 0);
    p.zdia.assign(1, n, 0.0);
    p.zrhs.assign(1, n, 0.0);
    std::vector<int> cols;
    std::vector<double> vals;
    for (int i = 1; i <= n; ++i) {
      p.jfirst(i) = static_cast<std::int32_t>(cols.size()) + 1;
      p.zrhs(i) = b[static_cast<std::size_t>(i - 1)];
      for (int j = 1; j <= i; ++j) {
        const double v = at(i, j);
        if (v == 0.0) continue;
        if (group(i) && group(j)) {
          g.ghg(j, i) = v;
        } else if (sub(i) > 0 && sub(i) == sub(j)) {
          const int k = s.kkstart + (sub(i) - 1) * s.kkeqnsub;
          s.zhz(j - k, i - k, sub(i)) = v;
        } else if (i == j) {
          p.zdia(i) = v;
        } else {
          cols.push_back(j);
          vals.push_back(v);
        }
      }
    }
    p.jfirst(n + 1) = static_cast<std::int32_t>(cols.size()) + 1;
    p.jvcol.assign(1, static_cast<std::int64_t>(cols.size()), 0);
    p.zhz.assign(1, static_cast<std::int64_t>(cols.size()), 0.0);
    for (std::size_t k = 0; k < cols.size(); ++k) {
      p.jvcol(static_cast<std::int64_t>(k) + 1) = cols[k];
      p.zhz(static_cast<std::int64_t>(k) + 1) = vals[k];
    }
    solveits.diainv.assign(1, n, 0.0);
    solveits.adjold.assign(1, n, 0.0);
    solveits.adj2.assign(1, n, 0.0);
    solutions.solns.assign(0, n, 0.0);
  }

  // The blocks of the preconditioner of a scheme, as lists of equations.
  std::vector<std::vector<int>> blocks(const std::string& how) const {
    const SinglestepBlock& s = singlestep;
    std::vector<std::vector<int>> v;
    auto run = [&](int first, int count) {
      std::vector<int> e;
      for (int i = first; i < first + count; ++i) e.push_back(i);
      v.push_back(e);
    };
    if (how == "diagonals") {
      for (int i = 1; i <= n; ++i) run(i, 1);
      return v;
    }
    if (how == "diaggenos") {
      for (int i = 1; i <= n; ++i)
        if (!group(i) && sub(i) == 0) run(i, 1);
      run(geneticgroups.kghg1, 2);
      for (int k = 1; k <= s.ndensub; ++k) run(s.kkstart + (k - 1) * s.kkeqnsub + 1, s.kkeqnsub);
      return v;
    }
    run(fx + 1, 3);
    run(geneticgroups.kghg1, 2);
    if (how == "genoblock")
      for (int k = 1; k <= s.ndensub; ++k) run(s.kkstart + (k - 1) * s.kkeqnsub + 1, s.kkeqnsub);
    else if (s.ndensub == 1)
      for (int a = 0; a < 3; ++a) run(s.kkstart + 2 * a + 1, 2);
    else
      for (int i = s.kkstart + 1; i <= s.kkend; ++i) run(i, 1);
    for (int a = 0; a < 2; ++a) run(s.kkend + 2 * a + 1, 2);
    for (int l = 0; l < 2; ++l) run(rn[3] + 27 * l + 1, 27);
    for (int l = 0; l < 2; ++l) run(rn[4] + 3 * l + 1, 3);
    return v;
  }

  // M^-1 r with M the blocks of the scheme taken from the matrix.
  std::vector<double> preconditioned(const std::string& how, const std::vector<double>& r) {
    std::vector<double> z(static_cast<std::size_t>(n), 0.0);
    for (const std::vector<int>& e : blocks(how)) {
      const int m = static_cast<int>(e.size());
      std::vector<double> a(static_cast<std::size_t>(m * m)), x(static_cast<std::size_t>(m));
      for (int p = 0; p < m; ++p) {
        x[static_cast<std::size_t>(p)] = r[static_cast<std::size_t>(e[p] - 1)];
        for (int q = 0; q < m; ++q) a[static_cast<std::size_t>(p * m + q)] = at(e[p], e[q]);
      }
      const std::vector<double> y = dense_solve(m, a, x);
      for (int p = 0; p < m; ++p) z[static_cast<std::size_t>(e[p] - 1)] = y[static_cast<std::size_t>(p)];
    }
    return z;
  }

  std::vector<double> product(const std::vector<double>& v) {
    std::vector<double> r(static_cast<std::size_t>(n), 0.0);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) r[static_cast<std::size_t>(i - 1)] += at(i, j) * v[static_cast<std::size_t>(j - 1)];
    return r;
  }
};

const Layout layouts[] = {{"one sub-block", false, false},
                          {"a sub-block per equation of a level", true, false},
                          {"fixed effect numbered last", false, true}};
const char* const schemes[] = {"diagonals", "diaggenos", "diagblock", "genoblock"};

TEST_F(SingleStepBlocksTest, ProductOfTheThreeStoresBeforeAndAfterTheSetUp) {
  for (const Layout& l : layouts) {
    for (const char* how : {"diagonals", "genoblock", "diagblock", "diaggenos"}) {
      SCOPED_TRACE(std::string(l.what) + ", " + how);
      build(l, 7);
      std::vector<double> v(static_cast<std::size_t>(n));
      base::Vec<double> x(1, n, "x"), y(1, n, "y"), w(1, n, "w");
      for (int i = 1; i <= n; ++i) x(i) = v[static_cast<std::size_t>(i - 1)] = i % 4 == 0 ? 0.0 : std::sin(i);
      const std::vector<double> want = product(v);
      // After the set-up the dense blocks hold the preconditioner too; the
      // product still reads the coefficients, twice alike.
      for (int pass = 0; pass < 3; ++pass) {
        if (pass == 1) (void)capture([&] { s1blox_setup(n, how); });
        y.fill(99.0);
        s1mult_zhz(n, x, y, w);
        for (int i = 1; i <= n; ++i) EXPECT_NEAR(y(i), want[static_cast<std::size_t>(i - 1)], 1e-12) << "row " << i;
      }
    }
  }
}

TEST_F(SingleStepBlocksTest, PreconditionerOfEverySchemeIsItsBlockDiagonalInverse) {
  for (const Layout& l : layouts) {
    for (const char* how : schemes) {
      SCOPED_TRACE(std::string(l.what) + ", " + how);
      build(l, 11);
      const Outcome set = capture([&] { s1blox_setup(n, how); });
      ASSERT_FALSE(set.stopped) << set.stop << set.out;
      std::vector<double> r(static_cast<std::size_t>(n));
      for (int i = 1; i <= n; ++i) solveits.adjold(i) = r[static_cast<std::size_t>(i - 1)] = std::cos(0.7 * i);
      solveits.adjold(rn[4] + 2) = r[static_cast<std::size_t>(rn[4] + 1)] = 0.0;
      const std::vector<double> want = preconditioned(how, r);
      // Twice: an apply pass meets the blocks of the set-up pass again.
      for (int pass = 0; pass < 2; ++pass) {
        solveits.adj2.fill(99.0);
        s1blox_apply(n, how);
        for (int i = 1; i <= n; ++i)
          EXPECT_NEAR(solveits.adj2(i), want[static_cast<std::size_t>(i - 1)], 1e-12) << "equation " << i;
      }
      if (std::string(how) == "diagblock" || std::string(how) == "genoblock") {
        // The 27-equation level with couplings is kept as a factor, the
        // one without as its inverse diagonals, the 3-equation levels as
        // inverses.
        int factors = 0, inverses = 0, diagonal = 0;
        for (const auto& lb : s1blox.levels) {
          if (lb.size < 2) continue;
          if (lb.start < 0)
            ++diagonal;
          else if (lb.cholesky)
            ++factors;
          else
            ++inverses;
        }
        EXPECT_EQ(factors, 1);
        EXPECT_EQ(diagonal, 1);
        EXPECT_EQ(inverses, 4);  // the two non-genotyped animals and the two 3-equation levels
      }
    }
  }
}

TEST_F(SingleStepBlocksTest, SolutionsOfEverySchemeEqualTheDenseSolve) {
  for (const Layout& l : layouts) {
    for (const char* how : schemes) {
      SCOPED_TRACE(std::string(l.what) + ", " + how);
      build(l, 5);
      singlestep.how_precond = how;
      solveits.c_conver = 1e-14;
      solveits.d_conver = 1e-24;
      const Outcome run = capture([&] { s1pcg_blox(n); });
      ASSERT_FALSE(run.stopped) << run.stop << run.out;
      EXPECT_TRUE(solveits.converged);
      EXPECT_LT(solveits.iter, 200);
      const std::vector<double> want = dense_solve(n, c, b);
      for (int i = 1; i <= n; ++i)
        EXPECT_NEAR(solutions.solns(i), want[static_cast<std::size_t>(i - 1)], 1e-9) << "equation " << i;
    }
  }
}

TEST_F(SingleStepBlocksTest, ZeroRightHandSidesAndTheIterateLimit) {
  for (const char* how : schemes) {
    SCOPED_TRACE(how);
    build(layouts[0], 3);
    singlestep.how_precond = how;
    px_lnklst.zrhs.fill(0.0);
    ASSERT_FALSE(capture([&] { s1pcg_blox(n); }).stopped);
    EXPECT_TRUE(solveits.converged);
    EXPECT_EQ(solveits.iter, 0);
    for (int i = 1; i <= n; ++i) EXPECT_EQ(solutions.solns(i), 0.0);

    build(layouts[0], 3);
    singlestep.how_precond = how;
    solveits.maxiter = 2;
    ASSERT_FALSE(capture([&] { s1pcg_blox(n); }).stopped);
    EXPECT_FALSE(solveits.converged);
    EXPECT_EQ(solveits.iter, 2);
  }
}

// A genotyped equation without a diagonal under "diagblock" with two
// sub-blocks is preconditioned by 0 and counted, not divided by; a dense
// block that is not positive definite stops the set-up with its name.
TEST_F(SingleStepBlocksTest, SmallDiagonalsCountedAndIndefiniteBlocksRefused) {
  build(layouts[1], 9);
  const int k = singlestep.kkstart + 2;
  for (int j = 1; j <= n; ++j) at(k, j) = at(j, k) = 0.0;
  store();
  const Outcome set = capture([&] { s1blox_setup(n, "diagblock"); });
  ASSERT_FALSE(set.stopped) << set.stop;
  EXPECT_EQ(solveits.nsmall_diag, 1);
  EXPECT_NE(set.out.find(" 1 equation has a diagonal of zero"), std::string::npos) << set.out;
  solveits.adjold.fill(1.0);
  s1blox_apply(n, "diagblock");
  EXPECT_EQ(solveits.adj2(k), 0.0);
  EXPECT_TRUE(std::isfinite(solveits.adj2(k + 1)));

  struct Case {
    const char* how;
    int row;  // an equation of the block made indefinite
    const char* name;
  };
  const Case cases[] = {{"genoblock", 0, "block of the genotyped animals"},
                        {"diaggenos", -1, "block of the genetic groups"},
                        {"diagblock", 0, "block of genotyped animal 1"}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.how);
    build(layouts[0], 9);
    const int e = cs.row < 0 ? geneticgroups.kghg1 : singlestep.kkstart + 1;
    const int f = e + 1;  // the second equation of the same block
    at(e, f) = at(f, e) = 2.0 * std::sqrt(at(e, e) * at(f, f));
    store();
    EXPECT_REFUSAL(capture([&] { s1blox_setup(n, cs.how); }), cs.name);
  }
}

// The Cholesky solve of a dense genotyped block ("diaggenos" and blocks
// too large to invert): a symmetric positive definite matrix built here,
// factorised by LAPACK, held with a leading dimension above its order; the
// solution must satisfy A y = r. Orders within one panel of rows, and
// across three panels ending in a short one.
TEST(SingleStepCholeskySolve, SolutionSatisfiesTheDenseEquations) {
  for (const int m : {7, 1100}) {
    SCOPED_TRACE(m);
    const int lda = m + 3;
    std::vector<double> a(static_cast<std::size_t>(lda) * m, 0.0), f;
    auto A = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(j) * lda + i]; };
    for (int j = 0; j < m; ++j) {
      for (int i = j + 1; i < m; ++i) A(i, j) = A(j, i) = ((i * 5 + j * 3) % 7 - 3) * 0.5 / m + ((i - j) == 1 ? 0.4 : 0.0);
      A(j, j) = 1.5 + 0.01 * (j % 13);
    }
    f = a;
    int info = 0;
    dpotrf_("L", &m, f.data(), &lda, &info, 1);
    ASSERT_EQ(info, 0);
    std::vector<double> r(static_cast<std::size_t>(m)), y;
    for (int i = 0; i < m; ++i) r[static_cast<std::size_t>(i)] = 1.0 + 0.25 * (i % 9) - 0.1 * (i % 4);
    y = r;
    s1chol_solve(f.data(), m, lda, y.data());
    double worst = 0.0;
    for (int i = 0; i < m; ++i) {
      double t = 0.0;
      for (int j = 0; j < m; ++j) t += A(i, j) * y[static_cast<std::size_t>(j)];
      worst = std::max(worst, std::abs(t - r[static_cast<std::size_t>(i)]));
    }
    EXPECT_LT(worst, 1e-12);
  }
}

}  // namespace
}  // namespace tarsil::testing
