// Random-regression animal models (Legendre polynomials of days in milk):
// the log likelihood of the program against the dense form
// -2 log L = log|V| + log|X'V^-1X| + y'Py with V = sum Z Phi K Phi' Z' + R
// built here, the basis written out from its definition (R = e I, or with
// weights on the residuals e W, W the records' weights); and the
// average-information matrix and gradient against differences of that
// dense form; the same by teams of threads that form the subjects chunk by
// chunk (the same bits at any number of threads), and a residual matrix of
// less than full rank met by such a team, said once for the first subject.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/information/average_info.h"
#include "estimation/information/average_info_internal.h"
#include "estimation/likelihood/likelihood.h"
#include "linalg/qjroutines.h"
#include "likelihood_fixture.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/options.h"
#include "state/phimat.h"

namespace tarsil::testing {

namespace {

int dim_of(int id, int t) { return 10 + 20 * ((id + t) % 5); }

// The weight of a record (WEIGHT ... RESIDUAL: var(e) = w e).
double weight_of(int id, int t) { return 0.5 + 0.75 * ((id + 2 * t) % 3); }

// twice: animals whose first two records are taken on one day.
std::string rr_data(const std::vector<int>& twice = {}) {
  std::ostringstream s;
  s.precision(17);
  for (const Animal& a : animals(false))
    if (a.id >= 13)
      for (int t = 0; t < 3; ++t) {
        const bool same = t == 1 && std::find(twice.begin(), twice.end(), a.id) != twice.end();
        s << a.id << " " << a.herd << " " << dim_of(a.id, same ? 0 : t) << " " << weight_of(a.id, t) << " "
          << a.y[0] + 0.3 * t + 0.2 * std::cos(a.id * t) << "\n";
      }
  return s.str();
}

std::string rr_par(const std::string& animal, const std::string& residual, bool weighted) {
  return "DATA d.dat\nanimal\nherd 3\ndim 300\nw\ny\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
         "RAN animal(2,LEG) NRM\nRRC dim\nTR y\nEND\nVAR animal 2\n" +
         animal + "VAR residual 1 HOM\n" + residual + (weighted ? "SPECIAL\nWEIGHT w RESIDUAL\nEND\n" : "");
}

// Normalised Legendre polynomials of order 2 at day d of the range 10..90.
std::vector<double> legendre(int d) {
  const double x = -1.0 + 2.0 * (d - 10) / 80.0;
  return {std::sqrt(0.5), std::sqrt(1.5) * x};
}

struct RrPoint {
  const char* name;
  std::vector<double> k;
  double e;
  bool weighted = false;
};

class RandomRegression : public Likelihood, public ::testing::WithParamInterface<RrPoint> {};

// Inverse and log determinant of a symmetric positive definite matrix, by
// its Cholesky factor (plain loops: the order is small).
Dense chol_inverse(const Dense& a, double& logdet) {
  const int n = a.n;
  Dense l(n);
  logdet = 0.0;
  for (int j = 0; j < n; ++j) {
    double d = a(j, j);
    for (int k = 0; k < j; ++k) d -= l(j, k) * l(j, k);
    EXPECT_GT(d, 0.0);
    l(j, j) = std::sqrt(d);
    logdet += std::log(d);
    for (int i = j + 1; i < n; ++i) {
      double s = a(i, j);
      for (int k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / l(j, j);
    }
  }
  Dense inv(n);
  for (int c = 0; c < n; ++c) {
    std::vector<double> z(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (int k = 0; k < i; ++k) s -= l(i, k) * z[static_cast<std::size_t>(k)];
      z[static_cast<std::size_t>(i)] = s / l(i, i);
    }
    for (int i = n - 1; i >= 0; --i) {
      double s = z[static_cast<std::size_t>(i)];
      for (int k = i + 1; k < n; ++k) s -= l(k, i) * inv(k, c);
      inv(i, c) = s / l(i, i);
    }
  }
  return inv;
}

struct DenseDerivatives {
  double m2 = 0.0;           // -2 log L
  std::vector<double> ai;    // half-stored, 4 components
  std::vector<double> grad;  // d log L / d component
};

DenseDerivatives dense_derivatives(const std::vector<double>& k, double e, bool weighted, bool derivatives = true) {
  std::vector<int> herd, level;
  std::vector<std::vector<double>> phi;
  std::vector<double> y, w;
  for (const Animal& a : animals(false)) {
    if (a.id < 13) continue;
    for (int t = 0; t < 3; ++t) {
      w.push_back(weighted ? weight_of(a.id, t) : 1.0);
      herd.push_back(a.herd - 10);
      level.push_back(animal_level(1, a.id) - 1);
      phi.push_back(legendre(dim_of(a.id, t)));
      y.push_back(a.y[0] + 0.3 * t + 0.2 * std::cos(a.id * t));
    }
  }
  const int n = static_cast<int>(y.size());
  const Dense arel = relationship(pedigree(false), animal_ids(1));
  std::vector<Dense> vc(4, Dense(n));
  for (int a = 0; a < n; ++a) {
    vc[0](a, a) = w[static_cast<std::size_t>(a)];
    for (int b = 0; b < n; ++b) {
      const double r = arel(level[static_cast<std::size_t>(a)], level[static_cast<std::size_t>(b)]);
      const auto& pa = phi[static_cast<std::size_t>(a)];
      const auto& pb = phi[static_cast<std::size_t>(b)];
      vc[1](a, b) = r * pa[0] * pb[0];
      vc[2](a, b) = r * (pa[0] * pb[1] + pa[1] * pb[0]);
      vc[3](a, b) = r * pa[1] * pb[1];
    }
  }
  const double theta[4] = {e, k[0], k[1], k[2]};
  Dense v(n);
  for (int c = 0; c < 4; ++c)
    for (std::size_t i = 0; i < v.v.size(); ++i) v.v[i] += theta[c] * vc[static_cast<std::size_t>(c)].v[i];
  double logdet_v = 0.0, logdet_xvx = 0.0;
  const Dense vi = chol_inverse(v, logdet_v);
  // P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1, X the three herds.
  Dense vx(n);  // first 3 columns used
  for (int a = 0; a < n; ++a)
    for (int h = 0; h < 3; ++h)
      for (int b = 0; b < n; ++b)
        if (herd[static_cast<std::size_t>(b)] == h) vx(a, h) += vi(a, b);
  Dense xvx(3);
  for (int h = 0; h < 3; ++h)
    for (int g = 0; g < 3; ++g)
      for (int a = 0; a < n; ++a)
        if (herd[static_cast<std::size_t>(a)] == h) xvx(h, g) += vx(a, g);
  const Dense xvxi = chol_inverse(xvx, logdet_xvx);
  Dense pm = vi;
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      for (int h = 0; h < 3; ++h)
        for (int g = 0; g < 3; ++g) pm(a, b) -= vx(a, h) * xvxi(h, g) * vx(b, g);
  std::vector<double> py(static_cast<std::size_t>(n), 0.0);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) py[static_cast<std::size_t>(a)] += pm(a, b) * y[static_cast<std::size_t>(b)];
  DenseDerivatives out;
  out.m2 = spd_logdet(v) + spd_logdet(xvx);
  for (int a = 0; a < n; ++a) out.m2 += y[static_cast<std::size_t>(a)] * py[static_cast<std::size_t>(a)];
  if (!derivatives) return out;
  std::vector<std::vector<double>> u(4, std::vector<double>(static_cast<std::size_t>(n), 0.0)), pu = u;
  for (int c = 0; c < 4; ++c) {
    double trpv = 0.0, q = 0.0;
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) {
        u[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)] += vc[static_cast<std::size_t>(c)](a, b) * py[static_cast<std::size_t>(b)];
        trpv += pm(a, b) * vc[static_cast<std::size_t>(c)](b, a);
      }
    for (int a = 0; a < n; ++a) q += py[static_cast<std::size_t>(a)] * u[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)];
    out.grad.push_back(-0.5 * (trpv - q));
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b)
        pu[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)] += pm(a, b) * u[static_cast<std::size_t>(c)][static_cast<std::size_t>(b)];
  }
  for (int c = 0; c < 4; ++c)
    for (int d = c; d < 4; ++d) {
      double s = 0.0;
      for (int a = 0; a < n; ++a) s += u[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)] * pu[static_cast<std::size_t>(d)][static_cast<std::size_t>(a)];
      out.ai.push_back(s);
    }
  return out;
}

