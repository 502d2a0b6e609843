// The penalty's share of the average-information matrix against central
// differences of the penalty written out in the test (2 x 2 matrices in
// closed form), and the derivatives of covariance matrices by their
// parameters in the cases worked out by hand.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "linalg/qjroutines.h"
#include "penalties/pen4der2.h"
#include "penalties_fixture.h"
#include "state/penfiles.h"
#include "state/derivs.h"
#include "state/model.h"
#include "state/randomvars.h"

namespace tarsil::testing {
namespace {

using M2 = std::array<double, 4>;  // (1,1), (2,1), (1,2), (2,2)
// Elements are addressed from 1 over column-major storage: (1,2) is at index (2 - 1) * 2 + 0 = 2.
// The indices are not checked. A braced list of four values therefore fills a matrix column by
// column, which matters for every unsymmetric M2 written out below.
double& at(M2& m, int i, int j) { return m[static_cast<std::size_t>((j - 1) * 2 + (i - 1))]; }
double at(const M2& m, int i, int j) { return m[static_cast<std::size_t>((j - 1) * 2 + (i - 1))]; }
M2 mul(const M2& a, const M2& b) {
  M2 c{};
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) at(c, i, j) = at(a, i, 1) * at(b, 1, j) + at(a, i, 2) * at(b, 2, j);
  return c;
}
// The list is by columns, so its second value, a(1,2), becomes element (2,1) of the result.
M2 transpose(const M2& a) { return {at(a, 1, 1), at(a, 1, 2), at(a, 2, 1), at(a, 2, 2)}; }
double det(const M2& a) { return at(a, 1, 1) * at(a, 2, 2) - at(a, 1, 2) * at(a, 2, 1); }
// The determinant is not tested, so the argument must be nonsingular. For [[2, 0.7], [0.7, 1.3]]
// it is 2.6 - 0.49 = 2.11.
M2 inverse(const M2& a) {
  const double d = det(a);
  return {at(a, 2, 2) / d, -at(a, 2, 1) / d, -at(a, 1, 2) / d, at(a, 1, 1) / d};
}
M2 unit(int i, int j) {
  M2 e{};
  at(e, i, j) = 1.0;
  return e;
}

// The word and the flag go both to the state blocks, through set_point, and to sigma_of, so the
// routine and the reference agree on the meaning of the parameters. The flag has no effect with
// "Variance", where sigma_of returns before reading it.
struct Form {
  const char* word;  // "Variance" or "Cholesky"
  bool logs;         // diagonal elements of the factor on the log scale
};

// Sigma of the parameters, and dSigma / d theta_k and dL / d theta_k.
M2 sigma_of(const Form& f, const std::vector<double>& th, std::array<M2, 3>* ds = nullptr,
            std::array<M2, 3>* dl = nullptr) {
  // The parameters are the elements themselves in the order (1,1), (1,2), (2,2). There is no
  // factor here, so dl receives the derivatives of Sigma.
  if (std::string(f.word) == "Variance") {
    M2 s{th[0], th[1], th[1], th[2]};
    // The covariance stands in both triangles, so its derivative has two ones.
    if (ds) *ds = {unit(1, 1), [] { M2 e{}; at(e, 1, 2) = at(e, 2, 1) = 1.0; return e; }(), unit(2, 2)};
    if (dl) *dl = *ds;
    return s;
  }
  // Only the diagonal of the factor can be on the log scale; L21 is taken as it is. With logs, th
  // = (0.3, 0.5, -0.1) gives L11 = 1.350 and L22 = 0.905.
  const double l11 = f.logs ? std::exp(th[0]) : th[0], l21 = th[1], l22 = f.logs ? std::exp(th[2]) : th[2];
  M2 l{l11, l21, 0.0, l22};
  std::array<M2, 3> t{unit(1, 1), unit(2, 1), unit(2, 2)};
  // The derivative of exp(theta) is exp(theta), so the diagonal element itself replaces the one of
  // the unit matrix.
  if (f.logs) {
    at(t[0], 1, 1) = l11;
    at(t[2], 2, 2) = l22;
  }
  if (ds)
    for (int k = 0; k < 3; ++k) {
      // With T = dL / d theta, dSigma = T L' + L T'. The second term is the transpose of the
      // first, so T L' is enough: its diagonal is doubled and its off-diagonal elements are added.
      const M2 a = mul(t[static_cast<std::size_t>(k)], transpose(l));
      (*ds)[static_cast<std::size_t>(k)] = {2 * a[0], a[1] + a[2], a[1] + a[2], 2 * a[3]};
    }
  if (dl) *dl = t;
  return mul(l, transpose(l));
}

// Both variances must be positive. The diagonal is set to one, not divided out, so it carries no
// rounding. Variances 2 and 1.3 with covariance 0.7 give 0.7 / sqrt(2.6) = 0.434.
M2 correlation(const M2& s) {
  const double r = at(s, 1, 2) / std::sqrt(at(s, 1, 1) * at(s, 2, 2));
  return {1.0, r, r, 1.0};
}

// f log|M| + tr(M^-1 T).
double iwish(const M2& m, const M2& t, double f) {
  const M2 p = mul(inverse(m), t);
  // p[0] and p[3] are the diagonal elements, so their sum is the trace. M must have a positive
  // determinant for the logarithm.
  return f * std::log(det(m)) + p[0] + p[3];
}

}  // namespace

