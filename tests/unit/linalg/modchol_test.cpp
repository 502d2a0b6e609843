// Modified Cholesky factorisations, the Newton steps taken with them, and
// the solution with a pivoted factor.
#include "linalg/modchol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dense_reference.h"

using namespace tarsil;
using dense_reference::Kind;
using dense_reference::Square;

namespace {

const double tau_half = 1.4901161193847656e-08;  // (2^-52)^0.5

base::Vec<double> vec_of(const std::vector<double>& v, const std::string& name = "v") {
  base::Vec<double> x(static_cast<base::index_t>(v.size()), name);
  for (std::size_t k = 0; k < v.size(); ++k) x(k + 1) = v[k];
  return x;
}

// The Newton step of one of the two routines on the matrix given by its
// upper triangle by rows; parameters are scattered to the even positions
// 2, 4, ... of a vector of 2n + 1 that starts out holding rubbish.
struct Step {
  std::vector<double> x;
  double tau = -1;
  std::string out;
};

Step newton_step(bool eskow, std::int32_t n, const std::vector<double>& hess,
                 const std::vector<double>& grad, bool principal = false) {
  base::Vec<std::int32_t> parameter_at(n, "parameter_at");
  for (int i = 1; i <= n; ++i) parameter_at(i) = 2 * i;
  base::Vec<double> steps(2 * n + 1, "newtsteps");
  steps.fill(99);
  Step s;
  testing::internal::CaptureStdout();
  if (eskow)
    eskow_modchol(s.tau, n, vec_of(hess), vec_of(grad), parameter_at, steps, principal);
  else
    forsgren_parchol(s.tau, n, vec_of(hess), vec_of(grad), parameter_at, steps);
  s.out = testing::internal::GetCapturedStdout();
  for (int k = 1; k <= 2 * n + 1; ++k) {
    if (k % 2 == 1) {
      EXPECT_EQ(steps(k), 0.0) << "position " << k << " is not a parameter";
    } else {
      s.x.push_back(steps(k));
    }
  }
  return s;
}

// The factorisation of a full symmetric matrix: its factor, permutation and
// returned value.
struct Factor {
  base::Mat<double> l;
  base::Vec<std::int32_t> p;
  double tau;
};

Factor factorise(const Square& h, double exponent = 0.5, int ndim = 0) {
  const int n = h.n;
  if (ndim == 0) ndim = n;
  Factor f{dense_reference::to_mat(h, ndim, "A"), base::Vec<std::int32_t>(n, "P"), exponent};
  modchl(ndim, n, f.l, f.p, f.tau);
  return f;
}

// L L' - H(P, P): zero off the diagonal, the additions E on it.
std::vector<double> additions(const Factor& f, const Square& h, double tol) {
  const int n = h.n;
  std::vector<double> e(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) {
      double llt = 0;
      for (int k = 1; k <= j; ++k) llt += f.l(i, k) * f.l(j, k);
      const double d = llt - h(f.p(i) - 1, f.p(j) - 1);
      if (i == j) {
        e[i - 1] = d;
      } else {
        EXPECT_NEAR(d, 0.0, tol) << i << "," << j;
      }
    }
  return e;
}

}  // namespace

TEST(CholeskySolve, SmallCases) {
  {
    SCOPED_TRACE("order 2 with interchange; rubbish above the diagonal; ndim > n");
    base::Mat<double> a(3, 2, "A");
    a.fill(1e30);
    a(1, 1) = 2, a(2, 1) = 1, a(2, 2) = 3;
    base::Vec<std::int32_t> p(2, "P");
    p(1) = 2, p(2) = 1;
    base::Vec<double> x(2, "X");
    solve(3, 2, a, p, x, vec_of({9, 4}));
    EXPECT_NEAR(x(1), 7.0 / 9, 1e-15);
    EXPECT_NEAR(x(2), 11.0 / 18, 1e-15);
  }
  {
    SCOPED_TRACE("order 1; solution over the right-hand side");
    base::Mat<double> a(1, 1, "A");
    a(1, 1) = 2;
    base::Vec<std::int32_t> p(1, "P");
    p(1) = 1;
    auto b = vec_of({6});
    solve(1, 1, a, p, b, b);
    EXPECT_EQ(b(1), 1.5);
  }
  {
    SCOPED_TRACE("unit factor");
    base::Mat<double> a(3, 3, "A");
    base::Vec<std::int32_t> p(3, "P");
    for (int i = 1; i <= 3; ++i) a(i, i) = 1, p(i) = i;
    base::Vec<double> x(3, "X");
    solve(3, 3, a, p, x, vec_of({1, -2, 3}));
    EXPECT_EQ(x(1), 1);
    EXPECT_EQ(x(2), -2);
    EXPECT_EQ(x(3), 3);
  }
}