TEST_P(RandomRegression, LogLikelihoodInformationAndGradientEqualTheDenseForm) {
  const RrPoint& p = GetParam();
  std::ostringstream k, e;
  k.precision(17);
  e.precision(17);
  k << p.k[0] << " " << p.k[1] << "\n" << p.k[2] << "\n";
  e << p.e << "\n";
  set_up(rr_par(k.str(), e.str(), p.weighted), {{"d.dat", rr_data()}, {"p.ped", ped_text(false)}});
  ASSERT_TRUE(options.randreg);
  ASSERT_EQ(estimates.nparm, 4);
  // The basis as the program evaluates it at the five days of the data
  // (levels 1..5).
  for (int d = 10; d <= 90; d += 20)
    for (int c = 1; c <= 2; ++c)
      EXPECT_NEAR(phimat.phi(1)((d - 10) / 20 + 1, c), legendre(d)[static_cast<std::size_t>(c - 1)], 1e-12) << d;
  const DenseDerivatives want = dense_derivatives(p.k, p.e, p.weighted);
  const Value v = evaluate(0);
  ASSERT_FALSE(v.out.stopped) << v.out.stop << v.out.out;
  EXPECT_NEAR(v.logl, -0.5 * want.m2, 1e-8);
  // The gradient is also the difference quotient of the dense log L.
  {
    const double h = 1e-5;
    std::vector<double> kp = p.k, km = p.k;
    kp[1] += h;
    km[1] -= h;
    const double fd =
        -0.25 * (dense_derivatives(kp, p.e, p.weighted, false).m2 - dense_derivatives(km, p.e, p.weighted, false).m2) / h;
    EXPECT_NEAR(fd, want.grad[2], 1e-5 * (1 + std::abs(want.grad[2])));
  }
  evaluate(1);
  const Outcome o = capture([] { average_info(1); });
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  double big = 0.0;
  for (double x : want.ai) big = std::max(big, std::abs(x));
  for (int a = 1; a <= 4; ++a)
    for (int b = a; b <= 4; ++b)
      EXPECT_NEAR(derivs.devl2(ihmssf(a, b, 4)), -0.5 * want.ai[static_cast<std::size_t>(ihmssf(a, b, 4) - 1)], 1e-9 * big)
          << a << " " << b;
  evaluate(1);
  const Outcome run = capture([] { derivatives_mmm(); });
  ASSERT_FALSE(run.stopped) << run.stop << run.out;
  for (int a = 1; a <= 4; ++a)
    EXPECT_NEAR(derivs.devl1(a), want.grad[static_cast<std::size_t>(a - 1)], 1e-7 * (1 + std::abs(want.grad[static_cast<std::size_t>(a - 1)])))
        << a;
}