// Tests of matrix penalties call set_point before the routine under test, while those of canonical
// eigenvalues use canonical() of the base class and size dypy2 themselves. The base class resets
// the state blocks around each test, so no setting carries over.
class PenaltyAiMatrix : public PenaltyRoutines {
 protected:
  // One penalised random effect of order 2 with its three parameters, the
  // penalty arrays of the point th as the evaluation leaves them.
  void set_point(const Form& f, const std::vector<double>& th, bool correl, const M2& target) {
    numbers.mfit = 2;
    numbers.krand = 1;
    estimates.nparm = 3;
    estimates.para_form.assign(0, 1, std::string(f.word));
    estimates.logdiagonals.assign(0, 1, f.logs);
    estimates.iparnos.assign(4, 3, 1);
    // Row and column of each parameter. This order must stay that of th in sigma_of, because the
    // derivative arrays below are filled by the same parameter number.
    const int rc[3][2] = {{1, 1}, {2, 1}, {2, 2}};
    for (int p = 1; p <= 3; ++p) {
      estimates.iparnos(2, p) = rc[p - 1][0];
      estimates.iparnos(3, p) = rc[p - 1][1];
    }
    penalties.penchoice = correl ? "CORREL" : "COVARM";
    penalties.iirndpen.assign(0, 1, 0);
    penalties.iirndpen(1) = 1;
    penalties.ptune = 2.0;
    penalties.penscale = 0.5;
    // This is (ptune + order + 1) / 2 = 2.5. The reference in the test of both penalties repeats
    // 2.5, and ptune and penscale as 2.0 * 0.5, as plain numbers, so a change here has to be made
    // there too.
    penalties.ffwish = (2.0 + 2 + 1) / 2.0;
    std::array<M2, 3> ds{}, dl{};
    const M2 s = sigma_of(f, th, &ds, &dl);
    // Under CORREL the inverse and the product with the target belong to the correlation matrix,
    // while pensig holds Sigma in both cases.
    const M2 m = correl ? correlation(s) : s;
    for (auto* a : {&penalties.pensig, &penalties.pensiginv, &penalties.penprod, &penalties.penss}) {
      a->allocate({1, 1, 0}, {2, 2, 1});
      a->fill(0.0);
    }
    for (auto* a : {&penalties.td00, &penalties.ddsig, &randomvars.td0}) {
      a->allocate({1, 1, 1}, {2, 2, 3});
      a->fill(0.0);
    }
    const M2 mi = inverse(m), p = mul(mi, target), si = inverse(s);
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) {
        penalties.pensig(i, j, 1) = at(s, i, j);
        penalties.pensiginv(i, j, 1) = at(mi, i, j);
        penalties.penprod(i, j, 1) = at(p, i, j);
        for (int k = 1; k <= 3; ++k) {
          const auto kk = static_cast<std::size_t>(k - 1);
          penalties.ddsig(i, j, k) = at(ds[kk], i, j);
          randomvars.td0(i, j, k) = at(dl[kk], i, j);
          // Filled with Sigma^-1 dSigma under CORREL as well. The test expects R^-1 dR in the same
          // array after the call.
          penalties.td00(i, j, k) = at(mul(si, ds[kk]), i, j);
        }
      }
    // With D the diagonal matrix of these reciprocal standard deviations, R = D Sigma D.
    for (int i = 1; i <= 2; ++i) penalties.penss(i, i, 1) = 1.0 / std::sqrt(at(s, i, i));
    // Three parameters need 3 * 4 / 2 = 6 half-stored elements. They start at zero, so what is
    // read back is the share of the penalty alone.
    derivs.dypy2.assign(1, 6, 0.0);
  }
};

