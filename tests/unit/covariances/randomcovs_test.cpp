// Random-effect covariance inverses: inverses and log determinants against
// LAPACK, the rank warning, failures, the derivative matrices of every
// parameterisation against central differences, and the zero-skipping
// product.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "covariances/randomcovs.h"
#include "residual_fixture.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/randomvars.h"

namespace tarsil::testing {
namespace {

using dense_reference::lapack_eigen;
using dense_reference::lapack_inverse;
using dense_reference::lapack_logdet;
using dense_reference::max_diff;
using dense_reference::multiply;

Square transpose(const Square& a) {
  Square t(a.n);
  for (int i = 0; i < a.n; ++i)
    for (int j = 0; j < a.n; ++j) t(i, j) = a(j, i);
  return t;
}

// Generalised inverse over the eigenvalues above tol, by LAPACK.
Square pseudo_inverse(const Square& a, double tol, double* logdet = nullptr) {
  Square v;
  const auto w = lapack_eigen(a, &v);
  Square g(a.n);
  double s = 0;
  for (int k = 0; k < a.n; ++k) {
    if (w[static_cast<std::size_t>(k)] < tol) continue;
    s += std::log(w[static_cast<std::size_t>(k)]);
    for (int i = 0; i < a.n; ++i)
      for (int j = 0; j < a.n; ++j) g(i, j) += v(i, k) * v(j, k) / w[static_cast<std::size_t>(k)];
  }
  if (logdet) *logdet = s;
  return g;
}

class GInverse : public ResidualTest {
 protected:
  // Random effects of the given orders after a residual of order nq with
  // nres parameters; parameters of the random effects follow.
  void effects(std::int32_t nq, std::vector<std::int32_t> orders, const std::string& word,
               std::int32_t nres, std::int32_t nparm) {
    std::vector<std::int32_t> all = {nq};
    for (auto o : orders) all.push_back(o);
    make_residual_model(all, word);
    set_counts(nres, 0, nparm);
  }
  Square slab(const base::ArrayND<double, 3>& a, std::int32_t k, int n) {
    Square m(n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) m(i, j) = a(i + 1, j + 1, k);
    return m;
  }
  Outcome run(const std::vector<double>& x, std::int32_t ideriv, bool& invalid,
              std::int32_t& currnd) {
    for (std::size_t k = 0; k < x.size(); ++k)
      estimates.parvec(static_cast<std::int32_t>(k) + 1) = x[k];
    return capture(
        [&] { g_inverse(estimates.parvec, estimates.nparm, ideriv, currnd, invalid); });
  }
};

TEST_F(GInverse, InversesAndLogDeterminantsMatchLapack) {
  // Effect 1 "Variance" of order 3, effect 2 "PEQ" (left alone), effect 3
  // "Original" of order 2; one residual parameter first.
  effects(3, {3, 3, 2}, "Variance", 1, 1 + 6 + 3);
  model.kovrnd(2) = "PEQ";
  estimates.para_form(3) = "Original";
  const Square s1 = symmetric(3, {4, 1, 0.5, 5, 1.2, 3});
  const Square l1 = cholesky_lower(s1);
  std::vector<double> x = {1.0};
  for (int k = 0; k < 3; ++k)
    for (int j = k; j < 3; ++j) x.push_back(l1(j, k));
  for (double v : {2.0, 0.7, 1.5}) x.push_back(v);
  bool invalid = true;
  std::int32_t currnd = -1;
  auto o = run(x, 0, invalid, currnd);
  ASSERT_FALSE(o.stopped) << o.stop;
  EXPECT_FALSE(invalid);
  EXPECT_EQ(currnd, 3);
  EXPECT_EQ(estimates.mestep, 1);
  EXPECT_LT(max_diff(slab(randomvars.sigs, 1, 3), lapack_inverse(s1)), 1e-12);
  EXPECT_NEAR(randomvars.detran(1), lapack_logdet(s1), 1e-12);
  EXPECT_EQ(slab(randomvars.sigs, 2, 3).max_abs(), 0.0);
  EXPECT_EQ(randomvars.detran(2), 0.0);
  const Square s3 = symmetric(2, {2.0, 0.7, 1.5});
  Square inv3(3);
  const Square i3 = lapack_inverse(s3);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) inv3(i, j) = i3(i, j);
  EXPECT_LT(max_diff(slab(randomvars.sigs, 3, 3), inv3), 1e-12);
  EXPECT_NEAR(randomvars.detran(3), lapack_logdet(s3), 1e-12);
}

TEST_F(GInverse, DiagonalReducedRankAndRankDeficientMatrices) {
  // Diagonal variances 2 and 8.
  effects(2, {2}, "Original", 0, 2);
  model.diagonal(1) = true;
  bool invalid = true;
  std::int32_t currnd = 0;
  auto o = run({2.0, 8.0}, 0, invalid, currnd);
  EXPECT_FALSE(invalid);
  EXPECT_DOUBLE_EQ(randomvars.detran(1), std::log(16.0));
  EXPECT_EQ(randomvars.sigs(1, 1, 1), 0.5);
  EXPECT_EQ(randomvars.sigs(2, 2, 1), 0.125);
  EXPECT_EQ(o.out, "");

  // "Cholesky" of order 4 and rank 2: the factor is kept, no determinant.
  reset();
  effects(4, {4}, "Cholesky", 0, 7);
  model.krfit(1) = 2;
  o = run({1.2, 0.3, -0.4, 0.5, 0.9, 0.2, 0.1}, 0, invalid, currnd);
  ASSERT_FALSE(invalid) << o.out;
  EXPECT_EQ(randomvars.detran(1), 0.0);
  EXPECT_EQ(randomvars.sigs(4, 1, 1), 0.5);
  EXPECT_EQ(randomvars.sigs(4, 2, 1), 0.1);
  EXPECT_EQ(randomvars.sigs(1, 2, 1), 0.0);
  EXPECT_EQ(randomvars.sigs(1, 3, 1), 0.0);

  // A matrix of order 3 with a zero eigenvalue: generalised inverse over
  // the other two, their log determinant, and a warning naming the
  // eigenvalue dropped within the rank of fit (none at rank of fit 2).
  for (const std::int32_t rank : {3, 2}) {
    SCOPED_TRACE(rank);
    reset();
    effects(3, {3}, "Variance", 0, 6);
    model.krfit(1) = rank;
    Square l(3);
    l(0, 0) = 1.0; l(1, 0) = 0.5; l(2, 0) = 0.5; l(1, 1) = 1.0; l(2, 1) = 1.0;
    // Parameter for L(3,3) is the smallest pivot the conversion allows.
    o = run({1.0, 0.5, 0.5, 1.0, 1.0, 0.0}, 0, invalid, currnd);
    if (rank == 3) {
      // The conversion raises the zero diagonal to the square root of
      // psmall, a pivot of psmall: full rank.
      ASSERT_FALSE(invalid);
      l(2, 2) = std::sqrt(numbers.psmall);
    } else {
      ASSERT_FALSE(invalid);
    }
    const Square s = multiply(l, transpose(l));
    double want_det = 0;
    const Square g = pseudo_inverse(s, 1.01 * numbers.zero, &want_det);
    EXPECT_LT(max_diff(slab(randomvars.sigs, 1, 3), g), 1e-7 * g.max_abs());
    EXPECT_NEAR(randomvars.detran(1), want_det, 1e-8);
  }
}

TEST_F(GInverse, DroppedEigenvaluesWithinTheRankOfFitAreReported) {
  // "Original" of order 3 and rank 1 at fitted rank 3: two eigenvalues
  // dropped, both listed.
  effects(3, {3}, "Original", 0, 6);
  model.krfit(1) = 3;
  numbers.eigzer = -1.0;  // let the conversion pass the singular matrix
  bool invalid = true;
  std::int32_t currnd = 0;
  auto o = run({1, 2, 3, 4, 6, 9}, 0, invalid, currnd);
  ASSERT_FALSE(o.stopped) << o.stop;
  EXPECT_FALSE(invalid);
  EXPECT_TRUE(contains(o.out, "Potential numerical problem for covariance for RE 1")) << o.out;
  EXPECT_TRUE(contains(o.out, "Rank: fitted  3  found 1")) << o.out;
  EXPECT_TRUE(contains(o.out, " eig 2 ")) << o.out;
  EXPECT_TRUE(contains(o.out, " eig 3 ")) << o.out;
  EXPECT_NEAR(randomvars.detran(1), std::log(14.0), 1e-10);
}

// A matrix of order 2 whose second row is held at zero, a multiple b of
// the first: L = [[1, 0], [b, sqrt(p)]] with the pivot p at zero (the
// stored 1e-8 of the trait's variance, and the 1e-6 of the iterates). Its
// log determinant is log p and its inverse L'^-1 L^-1 =
// [[1 + b^2 / p, -b / p], [-b / p, 1 / p]] for any b: a row at zero that is
// twenty times the first (its eigenvalue p / (1 + b^2), below the zero of
// the eigen decomposition at either pivot) once left that eigenvalue out of
// the log determinant at the working pivot, log L jumping by hundreds.
TEST_F(GInverse, RowHeldAtZeroKeepsItsPivotInTheLogDeterminant) {
  for (const double p : {1e-8, 1e-6}) {
    for (const double b : {0.5, 20.0}) {
      SCOPED_TRACE("pivot " + std::to_string(p) + ", row at zero " + std::to_string(b) + " times the first");
      reset();
      effects(1, {2}, "Variance", 0, 3);
      // The factor's elements by columns: (1, 1), (2, 1), (2, 2).
      const std::int32_t place[3][2] = {{1, 1}, {1, 2}, {2, 2}};
      for (std::int32_t k = 1; k <= 3; ++k) {
        estimates.iparnos(1, k) = 1;
        estimates.iparnos(2, k) = place[k - 1][0];
        estimates.iparnos(3, k) = place[k - 1][1];
        estimates.iparnos(4, k) = 1;
      }
      estimates.at_zero.assign(1, 3, false);
      estimates.at_zero(3) = true;
      bool invalid = true;
      std::int32_t currnd = 0;
      const auto o = run({1.0, b, std::sqrt(p)}, 0, invalid, currnd);
      ASSERT_FALSE(o.stopped) << o.stop;
      ASSERT_FALSE(invalid) << o.out;
      EXPECT_EQ(o.out.find("Rank: fitted"), std::string::npos) << o.out;
      EXPECT_FALSE(randomvars.eigenvalues_left_out);
      EXPECT_NEAR(randomvars.detran(1), std::log(p), 1e-9);
      const Square inv = slab(randomvars.sigs, 1, 2);
      EXPECT_NEAR(inv(0, 0), 1.0 + b * b / p, 1e-9 * (1.0 + b * b / p));
      EXPECT_NEAR(inv(1, 0), -b / p, 1e-9 * b / p);
      EXPECT_NEAR(inv(1, 1), 1.0 / p, 1e-9 / p);
    }
  }
}

TEST_F(GInverse, FailureNamesTheEffectAndLeavesTheRestZero) {
  effects(2, {2, 2, 2}, "Original", 0, 9);
  bool invalid = false;
  std::int32_t currnd = 0;
  auto o = run({2, 0.5, 1, 1, 3, 1, 2, 0.5, 1}, 0, invalid, currnd);
  EXPECT_TRUE(invalid);
  EXPECT_EQ(currnd, 2);
  EXPECT_NE(randomvars.sigs(1, 1, 1), 0.0);
  EXPECT_EQ(randomvars.sigs(1, 1, 2), 0.0);
  EXPECT_EQ(randomvars.sigs(1, 1, 3), 0.0);

  model.anal_type = 7;
  o = run({2, 0.5, 1, 1, 0.3, 1, 2, 0.5, 1}, 0, invalid, currnd);
  EXPECT_EQ(o.stop, "ginverse: analysis type 7 has no random-effect covariance inverses");
}

// ---- Derivatives against central differences ------------------------------

class GInverseDerivs : public GInverse {
 protected:
  struct At {
    Square sigs, sigs2;
    double det = 0, det2 = 0;
  };
  At at(std::vector<double> x, std::int32_t irand, std::int32_t n) {
    bool invalid = true;
    std::int32_t currnd = 0;
    auto o = run(x, 0, invalid, currnd);
    EXPECT_FALSE(invalid) << o.out;
    At a;
    a.sigs = slab(randomvars.sigs, irand, n);
    a.det = randomvars.detran(irand);
    if (numbers.krand >= 2) {
      a.sigs2 = slab(randomvars.sigs, 2, n);
      a.det2 = randomvars.detran(2);
    }
    return a;
  }
};

TEST_F(GInverseDerivs, ElementFormsAgainstDifferencesOfTheInverse) {
  // "Original" directly; "Variance" has the same derivatives with respect
  // to the elements, taken at the same point under "Original".
  for (const char* word : {"Original", "Variance"}) {
    SCOPED_TRACE(word);
    reset();
    effects(3, {3}, word, 0, 6);
    options.penalize = true;
    const Square s = symmetric(3, {4, 1, 0.5, 5, 1.2, 3});
    const auto elements = std::vector<double>{4, 1, 0.5, 5, 1.2, 3};
    std::vector<double> x = elements;
    if (std::string(word) == "Variance") {
      const Square l = cholesky_lower(s);
      x.clear();
      for (int k = 0; k < 3; ++k)
        for (int j = k; j < 3; ++j) x.push_back(l(j, k));
    }
    bool invalid = true;
    std::int32_t currnd = 0;
    run(x, 1, invalid, currnd);
    ASSERT_FALSE(invalid);
    const auto td0 = randomvars.td0;
    const auto td = randomvars.td;
    const auto trran1 = randomvars.trran1;
    const auto lltd = randomvars.lltd;
    estimates.para_form(1) = "Original";
    const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    for (std::int32_t k = 1; k <= 6; ++k) {
      SCOPED_TRACE(k);
      const auto kk = static_cast<std::size_t>(k - 1);
      const double h = 1e-5;
      auto up = elements, down = elements;
      up[kk] += h;
      down[kk] -= h;
      const At a = at(up, 1, 3), b = at(down, 1, 3);
      Square unit(3);
      unit(pairs[kk][0], pairs[kk][1]) = unit(pairs[kk][1], pairs[kk][0]) = 1.0;
      EXPECT_EQ(max_diff(slab(td0, k, 3), unit), 0.0);
      Square dinv(3);
      for (int i = 0; i < 9; ++i) dinv.v[static_cast<std::size_t>(i)] = (a.sigs.v[static_cast<std::size_t>(i)] - b.sigs.v[static_cast<std::size_t>(i)]) / (2 * h);
      Square want = multiply(dinv, s);  // S^-1 dS = -(dS^-1) S
      for (double& v : want.v) v = -v;
      EXPECT_LT(max_diff(slab(td, k, 3), want), 1e-7);
      EXPECT_NEAR(trran1(k), (a.det - b.det) / (2 * h), 1e-7);
      EXPECT_LT(max_diff(slab(penalties.td00, k, 3), slab(td, k, 3)), 1e-15);
      EXPECT_LT(max_diff(slab(penalties.ddsig, k, 3), unit), 1e-15);
      for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 3; ++i)
          EXPECT_EQ(bool(lltd(i, j, k)), std::abs(td(i, j, k)) > 1e-14);
    }
  }
}

