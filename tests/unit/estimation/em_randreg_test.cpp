// EM and PX-EM rounds of a random-regression animal model (Legendre
// polynomials of days in milk, a residual variance for each of two steps
// of the days; unweighted and with residual weights) against the dense model V = Z (K x A) Z' + R built in the
// test: one plain EM round gives the EM update formed densely (predictions
// and prediction-error covariances of the coefficients from V, the
// residuals and their conditional variances), and the rounds converge to
// the REML maximum found by Newton steps on the dense average information.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dense_em.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/em/pxem/pxem.h"
#include "estimation/maximisers/maximisers.h"
#include "likelihood_fixture.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/options.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

constexpr int records = 4;

int day_of(int id, int t) { return 10 + 20 * ((id + 2 * t) % 5); }

std::vector<double> legendre(int d) {
  const double x = -1.0 + 2.0 * (d - 10) / 80.0;
  return {std::sqrt(0.5), std::sqrt(1.5) * x};
}

// Records simulated from the model: coefficients with covariances
// (1.0, 0.3, 0.5) and the relationships of the pedigree, residual
// variances 0.5 and 1.0 in the two steps, herd effects.
std::vector<double> simulated_records() {
  const std::vector<Animal> all = animals(false);
  std::vector<int> ids;  // in the order of the identities, 1..60
  for (const Animal& a : all) ids.push_back(a.id);
  const Dense arel = relationship(pedigree(false), ids);
  const int na = arel.n;
  Dense l(na);
  for (int j = 0; j < na; ++j) {
    double d = arel(j, j);
    for (int k = 0; k < j; ++k) d -= l(j, k) * l(j, k);
    l(j, j) = std::sqrt(d);
    for (int i = j + 1; i < na; ++i) {
      double s = arel(i, j);
      for (int k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / l(j, j);
    }
  }
  std::mt19937 gen(4711);
  auto normal = [&] {
    const double u1 = (gen() + 1.0) / 4294967297.0, u2 = (gen() + 1.0) / 4294967297.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  std::vector<double> z0(static_cast<std::size_t>(na)), z1(static_cast<std::size_t>(na));
  for (int i = 0; i < na; ++i) {
    z0[static_cast<std::size_t>(i)] = normal();
    z1[static_cast<std::size_t>(i)] = normal();
  }
  const double k11 = std::sqrt(1.0), k21 = 0.3 / k11, k22 = std::sqrt(0.5 - k21 * k21);
  std::vector<double> y;
  for (const Animal& a : all) {
    if (a.id < 13) continue;
    const int lev = a.id - 1;
    double g0 = 0.0, g1 = 0.0;
    for (int k = 0; k <= lev; ++k) {
      g0 += l(lev, k) * z0[static_cast<std::size_t>(k)];
      g1 += l(lev, k) * z1[static_cast<std::size_t>(k)];
    }
    const double c0 = k11 * g0, c1 = k21 * g0 + k22 * g1;
    for (int t = 0; t < records; ++t) {
      const int d = day_of(a.id, t);
      const std::vector<double> f = legendre(d);
      y.push_back(20.0 + 0.8 * (a.herd - 10) + 0.02 * d + f[0] * c0 + f[1] * c1 +
                  (d > 40 ? 1.0 : std::sqrt(0.5)) * normal());
    }
  }
  return y;
}

// The weight of record t of animal id: its residual variance is the
// step's variance times the weight.
double weight_of(int id, int t) { return 0.5 + 0.25 * ((id + t) % 4); }

std::string rr_data(bool weighted) {
  std::ostringstream s;
  s.precision(17);
  const std::vector<double> y = simulated_records();
  std::size_t r = 0;
  for (const Animal& a : animals(false))
    if (a.id >= 13)
      for (int t = 0; t < records; ++t) {
        s << a.id << " " << a.herd << " " << day_of(a.id, t) << " ";
        if (weighted) s << weight_of(a.id, t) << " ";
        s << y[r++] << "\n";
      }
  return s.str();
}

// Components: residual variances of days 10..40 and 41..90, then the
// coefficient covariances K11, K12, K22.
using Theta = std::vector<double>;

std::string rr_par(const Theta& t, bool weighted) {
  std::ostringstream s;
  s.precision(17);
  s << "DATA d.dat\nanimal\nherd 3\ndim 300\n" << (weighted ? "wt\n" : "")
    << "y\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
       "RAN animal(2,LEG) NRM\nRRC dim\nTR y\nEND\nVAR animal 2\n"
    << t[2] << " " << t[3] << "\n" << t[4] << "\nVAR residual HET 2 dim\n10 40 " << t[0] << "\n41 90 " << t[1] << "\n";
  if (weighted) s << "SPECIAL\nWEIGHT wt RESI\nEND\n";
  return s.str();
}

// The dense model: V's derivative matrices, P and the EM update.
struct DenseRr {
  int n = 0, nanim = 0;
  std::vector<int> herd, level, step;
  std::vector<double> wt;  // residual weights (1 unweighted)
  std::vector<std::vector<double>> phi;
  std::vector<double> y;
  Dense arel, ainv;
  std::vector<Dense> vc;

  explicit DenseRr(bool weighted) : arel(relationship(pedigree(false), animal_ids(1))), ainv(spd_inverse(arel)) {
    const std::vector<double> ys = simulated_records();
    for (const Animal& a : animals(false)) {
      if (a.id < 13) continue;
      for (int t = 0; t < records; ++t) {
        herd.push_back(a.herd - 10);
        level.push_back(animal_level(1, a.id) - 1);
        phi.push_back(legendre(day_of(a.id, t)));
        step.push_back(day_of(a.id, t) > 40 ? 1 : 0);
        wt.push_back(weighted ? weight_of(a.id, t) : 1.0);
        y.push_back(ys[y.size()]);
      }
    }
    n = static_cast<int>(y.size());
    nanim = arel.n;
    vc.assign(5, Dense(n));
    for (int a = 0; a < n; ++a) {
      vc[static_cast<std::size_t>(step[static_cast<std::size_t>(a)])](a, a) = wt[static_cast<std::size_t>(a)];
      for (int b = 0; b < n; ++b) {
        const double r = arel(level[static_cast<std::size_t>(a)], level[static_cast<std::size_t>(b)]);
        const auto& pa = phi[static_cast<std::size_t>(a)];
        const auto& pb = phi[static_cast<std::size_t>(b)];
        vc[2](a, b) = r * pa[0] * pb[0];
        vc[3](a, b) = r * (pa[0] * pb[1] + pa[1] * pb[0]);
        vc[4](a, b) = r * pa[1] * pb[1];
      }
    }
  }

  // P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1 at theta, and -2 log L.
  Dense p_matrix(const Theta& th, double* m2 = nullptr) const {
    Dense v(n);
    for (int c = 0; c < 5; ++c)
      for (std::size_t i = 0; i < v.v.size(); ++i) v.v[i] += th[static_cast<std::size_t>(c)] * vc[static_cast<std::size_t>(c)].v[i];
    return herd_projection(v, herd, 3, y, m2);
  }

  // One EM round from theta: K_new = (U' A^-1 U + tr(A^-1 C_ij)) / animals
  // with U the predicted coefficients G Z'Py and C = G - G Z'P Z G their
  // prediction-error covariances; each step's variance the mean over its
  // records of (e_a^2 + (R - R P R)_aa) / w_a, e = R P y, w_a the weight.
  Theta em_round(const Theta& th) const {
    const Dense pm = p_matrix(th);
    const std::vector<double> py = dense_times(pm, y);
    const double k[2][2] = {{th[2], th[3]}, {th[3], th[4]}};
    const int q = 2 * nanim;  // (animal l, coefficient i) at 2 l + i
    Dense zg(std::max(n, q));  // (Z G)(a, (l, i)) in rows 0..n-1, columns 0..q-1
    for (int a = 0; a < n; ++a)
      for (int l = 0; l < nanim; ++l)
        for (int i = 0; i < 2; ++i) {
          double s = 0.0;
          for (int j = 0; j < 2; ++j) s += phi[static_cast<std::size_t>(a)][static_cast<std::size_t>(j)] * k[j][i];
          zg(a, 2 * l + i) = s * arel(level[static_cast<std::size_t>(a)], l);
        }
    std::vector<double> u(static_cast<std::size_t>(q), 0.0);
    for (int c = 0; c < q; ++c)
      for (int a = 0; a < n; ++a) u[static_cast<std::size_t>(c)] += zg(a, c) * py[static_cast<std::size_t>(a)];
    Dense pzg(std::max(n, q));  // P Z G, as zg
    for (int a = 0; a < n; ++a)
      for (int c = 0; c < q; ++c)
        for (int b = 0; b < n; ++b) pzg(a, c) += pm(a, b) * zg(b, c);
    auto cov = [&](int c, int d) {  // C(c, d)
      const int l = c / 2, i = c % 2, m = d / 2, j = d % 2;
      double s = k[i][j] * arel(l, m);
      for (int a = 0; a < n; ++a) s -= zg(a, c) * pzg(a, d);
      return s;
    };
    Theta out(5, 0.0);
    const int pairs[3][2] = {{0, 0}, {0, 1}, {1, 1}};
    for (int p = 0; p < 3; ++p) {
      const int i = pairs[p][0], j = pairs[p][1];
      double s = 0.0;
      for (int l = 0; l < nanim; ++l)
        for (int m = 0; m < nanim; ++m) {
          const double g = ainv(l, m);
          if (g == 0.0) continue;
          s += g * (u[static_cast<std::size_t>(2 * l + i)] * u[static_cast<std::size_t>(2 * m + j)] + cov(2 * m + j, 2 * l + i));
        }
      out[static_cast<std::size_t>(2 + p)] = s / nanim;
    }
    double count[2] = {0, 0};
    for (int a = 0; a < n; ++a) {
      const int s = step[static_cast<std::size_t>(a)];
      const double w = wt[static_cast<std::size_t>(a)], r = th[static_cast<std::size_t>(s)] * w;
      const double e = r * py[static_cast<std::size_t>(a)];
      out[static_cast<std::size_t>(s)] += (e * e + r - r * r * pm(a, a)) / w;
      count[s] += 1.0;
    }
    out[0] /= count[0];
    out[1] /= count[1];
    return out;
  }

  // The REML maximum: Newton steps with the average information
  // 0.5 y'P V_c P V_d P y and the gradient -0.5 (tr(P V_c) - y'P V_c P y).
  Theta maximum(Theta th) const {
    for (int it = 0; it < 50; ++it) {
      const Dense pm = p_matrix(th);
      const std::vector<double> py = dense_times(pm, y);
      std::vector<std::vector<double>> w(5), pw(5);
      std::vector<double> g(5);
      for (int c = 0; c < 5; ++c) {
        w[static_cast<std::size_t>(c)] = dense_times(vc[static_cast<std::size_t>(c)], py);
        pw[static_cast<std::size_t>(c)] = dense_times(pm, w[static_cast<std::size_t>(c)]);
        double tr = 0.0, qf = 0.0;
        for (int a = 0; a < n; ++a) {
          for (int b = 0; b < n; ++b) tr += pm(a, b) * vc[static_cast<std::size_t>(c)](b, a);
          qf += py[static_cast<std::size_t>(a)] * w[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)];
        }
        g[static_cast<std::size_t>(c)] = -0.5 * (tr - qf);
      }
      Dense ai(5);
      for (int c = 0; c < 5; ++c)
        for (int d = 0; d < 5; ++d) {
          double s = 0.0;
          for (int a = 0; a < n; ++a)
            s += w[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)] * pw[static_cast<std::size_t>(d)][static_cast<std::size_t>(a)];
          ai(c, d) = 0.5 * s;
        }
      const Dense aii = spd_inverse(ai);
      double step = 0.0;
      for (int c = 0; c < 5; ++c) {
        double d = 0.0;
        for (int e = 0; e < 5; ++e) d += aii(c, e) * g[static_cast<std::size_t>(e)];
        th[static_cast<std::size_t>(c)] += d;
        step = std::max(step, std::abs(d) / (std::abs(th[static_cast<std::size_t>(c)]) + 1e-3));
      }
      if (step < 1e-11) break;
    }
    return th;
  }
};