TEST_F(PenaltyAiMatrix, CovarianceAndCorrelationPenalties) {
  const M2 target{1.5, 0.4, 0.4, 2.5};
  struct Case {
    Form form;
    std::vector<double> th;
    bool correl;
  };
  // Each form is run with both penalties at the same point, so a failure under CORREL only points
  // to the step from Sigma to R.
  const Case cases[] = {
      {{"Variance", false}, {2.0, 0.7, 1.3}, false},
      {{"Variance", false}, {2.0, 0.7, 1.3}, true},
      {{"Cholesky", false}, {1.4, 0.5, 0.9}, false},
      {{"Cholesky", false}, {1.4, 0.5, 0.9}, true},
      {{"Cholesky", true}, {0.3, 0.5, -0.1}, false},
      {{"Cholesky", true}, {0.3, 0.5, -0.1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form.word) + (c.form.logs ? " logs" : "") + (c.correl ? " CORREL" : " COVARM"));
    set_point(c.form, c.th, c.correl, target);
    add_pen4der2();
    auto pen = [&](std::vector<double> t) {
      const M2 s = sigma_of(c.form, t);
      return 2.0 * 0.5 * iwish(c.correl ? correlation(s) : s, target, 2.5);
    };
    const double h = 1e-4;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) {
        auto shifted = [&](double a, double b) {
          auto t = c.th;
          t[static_cast<std::size_t>(i)] += a;
          t[static_cast<std::size_t>(j)] += b;
          return pen(t);
        };
        // For i = j both shifts fall on one parameter and the mixed terms are the unshifted point.
        // The expression is then (f(t + 2h) - 2 f(t) + f(t - 2h)) / (4 h^2), still a valid second
        // difference.
        const double hess = (shifted(h, h) - shifted(h, -h) - shifted(-h, h) + shifted(-h, -h)) / (4 * h * h);
        // The tolerance is relative for values above one and absolute below. Rounding in the
        // penalty is divided by 4 h^2 = 4e-8, so a much tighter bound would test the differences,
        // not the routine.
        EXPECT_NEAR(derivs.dypy2(ihmssf(i + 1, j + 1, 3)), hess, 2e-5 * std::max(1.0, std::fabs(hess)))
            << i << " " << j;
      }
    if (c.correl) {
      // R^-1 dR / d theta, for the first derivatives that follow.
      const M2 ri = inverse(correlation(sigma_of(c.form, c.th)));
      for (int k = 0; k < 3; ++k) {
        auto tp = c.th, tm = c.th;
        tp[static_cast<std::size_t>(k)] += h;
        tm[static_cast<std::size_t>(k)] -= h;
        const M2 rp = correlation(sigma_of(c.form, tp)), rm = correlation(sigma_of(c.form, tm));
        M2 dr{};
        for (std::size_t e = 0; e < 4; ++e) dr[e] = (rp[e] - rm[e]) / (2 * h);
        const M2 want = mul(ri, dr);
        for (int a = 1; a <= 2; ++a)
          for (int b = 1; b <= 2; ++b) EXPECT_NEAR(penalties.td00(a, b, k + 1), at(want, a, b), 1e-7);
      }
    }
  }
}