TEST_F(GInverseDerivs, FactorFormAgainstDifferencesOfTheFactor) {
  struct Case {
    const char* name;
    bool logs, superai;
    int rank;
  };
  for (const Case& cs : {Case{"plain", false, true, 3}, Case{"log scale", true, false, 3},
                         Case{"reduced rank", false, false, 2},
                         Case{"reduced rank log", true, true, 2}}) {
    SCOPED_TRACE(cs.name);
    reset();
    const int np = cs.rank == 3 ? 6 : 5;
    effects(3, {3}, "Cholesky", 0, np);
    model.krfit(1) = cs.rank;
    estimates.logdiagonals(1) = cs.logs;
    options.superai = cs.superai;
    options.penalize = true;
    const double f[3][3] = {{1.3, 0, 0}, {0.4, 1.1, 0}, {-0.3, 0.5, 0.9}};
    std::vector<double> x;
    for (int k = 0; k < cs.rank; ++k)
      for (int j = k; j < 3; ++j) x.push_back(j == k && cs.logs ? std::log(f[j][k]) : f[j][k]);
    bool invalid = true;
    std::int32_t currnd = 0;
    run(x, 1, invalid, currnd);
    ASSERT_FALSE(invalid);
    const auto td0 = randomvars.td0;
    const auto td = randomvars.td;
    const Square fac = slab(randomvars.sigs, 1, 3);
    const Square sigma = multiply(fac, transpose(fac));
    // The generalised inverse of a sweep with diagonal pivoting: the
    // inverse of the principal submatrix of the pivots taken (largest
    // diagonal first, then the largest diagonal of the Schur complement),
    // zero elsewhere.
    Square s(3);
    if (cs.rank == 3) {
      s = lapack_inverse(sigma);
    } else {
      int p1 = 0;
      for (int i = 1; i < 3; ++i)
        if (sigma(i, i) > sigma(p1, p1)) p1 = i;
      int p2 = -1;
      double best = -1;
      for (int i = 0; i < 3; ++i) {
        if (i == p1) continue;
        const double d = sigma(i, i) - sigma(i, p1) * sigma(i, p1) / sigma(p1, p1);
        if (d > best) best = d, p2 = i;
      }
      Square sub(2);
      const int idx[2] = {p1, p2};
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) sub(a, b) = sigma(idx[a], idx[b]);
      const Square si = lapack_inverse(sub);
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) s(idx[a], idx[b]) = si(a, b);
    }
    for (std::int32_t k = 1; k <= np; ++k) {
      SCOPED_TRACE(k);
      const auto kk = static_cast<std::size_t>(k - 1);
      const double h = 1e-6;
      auto up = x, down = x;
      up[kk] += h;
      down[kk] -= h;
      const At a = at(up, 1, 3), b = at(down, 1, 3);
      Square dfac(3);
      for (int i = 0; i < 9; ++i) dfac.v[static_cast<std::size_t>(i)] = (a.sigs.v[static_cast<std::size_t>(i)] - b.sigs.v[static_cast<std::size_t>(i)]) / (2 * h);
      EXPECT_LT(max_diff(slab(td0, k, 3), dfac), 1e-7);
      Square g = multiply(a.sigs, transpose(a.sigs));
      const Square gb = multiply(b.sigs, transpose(b.sigs));
      for (int i = 0; i < 9; ++i) g.v[static_cast<std::size_t>(i)] = (g.v[static_cast<std::size_t>(i)] - gb.v[static_cast<std::size_t>(i)]) / (2 * h);
      const Square want = cs.superai ? g : multiply(multiply(g, s), fac);
      EXPECT_LT(max_diff(slab(td, k, 3), want), 1e-6);
      EXPECT_LT(max_diff(slab(penalties.ddsig, k, 3), g), 1e-6);
      EXPECT_LT(max_diff(slab(penalties.td00, k, 3), multiply(s, g)), 1e-6);
    }
  }
}