TEST(SchnabelEskow, OrderOne) {
  struct Case {
    double h, e, pivot;
  };
  for (const Case& c : {Case{4, 0, 2}, Case{0, tau_half, std::sqrt(tau_half)},
                        Case{-2, 2 * (1 + tau_half), std::sqrt(2 * tau_half)}}) {
    SCOPED_TRACE(c.h);
    Square h(1);
    h(0, 0) = c.h;
    const Factor f = factorise(h);
    EXPECT_DOUBLE_EQ(f.tau, c.e);
    EXPECT_NEAR(f.l(1, 1), c.pivot, 1e-15 * c.pivot);
  }
  // The one element of a step stands first, so it is damped.
  Step s = newton_step(true, 1, {4}, {2});
  EXPECT_EQ(s.tau, 0);
  EXPECT_DOUBLE_EQ(s.x[0], 0.4);
  s = newton_step(true, 1, {0}, {3});
  EXPECT_DOUBLE_EQ(s.tau, tau_half);
  EXPECT_DOUBLE_EQ(s.x[0], 0.8 * 3 / tau_half);
  EXPECT_EQ(s.out, "");
  s = newton_step(true, 1, {0}, {3}, true);  // exponent 0.6
  EXPECT_NEAR(s.tau, 4.0538e-10, 1e-14);
}

TEST(SchnabelEskow, CasesWithKnownAdditions) {
  {
    SCOPED_TRACE("indefinite 2 x 2: the final block takes both additions");
    Step s = newton_step(true, 2, {1, 2, 1}, {1, 1});
    const double delta = 1 + 4 * tau_half / (1 - tau_half);
    EXPECT_NEAR(s.tau, delta, 1e-15);
    // The modified matrix has the eigenvalue delta - 1 (about 6e-8) in the
    // direction (1, -1), so the factor carries about nine digits.
    EXPECT_NEAR(s.x[0], 0.8 / (3 + delta), 1e-8);
    EXPECT_NEAR(s.x[1], 1 / (3 + delta), 1e-8);
    EXPECT_NEAR(s.x[0], 0.2, 1e-7);
    EXPECT_NEAR(s.x[1], 0.25, 1e-7);
  }
  {
    SCOPED_TRACE("phase one ends at the first step; the bounds choose row 2");
    Square h(3);
    const double v[3][3] = {{4, 3, -3}, {3, 4, -2}, {-3, -2, 1}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) h(i, j) = v[i][j];
    const Factor f = factorise(h);
    EXPECT_EQ(f.p(1), 2);
    EXPECT_EQ(f.p(2), 1);
    EXPECT_EQ(f.p(3), 3);
    EXPECT_DOUBLE_EQ(f.tau, 1.0);
    for (double e : additions(f, h, 1e-14)) EXPECT_NEAR(e, 1.0, 1e-14);
  }
  {
    SCOPED_TRACE("a negative diagonal element: phase two from the start");
    Square h(3);
    const double v[3][3] = {{2, 0.5, 0}, {0.5, -1, 0.25}, {0, 0.25, 3}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) h(i, j) = v[i][j];
    const Factor f = factorise(h);
    // Bounds of all rows: (-1.5, 1.75, -2.75): row 3 is the first pivot.
    EXPECT_EQ(f.p(1), 3);
    const std::vector<double> e = additions(f, h, 1e-14);
    EXPECT_NEAR(e[0], 0.0, 1e-14);
    EXPECT_GT(e[2], 1.0);
  }
  {
    SCOPED_TRACE("a small threshold is multiplied by 5");
    // gamma = 1000: the threshold 1000 tau is below 1e-4 and becomes 5 times
    // that; the diagonal 5e-5 is raised to it at position 2, and the final
    // block needs no more.
    Square h(4);
    h(0, 0) = 1000;
    h(1, 1) = h(2, 2) = h(3, 3) = 5e-5;
    const Factor f = factorise(h);
    EXPECT_DOUBLE_EQ(f.tau, 5 * 1000 * tau_half - 5e-5);
    const std::vector<double> e = additions(f, h, 1e-18);
    EXPECT_NEAR(e[0], 0.0, 1e-12);
    for (int k = 1; k < 4; ++k) EXPECT_NEAR(e[k], f.tau, 1e-18);
  }
  {
    SCOPED_TRACE("zero matrix: every pivot is raised, the step stays finite");
    for (int n = 2; n <= 4; ++n) {
      Square h(n);
      const Factor f = factorise(h);
      EXPECT_GT(f.tau, 0.0);
      for (int k = 1; k <= n; ++k) EXPECT_GT(f.l(k, k), 0.0);
      const Step s = newton_step(true, n, std::vector<double>(n * (n + 1) / 2, 0.0),
                                 std::vector<double>(n, 1.0));
      for (double x : s.x) EXPECT_TRUE(std::isfinite(x));
    }
  }
}