TEST_F(PenaltyAiMatrix, SecondDerivativesOfSigma) {
  // Cholesky factor of [[4, 2], [2, 5]]: L11 = 2, L21 = 1, L22 = 2.
  set_point({"Cholesky", false}, {2.0, 1.0, 2.0}, false, M2{1, 0, 0, 1});
  base::Mat<double> d(2, 2, "d2sig");
  bool lzero = false;
  struct Pair {
    int i, j;
    M2 want;
  };
  // Sigma is [[L11^2, L11 L21], [L11 L21, L21^2 + L22^2]], which gives these matrices term by
  // term. The pair (1,2) is also asked as (2,1), since the order of the parameters must not
  // matter.
  const Pair pairs[] = {{1, 1, {2, 0, 0, 0}}, {1, 2, {0, 1, 1, 0}}, {2, 1, {0, 1, 1, 0}},
                        {2, 2, {0, 0, 0, 2}}, {3, 3, {0, 0, 0, 2}}, {1, 3, {0, 0, 0, 0}},
                        {2, 3, {0, 0, 0, 0}}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::to_string(p.i) + "," + std::to_string(p.j));
    get_d2sigma(p.i, p.j, 1, 2, lzero, d);
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c) EXPECT_EQ(d(r, c), at(p.want, r, c));
    EXPECT_EQ(lzero, (p.want == M2{0, 0, 0, 0}));
  }
  // Log-scale diagonals: (theta, theta) of log L11 gives 4 L11^2 at (1,1)
  // and L11 L21 at (1,2).
  set_point({"Cholesky", true}, {std::log(2.0), 1.0, std::log(2.0)}, false, M2{1, 0, 0, 1});
  get_d2sigma(1, 1, 1, 2, lzero, d);
  // L11 = 2 and L21 = 1 give 4 * 4 = 16 and 2 * 1 = 2; element (2,2) does not contain L11.
  EXPECT_NEAR(d(1, 1), 16.0, 1e-12);
  EXPECT_NEAR(d(1, 2), 2.0, 1e-12);
  EXPECT_NEAR(d(2, 2), 0.0, 1e-12);
  // Bordered by zeros at a larger order; the phenotypic matrix takes the
  // word of the parameters' own matrix.
  numbers.mfit = 3;
  // The arrays are rebuilt at order 3 to match the call below, with the old 2 x 2 blocks kept and
  // the third row and column zero.
  for (auto* a : {&penalties.ddsig, &randomvars.td0}) {
    base::ArrayND<double, 3> b("b");
    b.allocate({1, 1, 1}, {3, 3, 3});
    b.fill(0.0);
    for (int k = 1; k <= 3; ++k)
      for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 2; ++c) b(r, c, k) = (*a)(r, c, k);
    *a = b;
  }
  // The word of matrix 0 is made to differ from that of matrix 1, to which the parameters belong.
  estimates.para_form(0) = "Original";
  base::Mat<double> d3(3, 3, "d2sig 3");
  get_d2sigma(1, 1, -1, 3, lzero, d3);
  EXPECT_NEAR(d3(1, 1), 16.0, 1e-12);
  EXPECT_EQ(d3(3, 3), 0.0);
  // The last pairs of the table left the flag true, so it must have been cleared since.
  EXPECT_FALSE(lzero);
  // Variance form: every second derivative vanishes.
  set_point({"Variance", false}, {2.0, 0.7, 1.3}, false, M2{1, 0, 0, 1});
  get_d2sigma(1, 3, 1, 2, lzero, d);
  EXPECT_TRUE(lzero);
}