TEST_F(GInverseDerivs, CanonicalPairsOnEveryScale) {
  for (const bool randreg : {false, true}) {
    for (const char* form : {"ORIGINAL", "LOGARITH", "LOGISTIC"}) {
      SCOPED_TRACE(std::string(form) + (randreg ? " random-regression pair" : ""));
      reset();
      // Non-RR: residual and effect 1; RR: one residual parameter, then
      // effects 1 and 2 of one decomposition.
      const std::int32_t pre = randreg ? 1 : 0;
      if (randreg) {
        effects(2, {2, 2}, "CanonDec", pre, pre + 6);
        model.anal_type = 4;
        options.randreg = options.canrreg = true;
        estimates.para_form(0) = "Cholesky";
      } else {
        effects(2, {2}, "CanonDec", pre, 6);
      }
      estimates.nrparm = estimates.npreres = estimates.ngdstrt = pre;
      penalties.can_form = form;
      std::vector<double> x;
      if (randreg) x.push_back(1.0);
      for (double lam : {0.3, 0.6}) {
        const std::string f = form;
        x.push_back(f == "ORIGINAL" ? lam : f == "LOGARITH" ? std::log(lam) : std::log(lam / (1 - lam)));
      }
      for (double t : {1.5, 0.4, 0.3, 2.0}) x.push_back(t);
      bool invalid = true;
      std::int32_t currnd = 0;
      auto o = run(x, 1, invalid, currnd);
      ASSERT_FALSE(invalid) << o.out << o.stop;
      const auto r = randomvars;
      for (std::int32_t k = pre + 1; k <= pre + 6; ++k) {
        SCOPED_TRACE(k);
        const auto kk = static_cast<std::size_t>(k - 1);
        const double h = 1e-6;
        auto up = x, down = x;
        up[kk] += h;
        down[kk] -= h;
        const At a = at(up, 1, 2), b = at(down, 1, 2);
        for (int m = 1; m <= (randreg ? 2 : 1); ++m) {
          const Square& sa = m == 1 ? a.sigs : a.sigs2;
          const Square& sb = m == 1 ? b.sigs : b.sigs2;
          const Square sig = lapack_inverse(m == 1 ? slab(r.sigs, 1, 2) : slab(r.sigs, 2, 2));
          Square ds = lapack_inverse(sa);
          const Square dsb = lapack_inverse(sb);
          for (int i = 0; i < 4; ++i) ds.v[static_cast<std::size_t>(i)] = (ds.v[static_cast<std::size_t>(i)] - dsb.v[static_cast<std::size_t>(i)]) / (2 * h);
          const auto& t0 = m == 1 ? r.td0 : r.td0cc;
          const auto& t1 = m == 1 ? r.td : r.tdcc;
          const auto& tr = m == 1 ? r.trran1 : r.trran1cc;
          EXPECT_LT(max_diff(slab(t0, k, 2), ds), 1e-6) << "matrix " << m;
          EXPECT_LT(max_diff(slab(t1, k, 2), multiply(lapack_inverse(sig), ds)), 1e-6);
          const double dd = ((m == 1 ? a.det : a.det2) - (m == 1 ? b.det : b.det2)) / (2 * h);
          EXPECT_NEAR(tr(k), dd, 1e-6) << "matrix " << m;
        }
      }
    }
  }
}

