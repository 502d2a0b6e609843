// EM and PX-EM rounds of animal models with repeated records and the
// permanent environment of the animal carried by the residuals (PEQ),
// against the REML maximum found in the test by Newton steps on the dense
// log likelihood (dense_reml.h): one trait and two traits (records of one
// occasion share the temporary residual covariances), from two starts.
// With a PEQ effect the parameters stay the elements of Cholesky factors
// under EM: every round's log L is the dense one at the matrices it
// reports, and no round loses log L.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/em/pxem/pxem.h"
#include "likelihood_fixture.h"
#include "state/maximise.h"
#include "state/options.h"
#include "state/residualvars.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

// Animals 1..180: 30 founders (sires 1..10, dams 11..30) without records,
// then 150 offspring with 2 to 4 records each, the herd changing with the
// occasion; two traits with genetic (1.5, 0.4, 1.0), permanent (1.0, 0.3,
// 0.6) and temporary (2.0, 0.5, 1.2) covariances.
struct Occasion {
  int id, herd;
  double y[2];
};

std::vector<PedLine> peq_pedigree() {
  std::vector<PedLine> p;
  for (int i = 1; i <= 180; ++i)
    p.push_back(i <= 30 ? PedLine{i, 0, 0} : PedLine{i, 1 + (i * 7) % 10, 11 + (i * 13) % 20});
  return p;
}

