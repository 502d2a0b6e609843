// The pieces of the iterative solvers on small matrices held as
// half-stored compressed rows: the product with the full symmetric
// matrix, the triangular sweeps, the diagonal blocks of the
// preconditioner (formation and application), the scaled solver's end on
// its true residual, and the index sort of the row insertion.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "linalg/blas_lapack.h"
#include "solve/diablox.h"
#include "solve/llbuild.h"
#include "solve/solvers.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/solutions.h"
#include "base/stops.h"
#include "state/px_lnklst.h"
#include "state/singlestep.h"
#include "state/solveits.h"

namespace tarsil {
namespace {

// A symmetric matrix given densely (row-major n x n), loaded into the rows
// of px_lnklst: row i holds its non-zero elements of columns below i.
void load(int n, const std::vector<double>& a) {
  PxLnklstBlock& p = px_lnklst;
  p.jfirst.assign(1, n + 1, 0);
  std::vector<int> cols;
  std::vector<double> vals;
  for (int i = 1; i <= n; ++i) {
    p.jfirst(i) = static_cast<std::int32_t>(cols.size()) + 1;
    for (int j = 1; j < i; ++j) {
      const double v = a[static_cast<std::size_t>((i - 1) * n + (j - 1))];
      if (v != 0.0) {
        cols.push_back(j);
        vals.push_back(v);
      }
    }
  }
  p.jfirst(n + 1) = static_cast<std::int32_t>(cols.size()) + 1;
  const std::int64_t m = std::max<std::int64_t>(static_cast<std::int64_t>(cols.size()), 1);
  p.jvcol.assign(1, m, 0);
  p.zhz.assign(1, m, 0.0);
  for (std::size_t k = 0; k < cols.size(); ++k) {
    p.jvcol(static_cast<std::int64_t>(k) + 1) = cols[k];
    p.zhz(static_cast<std::int64_t>(k) + 1) = vals[k];
  }
  p.zdia.assign(1, n, 0.0);
  for (int i = 1; i <= n; ++i) p.zdia(i) = a[static_cast<std::size_t>((i - 1) * n + (i - 1))];
}

// Inverse of the symmetric positive definite matrix a (n x n).
std::vector<double> inverse(int n, std::vector<double> a) {
  int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &n, a.data(), &n, &info, 1);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) a[static_cast<std::size_t>(j * n + i)] = a[static_cast<std::size_t>(i * n + j)];
  return a;
}

const std::vector<double> five = {4.0, 1.0, 0.0, 0.5, 0.0,   //
                                  1.0, 3.0, 0.0, 0.0, 0.2,   //
                                  0.0, 0.0, 2.0, 0.0, -0.3,  //
                                  0.5, 0.0, 0.0, 5.0, 0.0,   //
                                  0.0, 0.2, -0.3, 0.0, 6.0};

TEST(SolveProducts, ProductAndSweepsAgreeWithTheDenseMatrix) {
  load(5, five);
  base::Vec<double> v(1, 5, "v"), r(1, 5, "r"), w(1, 5, "w");
  const double x[5] = {1.0, 0.0, -2.0, 0.5, 3.0};  // a zero entry skips its row's scatter
  for (int i = 1; i <= 5; ++i) v(i) = x[i - 1];
  r.fill(99.0);
  mult_zhz(5, v, r, w);
  for (int i = 0; i < 5; ++i) {
    double s = 0.0;
    for (int j = 0; j < 5; ++j) s += five[static_cast<std::size_t>(i * 5 + j)] * x[j];
    EXPECT_NEAR(r(i + 1), s, 1e-14) << "row " << i + 1;
  }
  // Forward sweep: (I + L) y = v; backward: (I + L)' y = v.
  for (bool backward : {false, true}) {
    multw_h4srt(5, backward, v, r);
    for (int i = 0; i < 5; ++i) {
      double s = r(i + 1);
      for (int j = 0; j < 5; ++j) {
        const bool lower = backward ? j > i : j < i;
        if (lower) s += five[static_cast<std::size_t>(i * 5 + j)] * r(j + 1);
      }
      EXPECT_NEAR(s, x[i], 1e-13) << (backward ? "backward " : "forward ") << i + 1;
    }
  }
}