TEST_F(GInverse, CanonicalPairOfUnequalOrdersIsRefused) {
  // Effect 1 fitted for one of the two traits of the decomposition.
  effects(2, {1}, "CanonDec", 0, 6);
  penalties.can_form = "ORIGINAL";
  bool invalid = false;
  std::int32_t currnd = 0;
  auto o = run({0.3, 0.6, 1.5, 0.4, 0.3, 2.0}, 1, invalid, currnd);
  EXPECT_TRUE(o.stopped);
  EXPECT_EQ(o.stop,
            "g_inverse: the canonical decomposition needs random effect 1 fitted for all 2 "
            "traits of the pair; it has order 1");
}

TEST(AccMatmul, ZerosOnesTinySumsAndNonNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  base::Mat<double> a(3, 3, "a"), b(3, 3, "b"), c(4, 4, "c");
  a.fill(0.0);
  b.fill(0.0);
  c.fill(5.0);
  a(1, 1) = 1.0;
  a(1, 2) = 0.0;
  b(2, 1) = inf;     // met only by a zero: skipped
  b(1, 1) = 2e-14;   // stored
  a(2, 1) = 1e-14;
  b(1, 2) = 1.0;     // a(2,1) * 1 = 1e-14: not stored
  a(3, 3) = 2.0;
  b(3, 3) = 3.0;
  EXPECT_TRUE(acc_matmul(a, b, c, 3, 3, 3, 3, 3, 4));
  EXPECT_EQ(c(1, 1), 2e-14);
  EXPECT_EQ(c(2, 2), 0.0);
  EXPECT_EQ(c(3, 3), 6.0);
  EXPECT_EQ(c(4, 4), 0.0);
  b(3, 3) = nan;
  EXPECT_FALSE(acc_matmul(a, b, c, 3, 3, 3, 3, 3, 3));
  EXPECT_TRUE(std::isnan(c(3, 3)));

  auto o = capture([&] { acc_matmul(a, b, c, 3, 3, 3, 2, 3, 3); });
  EXPECT_EQ(o.stop, "acc_matmul: the first factor's order 2 is too small for the product (accmul na)");
  EXPECT_TRUE(contains(o.out, "acc_matmul 3 3 3 2 3 3"));
  o = capture([&] { acc_matmul(a, b, c, 3, 3, 3, 3, 2, 3); });
  EXPECT_EQ(o.stop, "acc_matmul: the second factor's order 2 is too small for the product (accmul nb)");
}

}  // namespace
}  // namespace tarsil::testing