std::vector<Occasion> occasions() {
  std::mt19937 gen(20261219);
  auto normal = [&] {
    const double u1 = (gen() + 1.0) / 4294967297.0, u2 = (gen() + 1.0) / 4294967297.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  auto pair = [&](double v1, double c, double v2) {
    const double z1 = normal(), z2 = normal();
    const double l11 = std::sqrt(v1), l21 = c / l11, l22 = std::sqrt(v2 - l21 * l21);
    return std::array<double, 2>{l11 * z1, l21 * z1 + l22 * z2};
  };
  const std::vector<PedLine> ped = peq_pedigree();
  std::vector<std::array<double, 2>> bv(181);
  std::vector<Occasion> o;
  for (const PedLine& a : ped) {
    std::array<double, 2> g = pair(1.5, 0.4, 1.0);
    if (a.sire > 0)
      for (int t = 0; t < 2; ++t)
        g[static_cast<std::size_t>(t)] = 0.5 * (bv[static_cast<std::size_t>(a.sire)][static_cast<std::size_t>(t)] +
                                                bv[static_cast<std::size_t>(a.dam)][static_cast<std::size_t>(t)]) +
                                         std::sqrt(0.5) * g[static_cast<std::size_t>(t)];
    bv[static_cast<std::size_t>(a.id)] = g;
    if (a.id <= 30) continue;
    const std::array<double, 2> pe = pair(1.0, 0.3, 0.6);
    for (int r = 0; r < 2 + a.id % 3; ++r) {
      const std::array<double, 2> e = pair(2.0, 0.5, 1.2);
      Occasion x{a.id, 1 + (a.id + r) % 3, {0, 0}};
      for (int t = 0; t < 2; ++t)
        x.y[t] = (t == 0 ? 10.0 : 4.0) + 0.6 * (x.herd - 2) + g[static_cast<std::size_t>(t)] +
                 pe[static_cast<std::size_t>(t)] + e[static_cast<std::size_t>(t)];
      o.push_back(x);
    }
  }
  return o;
}

std::string peq_ped() {
  std::ostringstream s;
  for (const PedLine& p : peq_pedigree()) s << p.id << " " << p.sire << " " << p.dam << "\n";
  return s.str();
}

// animal, animal again as the permanent environment, herd, y1, y2.
std::string peq_data() {
  std::ostringstream s;
  s.precision(17);
  for (const Occasion& o : occasions()) s << o.id << " " << o.id << " " << o.herd << " " << o.y[0] << " " << o.y[1] << "\n";
  return s.str();
}

const char* peq_columns = "DATA d.dat\nanimal\npe 180\nherd 3\ny1\ny2\nEND\nPEDS p.ped\n";

std::string univariate_par(const char* animal, const char* pe, const char* residual) {
  return std::string(peq_columns) +
         "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nRAN pe PEQ\nTRAIT y1 -99\nEND MODEL\nVAR animal 1\n" +
         animal + "\nVAR pe 1\n" + pe + "\nVAR residual 1\n" + residual + "\n";
}

std::string bivariate_par(const char* animal, const char* pe, const char* residual) {
  return std::string(peq_columns) +
         "ANALYSIS MUV 2\nMODEL EQ\nFIX herd\nRAN animal NRM\nRAN pe PEQ\nTRAIT y1 1 -99\nTRAIT y2 2 -99\n"
         "END MODEL\nVAR animal 2\n" +
         animal + "\nVAR pe 2\n" + pe + "\nVAR residual 2\n" + residual + "\nSPECIAL\nRPTCOV ALIGNED\nEND\n";
}

// The dense model of ntraits traits: herd and animal in the design, the
// permanent environment (random effect 2) through the covariances of an
// animal's records.
DenseReml dense_model(int ntraits) {
  std::vector<double> ys[2];
  const std::vector<Occasion> data = occasions();
  for (const Occasion& o : data)
    for (int t = 0; t < ntraits; ++t) ys[t].push_back(o.y[t]);
  std::vector<DenseReml::Subject> subjects;
  int occasion = 0, id = -1;
  for (const Occasion& o : data) {
    if (o.id != id) {
      subjects.emplace_back();
      id = o.id;
      occasion = 0;
    }
    ++occasion;
    for (int t = 0; t < ntraits; ++t) {
      const int tr = t + 1;
      Reference::Record rec;
      rec.y = o.y[t] - mean_of(ys[t]);
      rec.design = {{mudmap.fx_start(1, tr) + fixed_level(1, tr, o.herd), 1.0},
                    {mudmap.rn_start(1) + ntraits * (animal_level(1, o.id) - 1) + tr, 1.0}};
      if (model.mean(tr)) rec.design.push_back({mmequations.neq_mean(tr), 1.0});
      subjects.back().recs.push_back(rec);
      subjects.back().traits.push_back(tr);
      subjects.back().occasions.push_back(occasion);
    }
  }
  std::vector<DenseReml::Random> randoms;
  randoms.push_back({1, mudmap.rn_start(1), ntraits, relationship(peq_pedigree(), animal_ids(1))});
  return DenseReml(subjects, randoms, residualvars.krndpeq);
}

}  // namespace

class EmPeq : public Likelihood {
 protected:
  void SetUp() override {
    Likelihood::SetUp();
#ifdef _OPENMP
    omp_set_num_threads(1);  // small models: threads only cost on a loaded machine
#endif
  }

