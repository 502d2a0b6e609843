// The penalties on the log likelihood: the inverse-Wishart penalty on
// covariance or correlation matrices, the penalty on canonical
// eigenvalues, and how the evaluation scales and adds them; the penalty
// arrays of the likelihood set-up. Matrices come from the starting values
// of small two- and three-trait models; the expected values are worked
// out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "estimation/likelihood/likelihood.h"
#include "estimation/likelihood/penalise.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "penalties/pacpac.h"
#include "likelihood_fixture.h"
#include "state/penalties.h"
#include "state/penfiles.h"
#include "state/penpac.h"
#include "state/randomvars.h"

namespace tarsil::testing {
namespace {

// A model of q traits whose genetic and residual covariance matrices are
// diagonal with the given variances.
std::string model_par(const std::vector<double>& g, const std::vector<double>& e) {
  const int q = static_cast<int>(g.size());
  std::ostringstream s;
  s << data_columns << "ANALYSIS MUV " << q << "\nMODEL EQ\nFIX herd\nRAN animal NRM\n";
  for (int t = 1; t <= q; ++t) s << "TRAIT y" << t << " " << t << " -99\n";
  s << "END MODEL\n";
  auto matrix = [&](const char* name, const std::vector<double>& d) {
    s << "VAR " << name << " " << q << "\n";
    for (int i = 0; i < q; ++i) {
      for (int j = i; j < q; ++j) s << (i == j ? d[static_cast<std::size_t>(i)] : 0.0) << " ";
      s << "\n";
    }
  };
  matrix("animal", g);
  matrix("residual", e);
  return s.str();
}

std::string three_traits_data() { return data_text(true); }

}  // namespace

class Penalties : public Likelihood {
 protected:
  void TearDown() override {
    penalties = PenaltiesBlock{};
    penpac = PenpacBlock{};
    penfiles = PenfilesBlock{};
    Likelihood::TearDown();
  }
  // The set-up, then a penalty on the genetic covariance matrix (matrix 1)
  // with target t (identity times t) and the penalty arrays.
  void set_up_penalty(const std::vector<double>& g, const std::vector<double>& e, const char* choice, double tune,
                      double target = 1.0) {
    set_up_penalty_of(model_par(g, e), three_traits_data(), choice, tune, target);
  }
  // The same for the model of a parameter file and its data; make_target:
  // the penalty takes its target from the phenotypic matrix (set after the
  // model's set-up, which starts every block afresh).
  void set_up_penalty_of(const std::string& par, const std::string& dat, const char* choice, double tune,
                         double target = 1.0, bool make_target = false) {
    set_up(par, {{"d.dat", dat}, {"p.ped", ped_text(true)}});
    penpac.make_target = make_target;
    penalties.penchoice = choice;
    penalties.ptune = tune;
    penalties.iirndpen.assign(0, numbers.krand, 0);
    penalties.iirndpen(1) = 1;
    const std::int32_t m = numbers.mfit;
    penalties.pentarget.assign(m, m, 0.0);
    for (std::int32_t i = 1; i <= m; ++i) penalties.pentarget(i, i) = target;
    options.penalize = true;
    const Outcome r = capture(setup4like);
    ASSERT_FALSE(r.stopped) << r.stop;
  }
};

TEST_F(Penalties, InverseWishart) {
  struct Case {
    const char* name;
    double sigma, target, tune;
    bool kldiv;
    double want, weight;
  };
  const double ln2 = std::log(2.0), ln01 = std::log(0.1);
  const Case cases[] = {
      {"identity, target identity", 1.0, 1.0, 7.0, false, 2.0, 10.0 / 7.0},
      {"2 I against I", 2.0, 1.0, 4.0, false, 1.0 + 1.75 * 2 * ln2, 1.75},
      {"2 I against I, KLDIV", 2.0, 1.0, 4.0, true, 1.0 + 2 * ln2, 1.0},
      {"0.1 I against 0.1 I", 0.1, 0.1, 1.0, false, 2.0 + 4.0 * 2 * ln01, 4.0},
      {"0.1 I against 0.1 I, KLDIV", 0.1, 0.1, 1.0, true, 2.0 + 2 * ln01, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_up_penalty({c.sigma, c.sigma}, {1.0, 1.5}, "COVARM", c.tune, c.target);
    penalties.kulleib = c.kldiv;
    double p = 0.0;
    const Outcome r = capture([&] { iwish_penalise(p, estimates.parvec); });
    ASSERT_FALSE(r.stopped) << r.stop;
    EXPECT_NEAR(p, c.want, 1e-10);
    EXPECT_DOUBLE_EQ(penalties.ffwish, c.weight);
    // What the derivative steps read: the matrix, its inverse, that times
    // the target; the residual's slice stays clear.
    EXPECT_NEAR(penalties.pensig(1, 1, 1), c.sigma, 1e-12);
    EXPECT_NEAR(penalties.pensiginv(2, 2, 1), 1.0 / c.sigma, 1e-10);
    EXPECT_NEAR(penalties.penprod(1, 1, 1), c.target / c.sigma, 1e-10);
    EXPECT_EQ(penalties.pensiginv(1, 2, 1), 0.0);
    EXPECT_EQ(penalties.pensig(1, 1, 0), 0.0);
  }
  // No matrix penalised: 0, the weight still set.
  penalties.iirndpen(1) = 0;
  penalties.kulleib = false;
  double p = 5.0;
  iwish_penalise(p, estimates.parvec);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(penalties.ffwish, 4.0);
}

// The penalty as the evaluation adds it: ptune / n times the returned
// value (a tenth of that on correlations without KLDIV), n the order of
// the first random effect; a negative penalty is a valid value.
TEST_F(Penalties, ScaledAndAddedToMinusTwoLogL) {
  set_up_penalty({2.0, 2.0}, {1.0, 1.5}, "COVARM", 4.0);
  const double p = 1.0 + 1.75 * 2 * std::log(2.0);
  double m2 = 100.0, logl = 0.0;
  likelihood::Evaluation e{estimates.parvec, estimates.nparm, m2, logl, 1};
  likelihood::add_penalty(e, 2);
  EXPECT_NEAR(m2, 100.0 + 4.0 * p / 2.0, 1e-10);
  EXPECT_DOUBLE_EQ(penalties.penscale, 0.5);
  EXPECT_NEAR(penalties.penpen, p, 1e-10);

  // Correlations: the correlation matrix is I, so the penalty is tr(T) = 2.
  penalties.penchoice = "CORREL";
  m2 = 100.0;
  options.details = true;
  const Outcome r = capture([&] { likelihood::add_penalty(e, 2); });
  EXPECT_NEAR(m2, 100.0 + 4.0 * 2.0 / 20.0, 1e-12);
  EXPECT_DOUBLE_EQ(penalties.penscale, 0.05);
  EXPECT_NE(r.out.find(" logL: Tuning factor for penalty  = 4 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" CORREL\n"), std::string::npos) << r.out;
  penalties.kulleib = true;
  m2 = 100.0;
  likelihood::add_penalty(e, 2);
  EXPECT_NEAR(m2, 100.0 + 4.0 * 2.0 / 2.0, 1e-12);

  // A tuning factor of 0 adds nothing and leaves the last values.
  penalties.ptune = 0.0;
  m2 = 100.0;
  likelihood::add_penalty(e, 2);
  EXPECT_EQ(m2, 100.0);
  EXPECT_DOUBLE_EQ(penalties.penscale, 0.5);

  // Negative: 2 + 4 * 2 ln 0.1 under COVARM with a tuning factor of 1 is a
  // value like any other (the penalty is a log density without its
  // constant).
  set_up_penalty({0.1, 0.1}, {1.0, 1.5}, "COVARM", 1.0, 0.1);
  const double neg = 2.0 + 4.0 * 2.0 * std::log(0.1);
  m2 = 100.0;
  const Outcome r2 = capture([&] { likelihood::add_penalty(e, 2); });
  ASSERT_FALSE(r2.stopped) << r2.stop;
  EXPECT_NEAR(penalties.penpen, neg, 1e-10);
  EXPECT_NEAR(m2, 100.0 + neg / 2.0, 1e-10);

  // Both forms of the penalty on canonical eigenvalues, the spread and the
  // order statistics, enter with the tuning factor and scale of their
  // derivatives.
  set_up_penalty({0.6, 0.2}, {0.4, 0.8}, "CANEIG", 0.5);
  penalties.pen_form = "ORIGINAL";
  estimates.mestep = 2;
  m2 = 100.0;
  likelihood::add_penalty(e, 2);
  EXPECT_NEAR(m2, 100.0 + 0.5 * 0.5 * 0.08, 1e-12);
  penalties.pen_form = "BETAORDS";
  penalties.lambda_low = 0.1;
  penalties.lambda_upp = 0.9;
  penalties.lrange_set = true;
  for (double tune : {0.5, 8.0}) {
    SCOPED_TRACE(tune);
    penalties.ptune = tune;
    m2 = 100.0;
    likelihood::add_penalty(e, 2);
    // -[(0) + 1 * log(1 - (0.6 - 0.1)/0.8)] - [1 * log((0.2 - 0.1)/0.8)]
    EXPECT_NEAR(m2, 100.0 + tune * 0.5 * (-std::log(0.375) - std::log(0.125)), 1e-10);
  }
  // Without a range the order statistics have no scale: refused, saying
  // what to give.
  penalties.lrange_set = false;
  m2 = 100.0;
  const Outcome r3 = capture([&] { likelihood::add_penalty(e, 2); });
  EXPECT_REFUSAL(r3, "Penalty form \"BETAORDS\" but range not set!");
  EXPECT_REFUSAL(r3, "PENALTY EIGRANGE <lower> <upper>");
}

TEST_F(Penalties, CanonicalEigenvalues) {
  struct Case {
    const char* name;
    std::vector<double> g, e;
    const char* form;
    bool both;
    double tune, want;
  };
  const double ln2 = std::log(2.0);
  const Case cases[] = {
      {"spread", {0.6, 0.2}, {0.4, 0.8}, "ORIGINAL", false, 1.0, 0.08},
      {"spread, small factor", {0.6, 0.2}, {0.4, 0.8}, "ORIGINAL", false, 0.5, 0.08},
      {"logarithms", {0.5, 0.125}, {0.5, 0.875}, "LOGARITH", false, 1.0, 2 * ln2 * ln2},
      {"both logarithms", {0.5, 0.125}, {0.5, 0.875}, "LOGARITH", true, 1.0,
       2 * ln2 * ln2 + 0.5 * std::pow(std::log(0.5) - std::log(0.875), 2)},
      {"both logarithms, factor 2", {0.5, 0.125}, {0.5, 0.875}, "LOGARITH", true, 2.0,
       2 * ln2 * ln2 + 0.5 * std::pow(std::log(0.5) - std::log(0.875), 2)},
      {"order statistics, equal", {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, "BETAORDS", false, 1.0, 6 * ln2},
      {"order statistics", {0.7, 0.5, 0.3}, {0.3, 0.5, 0.7}, "BETAORDS", false, 1.0, 10 * ln2},
      {"eigenvalue near 0 bounded", {5e-5, 0.5}, {1.0, 0.5}, "ORIGINAL", false, 1.0,
       0.5 * std::pow(0.5 - 1e-4, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_up_penalty(c.g, c.e, "CANEIG", c.tune);
    penalties.pen_form = c.form;
    penalties.bothlogs = c.both;
    penalties.lambda_low = 0.1;
    penalties.lambda_upp = 0.9;
    estimates.mestep = 2;  // as writing the best point leaves it
    double p = 0.0;
    const Outcome r = capture([&] { can1_penalise(p, estimates.parvec); });
    ASSERT_FALSE(r.stopped) << r.stop;
    EXPECT_NEAR(p, c.want, 1e-9);
    // The eigenvalues of the point as computed, largest first.
    std::vector<double> want_eig;
    for (std::size_t i = 0; i < c.g.size(); ++i) want_eig.push_back(c.g[i] / (c.g[i] + c.e[i]));
    std::sort(want_eig.rbegin(), want_eig.rend());
    for (std::size_t i = 0; i < want_eig.size(); ++i)
      EXPECT_NEAR(penalties.caneig(static_cast<std::int32_t>(i) + 1), want_eig[i], 1e-9);
  }
}

// The penalty arrays of the likelihood set-up: none without a penalty,
// slots from -1 when the target is built from the phenotypic matrix, and
// the arrays of the partial-autocorrelation penalty only for that choice.
TEST_F(Penalties, ArraysOfTheSetUp) {
  set_up(model_par({1.0, 1.0}, {1.0, 1.0}), {{"d.dat", three_traits_data()}, {"p.ped", ped_text(true)}});
  EXPECT_FALSE(penalties.pensig.allocated());
  EXPECT_FALSE(penpac.d1pen.allocated());

  options.penalize = true;
  penalties.penchoice = "COVARM";
  capture(setup4like);
  EXPECT_EQ(penalties.pensig.lbound(3), 0);
  EXPECT_EQ(penalties.pensig.ubound(3), numbers.krand);
  EXPECT_EQ(penpac.d2pen.size(), estimates.nparm * (estimates.nparm + 1) / 2);
  EXPECT_FALSE(penpac.d1pac.allocated());
  for (double x : std::vector<double>(1, penalties.ddsig(1, 1, 1))) EXPECT_EQ(x, 0.0);

  penalties = PenaltiesBlock{};
  penpac = PenpacBlock{};
  penalties.penchoice = "PACPAC";
  penpac.make_target = true;
  capture(setup4like);
  EXPECT_EQ(penalties.penss.lbound(3), -1);
  EXPECT_EQ(penpac.ppac.lbound(3), -1);
  EXPECT_TRUE(penpac.d1pac.allocated());
  EXPECT_TRUE(penpac.d2tau.allocated());

  // A penalty on a model with a permanent environmental effect carried by
  // the residuals is not available.
  residualvars.peq_model = true;
  const Outcome r = capture(setup4like);
  EXPECT_REFUSAL(r, "*** TARSIL is work in progress !");
  EXPECT_NE(r.out.find(" peq model with penalty"), std::string::npos);
}

// Matrices of order 1 (one trait: ANALYSIS UNI or MUV 1) leave nothing to
// the penalties on canonical eigenvalues, correlations and partial
// autocorrelations: refused at the set-up, saying what to give; the
// inverse-Wishart penalty on a variance is set up.
TEST_F(Penalties, OrderOneMatricesLeaveNothingToPenalise) {
  for (const char* choice : {"CANEIG", "KANEIG", "CORREL", "PACPAC", "KORREL", "COVARM"}) {
    SCOPED_TRACE(choice);
    set_up(model_par({1.0}, {2.0}), {{"d.dat", three_traits_data()}, {"p.ped", ped_text(true)}});
    ASSERT_EQ(numbers.mfit, 1);
    penalties = PenaltiesBlock{};
    penpac = PenpacBlock{};
    penalties.penchoice = choice;
    options.penalize = true;
    const Outcome r = capture(setup4like);
    if (std::string(choice) == "COVARM") {
      EXPECT_FALSE(r.stopped) << r.stop;
      continue;
    }
    EXPECT_REFUSAL(r, std::string("the penalty \"") + choice +
                          "\" (SPECIAL block, PENALTY line) needs covariance matrices");
    EXPECT_REFUSAL(r, "give a model of two or more traits, the penalty COVARM, or leave out the PENALTY lines");
  }
}

}  // namespace tarsil::testing

namespace tarsil::testing {

namespace {

// At the point of estimates.parvec: the slopes and curvature of the penalty
// that an evaluation of log L leaves, against central differences of
// the penalty's value with step h.
void expect_penalty_derivatives_by_differences(double h) {
  const std::int32_t np = estimates.nparm;
  double m2 = 0.0, logl = 0.0;
  const Outcome r = capture([&] { loglike(estimates.parvec, np, m2, logl, 1); });
  ASSERT_FALSE(r.stopped) << r.stop;
  ASSERT_TRUE(penfiles.derivs_current);
  const base::Vec<double> x = estimates.parvec;
  const std::vector<double> d1(penpac.d1pen.ptr(1), penpac.d1pen.ptr(1) + np);
  const std::vector<double> d2(penpac.d2pen.ptr(1), penpac.d2pen.ptr(1) + np * (np + 1) / 2);
  auto value = [&](std::int32_t a, double ha, std::int32_t b, double hb) {
    base::Vec<double> y = x;
    y(a) += ha;
    y(b) += hb;
    double v = 0.0;
    EXPECT_TRUE(pac_penalise(0, v, y));
    return v;
  };
  for (std::int32_t a = 1; a <= np; ++a) {
    const double g = (value(a, h, a, 0.0) - value(a, -h, a, 0.0)) / (2 * h);
    EXPECT_NEAR(d1[static_cast<std::size_t>(a - 1)], g, 1e-6 * std::max(1.0, std::fabs(g))) << a;
    for (std::int32_t b = a; b <= np; ++b) {
      const double hess =
          (value(a, h, b, h) - value(a, h, b, -h) - value(a, -h, b, h) + value(a, -h, b, -h)) / (4 * h * h);
      EXPECT_NEAR(d2[static_cast<std::size_t>(ihmssf(a, b, np) - 1)], hess, 2e-5 * std::max(1.0, std::fabs(hess)))
          << a << " " << b;
    }
  }
}

}  // namespace

// The Beta penalty on partial autocorrelations or correlations: the value
// worked out by hand at a diagonal genetic matrix, and the derivatives that
// the evaluation leaves against central differences of the value, towards
// zero and towards the phenotypic matrix (the target the set-up is given,
// not a flag set before the set-up, which starts every block afresh).
// Towards it the residual's covariances stand away from 0, so that the
// residual holds none of its elements and every parameter moves the
// target; with G diagonal every r is 0 and each pair adds
// lgamma(a + 1) + lgamma(b + 1) - lgamma(nu) + (nu - 1) log 2, a = c(1 + t),
// b = c(1 - t), c = (nu - 2) / 2, t that of P = G + E (towards 0, t = 0:
// 3 log(256 / 315) for nu = 10): the correlations of P, or (PACPAC) those
// of traits 1 and 2 and of 2 and 3 and the partial correlation of 1 and 3
// given 2, (t13 - t12 t23) / sqrt((1 - t12^2)(1 - t23^2)).
TEST_F(Penalties, PartialAutocorrelationPenalty) {
  const double nu = 10.0, c = 0.5 * (nu - 2.0);
  const auto pair_term = [&](double t) {
    return std::lgamma(c * (1.0 + t) + 1.0) + std::lgamma(c * (1.0 - t) + 1.0) - std::lgamma(nu) +
           (nu - 1.0) * std::log(2.0);
  };
  // P = G + E with E's covariances 0.3, -0.2 and 0.4.
  const double p11 = 2.0, p22 = 3.5, p33 = 5.0, p12 = 0.3, p13 = -0.2, p23 = 0.4;
  const double t12 = p12 / std::sqrt(p11 * p22), t13 = p13 / std::sqrt(p11 * p33), t23 = p23 / std::sqrt(p22 * p33);
  const double t13_2 = (t13 - t12 * t23) / std::sqrt((1.0 - t12 * t12) * (1.0 - t23 * t23));
  for (const char* choice : {"PACPAC", "KORREL"})
    for (bool target : {false, true}) {
      SCOPED_TRACE(std::string(choice) + (target ? " towards the phenotypic matrix" : " towards 0"));
      std::string par = model_par({1.0, 1.5, 2.0}, {1.0, 2.0, 3.0});
      if (target) {
        const std::string diagonal = "VAR residual 3\n1 0 0 \n2 0 \n3 \n";
        ASSERT_NE(par.find(diagonal), std::string::npos);
        par.replace(par.find(diagonal), diagonal.size(), "VAR residual 3\n1 0.3 -0.2\n2 0.4\n3\n");
      }
      set_up_penalty_of(par, three_traits_data(), choice, 0.0, 1.0, target);
      ASSERT_EQ(penpac.make_target, target);
      penpac.pacpac = true;
      penpac.xness.assign(0, numbers.krand, 0.0);
      penpac.xness(1) = nu;
      const std::int32_t np = estimates.nparm;
      double p = 0.0;
      ASSERT_TRUE(pac_penalise(0, p, estimates.parvec));
      const bool pac = std::string(choice) == "PACPAC";
      const double want = !target ? 3.0 * std::log(256.0 / 315.0)
                                  : pair_term(t12) + pair_term(t23) + pair_term(pac ? t13_2 : t13);
      EXPECT_NEAR(p, want, 1e-12);
      if (!target) {
        EXPECT_NEAR(3.0 * pair_term(0.0), want, 1e-12);
      }
      // Correlated matrices: the elements off the diagonal of both.
      for (std::int32_t k = 1; k <= np; ++k)
        if (estimates.iparnos(2, k) != estimates.iparnos(3, k))
          estimates.parvec(k) = 0.15 * estimates.iparnos(2, k) - 0.1 * estimates.iparnos(3, k) +
                                0.05 * estimates.iparnos(1, k);
      expect_penalty_derivatives_by_differences(1e-4);
    }
}


// The Beta penalty on partial autocorrelations or correlations of a
// genetic matrix of four traits whose every partial autocorrelation is far
// from 0, towards 0 and towards those of the phenotypic matrix (genetic
// plus residual): the value against partial correlations formed here from
// the LAPACK inverse of each block of consecutive traits,
// -P_ij / sqrt(P_ii P_jj), and minus the log of the Beta density of
// (1 + r) / 2 on (-1, 1).
TEST_F(Penalties, PartialAutocorrelationPenaltyOfCorrelatedMatrices) {
  constexpr int q = 4;
  using Matrix = std::vector<std::vector<double>>;
  const Matrix g = {{1.2, 0.5, 0.3, 0.2}, {0.5, 1.6, 0.6, 0.3}, {0.3, 0.6, 2.0, 0.7}, {0.2, 0.3, 0.7, 1.4}};
  const Matrix e = {{2.0, 0.4, -0.3, 0.2}, {0.4, 2.5, 0.5, -0.2}, {-0.3, 0.5, 3.0, 0.6}, {0.2, -0.2, 0.6, 1.8}};
  std::ostringstream par, dat;
  par << "DATA d.dat\nanimal\ndam\nherd 3\nsex 2\ny1\ny2\ny3\ny4\nEND\nPEDS p.ped\nANALYSIS MUV " << q
      << "\nMODEL EQ\nFIX herd\nRAN animal NRM\n";
  for (int t = 1; t <= q; ++t) par << "TRAIT y" << t << " " << t << " -99\n";
  par << "END MODEL\n";
  for (const auto& [name, m] : {std::pair<const char*, const Matrix*>{"animal", &g}, {"residual", &e}}) {
    par << "VAR " << name << " " << q << "\n";
    for (int i = 0; i < q; ++i) {
      for (int j = i; j < q; ++j) par << (*m)[i][j] << " ";
      par << "\n";
    }
  }
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      dat << a.id << " " << a.dam << " " << a.herd << " " << a.sex << " " << a.y[0] << " " << a.y[1] << " "
          << a.y[2] << " " << (a.id % 6 == 2 ? -99.0 : 4.0 + 0.2 * a.sex + 0.6 * std::sin(1.3 * a.id)) << "\n";

  // Correlations, or partial autocorrelations from the inverse of the block
  // of traits i..j.
  auto penalised = [&](const Matrix& s, bool pac) {
    Matrix r(q, std::vector<double>(q, 1.0));
    for (int i = 0; i < q; ++i)
      for (int j = i + 1; j < q; ++j) {
        if (!pac || j == i + 1) {
          r[i][j] = s[i][j] / std::sqrt(s[i][i] * s[j][j]);
          continue;
        }
        const int m = j - i + 1;
        std::vector<double> b(static_cast<std::size_t>(m * m));
        for (int c = 0; c < m; ++c)
          for (int k = 0; k < m; ++k) b[static_cast<std::size_t>(c * m + k)] = s[i + k][i + c];
        int info = 0;
        dpotrf_("L", &m, b.data(), &m, &info, 1);
        EXPECT_EQ(info, 0);
        dpotri_("L", &m, b.data(), &m, &info, 1);
        EXPECT_EQ(info, 0);
        const double pij = b[static_cast<std::size_t>(m - 1)], pii = b[0];
        const double pjj = b[static_cast<std::size_t>((m - 1) * m + m - 1)];
        r[i][j] = -pij / std::sqrt(pii * pjj);
      }
    return r;
  };
  auto minus_log_beta = [](double r, double t, double nu) {
    const double c = 0.5 * (nu - 2.0), a = 1.0 + c * (1.0 + t), b = 1.0 + c * (1.0 - t), u = 0.5 * (1.0 + r);
    const double log_density = (a - 1.0) * std::log(u) + (b - 1.0) * std::log(1.0 - u) - std::lgamma(a) -
                               std::lgamma(b) + std::lgamma(a + b) - std::log(2.0);
    return -log_density;
  };
  Matrix phen = g;
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) phen[i][j] = g[i][j] + e[i][j];
  const double nu = 10.0;
  for (const char* choice : {"PACPAC", "KORREL"})
    for (bool target : {false, true}) {
      SCOPED_TRACE(std::string(choice) + (target ? " towards the phenotypic matrix" : " towards 0"));
      const bool pac = std::string(choice) == "PACPAC";
      set_up_penalty_of(par.str(), dat.str(), choice, 0.0, 1.0, target);
      ASSERT_EQ(penpac.make_target, target);
      penpac.pacpac = true;
      penpac.xness.assign(0, numbers.krand, 0.0);
      penpac.xness(1) = nu;
      const auto r = penalised(g, pac), t = penalised(phen, pac);
      double want = 0.0, at_zero = 0.0;
      for (int i = 0; i < q; ++i)
        for (int j = i + 1; j < q; ++j) {
          EXPECT_GT(std::fabs(r[i][j]), 0.05) << i << " " << j;
          want += minus_log_beta(r[i][j], target ? t[i][j] : 0.0, nu);
          at_zero += minus_log_beta(0.0, target ? t[i][j] : 0.0, nu);
        }
      double p = 0.0;
      ASSERT_TRUE(pac_penalise(0, p, estimates.parvec));
      EXPECT_NEAR(p, want, 1e-9 * std::max(1.0, std::fabs(want)));
      EXPECT_GT(std::fabs(want - at_zero), 0.05);
    }
}

}  // namespace tarsil::testing

namespace tarsil::testing {

// The Beta penalty on the correlations of a genetic matrix of three traits
// held by its factor (the factor form of covariances/given_rank.h: the
// parameters the elements of L, G = L L'), towards 0: its slopes by the
// factor's elements against central differences of the penalty written
// out here (-c log(1 - r^2) + constants per pair, c = (nu - 2) / 2), and
// its curvature the components' own carried by the chain rule, J' H J (H
// by central differences in the six components, J = dG / d theta from L),
// without the terms of G's second derivatives in the elements (which, at
// a column of L near zero, made the steps of AI-REML stop short of the
// penalised maximum). At a point of full rank, at G of rank 2 with L's
// third column held at 0 (a row at zero), and with that column held a
// short vector (a pass off such a point, which the pivot floor of the
// estimation does not raise).
TEST_F(Penalties, CorrelationPenaltyByTheElementsOfAFactor) {
  using Factor = std::array<std::array<double, 3>, 3>;  // L(row, column)
  const double nu = 3.0, c = 0.5 * (nu - 2.0);
  const auto written_out = [&](const std::array<double, 6>& g) {  // (11, 12, 13, 22, 23, 33)
    const double v[3] = {g[0], g[3], g[5]}, cov[3] = {g[1], g[2], g[4]};
    const int first[3] = {0, 0, 1}, second[3] = {1, 2, 2};
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double r = cov[k] / std::sqrt(v[first[k]] * v[second[k]]);
      sum += -c * std::log(1.0 - r * r) + 2.0 * std::lgamma(c + 1.0) - std::lgamma(nu) + (nu - 1.0) * std::log(2.0);
    }
    return sum;
  };
  const auto components = [](const Factor& l) {
    std::array<double, 6> g{};
    int at = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j, ++at)
        for (int k = 0; k < 3; ++k) g[static_cast<std::size_t>(at)] += l[i][k] * l[j][k];
    return g;
  };
  struct Case {
    const char* what;
    Factor l;
    bool third_at_zero;  // the third column is held (at zero at the point)
  };
  const Case cases[] = {
      {"full rank", {{{1.1, 0.0, 0.0}, {0.4, 1.2, 0.0}, {0.6, 0.5, 0.7}}}, false},
      {"rank 2, the third column at 0", {{{1.1, 0.0, 0.0}, {0.4, 1.2, 0.0}, {0.6, 0.5, 0.0}}}, true},
      {"the third column held at 0, a short vector", {{{1.1, 0.0, 0.0}, {0.4, 1.2, 0.0}, {0.6, 0.5, 0.01}}}, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    set_up_penalty({1.0, 1.5, 2.0}, {1.0, 2.0, 3.0}, "KORREL", 0.0);
    penpac.pacpac = true;
    penpac.xness.assign(0, numbers.krand, 0.0);
    penpac.xness(1) = nu;
    options.principal = true;
    options.given_factor_form = true;
    options.principal_not_asked = true;
    estimates.para_form(1) = "Cholesky";
    estimates.logdiagonals(1) = false;
    const std::int32_t np = estimates.nparm, m = numbers.mfit;
    ASSERT_EQ(m, 3);
    estimates.at_zero.assign(1, np, false);
    if (!randomvars.td0.allocated()) randomvars.td0.allocate({1, 1, 1}, {m, m, np});
    randomvars.td0.fill(0.0);
    penalties.ddsig.allocate({1, 1, 1}, {m, m, np});
    penalties.ddsig.fill(0.0);
    penalties.td00.allocate({1, 1, 1}, {m, m, np});
    // The factor's elements, and dG / d theta = E L' + L E' (E the unit
    // matrix of the element's place) and dL / d theta = E, as the factor
    // form fills them.
    std::vector<std::pair<int, int>> place(static_cast<std::size_t>(np + 1), {-1, -1});
    for (std::int32_t p = 1; p <= np; ++p) {
      if (estimates.iparnos(1, p) != 1) continue;
      const int col = estimates.iparnos(2, p) - 1, row = estimates.iparnos(3, p) - 1;
      ASSERT_GE(row, col);
      ASSERT_EQ(estimates.index(row + 1, 1), row + 1);
      place[static_cast<std::size_t>(p)] = {row, col};
      estimates.parvec(p) = cs.l[row][col];
      estimates.at_zero(p) = cs.third_at_zero && col == 2;
      randomvars.td0(row + 1, col + 1, p) = 1.0;
      for (int b = 0; b < 3; ++b) {
        penalties.ddsig(row + 1, b + 1, p) += cs.l[b][col];
        penalties.ddsig(b + 1, row + 1, p) += cs.l[b][col];
      }
    }
    double value = 0.0;
    const Outcome r = capture([&] { EXPECT_TRUE(pac_penalise(1, value, estimates.parvec)); });
    ASSERT_FALSE(r.stopped) << r.stop;
    EXPECT_NEAR(value, written_out(components(cs.l)), 1e-12);
    // The slopes by the elements.
    const double h = 1e-5;
    for (std::int32_t p = 1; p <= np; ++p) {
      const auto [row, col] = place[static_cast<std::size_t>(p)];
      if (row < 0) continue;
      Factor up = cs.l, down = cs.l;
      up[row][col] += h;
      down[row][col] -= h;
      const double want = (written_out(components(up)) - written_out(components(down))) / (2.0 * h);
      EXPECT_NEAR(penpac.d1pen(p), want, 1e-7 * std::max(1.0, std::fabs(want))) << "parameter " << p;
    }
    // The curvature: H in the components by central differences, J' H J.
    const std::array<double, 6> g0 = components(cs.l);
    std::array<std::array<double, 6>, 6> hess{};
    const double hc = 1e-4;
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b) {
        const auto at = [&](double sa, double sb) {
          std::array<double, 6> g = g0;
          g[static_cast<std::size_t>(a)] += sa * hc;
          g[static_cast<std::size_t>(b)] += sb * hc;
          return written_out(g);
        };
        hess[a][b] = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0 * hc * hc);
      }
    const auto jacobian = [&](std::int32_t p) {
      const auto [row, col] = place[static_cast<std::size_t>(p)];
      std::array<double, 6> j{};
      int at = 0;
      for (int a = 0; a < 3; ++a)
        for (int b = a; b < 3; ++b, ++at)
          j[static_cast<std::size_t>(at)] = (a == row ? cs.l[b][col] : 0.0) + (b == row ? cs.l[a][col] : 0.0);
      return j;
    };
    for (std::int32_t p = 1; p <= np; ++p)
      for (std::int32_t q = p; q <= np; ++q) {
        if (place[static_cast<std::size_t>(p)].first < 0 || place[static_cast<std::size_t>(q)].first < 0) continue;
        const std::array<double, 6> jp = jacobian(p), jq = jacobian(q);
        double want = 0.0;
        for (int a = 0; a < 6; ++a)
          for (int b = 0; b < 6; ++b) want += jp[static_cast<std::size_t>(a)] * hess[a][b] * jq[static_cast<std::size_t>(b)];
        EXPECT_NEAR(penpac.d2pen(ihmssf(p, q, np)), want, 2e-5 * std::max(1.0, std::fabs(want)))
            << "parameters " << p << " " << q;
      }
  }
}

}  // namespace tarsil::testing

namespace tarsil::testing {

// The Beta penalty towards the phenotypic matrix takes the penalised value
// and its target limited to [-0.99, 0.99]: past the limits the penalty is
// flat in that value, so its slopes and curvature there are those of the
// target's part alone. The genetic correlation of traits 1 and 2 (held as
// the matrix itself) on either side of each limit, 0.98 and 0.995, -0.98
// and -0.995: the slopes and curvature the evaluation leaves against
// central differences of the value. Step 3e-5: at 0.98 the truncation
// error is about 5e-7 of the slope and 3e-6 of the curvature, the rounding
// error of the curvature about 4e-6 (value about 17, 4 terms / 4 h^2).
TEST_F(Penalties, CorrelationPenaltyPastTheLimitsIsFlat) {
  for (const char* choice : {"PACPAC", "KORREL"})
    for (double rho : {0.98, 0.995, -0.98, -0.995}) {
      SCOPED_TRACE(std::string(choice) + " at a genetic correlation of " + std::to_string(rho));
      // The residual's covariances away from 0, so that it holds none of its
      // elements and every parameter moves the target.
      std::string par = model_par({1.0, 1.5, 2.0}, {1.0, 2.0, 3.0});
      const std::string diagonal = "VAR residual 3\n1 0 0 \n2 0 \n3 \n";
      ASSERT_NE(par.find(diagonal), std::string::npos);
      par.replace(par.find(diagonal), diagonal.size(), "VAR residual 3\n1 0.3 -0.2\n2 0.4\n3\n");
      set_up_penalty_of(par, three_traits_data(), choice, 0.0, 1.0, true);
      ASSERT_EQ(estimates.para_form(1), "Original");
      penpac.pacpac = true;
      penpac.xness.assign(0, numbers.krand, 0.0);
      penpac.xness(1) = 10.0;
      const std::int32_t np = estimates.nparm;
      bool found = false;
      for (std::int32_t k = 1; k <= np; ++k)
        if (estimates.iparnos(1, k) == 1 && std::min(estimates.iparnos(2, k), estimates.iparnos(3, k)) == 1 &&
            std::max(estimates.iparnos(2, k), estimates.iparnos(3, k)) == 2) {
          estimates.parvec(k) = rho * std::sqrt(1.0 * 1.5);
          found = true;
        }
      ASSERT_TRUE(found);
      expect_penalty_derivatives_by_differences(3e-5);
    }
}

}  // namespace tarsil::testing