TEST_F(PenaltyAiMatrix, CanonicalEigenvalueSpread) {
  struct Case {
    const char* pen;
    const char* can;
    bool both;
  };
  const Case cases[] = {{"ORIGINAL", "ORIGINAL", false}, {"ORIGINAL", "LOGARITH", false},
                        {"ORIGINAL", "LOGISTIC", false}, {"LOGARITH", "ORIGINAL", false},
                        {"LOGARITH", "LOGARITH", false}, {"LOGARITH", "LOGISTIC", false},
                        {"LOGARITH", "ORIGINAL", true},  {"LOGARITH", "LOGARITH", true}};
  const std::vector<double> lam{0.7, 0.3, 0.45};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pen) + "/" + c.can + (c.both ? " both" : ""));
    // One parameter precedes the eigenvalues, so these are parameters 2 to 4 of 1 + 3 + 9 = 13. A
    // routine that forgot the offset would write to other elements.
    canonical(lam, c.can, 10.0, 1);
    penalties.penchoice = "CANEIG";
    penalties.pen_form = c.pen;
    penalties.bothlogs = c.both;
    penalties.ptune = 3.0;
    penalties.penscale = 0.5;
    // canonical() sets only the parameters and leaves caneig at zero, so the eigenvalues are
    // filled in here.
    for (int i = 1; i <= 3; ++i) penalties.caneig(i) = lam[static_cast<std::size_t>(i - 1)];
    const std::int32_t np = estimates.nparm;
    derivs.dypy2.assign(1, np * (np + 1) / 2, 0.0);
    add_pen4der2();
    // ptune * penscale * the spread, as a function of the parameters.
    auto spread = [&](const std::vector<double>& th) {
      std::vector<double> f, g;
      for (double t : th) {
        const std::string cf(c.can);
        const double l = cf == "ORIGINAL" ? t : cf == "LOGARITH" ? std::exp(t) : 1.0 / (1.0 + std::exp(-t));
        f.push_back(std::string(c.pen) == "LOGARITH" ? std::log(l) : l);
        g.push_back(std::log(1.0 - l));
      }
      auto ss = [](const std::vector<double>& v) {
        double m = 0.0, s = 0.0;
        for (double x : v) m += x / static_cast<double>(v.size());
        for (double x : v) s += (x - m) * (x - m);
        return s;
      };
      // The mean moves with each eigenvalue, so the off-diagonal terms do not vanish. With both
      // scales ORIGINAL the second derivatives of the sum of squares are 2 (1 - 1/3) and -2/3, and
      // the factor 1.5 makes them 2 and -1.
      return 3.0 * 0.5 * (ss(f) + (c.both ? ss(g) : 0.0));
    };
    std::vector<double> th;
    for (int k = 2; k <= 4; ++k) th.push_back(estimates.parvec(k));
    const double h = 1e-4;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) {
        auto sh = [&](double a, double b) {
          auto t = th;
          t[static_cast<std::size_t>(i)] += a;
          t[static_cast<std::size_t>(j)] += b;
          return spread(t);
        };
        const double hess = (sh(h, h) - sh(h, -h) - sh(-h, h) + sh(-h, -h)) / (4 * h * h);
        EXPECT_NEAR(derivs.dypy2(ihmssf(i + 2, j + 2, np)), hess, 1e-5 * std::max(1.0, std::fabs(hess)))
            << i << " " << j;
      }
  }
}