void start_pass(int n) {
  solveits.diainv.assign(1, n, 0.0);
  solveits.diaopt.assign(1, n, 0);
  solveits.adjold.assign(1, n, 0.0);
  solveits.adj2.assign(1, n, 0.0);
  solveits.ncall = 0;
  solve_blocks.clear();
  solve_block_census = {};
  singlestep.how_precond = "imprssor ";
}

TEST(SolveBlocks, FormationOfTheHandWorkedBlocks) {
  // Rows 2..4 (offset 1, three equations): one element inside the block,
  // (3, 2); the element (4, 1) lies outside it. Equation 4 is isolated.
  std::vector<double> a = {4.0, 0.0, 0.0, 0.5,  //
                           0.0, 2.0, 0.5, 0.0,  //
                           0.0, 0.5, 3.0, 0.0,  //
                           0.5, 0.0, 0.0, 2.5};
  load(4, a);
  start_pass(4);
  std::int32_t pos = 0;
  diag_block(pos, 1, false);
  EXPECT_EQ(pos, 1);
  EXPECT_DOUBLE_EQ(solveits.diainv(1), 0.25);
  diag_block(pos, 3, false);
  EXPECT_EQ(pos, 4);
  ASSERT_EQ(solve_blocks.size(), 2u);
  const SolveBlock& b = solve_blocks[1];
  EXPECT_TRUE(b.stored);
  EXPECT_EQ(b.iivec, (std::vector<std::int32_t>{1, 2}));
  const double det = 2.0 * 3.0 - 0.25;
  ASSERT_EQ(b.ww.size(), 3u);
  EXPECT_NEAR(b.ww[0], 3.0 / det, 1e-14);
  EXPECT_NEAR(b.ww[1], -0.5 / det, 1e-14);
  EXPECT_NEAR(b.ww[2], 2.0 / det, 1e-14);
  EXPECT_DOUBLE_EQ(solveits.diainv(4), 1.0 / 2.5);
  EXPECT_EQ(solveits.diaopt(2), -1);
  EXPECT_EQ(solveits.diaopt(1), 0);

  // The multiply pass applies the block inverses.
  for (int i = 1; i <= 4; ++i) solveits.adjold(i) = i;
  solveits.ncall = 0;
  pos = 0;
  mult_block(pos, 1);
  mult_block(pos, 3);
  EXPECT_NEAR(solveits.adj2(1), 0.25, 1e-15);
  EXPECT_NEAR(solveits.adj2(2), (3.0 * 2 - 0.5 * 3) / det, 1e-14);
  EXPECT_NEAR(solveits.adj2(3), (-0.5 * 2 + 2.0 * 3) / det, 1e-14);
  EXPECT_NEAR(solveits.adj2(4), 4 / 2.5, 1e-15);

  // A block visited under another layout than it was formed with.
  solveits.ncall = 0;
  pos = 0;
  EXPECT_THROW(mult_block(pos, 2), InternalFault);
}