  // Rounds from the starting point: the first `checked` one call each, each
  // not losing log L and with the log L of the dense model at the matrices
  // it leaves, then one call to convergence (at most `most` rounds) that
  // loses no log L either.
  static void climb(const DenseReml& dense, bool px, int checked, int most) {
    maximise.emconv_like = 1e-10;
    const Value start = evaluate(1);
    EXPECT_NEAR(dense.evaluate(DenseReml::components_of(estimates.parvec), false).m2, -2.0 * start.logl, 1e-6);
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    std::int32_t iter = 0;
    double xlike = start.logl;
    for (int r = 0; r < checked; ++r) {
      Maximiser ended = Maximiser::em;
      const Outcome out = capture([&] { ended = em_algorithm(em_phase(px), false, 1, iter, xlike, 0.0); });
      ASSERT_FALSE(out.stopped) << out.stop << out.out;
      EXPECT_GE(maximise.cchanges(3, 1), 0.0) << "round " << iter << " lost log L" << out.out;
      EXPECT_EQ(ended, em_phase(px)) << "expanded round " << iter << " rejected";
      const DenseReml::Result d = dense.evaluate(DenseReml::components_of(estimates.parvec), false);
      ASSERT_TRUE(d.ok);
      EXPECT_NEAR(-0.5 * d.m2, estimates.xbest, 1e-6) << "round " << iter;
      xlike = estimates.xbest;
      if (::testing::Test::HasFailure()) return;
    }
    const Outcome out = capture([&] { em_algorithm(em_phase(px), false, most, iter, xlike, 0.0); });
    ASSERT_FALSE(out.stopped) << out.stop << out.out;
    EXPECT_EQ(out.out.find("wrong step"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("rejected"), std::string::npos) << out.out;
    EXPECT_TRUE(maximise.converged) << "after " << iter << " rounds";
  }

  // The rounds from the start of par reach the dense REML maximum.
  void expect_maximum(const std::string& par, int ntraits, bool px) {
    set_up(par, {{"d.dat", peq_data()}, {"p.ped", peq_ped()}}, {px ? "--pxem" : "--emalg"});
    ASSERT_GE(residualvars.krndpeq, 1);
    ASSERT_EQ(numbers.nq_repeats, ntraits);  // every trait of a line counted
    // Under EM the PEQ effect keeps the parameters of the factors.
    for (std::int32_t k = 0; k <= numbers.krand; ++k) ASSERT_EQ(estimates.para_form(k), "Variance") << k;
    const DenseReml dense = dense_model(ntraits);
    ASSERT_EQ(dense.components(), estimates.nparm);
    double m2max = 0;
    const std::vector<double> want = dense.maximise(DenseReml::components_of(estimates.parvec), m2max);
    climb(dense, px, 6, 20000);
    if (::testing::Test::HasFailure()) return;
    EXPECT_NEAR(estimates.xbest, -0.5 * m2max, 1e-6);
    const std::vector<double> got = DenseReml::components_of(estimates.parvec);
    for (std::size_t m = 0; m < want.size(); ++m)
      EXPECT_NEAR(got[m], want[m], 1e-4 * std::abs(want[m]))
          << "component " << m + 1 << " (" << estimates.parnames(static_cast<std::int32_t>(m + 1)) << ")";
  }
};

struct PeqStart {
  const char* name;
  int ntraits;
  const char *animal, *pe, *residual;
};

class EmPeqStarts : public EmPeq, public ::testing::WithParamInterface<PeqStart> {};

TEST_P(EmPeqStarts, EmRoundsReachTheRemlMaximum) {
  const PeqStart& s = GetParam();
  expect_maximum(s.ntraits == 1 ? univariate_par(s.animal, s.pe, s.residual) : bivariate_par(s.animal, s.pe, s.residual),
                 s.ntraits, false);
}

TEST_P(EmPeqStarts, PxemRoundsReachTheRemlMaximum) {
  const PeqStart& s = GetParam();
  expect_maximum(s.ntraits == 1 ? univariate_par(s.animal, s.pe, s.residual) : bivariate_par(s.animal, s.pe, s.residual),
                 s.ntraits, true);
}

// Two starts each: small variances (the factors' diagonals on the log
// scale) and large ones, with the larger variance on the first and on the
// last trait.
INSTANTIATE_TEST_SUITE_P(
    Starts, EmPeqStarts,
    ::testing::Values(PeqStart{"OneTraitSmall", 1, "0.2", "0.1", "0.5"},
                      PeqStart{"OneTraitLarge", 1, "4.0", "3.0", "5.0"},
                      PeqStart{"TwoTraitsFirstLarger", 2, "3.0 0.0\n1.0", "2.0 0.5\n0.5", "4.0 -0.5\n1.0"},
                      PeqStart{"TwoTraitsLastLarger", 2, "0.2 0.05\n2.0", "0.1 0.0\n1.5", "0.5 0.1\n3.0"}),
    [](const ::testing::TestParamInfo<PeqStart>& i) { return std::string(i.param.name); });

}  // namespace tarsil::testing