TEST(SchnabelEskow, DampingOfADominantElement) {
  struct Case {
    std::vector<double> g, step;
  };
  const std::vector<Case> cases = {
      {{1, 25}, {1, 25}},        // 25 is not above 25
      {{1, 26}, {1, 20.8}},      // the dominant element is damped
      {{26, 1}, {20.8, 1}},      // nothing before it: damped
      {{-3, 3, 100}, {-3, 3, 80}},
      {{0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.g.size());
    std::vector<double> identity;
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) identity.push_back(i == j ? 1.0 : 0.0);
    for (bool eskow : {true, false}) {
      const Step s = newton_step(eskow, n, identity, c.g);
      for (int k = 0; k < n; ++k) EXPECT_DOUBLE_EQ(s.x[k], c.step[k]) << k;
    }
  }
}

// Random matrices: a positive definite matrix is factorised unchanged, with
// the largest remaining diagonal as pivot; a nearly positive definite one
// gets small additions; any matrix gives L L' = H(P, P) + diag(E), E >= 0 and
// largest in its last position; the factor solves the modified system.
TEST(SchnabelEskow, RandomMatrices) {
  const Kind kinds[] = {Kind::positive_definite, Kind::nearly_positive_definite, Kind::indefinite,
                        Kind::singular_indefinite};
  for (Kind kind : kinds)
    for (int n = 1; n <= 12; ++n)
      for (double exponent : {0.5, 0.6}) {
        SCOPED_TRACE(std::string(dense_reference::kind_name(kind)) + " order " +
                     std::to_string(n) + " exponent " + std::to_string(exponent));
        const auto t = dense_reference::make_matrix(kind, n, 500 + n);
        const Factor f = factorise(t.a, exponent, n + 1);
        const std::vector<double> e = additions(f, t.a, 1e-12);
        for (int k = 0; k < n; ++k) {
          EXPECT_GE(e[k], -1e-12);
          EXPECT_LE(e[k], f.tau + 1e-12);
          EXPECT_GT(f.l(k + 1, k + 1), 0.0);
        }
        EXPECT_NEAR(e[n - 1], f.tau, 1e-12);
        if (kind == Kind::positive_definite) {
          EXPECT_EQ(f.tau, 0.0);
          for (int k = 2; k <= n; ++k) {
            // Pivot k was the largest diagonal of the matrix left after k-1 steps.
            double left = 0;
            for (int i = k; i <= n; ++i) {
              double d = t.a(f.p(i) - 1, f.p(i) - 1);
              for (int j = 1; j < k; ++j) d -= f.l(i, j) * f.l(i, j);
              if (i == k) {
                left = d;
              } else {
                EXPECT_LE(d, left + 1e-12);
              }
            }
          }
        }
        if (kind == Kind::nearly_positive_definite && n > 1) {
          EXPECT_GT(f.tau, 1e-6);  // the negative eigenvalue is made up for
          EXPECT_LT(f.tau, 1e-4);
        }

        // The solution satisfies (H + D) x = g.
        std::vector<double> g(n);
        for (int i = 0; i < n; ++i) g[i] = std::sin(1.0 + i);
        base::Vec<double> x(n, "X");
        solve(n + 1, n, f.l, f.p, x, vec_of(g));
        for (int i = 0; i < n; ++i) {
          double r = -g[i];
          for (int j = 0; j < n; ++j) r += t.a(i, j) * x(j + 1);
          for (int k = 1; k <= n; ++k)
            if (f.p(k) == i + 1) r += e[k - 1] * x(i + 1);
          double scale = 0;
          for (int j = 1; j <= n; ++j) scale = std::max(scale, std::abs(x(j)));
          EXPECT_NEAR(r, 0.0, 1e-10 * std::max(1.0, scale));
        }
      }
}

