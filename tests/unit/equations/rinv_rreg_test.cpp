// The residual covariance matrix of a subject's records in random-regression
// analyses, its inverse and log determinant, and its derivatives for a
// residual parameter, against R and dR written out here element by element
// and inverted densely.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "equations/assembly/mmm_data_rr.h"
#include "reset_state.h"
#include "scratch_dir.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/residualvars.h"

namespace tarsil::testing {
namespace {

using Dense = std::vector<std::vector<double>>;

// Gauss-Jordan elimination on a by-value copy, without row exchanges, so each pivot must be
// non-zero when it is reached. The positive definite step matrices used here guarantee that: in
// the block of level 1 the pivots are 2.0 and 3.0 - 0.6 * 0.6 / 2.0 = 2.82.
Dense inverse(Dense a) {
  const std::size_t n = a.size();
  Dense inv(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    // The pivot is copied first because the loop overwrites a[k][k] when j reaches k; f below is
    // held for the same reason.
    const double p = a[k][k];
    for (std::size_t j = 0; j < n; ++j) {
      a[k][j] /= p;
      inv[k][j] /= p;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (i != k) {
        const double f = a[i][k];
        for (std::size_t j = 0; j < n; ++j) {
          a[i][j] -= f * a[k][j];
          inv[i][j] -= f * inv[k][j];
        }
      }
  }
  return inv;
}

// Both matrices must be square and of the same order; only the size of a is read.
Dense product(const Dense& a, const Dense& b) {
  const std::size_t n = a.size();
  Dense c(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}

// Two traits; residual steps: level 1 in step 1, levels 2 and 3 in step 2.
// Records (trait, level): (1,1) (2,1) (2,2) (1,2) (1,3).
struct RinvRreg : ScratchDirTest {
  // Level 2 holds trait 2 before trait 1, so the order of traits within a level is exercised as
  // well.
  const int traits[5] = {1, 2, 2, 1, 1};
  const int levels[5] = {1, 1, 2, 2, 3};
  // Step matrices (1,1) (1,2) (2,2).
  const double e[2][3] = {{2.0, 0.6, 3.0}, {1.5, -0.4, 2.5}};

  void SetUp() override {
    ScratchDirTest::SetUp();
    reset_all_state();
    numbers.nq = 2;
    // One more than the five records, which leaves position 6 to show that nothing is left in an
    // unused row or column.
    numbers.mobs = 6;
    numbers.zero = 1e-8;
    model.rr_resvar = "HET";
    model.kkmeta.assign(0, 1, 0);
    model.kkmeta(0) = 1;
    model.jrmeta.allocate(1, 1, 1, 2);
    model.jrmeta.fill(1);
    model.irmeta.allocate(0, 1, 1, 2);
    model.irmeta.fill(1);
    // Maps a level to its step: 1 to step 1, 2 and 3 to step 2.
    model.me_runno.assign(1, 3, 2);
    model.me_runno(1) = 1;
    residualvars.eevec.assign(3, 2, 0.0);
    for (int s = 0; s < 2; ++s)
      for (int k = 0; k < 3; ++k) residualvars.eevec(k + 1, s + 1) = e[s][k];
    residualvars.detres.assign(1, 1, 0.0);
    residualvars.trres1.assign(3, 1, 0.0);
    datavecs.nobs = 5;
    datavecs.ynq.assign(1, 6, 0);
    datavecs.imeta.assign(1, 6, 0);
    for (int p = 0; p < 5; ++p) {
      datavecs.ynq(p + 1) = traits[p];
      datavecs.imeta(1, p + 1) = levels[p];
    }
    ddvecs.zig.assign(6, 6, 0.0);
    ddvecs.llzig.assign(6, 6, false);
    ddvecs.rdrr.assign(6, 6, 0.0);
    ddvecs.zig_extent = 0;
    // Parameter 1: residual (1, 2) of step 1; parameter 2: (1, 1) of step 2;
    // parameter 3: a random effect.
    estimates.iparnos.allocate(1, 4, 1, 3);
    // Each row gives matrix (0 for the residual), row, column and step, so {0, 1, 2, 1} is the
    // residual covariance of traits 1 and 2 in step 1.
    const int ip[3][4] = {{0, 1, 2, 1}, {0, 1, 1, 2}, {1, 1, 1, 1}};
    for (int k = 0; k < 3; ++k)
      for (int r = 0; r < 4; ++r) estimates.iparnos(r + 1, k + 1) = ip[k][r];
    estimates.para_form.assign(0, 1, "Original");
  }
  void TearDown() override {
    reset_all_state();
    ScratchDirTest::TearDown();
  }

  // Picks from the stored upper triangle in either order of i and j: element(2, 2, 1) and
  // element(2, 1, 2) are both -0.4.
  double element(int s, int i, int j) const { return e[s - 1][i == j ? (i == 1 ? 0 : 2) : 1]; }
  // Records covary only at the same level, even when two levels share a step: records 3 and 4 get
  // -0.4, while record 5 has only its variance 1.5.
  Dense r_matrix() const {
    Dense r(5, std::vector<double>(5, 0.0));
    for (int p = 0; p < 5; ++p)
      for (int q = 0; q < 5; ++q)
        if (levels[p] == levels[q]) r[p][q] = element(levels[p] == 1 ? 1 : 2, traits[p], traits[q]);
    return r;
  }
  // dR for the component (ci, cj) of step s.
  Dense dr_matrix(int s, int ci, int cj) const {
    Dense d(5, std::vector<double>(5, 0.0));
    for (int p = 0; p < 5; ++p)
      for (int q = 0; q < 5; ++q) {
        // Both orders of the traits count, which keeps dR symmetric; for component (1, 1) the two
        // alternatives coincide and the element is still 1.
        const bool pair = (traits[p] == ci && traits[q] == cj) || (traits[p] == cj && traits[q] == ci);
        if (levels[p] == levels[q] && (levels[p] == 1 ? 1 : 2) == s && pair) d[p][q] = 1.0;
      }
    return d;
  }
};

TEST_F(RinvRreg, InverseLogDeterminantAndDerivativeProducts) {
  const Dense r = r_matrix(), ri = inverse(r);
  // Starts at a value that is neither outcome, so the 0 expected below must come from the call.
  std::int32_t nocontr = -1;
  const Outcome o = capture([&] { get_rinv_rreg(7, 0, 0, true, 0, nocontr); });
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  EXPECT_EQ(nocontr, 0);
  EXPECT_FALSE(residualvars.zigdiag);
  // ln det R: blocks of levels 1, 2 (2 x 2 each) and 3.
  const double det = std::log(element(1, 1, 1) * element(1, 2, 2) - std::pow(element(1, 1, 2), 2)) +
                     std::log(element(2, 1, 1) * element(2, 2, 2) - std::pow(element(2, 1, 2), 2)) +
                     std::log(element(2, 1, 1));
  // The determinants are 5.64, 3.59 and 1.5, giving about 3.4135.
  EXPECT_NEAR(residualvars.detres(1), det, 1e-12);
  for (int p = 1; p <= 6; ++p)
    for (int q = 1; q <= 6; ++q) {
      const double want = p <= 5 && q <= 5 ? ri[p - 1][q - 1] : 0.0;
      EXPECT_NEAR(ddvecs.zig(p, q), want, 1e-12) << p << " " << q;
      // Exact comparison with 0 works because elimination between different levels has a factor of
      // exactly 0, so no rounding residue appears there.
      EXPECT_EQ(ddvecs.llzig(p, q), want != 0.0) << p << " " << q;
    }

  // Each residual parameter: the trace of R^-1 dR, then -R^-1 dR R^-1.
  const struct {
    int kpar, s, ci, cj;
  } params[] = {{1, 1, 1, 2}, {2, 2, 1, 1}};
  for (const auto& k : params) {
    SCOPED_TRACE(k.kpar);
    const Dense rd = product(ri, dr_matrix(k.s, k.ci, k.cj));
    double tr = 0.0;
    // Parameter 1 gives 2 * (-0.6 / 5.64), about -0.213; parameter 2 gives 2.5 / 3.59 + 1 / 1.5,
    // about 1.363, since both levels of step 2 contribute.
    for (int p = 0; p < 5; ++p) tr += rd[p][p];
    residualvars.trres1.fill(0.0);
    // Puts the inverse back into zig, which the previous pass left holding a derivative product.
    get_rinv_rreg(7, 0, 0, true, 0, nocontr);
    get_rinv_rreg(7, k.kpar, 0, false, 0, nocontr);
    EXPECT_EQ(nocontr, 0);
    EXPECT_NEAR(residualvars.trres1(k.kpar, 1), tr, 1e-12);
    for (int p = 1; p <= 5; ++p)
      for (int q = 1; q <= 5; ++q) EXPECT_NEAR(ddvecs.rdrr(p, q), rd[p - 1][q - 1], 1e-12);
    const Dense dinv = product(rd, ri);
    const double det_before = residualvars.detres(1);
    get_rinv_rreg(7, k.kpar, 1, true, 0, nocontr);
    // The derivative call must leave the log determinant exactly as it was.
    EXPECT_EQ(residualvars.detres(1), det_before);
    for (int p = 1; p <= 5; ++p)
      for (int q = 1; q <= 5; ++q) {
        EXPECT_NEAR(ddvecs.zig(p, q), -dinv[p - 1][q - 1], 1e-12) << p << " " << q;
        EXPECT_EQ(ddvecs.zig(p, q), ddvecs.zig(q, p));
      }
    // With the last argument 1, rdrr receives dR itself, whose zeros and ones can be compared
    // exactly.
    get_rinv_rreg(7, k.kpar, 0, true, 1, nocontr);
    const Dense d = dr_matrix(k.s, k.ci, k.cj);
    for (int p = 1; p <= 5; ++p)
      for (int q = 1; q <= 5; ++q) EXPECT_EQ(ddvecs.rdrr(p, q), d[p - 1][q - 1]);
  }
  // A parameter of a random effect leaves the subject out.
  get_rinv_rreg(7, 3, 0, true, 0, nocontr);
  EXPECT_EQ(nocontr, 1);
}

TEST_F(RinvRreg, CholeskyFactorElementMovesEveryElementOfItsStep) {
  // d Sigma / d theta of step 2 for its parameter 1, written by hand.
  estimates.para_form(0) = "Cholesky";
  estimates.iparnos(2, 2) = 1;
  estimates.iparnos(3, 2) = 1;
  residualvars.qqemat.allocate({1, 1, 1, 1}, {2, 2, 3, 2});
  residualvars.qqemat.fill(0.0);
  // The shape for the first diagonal of a lower factor: it moves elements (1, 1) and (1, 2), but
  // not (2, 2), which does not depend on it.
  const double ds[2][2] = {{0.8, 0.3}, {0.3, 0.0}};
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) residualvars.qqemat(i, j, 1, 2) = ds[i - 1][j - 1];
  std::int32_t nocontr = -1;
  get_rinv_rreg(7, 0, 0, true, 0, nocontr);
  get_rinv_rreg(7, 2, 0, true, 1, nocontr);
  ASSERT_EQ(nocontr, 0);
  for (int p = 0; p < 5; ++p)
    for (int q = 0; q < 5; ++q) {
      // Equal levels are required besides the step, so record 5 at level 3 gets 0.8 on its
      // diagonal and 0 with records 3 and 4.
      const bool step2 = levels[p] == levels[q] && levels[p] >= 2;
      const double want = step2 ? ds[traits[p] - 1][traits[q] - 1] : 0.0;
      EXPECT_EQ(ddvecs.rdrr(p + 1, q + 1), want) << p + 1 << " " << q + 1;
    }
}

TEST_F(RinvRreg, IndefiniteOrNotANumberIsAnInvalidPoint) {
  // NaN needs its own case because every ordered comparison with it is false, so a check for a
  // pivot at or below 0 would not catch it.
  for (double v : {-0.5, std::nan("")}) {
    SCOPED_TRACE(v);
    // Replaces the variance of trait 1 in step 2; step 1 stays valid, so the failure concerns only
    // part of the subject.
    residualvars.eevec(1, 2) = v;
    // Cleared in each pass so that a partial sum, such as ln 5.64 from level 1, would show in the
    // last check.
    residualvars.detres(1) = 0.0;
    ddvecs.rinv_invalid = 0;
    std::int32_t nocontr = 0;
    const Outcome o = capture([&] { get_rinv_rreg(9, 0, 0, true, 0, nocontr); });
    ASSERT_FALSE(o.stopped) << o.stop << o.out;
    EXPECT_EQ(ddvecs.rinv_invalid, 9);
    EXPECT_EQ(nocontr, 1);
    EXPECT_EQ(residualvars.detres(1), 0.0);
  }
}

}  // namespace
}  // namespace tarsil::testing