TEST(SolveBlocks, DiagonalOnlyZeroAndWholeBlocks) {
  load(5, five);
  struct Case {
    bool diagonly;
    const char* precond;
    bool stored;
  };
  for (const Case& c : {Case{false, "imprssor ", true}, Case{true, "imprssor ", false}, Case{false, "diagonals", false}}) {
    start_pass(5);
    singlestep.how_precond = c.precond;
    std::int32_t pos = 0;
    diag_block(pos, 5, c.diagonly);
    ASSERT_EQ(solve_blocks.size(), 1u);
    EXPECT_EQ(solve_blocks[0].stored, c.stored);
    // Applied to a vector, the block gives the inverse of the whole matrix
    // (or of its diagonal).
    for (int i = 1; i <= 5; ++i) solveits.adjold(i) = 1.0 + i;
    solveits.ncall = 0;
    pos = 0;
    mult_block(pos, 5);
    const std::vector<double> inv = inverse(5, five);
    for (int i = 0; i < 5; ++i) {
      double s = 0.0;
      if (c.stored) {
        for (int j = 0; j < 5; ++j) s += inv[static_cast<std::size_t>(j * 5 + i)] * (2.0 + j);
      } else {
        s = (2.0 + i) / five[static_cast<std::size_t>(i * 5 + i)];
      }
      EXPECT_NEAR(solveits.adj2(i + 1), s, 1e-13) << c.precond << " " << c.diagonly << " row " << i + 1;
    }
  }
  // A one-equation block with a zero diagonal is counted and gets 0.
  std::vector<double> z = {0.0};
  load(1, z);
  start_pass(1);
  std::int32_t pos = 0;
  diag_block(pos, 1, false);
  EXPECT_EQ(solveits.diainv(1), 0.0);
  EXPECT_EQ(solve_block_census.zero_diag, 1);
}

TEST(SolveBlocks, SingularCoupledBlockIsReported) {
  std::vector<double> a = {1.0, 1.0,  //
                           1.0, 1.0};
  load(2, a);
  start_pass(2);
  std::int32_t pos = 0;
  diag_block(pos, 2, false);
  EXPECT_EQ(solve_block_census.singular + solve_block_census.indefinite, 1);
  std::vector<double> b = {1.0, 2.0,  //
                           2.0, 1.0};
  load(2, b);
  start_pass(2);
  pos = 0;
  diag_block(pos, 2, false);
  EXPECT_EQ(solve_block_census.indefinite, 1);
}

TEST(SortIndexVector, RepeatsAreSummedAndTheCountIsTheTrueOne) {
  struct Case {
    std::vector<std::int32_t> in;
    std::vector<double> vin;
    std::vector<std::int32_t> out;
    std::vector<double> vout;
  };
  const Case cases[] = {
      {{3, 1, 2}, {30, 10, 20}, {1, 2, 3}, {10, 20, 30}},
      {{2, 5, 9}, {1, 2, 3}, {2, 5, 9}, {1, 2, 3}},
      {{9, 5, 2}, {1, 2, 3}, {2, 5, 9}, {3, 2, 1}},
      {{5, 3, 5}, {1.0, 2.0, 4.0}, {3, 5}, {2.0, 5.0}},
      {{7, 7}, {1.5, 2.5}, {7}, {4.0}},
      {{4}, {1.0}, {4}, {1.0}},
  };
  for (const Case& c : cases) {
    const std::int32_t n0 = static_cast<std::int32_t>(c.in.size());
    base::Vec<std::int32_t> iv(1, n0, "iv");
    base::Vec<double> rv(1, n0, "rv");
    for (std::int32_t k = 1; k <= n0; ++k) {
      iv(k) = c.in[static_cast<std::size_t>(k - 1)];
      rv(k) = c.vin[static_cast<std::size_t>(k - 1)];
    }
    std::int32_t n = n0;
    sort_iivec(n, true, iv, rv);
    ASSERT_EQ(n, static_cast<std::int32_t>(c.out.size()));
    for (std::int32_t k = 1; k <= n; ++k) {
      EXPECT_EQ(iv(k), c.out[static_cast<std::size_t>(k - 1)]);
      EXPECT_DOUBLE_EQ(rv(k), c.vout[static_cast<std::size_t>(k - 1)]);
    }
  }
}

}  // namespace
}  // namespace tarsil