// The data passes (the equations and their derivatives by residual
// parameter, the average information) by a team in which every thread forms
// chunks of three subjects, whatever the number of records: the log
// likelihood, the matrix and the gradient of one thread to the last bit at
// 2, 4 and 16 threads, and those of the dense form.
class RandomRegressionTeams : public Likelihood {
 protected:
  // The team roads from the smallest pass on, chunks of three subjects.
  struct TeamRoads {
    std::int64_t assembly = parallel_assembly_min, info = averinfo::parallel_pass_min;
    double per_thread = pass_records_per_thread;
    std::int32_t chunk = recoded_chunk_subjects;
    TeamRoads() {
      parallel_assembly_min = 0;
      averinfo::parallel_pass_min = 0;
      pass_records_per_thread = 0;
      recoded_chunk_subjects = 3;
    }
    ~TeamRoads() {
      parallel_assembly_min = assembly;
      averinfo::parallel_pass_min = info;
      pass_records_per_thread = per_thread;
      recoded_chunk_subjects = chunk;
    }
  };
  struct Point {
    double logl = 0.0;
    std::vector<double> ai, grad;
  };
  static Point at_start() {
    Point p;
    p.logl = evaluate(0).logl;
    evaluate(1);
    const Outcome o = capture([] { average_info(1); });
    EXPECT_FALSE(o.stopped) << o.stop << o.out;
    for (std::int64_t m = 1; m <= 10; ++m) p.ai.push_back(derivs.devl2(m));
    evaluate(1);
    const Outcome run = capture([] { derivatives_mmm(); });
    EXPECT_FALSE(run.stopped) << run.stop << run.out;
    for (std::int32_t a = 1; a <= 4; ++a) p.grad.push_back(derivs.devl1(a));
    return p;
  }
};