// The order statistics of the canonical eigenvalues on [low, upp] carry
// the tuning factor and scale of their value, as the spread does: the
// terms are ptune * penscale times the second derivatives of
// -sum [(i - 1) log(l_i - low) + (q - i) log(upp - l_i)], eigenvalues
// largest first; nothing between two eigenvalues.
TEST_F(PenaltyAiMatrix, CanonicalEigenvalueOrderStatistics) {
  // The products of factor and scale are 1.5 and 8/3. Neither is one, so a term that lacks them
  // fails.
  struct Case {
    double tune, scale;
  };
  // Largest first, so that the position in the list is the rank i used in the exponents.
  const std::vector<double> lam{0.7, 0.45, 0.3};
  const double low = 0.1, upp = 0.9;
  for (const Case& c : {Case{3.0, 0.5}, Case{8.0, 1.0 / 3.0}}) {
    SCOPED_TRACE(c.tune);
    canonical(lam, "ORIGINAL", 10.0, 1);
    penalties.penchoice = "CANEIG";
    penalties.pen_form = "BETAORDS";
    penalties.lambda_low = low;
    penalties.lambda_upp = upp;
    penalties.lrange_set = true;
    penalties.ptune = c.tune;
    penalties.penscale = c.scale;
    for (int i = 1; i <= 3; ++i) penalties.caneig(i) = lam[static_cast<std::size_t>(i - 1)];
    const std::int32_t np = estimates.nparm;
    derivs.dypy2.assign(1, np * (np + 1) / 2, 0.0);
    add_pen4der2();
    auto value = [&](const std::vector<double>& l) {
      double p = 0.0;
      // For the first eigenvalue only the upper bound counts: 2 / (0.9 - 0.7)^2 = 50, times 1.5
      // gives 75 in the first case.
      for (int i = 1; i <= 3; ++i)
        p -= (i - 1) * std::log(l[static_cast<std::size_t>(i - 1)] - low) +
             (3 - i) * std::log(upp - l[static_cast<std::size_t>(i - 1)]);
      return c.tune * c.scale * p;
    };
    const double h = 1e-4;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) {
        auto sh = [&](double a, double b) {
          auto l = lam;
          l[static_cast<std::size_t>(i)] += a;
          l[static_cast<std::size_t>(j)] += b;
          return value(l);
        };
        const double hess = (sh(h, h) - sh(h, -h) - sh(-h, h) + sh(-h, -h)) / (4 * h * h);
        EXPECT_NEAR(derivs.dypy2(ihmssf(i + 2, j + 2, np)), hess, 1e-5 * std::max(1.0, std::fabs(hess)))
            << i << " " << j;
      }
  }
}

TEST_F(PenaltyAiMatrix, ReadyMadeDerivativesOfThePoint) {
  canonical({0.2, 0.6}, "ORIGINAL", 10.0);
  penalties.penchoice = "KANEIG";
  penalties.ptune = 1.0;
  const std::int32_t np = estimates.nparm;
  derivs.dypy2.assign(1, np * (np + 1) / 2, 1.0);
  penpac.d2pen.fill(2.0);
  // Set by hand, because canonical() fills the arrays without marking them as current.
  penfiles.derivs_current = true;
  add_pen4der2();
  // 1 + 2: the ready-made derivatives are added to what the matrix holds and do not replace it.
  EXPECT_EQ(derivs.dypy2(1), 3.0);
  // Derivatives left from another point are never used.
  penfiles.derivs_current = false;
  const Outcome r = capture(add_pen4der2);
  EXPECT_INTERNAL_FAULT(r, "belong to another point");
}

}  // namespace tarsil::testing

namespace tarsil::testing {

TEST_F(PenaltyRoutines, EigenvaluesOfTheSecondDerivatives) {
  // A diagonal matrix of order 12: its diagonal from the largest down, ten
  // values to a line; the input is not changed.
  estimates.nparm = 12;
  // The half-stored matrix of order 12 has 12 * 13 / 2 = 78 elements.
  base::Vec<double> d(78, "dypy2");
  d.fill(0.0);
  for (std::int32_t i = 1; i <= 12; ++i) d(ihmii(i, 12)) = i;
  const Outcome r = capture([&] { dypy2eig(d); });
  ASSERT_FALSE(r.stopped) << r.stop;
  // The text is compared in full, so blanks at the ends of lines count.
  EXPECT_EQ(r.out,
            "  12.0000      11.0000      10.0000      9.00000      8.00000      7.00000      6.00000      "
            "5.00000      4.00000      3.00000    \n  2.00000      1.00000    \n");
  EXPECT_EQ(d(ihmii(5, 12)), 5.0);
  // Order 2: [[2, 1], [1, 2]] has eigenvalues 3 and 1.
  estimates.nparm = 2;
  base::Vec<double> e(3, "dypy2");
  e(1) = 2.0;
  e(2) = 1.0;
  e(3) = 2.0;
  const Outcome s = capture([&] { dypy2eig(e); });
  EXPECT_EQ(s.out, "  3.00000      1.00000    \n");
}

}  // namespace tarsil::testing