namespace tarsil {
namespace {

TEST(GeneticGroupCovariance, InverseOrRefusal) {
  struct Case {
    std::vector<double> half;  // upper triangle by rows
    bool refused;
  };
  const Case cases[] = {
      {{4.0, 1.0, 2.0}, false},   // positive definite
      {{1.0, 2.0, 1.0}, true},    // indefinite (eigenvalues 3, -1)
      {{1.0, 1.0, 1.0}, true},    // singular
      {{-2.0}, true},             // a negative variance
  };
  for (const Case& c : cases) {
    const int n = c.half.size() == 1 ? 1 : 2;
    randasfix.ggfit = n;
    randasfix.covgg.assign(1, static_cast<std::int64_t>(c.half.size()), 0.0);
    for (std::size_t k = 0; k < c.half.size(); ++k) randasfix.covgg(static_cast<std::int64_t>(k) + 1) = c.half[k];
    randasfix.siggg.allocate(1, n, 1, n);
    randasfix.llziggg.allocate(1, n, 1, n);
    options.principal = false;
    if (c.refused) {
      EXPECT_THROW(ggenmatinv(), ProgrammedStop) << c.half[0];
      continue;
    }
    ggenmatinv();
    const double det = 4.0 * 2.0 - 1.0;
    EXPECT_NEAR(randasfix.siggg(1, 1), 2.0 / det, 1e-14);
    EXPECT_NEAR(randasfix.siggg(1, 2), -1.0 / det, 1e-14);
    EXPECT_NEAR(randasfix.siggg(2, 1), -1.0 / det, 1e-14);
    EXPECT_NEAR(randasfix.siggg(2, 2), 4.0 / det, 1e-14);
    EXPECT_NE(randasfix.llziggg(1, 2), 0);
  }
}

TEST(SolveProducts, ZeroRightHandSideGivesZeroSolutionsAtOnce) {
  load(5, five);
  px_lnklst.zrhs.assign(1, 5, 0.0);
  solutions.solns.assign(0, 5, 0.0);
  solveits.diainv.assign(1, 5, 0.0);
  s0pcg_ssor(5);
  EXPECT_TRUE(solveits.converged);
  EXPECT_EQ(solveits.iter, 0);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(solutions.solns(i), 0.0);
}

TEST(SolveProducts, ScaledSolverSolvesAndDropsSmallDiagonals) {
  // Equation 3 of the matrix has a zero diagonal and no coupling once its
  // row and column are cleared: it is dropped, the others solved exactly.
  std::vector<double> a = five;
  for (int j = 0; j < 5; ++j) a[static_cast<std::size_t>(2 * 5 + j)] = a[static_cast<std::size_t>(j * 5 + 2)] = 0.0;
  load(5, a);
  const double b[5] = {1.0, -2.0, 7.0, 0.5, 3.0};
  px_lnklst.zrhs.assign(1, 5, 0.0);
  for (int i = 1; i <= 5; ++i) px_lnklst.zrhs(i) = b[i - 1];
  solutions.solns.assign(0, 5, 0.0);
  solveits.diainv.assign(1, 5, 0.0);
  solveits.c_conver = 1e-12;
  solveits.d_conver = 1e-14;
  s0pcg_ssor(5);
  EXPECT_TRUE(solveits.converged);
  EXPECT_EQ(solveits.nsmall_diag, 1);
  EXPECT_EQ(solutions.solns(3), 0.0);
  // The reduced system of equations 1, 2, 4, 5.
  const int keep[4] = {0, 1, 3, 4};
  std::vector<double> r(16), x(4);
  for (int i = 0; i < 4; ++i) {
    x[static_cast<std::size_t>(i)] = b[keep[i]];
    for (int j = 0; j < 4; ++j) r[static_cast<std::size_t>(j * 4 + i)] = a[static_cast<std::size_t>(keep[i] * 5 + keep[j])];
  }
  int info = 0, four = 4, one = 1;
  dpotrf_("L", &four, r.data(), &four, &info, 1);
  dpotrs_("L", &four, &one, r.data(), &four, x.data(), &four, &info, 1);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(solutions.solns(keep[i] + 1), x[static_cast<std::size_t>(i)], 1e-10);
  solveits.c_conver = 1e-7;
  solveits.d_conver = 1e-9;
}

// The scaled conjugate gradients end as converged only where the bound on
// the error from their true residual b - C x meets its limit: the
// residual they carry from iterate to iterate falls, on badly conditioned
// equations, far below the true one, and on it alone they said they had
// converged (at 1e-14, a bound of 1.7e-13 where the error was 2.8e-12 on
// a condition of 2e6, and one of 8.5e-14 where it was 5.7e-9 on a
// condition of 2e9). The equations: a cycle of 64 equations of diagonal 4
// and couplings -2 (1 - delta), whose smallest eigenvalue, 4 delta, is
// that of the constant vector; with a diagonal of 4 their scaling is
// exact, and their solution is that of their eigenvectors, the cosines
// and sines of the cycle, in long double. The error is measured as the
// bound measures it, ||x - x*||_C / sqrt(x*'b), and the bound the solver
// leaves lies above it. Well-conditioned equations (a condition of 2e3)
// meet every criterion; the rounding of the numbers holds the true
// residual above the limit of a criterion of 1e-14 at a condition of 2e6
// and 2e9, and of 1e-8 at 1.4e11, and the iterations end saying so, well
// before their limit.
TEST(SolveProducts, ScaledSolverClaimsConvergenceOnlyOnItsTrueResidual) {
  const int n = 64;
  const long double pi = std::acos(-1.0L);
  const struct {
    int delta_exponent;  // delta = 2^-delta_exponent
    int digits;          // the criterion 10^-digits
    bool converged;
  } cases[] = {{10, 14, true}, {20, 10, true}, {20, 14, false}, {30, 8, true}, {30, 14, false}, {36, 8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("delta 2^-" + std::to_string(c.delta_exponent) + ", criterion 1e-" + std::to_string(c.digits));
    const double coupling = -2.0 * (1.0 - std::ldexp(1.0, -c.delta_exponent));
    std::vector<double> a(static_cast<std::size_t>(n * n), 0.0), b(static_cast<std::size_t>(n));
    auto at = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(i * n + j)]; };
    for (int i = 0; i < n; ++i) {
      at(i, i) = 4.0;
      at(i, (i + 1) % n) = at((i + 1) % n, i) = coupling;
      b[static_cast<std::size_t>(i)] = static_cast<double>(1.0L + std::cos(2 * pi * i / n) + 0.5L * std::sin(10 * pi * i / n) +
                                                         0.1L * std::sin(1.0L + 3.7L * i));
    }
    // x* = sum over the eigenvectors u_k of u_k'b / lambda_k u_k.
    std::vector<long double> xs(static_cast<std::size_t>(n), 0.0L);
    for (int k = 0; k < n; ++k) {
      const long double lambda = 4.0L + 2.0L * coupling * std::cos(2 * pi * k / n);
      long double cb = 0.0L, sb = 0.0L;
      for (int i = 0; i < n; ++i) {
        cb += b[static_cast<std::size_t>(i)] * std::cos(2 * pi * k * i / n);
        sb += b[static_cast<std::size_t>(i)] * std::sin(2 * pi * k * i / n);
      }
      for (int i = 0; i < n; ++i)
        xs[static_cast<std::size_t>(i)] += (cb * std::cos(2 * pi * k * i / n) + sb * std::sin(2 * pi * k * i / n)) / (lambda * n);
    }
    load(n, a);
    px_lnklst.zrhs.assign(1, n, 0.0);
    for (int i = 1; i <= n; ++i) px_lnklst.zrhs(i) = b[static_cast<std::size_t>(i - 1)];
    solutions.solns.assign(0, n, 0.0);
    solveits.diainv.assign(1, n, 0.0);
    solveits.c_conver = std::pow(10.0, -c.digits);
    solveits.d_conver = solveits.c_conver / 100.0;
    s0pcg_ssor(n);
    long double ece = 0.0L, xb = 0.0L;
    for (int i = 0; i < n; ++i) {
      long double ce = 0.0L;
      for (int j = 0; j < n; ++j) ce += at(i, j) * (solutions.solns(j + 1) - xs[static_cast<std::size_t>(j)]);
      ece += (solutions.solns(i + 1) - xs[static_cast<std::size_t>(i)]) * ce;
      xb += xs[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(i)];
    }
    const double error = static_cast<double>(std::sqrt(ece / xb));
    EXPECT_EQ(solveits.converged, c.converged) << "error " << error << ", bound " << solveits.error_bound;
    if (solveits.converged) {
      EXPECT_LE(error, 100.0 * solveits.c_conver);
    } else {
      EXPECT_EQ(solveits.stalled, SolveitsBlock::Shortfall::at_rounding);
      EXPECT_LT(solveits.iter, 1000);
    }
    EXPECT_GE(solveits.error_bound, error);
  }
  solveits.c_conver = 1e-7;
  solveits.d_conver = 1e-9;
}

// The compressed rows of the gathered positions and the look-up of their
// elements in the value pass: every placed element is found where a scan
// of its row finds it, in short rows (binary search) and in long rows,
// those of a level crossed with hundreds of levels of another effect,
// dense and with gaps (their own look-up) or too sparse for one; an element
// that was not placed is an internal fault; a new placing pass drops the
// look-up of the old rows.
TEST(RowLists, EveryPlacedElementIsFoundWhereItsRowHoldsIt) {
  const int n = 2000;
  std::vector<std::pair<int, int>> placed;
  // Row 1500: columns 1..400 (a long dense row); row 1600: every other
  // column of 1..1000 (long, with gaps); row 1700: every eighth of 1..4000
  // would pass the last row, so every fifth of 1..1500 (long but sparse:
  // no look-up of its own); the others a few columns each.
  for (int c = 1; c <= 400; ++c) placed.emplace_back(1500, c);
  for (int c = 2; c <= 1000; c += 2) placed.emplace_back(c, 1600);
  for (int c = 5; c <= 1500; c += 5) placed.emplace_back(1700, c);
  for (int r = 2; r <= n; ++r)
    if (r != 1500 && r != 1600 && r != 1700) {
      placed.emplace_back(r, 1 + (r * 7) % (r - 1));
      if (r > 10) placed.emplace_back(r - 3, r);
    }
  PxLnklstBlock& p = px_lnklst;
  p = PxLnklstBlock{};
  ll_pattern.clear(16);
  for (auto [a, b] : placed) ll_locate(a, b, false);
  for (auto [a, b] : placed) ll_locate(b, a, false);  // again, the other way round
  const std::int64_t m = ll_pattern.to_rows(n);
  EXPECT_EQ(m, p.nrczhz);
  std::int64_t distinct = 0;
  for (int r = 1; r <= n; ++r) {
    for (std::int32_t q = p.jfirst(r); q < p.jfirst(r + 1); ++q) {
      EXPECT_LT(p.jvcol(q), r);
      if (q > p.jfirst(r)) {
        EXPECT_LT(p.jvcol(q - 1), p.jvcol(q));
      }
    }
    distinct += p.jfirst(r + 1) - p.jfirst(r);
  }
  EXPECT_EQ(distinct, m);
  std::vector<int> long_rows;
  for (const auto& l : ll_pattern.long_rows) long_rows.push_back(l.row);
  EXPECT_EQ(long_rows, (std::vector<int>{1500, 1600}));
  for (auto [a, b] : placed) {
    const int row = std::max(a, b), col = std::min(a, b);
    std::int64_t scan = 0;
    for (std::int32_t q = p.jfirst(row); q < p.jfirst(row + 1); ++q)
      if (p.jvcol(q) == col) scan = q;
    ASSERT_GT(scan, 0) << row << ", " << col;
    EXPECT_EQ(ll_locate(a, b, true), scan) << row << ", " << col;
    EXPECT_EQ(ll_locate(b, a, true), scan) << row << ", " << col;
  }
  for (auto [row, col] : {std::pair{1500, 401}, std::pair{1600, 3}, std::pair{1700, 6}, std::pair{900, 899}})
    EXPECT_THROW(ll_locate(row, col, true), InternalFault) << row << ", " << col;
  ll_pattern.clear(16);
  EXPECT_TRUE(ll_pattern.long_rows.empty());
  EXPECT_EQ(ll_pattern.long_position(1500, 7), 0);
  p = PxLnklstBlock{};
}

}  // namespace
}  // namespace tarsil