TEST_F(RandomRegressionTeams, DataPassesTheSameAtAnyNumberOfThreads) {
  const std::vector<double> k = {0.5, 0.1, 0.2};
  set_up(rr_par("0.5 0.1\n0.2\n", "1.0\n", false), {{"d.dat", rr_data()}, {"p.ped", ped_text(false)}});
  ASSERT_GT(numbers.nsubject, 9);
  const TeamRoads roads;
  omp_set_num_threads(1);
  const Point one = at_start();
  const DenseDerivatives want = dense_derivatives(k, 1.0, false);
  EXPECT_NEAR(one.logl, -0.5 * want.m2, 1e-8);
  double big = 0.0;
  for (double x : want.ai) big = std::max(big, std::abs(x));
  for (std::size_t m = 0; m < one.ai.size(); ++m) EXPECT_NEAR(one.ai[m], -0.5 * want.ai[m], 1e-9 * big) << m;
  for (std::size_t a = 0; a < one.grad.size(); ++a)
    EXPECT_NEAR(one.grad[a], want.grad[a], 1e-7 * (1 + std::abs(want.grad[a]))) << a;
  for (int threads : {2, 4, 16}) {
    omp_set_num_threads(threads);
    const Point many = at_start();
    EXPECT_EQ(many.logl, one.logl) << threads << " threads";
    EXPECT_EQ(many.ai, one.ai) << threads << " threads";
    EXPECT_EQ(many.grad, one.grad) << threads << " threads";
  }
}

// Two animals (the fourth and the ninth subject, in chunks of their own)
// with two records on one day: the residual matrix of each is singular.
// A team of threads that meets both says it once, for the first subject in
// the order of the data, as one thread does.
TEST_F(RandomRegressionTeams, ResidualMatrixBelowFullRankSaidOnceForTheFirstSubject) {
  std::vector<int> ids;
  for (const Animal& a : animals(false))
    if (a.id >= 13) ids.push_back(a.id);
  ASSERT_GT(ids.size(), 9u);
  set_up(rr_par("0.5 0.1\n0.2\n", "1.0\n", false),
         {{"d.dat", rr_data({ids[3], ids[8]})}, {"p.ped", ped_text(false)}});
  const TeamRoads roads;
  auto said = [](int threads) {
    omp_set_num_threads(threads);
    double m2 = 0.0, logl = 0.0;
    return capture([&] {
      likelihoods.lcall = 0;
      loglike(estimates.parvec, estimates.nparm, m2, logl, 0);
    });
  };
  const Outcome one = said(1);
  ASSERT_REFUSAL(one, "Residual covariance matrix not of full rank");
  EXPECT_NE(one.out.find("Individual no.      = 4\n"), std::string::npos) << one.out;
  for (int threads : {4, 16}) {
    const Outcome many = said(threads);
    ASSERT_REFUSAL(many, "Residual covariance matrix not of full rank");
    const std::string& o = many.out;
    EXPECT_EQ(o.find("not of full rank"), o.rfind("not of full rank")) << threads << " threads:\n" << o;
    EXPECT_NE(o.find("Individual no.      = 4\n"), std::string::npos) << threads << " threads:\n" << o;
  }
}

INSTANTIATE_TEST_SUITE_P(Points, RandomRegression,
                         ::testing::Values(RrPoint{"Start", {0.5, 0.1, 0.2}, 1.0},
                                           RrPoint{"NegativeCovariance", {1.3, -0.4, 0.6}, 0.45},
                                           RrPoint{"WeightsOnTheResiduals", {0.5, 0.1, 0.2}, 1.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace tarsil::testing