TEST(NewtonSteps, NoParameterGivesNoStep) {
  for (bool eskow : {true, false}) {
    base::Vec<double> steps(3, "newtsteps");
    steps.fill(99);
    double tau = 5;
    base::Vec<double> none(0, "none");
    base::Vec<std::int32_t> parameter_at(0, "parameter_at");
    if (eskow)
      eskow_modchol(tau, 0, none, none, parameter_at, steps, false);
    else
      forsgren_parchol(tau, 0, none, none, parameter_at, steps);
    EXPECT_EQ(tau, 0.0);
    for (double x : steps) EXPECT_EQ(x, 0.0);
  }
}

TEST(ForsgrenGillMurray, SmallCases) {
  struct Case {
    const char* what;
    std::int32_t n;
    std::vector<double> hess, grad, step;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"both columns accepted", 2, {4, 1, 2}, {1, 1}, {1.0 / 7, 3.0 / 7}, " forsgren 2 2\n"},
      {"second column refused", 2, {1, 0.99, 1}, {1, 1}, {0.8 * 0.9901, 0.01},
       " forsgren 2 1\n"},
      {"first column refused", 2, {1, 2, 1}, {1, 3}, {1, 3}, " forsgren 2 0\n"},
      {"interchange at the first pivot", 2, {1, 0.5, 3}, {1, 1}, {0.8 * 2.5 / 2.75, 0.5 / 2.75},
       " forsgren 2 2\n"},
      {"diagonal, pivots by size", 3, {2, 0, 0, 8, 0, 4}, {1, 1, 1}, {0.4, 0.125, 0.25},
       " forsgren 3 3\n"},
      {"pivot equal to 0.998 times the off-diagonal is accepted", 2, {0.998, 1, 0.5}, {1, 1},
       {0.8 / (0.998 * 0.998), -0.002 / 0.998}, " forsgren 2 1\n"},
      {"order 1 positive", 1, {4}, {2}, {0.4}, " forsgren 1 1\n"},
      {"order 1 negative", 1, {-4}, {2}, {1.6}, " forsgren 1 0\n"},
      {"zero gradient", 2, {4, 1, 2}, {0, 0}, {0, 0}, " forsgren 2 2\n"},
      // A zero row reaching the pivot is refused rather than factorised to a
      // zero pivot.
      {"zero row", 3, {5, 0, 1, 0, 0, 2}, {1, 1, 1}, {1.0 / 9, 1, 4.0 / 9}, " forsgren 3 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Step s = newton_step(false, c.n, c.hess, c.grad);
    EXPECT_EQ(s.tau, 0.0);
    EXPECT_EQ(s.out, c.line);
    for (int k = 0; k < c.n; ++k) EXPECT_NEAR(s.x[k], c.step[k], 1e-14) << k;
  }
}

// A diagonally dominant matrix is factorised whole, so the step solves H x = g
// (LAPACK's Cholesky) up to the damping of a dominant element.
TEST(ForsgrenGillMurray, DominantMatricesAgreeWithLapack) {
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE("order " + std::to_string(n));
    Square h = dense_reference::make_matrix(Kind::indefinite, n, 600 + n).a;
    for (int i = 0; i < n; ++i) {
      double row = 0;
      for (int j = 0; j < n; ++j) row += std::abs(h(i, j));
      h(i, i) = row + 1 + i;
    }
    std::vector<double> hess, g(n);
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) hess.push_back(h(i, j));
    for (int i = 0; i < n; ++i) g[i] = std::cos(2.0 + 3 * i);
    const Step s = newton_step(false, n, hess, g);
    EXPECT_EQ(s.out, " forsgren " + std::to_string(n) + " " + std::to_string(n) + "\n");

    Square l = h;
    std::vector<double> x = g;
    int info = 0, one = 1;
    dense_reference::single_threaded_lapack();
    dpotrf_("L", &n, l.v.data(), &n, &info, 1);
    dpotrs_("L", &n, &one, l.v.data(), &n, x.data(), &n, &info, 1);
    ASSERT_EQ(info, 0);
    double xx = 0, yy = 0;
    int ii = 0;
    for (int i = 0; i < n; ++i)
      if (std::abs(x[i]) > xx) yy = xx, xx = std::abs(x[i]), ii = i;
    if (xx > 25 * yy) x[ii] *= 0.8;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(s.x[i], x[i], 1e-12 * xx);
  }
}