struct RrStart {
  const char* name;
  const char* option;
  Theta start;
  bool weighted;
};

class EmRandomRegression : public DenseEmRounds, public ::testing::WithParamInterface<RrStart> {};

Theta program_point() {
  Theta t(5);
  for (int k = 1; k <= 5; ++k) t[static_cast<std::size_t>(k - 1)] = estimates.parvec(k);
  return t;
}

// A plain EM round gives the dense EM update; the rounds, plain or
// expanded, converge to the dense REML maximum, from two starts.
TEST_P(EmRandomRegression, RoundEqualsTheDenseUpdateAndRoundsReachTheRemlMaximum) {
  const RrStart& p = GetParam();
  set_up(rr_par(p.start, p.weighted), {{"d.dat", rr_data(p.weighted)}, {"p.ped", ped_text(false)}}, {p.option});
  ASSERT_TRUE(options.randreg);
  ASSERT_EQ(options.weighted, p.weighted);
  ASSERT_EQ(model.rr_resteps, 2);
  ASSERT_EQ(estimates.nparm, 5);
  const DenseRr dense(p.weighted);
  const Theta start = program_point();
  for (int k = 0; k < 5; ++k) ASSERT_NEAR(start[static_cast<std::size_t>(k)], p.start[static_cast<std::size_t>(k)], 1e-12) << k;

  maximise.emconv_like = 1e-11;
  const bool plain = std::string(p.option) == "--emalg";
  double xlike = start_rounds(dense, start);
  std::int32_t iter = 0;
  {
    const Outcome out = capture([&] { em_algorithm(em_phase(!plain), false, 1, iter, xlike, 0.0); });
    ASSERT_FALSE(out.stopped) << out.stop << out.out;
    EXPECT_GE(maximise.cchanges(3, 1), 0.0) << out.out;
    const Theta got = program_point();
    if (plain) {
      const Theta want = dense.em_round(start);
      expect_point(got, want, "");
    }
    double m2r = 0.0;
    dense.p_matrix(got, &m2r);
    EXPECT_NEAR(-0.5 * m2r, estimates.xbest, 1e-7) << "the log L of the round's point";
    xlike = estimates.xbest;
  }
  const Outcome out = capture([&] { em_algorithm(em_phase(!plain), false, 4000, iter, xlike, 0.0); });
  ASSERT_FALSE(out.stopped) << out.stop << out.out;
  EXPECT_TRUE(maximise.converged) << "after " << iter << " rounds";
  const Theta best = dense.maximum(start);
  double m2best = 0.0;
  dense.p_matrix(best, &m2best);
  EXPECT_NEAR(estimates.xbest, -0.5 * m2best, 1e-6);
  EXPECT_LE(estimates.xbest, -0.5 * m2best + 1e-9);
  const Theta got = program_point();
  for (int k = 0; k < 5; ++k)
    EXPECT_NEAR(got[static_cast<std::size_t>(k)], best[static_cast<std::size_t>(k)], 3e-3 * (0.1 + std::abs(best[static_cast<std::size_t>(k)])))
        << "component " << k;
}

INSTANTIATE_TEST_SUITE_P(Starts, EmRandomRegression,
                         ::testing::Values(RrStart{"PlainEm", "--emalg", {1.0, 1.5, 0.5, 0.1, 0.2}, false},
                                           RrStart{"PlainEmOtherStart", "--emalg", {0.3, 0.6, 1.3, -0.4, 0.6}, false},
                                           RrStart{"ParameterExpanded", "--pxem", {1.0, 1.5, 0.5, 0.1, 0.2}, false},
                                           RrStart{"ResidualWeights", "--emalg", {1.0, 1.5, 0.5, 0.1, 0.2}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace tarsil::testing
