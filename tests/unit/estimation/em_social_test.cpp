// EM rounds of a random-regression model with a social effect: each
// animal's record carries its own direct effect and the social effects of
// its pen mates. The new variances of a round equal the EM update formed
// densely in the test from V = Zd A Zd' sd + Zs A Zs' ss + I se, Zs the
// incidence of the pen mates (each diluted by the size of its pen where a
// dilution is given), round after round.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "dense_em.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/maximisers/maximisers.h"
#include "likelihood_fixture.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/options.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

// Animals 13..60 in pens of three, one record each.
int pen_of(int id) { return (id - 13) / 3 + 1; }
double y_of(int id) { return 5.0 + 0.3 * (id % 7) + 0.4 * std::sin(1.3 * id) + 0.2 * (pen_of(id) % 3); }

std::string social_data() {
  std::ostringstream s;
  s.precision(17);
  for (int id = 13; id <= 60; ++id) s << id << " " << id << " " << pen_of(id) << " " << 10 + 10 * (id % 3) << " " << y_of(id) << "\n";
  return s.str();
}

// dilution: the words after the largest group size on the SOCIAL line.
std::string social_par(const std::string& dilution) {
  return "DATA d.dat\nid\nsoc\npen 20\nt 300\ny\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nEXT pen 1\n"
         "RAN id(1,ONE) NRM\nRAN soc(1,ONE) NRM\nRRC t\nTR y\nEND\nVAR id 1\n0.6\nVAR soc 1\n0.3\n"
         "VAR residual 1 HOM\n1.0\nSPECIAL\nSOCIAL soc pen 5" +
         dilution + "\nEND\n";
}

using Theta = std::vector<double>;  // residual, direct, social

struct DenseSocial {
  int n = 0, q = 0;
  Dense a, ai;
  std::vector<std::vector<double>> z[2];  // the records' rows of the design of each effect, by level
  std::vector<double> y;

  // mate: the coefficient of each pen mate's social effect.
  explicit DenseSocial(double mate) : a(relationship(pedigree(false), animal_ids(1))), ai(spd_inverse(a)) {
    q = a.n;
    for (int id = 13; id <= 60; ++id) {
      std::vector<double> d(static_cast<std::size_t>(q), 0.0), s(static_cast<std::size_t>(q), 0.0);
      d[static_cast<std::size_t>(animal_level(1, id) - 1)] = 1.0;
      for (int m = 13; m <= 60; ++m)
        if (m != id && pen_of(m) == pen_of(id)) s[static_cast<std::size_t>(animal_level(2, m) - 1)] = mate;
      z[0].push_back(d);
      z[1].push_back(s);
      y.push_back(y_of(id));
    }
    n = static_cast<int>(y.size());
    double mean = 0.0;
    for (double x : y) mean += x / n;
    for (double& x : y) x -= mean;
  }

  // P = V^-1: the model has no fixed effect, the records are taken as
  // deviations from their mean.
  Dense p_matrix(const Theta& th, double* m2 = nullptr) const {
    Dense v(n);
    for (int e = 0; e < 2; ++e) {
      std::vector<std::vector<double>> za(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(q), 0.0));
      for (int i = 0; i < n; ++i)
        for (int l = 0; l < q; ++l)
          for (int m = 0; m < q; ++m) za[static_cast<std::size_t>(i)][static_cast<std::size_t>(l)] += z[e][static_cast<std::size_t>(i)][static_cast<std::size_t>(m)] * a(m, l);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          double s = 0.0;
          for (int l = 0; l < q; ++l) s += za[static_cast<std::size_t>(i)][static_cast<std::size_t>(l)] * z[e][static_cast<std::size_t>(j)][static_cast<std::size_t>(l)];
          v(i, j) += th[static_cast<std::size_t>(e + 1)] * s;
        }
    }
    for (int i = 0; i < n; ++i) v(i, i) += th[0];
    const Dense vi = spd_inverse(v);
    Dense pm = vi;
    if (m2) {
      *m2 = spd_logdet(v);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) *m2 += y[static_cast<std::size_t>(i)] * pm(i, j) * y[static_cast<std::size_t>(j)];
    }
    return pm;
  }

  Theta em_round(const Theta& th) const {
    const Dense pm = p_matrix(th);
    const std::vector<double> py = dense_times(pm, y);
    Theta out(3, 0.0);
    out[0] = em_residual_variance(pm, py, th[0]);
    for (int e = 0; e < 2; ++e) {
      const double s = th[static_cast<std::size_t>(e + 1)];
      // (Z G)(i, l) = s (Z A)(i, l).
      std::vector<double> zg(static_cast<std::size_t>(n) * q, 0.0);
      for (int i = 0; i < n; ++i)
        for (int l = 0; l < q; ++l)
          for (int m = 0; m < q; ++m) zg[static_cast<std::size_t>(l) * n + i] += s * z[e][static_cast<std::size_t>(i)][static_cast<std::size_t>(m)] * a(m, l);
      out[static_cast<std::size_t>(e + 1)] = em_effect_variance(pm, py, zg, a, ai, s);
    }
    return out;
  }
};

class EmSocial : public DenseEmRounds {
 protected:
  // Two EM rounds from the start values of the parameter file, each
  // against the dense update from the point the round started at.
  void expect_dense_rounds(const std::string& dilution, double mate) {
    set_up(social_par(dilution), {{"d.dat", social_data()}, {"p.ped", ped_text(false)}}, {"--emalg"});
    ASSERT_TRUE(options.randreg);
    ASSERT_EQ(estimates.nparm, 3);
    const DenseSocial dense(mate);
    auto point = [] { return Theta{estimates.parvec(1), estimates.parvec(2), estimates.parvec(3)}; };
    Theta from = point();
    ASSERT_NEAR(from[2], 0.3, 1e-12);
    maximise.emconv_like = 1e-11;
    double xlike = start_rounds(dense, from);
    std::int32_t iter = 0;
    for (int round = 1; round <= 2; ++round) {
      const Outcome one = capture([&] { em_algorithm(Maximiser::em, false, 1, iter, xlike, 0.0); });
      ASSERT_FALSE(one.stopped) << one.stop << one.out;
      const Theta want = dense.em_round(from), got = point();
      expect_point(got, want, "round " + std::to_string(round) + ", ");
      xlike = estimates.xbest;
      from = got;
    }
  }
};

TEST_F(EmSocial, RoundsEqualTheDenseUpdates) { expect_dense_rounds("", 1.0); }

// With a dilution of 0.5 each mate of a pen of three counts (1/2)^0.5.
TEST_F(EmSocial, RoundsWithADilutionEqualTheDenseUpdates) { expect_dense_rounds(" 0.5", std::sqrt(0.5)); }

}  // namespace

}  // namespace tarsil::testing
