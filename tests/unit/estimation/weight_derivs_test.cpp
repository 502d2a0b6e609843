// Weights scaled by a variance of the point (MACE: the residual variance of
// a record of weight w is s2e s2a / w, s2a the animal variance of its
// trait): the program's first derivatives and average-information matrix
// against a dense REML in which V, and each dV_k, carry the weights'
// dependence on the variances (one trait, and three traits with missing
// values and residual covariances; the residual variance itself scaling
// the weights; working variables from the solutions and from the
// relationship-weighted residual sums), at two points; AI-REML on the
// program's own derivatives reaching the dense maximum from two starts
// (one trait and two traits);
// EM rounds and sire-dam weights refused with a message.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "dense_reml.h"
#include "estimation/information/average_info.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/get_estimates.h"
#include "likelihood_fixture.h"
#include "linalg/qjroutines.h"
#include "state/maximise.h"
#include "state/weightedanal.h"

namespace tarsil::testing {
namespace {

double weight_of(int id) { return 0.5 + (id % 4) * 0.25; }

// The fixture's animals with records that carry additive genetic values
// (half the parents' values plus a Mendelian term) and residuals scaled by
// the weights, all from fixed sequences; the fixture's missing values kept.
std::vector<Animal> animals_with_signal() {
  std::vector<Animal> a = animals(true);
  std::map<int, std::array<double, 3>> g;
  for (Animal& x : a) {
    std::array<double, 3> v{};
    for (int t = 0; t < 3; ++t) {
      const double mendel = 1.5 * std::sin(2.1 * x.id + 1.7 * t) + 0.8 * std::sin(5.3 * x.id * (t + 1));
      const double ps = x.sire ? g[x.sire][static_cast<std::size_t>(t)] : 0.0;
      const double pd = x.dam ? g[x.dam][static_cast<std::size_t>(t)] : 0.0;
      v[static_cast<std::size_t>(t)] = 0.5 * (ps + pd) + mendel + 0.6 * std::sin(2.1 * x.id);
    }
    g[x.id] = v;
    for (int t = 0; t < 3; ++t) {
      if (x.y[t] == -99) continue;
      x.y[t] = 10.0 + 0.5 * x.sex + v[static_cast<std::size_t>(t)] +
               (1.1 * std::cos(3.7 * x.id * (t + 1) + t) + 0.5 * std::cos(1.9 * x.id)) / std::sqrt(weight_of(x.id));
    }
  }
  return a;
}

std::string weighted_data() {
  std::ostringstream s;
  s.precision(17);
  for (const Animal& a : animals_with_signal())
    if (a.id >= 13)
      s << a.id << " " << a.herd << " " << a.sex << " " << weight_of(a.id) << " " << a.y[0] << " " << a.y[1] << " "
        << a.y[2] << "\n";
  return s.str();
}

const char* columns = "DATA d.dat\nanimal\nherd 3\nsex 2\nwt\ny1\ny2\ny3\nEND\nPEDS p.ped\n";

std::string uni_par(double va, double ve, const char* matrix = "animal") {
  std::ostringstream s;
  s << columns << "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
    << "VAR animal 1\n" << va << "\nVAR residual 1\n" << ve << "\nSPECIAL\nWEIGHT wt MACE " << matrix << "\nEND\n";
  return s.str();
}

std::string muv_par(double f, int ntraits = 3, const char* matrix = "animal") {
  std::ostringstream s;
  s << columns << "ANALYSIS MUV " << ntraits << "\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
    << "TRAIT y1 1 -99\nTRAIT y2 2 -99\n" << (ntraits == 3 ? "TRAIT y3 3 -99\n" : "") << "END MODEL\n";
  if (ntraits == 3)
    s << "VAR animal 3\n" << 2.0 * f << " 0.5 0.3\n" << 1.5 * f << " 0.2\n" << 1.0 * f << "\n"
      << (std::string(matrix) == "animal" ? "VAR residual 3\n3.0 0.8 0.4\n2.5 0.6\n2.0\n"
                                          : "VAR residual 3\n2.0 0.6 0.4\n2.5 0.8\n3.0\n");
  else
    s << "VAR animal 2\n" << 2.0 * f << " 0.5\n" << 1.5 * f << "\nVAR residual 2\n3.0 0.8\n2.5\n";
  s << "SPECIAL\nWEIGHT wt MACE " << matrix << "\nEND\n";
  return s.str();
}

class MaceWeights : public Likelihood {
 protected:
  // The dense model of the records with the MACE factors f = s2a_t / w.
  static DenseReml dense_model(int ntraits, int mace_matrix = 1) {
    std::vector<DenseReml::Subject> subjects;
    std::vector<double> ys[3];
    const std::vector<Animal> data = animals_with_signal();
    for (const Animal& a : data)
      if (a.id >= 13)
        for (int t = 0; t < ntraits; ++t)
          if (a.y[t] != -99) ys[t].push_back(a.y[t]);
    std::vector<int> trait;
    std::vector<double> weight;
    for (const Animal& a : data) {
      if (a.id < 13) continue;
      DenseReml::Subject s;
      for (int t = 0; t < ntraits; ++t) {
        if (a.y[t] == -99) continue;
        const int tr = t + 1;
        Reference::Record rec;
        rec.y = a.y[t] - mean_of(ys[t]);
        rec.design = {{mudmap.fx_start(1, tr) + fixed_level(1, tr, a.herd), 1.0},
                      {mudmap.fx_start(2, tr) + fixed_level(2, tr, a.sex), 1.0},
                      {mudmap.rn_start(1) + ntraits * (animal_level(1, a.id) - 1) + tr, 1.0}};
        if (model.mean(tr)) rec.design.push_back({mmequations.neq_mean(tr), 1.0});
        s.recs.push_back(rec);
        s.traits.push_back(tr);
        trait.push_back(tr);
        weight.push_back(weight_of(a.id));
      }
      if (!s.recs.empty()) subjects.push_back(s);
    }
    DenseReml d(subjects, {{1, mudmap.rn_start(1), ntraits, relationship(pedigree(true), animal_ids(1))}});
    // The component of the animal variance of each trait.
    std::vector<int> comp(static_cast<std::size_t>(ntraits) + 1, -1);
    for (int p = 1; p <= estimates.nparm; ++p)
      if (estimates.iparnos(1, p) == mace_matrix && estimates.iparnos(2, p) == estimates.iparnos(3, p))
        comp[static_cast<std::size_t>(estimates.iparnos(2, p))] = p - 1;
    for (int t = 1; t <= ntraits; ++t) EXPECT_GE(comp[static_cast<std::size_t>(t)], 0);
    d.residual_scale(
        [=](const std::vector<double>& s, int a) {
          return s[static_cast<std::size_t>(comp[static_cast<std::size_t>(trait[static_cast<std::size_t>(a)])])] /
                 weight[static_cast<std::size_t>(a)];
        },
        [=](const std::vector<double>&, int a, int c) {
          return c == comp[static_cast<std::size_t>(trait[static_cast<std::size_t>(a)])]
                     ? 1.0 / weight[static_cast<std::size_t>(a)]
                     : 0.0;
        });
    return d;
  }
};

struct PointCase {
  const char* name;
  int ntraits;
  double va, ve;  // the point: starting values (univariate) or the animal matrix's scale
  int mace_matrix = 1;  // the matrix whose variance scales the weights (0: the residual itself)
  bool super = false;   // working variables from the relationship-weighted residual sums
};
class MaceWeightsAtPoints : public MaceWeights, public ::testing::WithParamInterface<PointCase> {};

// Derivatives against central differences of the dense log L (and the
// dense gradient), the average information against the dense one.
TEST_P(MaceWeightsAtPoints, DerivativesAndAverageInformation) {
  const PointCase& c = GetParam();
  const char* matrix = c.mace_matrix == 0 ? "residual" : "animal";
  set_up(c.ntraits == 1 ? uni_par(c.va, c.ve, matrix) : muv_par(c.va, c.ntraits, matrix),
         {{"d.dat", weighted_data()}, {"p.ped", ped_text(true)}},
         c.super ? std::vector<std::string>{"--aireml", "--super"} : std::vector<std::string>{"--aireml"});
  ASSERT_EQ(options.superai, c.super);
  ASSERT_TRUE(options.weighted);
  ASSERT_EQ(weightedanal.weigh_type, "macewt");
  ASSERT_EQ(weightedanal.imace, c.mace_matrix);
  const DenseReml dense = dense_model(c.ntraits, c.mace_matrix);
  const int m = dense.components();
  ASSERT_EQ(m, estimates.nparm);
  const std::vector<double> sigma = DenseReml::components_of(estimates.parvec);
  const Value v = evaluate(1);
  const DenseReml::Result at = dense.evaluate(sigma);
  ASSERT_TRUE(at.ok);
  EXPECT_NEAR(at.m2, v.m2, 1e-8 * std::abs(v.m2));

  const Outcome ai = capture([] { average_info(1); });
  ASSERT_FALSE(ai.stopped) << ai.stop << ai.out;
  const base::Vec<double> devl2 = derivs.devl2;
  evaluate(1);
  const Outcome d1 = capture([] { derivatives_mmm(); });
  ASSERT_FALSE(d1.stopped) << d1.stop << d1.out;

  double big = 0.0;
  for (double x : at.ai) big = std::max(big, std::abs(x));
  for (int p = 0; p < m; ++p) {
    std::vector<double> up = sigma, dn = sigma;
    const double h = 1e-4 * (std::abs(sigma[static_cast<std::size_t>(p)]) + 0.5);
    up[static_cast<std::size_t>(p)] += h;
    dn[static_cast<std::size_t>(p)] -= h;
    const double fd = -0.5 * (dense.evaluate(up, false).m2 - dense.evaluate(dn, false).m2) / (2.0 * h);
    const double tol = 2e-5 * (1.0 + std::abs(fd));
    EXPECT_NEAR(at.grad[static_cast<std::size_t>(p)], fd, tol) << "dense gradient, parameter " << p + 1;
    EXPECT_NEAR(derivs.devl1(p + 1), fd, tol) << "parameter " << p + 1;
    for (int q = p; q < m; ++q)
      EXPECT_NEAR(devl2(ihmssf(p + 1, q + 1, m)), -at.ai[static_cast<std::size_t>(p) * m + q], 1e-9 * big)
          << "element " << p + 1 << ", " << q + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Points, MaceWeightsAtPoints,
                         ::testing::Values(PointCase{"OneTraitFirst", 1, 2.0, 3.0},
                                           PointCase{"OneTraitSecond", 1, 0.7, 5.0},
                                           PointCase{"ThreeTraitsFirst", 3, 1.0, 0.0},
                                           PointCase{"ThreeTraitsSecond", 3, 2.0, 0.0},
                                           PointCase{"ResidualScalesFirst", 1, 2.0, 3.0, 0},
                                           PointCase{"ResidualScalesSecond", 1, 0.7, 1.5, 0},
                                           PointCase{"ResidualScalesThreeTraits", 3, 1.0, 0.0, 0},
                                           PointCase{"OneTraitSuper", 1, 0.7, 5.0, 1, true},
                                           PointCase{"ThreeTraitsSuper", 3, 1.0, 0.0, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// AI-REML on the program's own derivatives and average information reaches
// the dense REML maximum from two starts.
class MaceWeightsFit : public MaceWeights, public ::testing::WithParamInterface<PointCase> {};

TEST_P(MaceWeightsFit, AiRemlReachesTheDenseMaximum) {
  const PointCase& c = GetParam();
  set_up(c.ntraits == 1 ? uni_par(c.va, c.ve) : muv_par(c.va, c.ntraits), {{"d.dat", weighted_data()}, {"p.ped", ped_text(true)}},
         {"--aireml"});
  const DenseReml dense = dense_model(c.ntraits);
  ASSERT_EQ(dense.components(), estimates.nparm);
  double m2max = 0.0;
  const std::vector<double> want = dense.maximise(DenseReml::components_of(estimates.parvec), m2max);
  maximise.search_type = 1;
  maximise.aireml_its = 40;
  maximise.aiconv_norm = 1e-7;
  maximise.aiconv_like = 1e-9;
  maximise.ncycle = 1;
  const Outcome out = capture([] { get_estimates(chosen_road()); });
  ASSERT_FALSE(out.stopped) << out.stop << out.out;
  EXPECT_TRUE(maximise.converged) << out.out;
  const std::vector<double> got = DenseReml::components_of(estimates.parbest);
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(got[k], want[k], 1e-4 * std::max(std::abs(want[k]), 0.1)) << "component " << k + 1;
  EXPECT_NEAR(estimates.xbest, -0.5 * m2max, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Starts, MaceWeightsFit,
                         ::testing::Values(PointCase{"OneTraitLow", 1, 0.5, 1.0},
                                           PointCase{"OneTraitHigh", 1, 4.0, 6.0},
                                           PointCase{"TwoTraitsLow", 2, 0.5, 0.0},
                                           PointCase{"TwoTraitsHigh", 2, 2.0, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The matrices of the point are read with the residual matrix at its own
// step, whatever step a loop left behind: the weights' variances (and the
// best point's file) are those of the parameters.
TEST_F(MaceWeights, PointMatricesWhateverTheStepLeftBehind) {
  set_up(muv_par(1.0, 3, "residual"), {{"d.dat", weighted_data()}, {"p.ped", ped_text(true)}}, {"--aireml"});
  for (int k = 0; k <= 1; ++k)
    EXPECT_GE(estimates.index(1, k), 1);
  for (std::int32_t step : {1, 2}) {
    estimates.mestep = step;
    base::Mat<double> covs("covs");
    const Outcome o = capture([&] { point_matrices(estimates.parvec, covs); });
    ASSERT_FALSE(o.stopped) << o.stop;
    for (int k = 0; k <= 1; ++k)
      for (int i = 1; i <= 6; ++i) EXPECT_NEAR(covs(i, k), model.cov(i, k), 1e-12) << "step " << step << ", matrix " << k;
  }
}

// EM rounds hold the weights fixed in their residual step: refused, naming
// AI-REML.
TEST_F(MaceWeights, EmRoundsAreRefused) {
  set_up(uni_par(2.0, 3.0), {{"d.dat", weighted_data()}, {"p.ped", ped_text(true)}}, {"--emalg"});
  const Outcome out = capture([] { get_estimates(chosen_road()); });
  ASSERT_TRUE(out.stopped);
  EXPECT_NE(out.stop.find("use AI-REML (run option --aireml)"), std::string::npos) << out.stop;
}

// Sire-dam weights: the part of the derivatives through the weights is no
// combination of the residual elements' derivatives; derivatives and the
// average information refuse them with a message.
TEST_F(MaceWeights, SireDamWeightsAreRefusedByTheDerivatives) {
  set_up(uni_par(2.0, 3.0), {{"d.dat", weighted_data()}, {"p.ped", ped_text(true)}}, {"--aireml"});
  evaluate(1);
  weightedanal.weigh_type = "sirdam";
  for (auto run : {+[] { average_info(1); }, +[] { derivatives_mmm(); }}) {
    const Outcome out = capture(run);
    ASSERT_TRUE(out.stopped);
    EXPECT_NE(out.stop.find("AI-REML is not available for this weighting"), std::string::npos) << out.stop;
  }
  weightedanal.weigh_type = "macewt";
}

}  // namespace
}  // namespace tarsil::testing
