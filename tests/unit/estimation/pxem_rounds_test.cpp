// Parameter-expanded EM rounds on small animal models, against the REML
// maximum found in the test by Newton steps on the dense log likelihood
// (dense_reml.h): one random effect (the per-effect regression) and two
// traits with the animal and its dam's environment (the joint regression).
// Each round may not lose log L, and from a poor start the expanded rounds
// climb faster than plain EM rounds.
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
#include "state/levels.h"
#include "state/maximise.h"
#include "state/options.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

// Animals 1..700: 100 founders (sires 1..20, dams 21..100), then 600
// offspring; records on the offspring, two traits with genetic (2.0, 0.8,
// 1.6), dam (0.8, 0.2, 0.6) and residual (1.0, 0.3, 0.9) covariances,
// four herds (or as many as asked), some values missing. Without dam_effect
// the dam's covariances are left out of the records.
struct Calf {
  int id, sire, dam, herd;
  double y[2];
};

std::vector<Calf> calves(bool dam_effect = true, int herds = 4) {
  std::mt19937 gen(4711);
  auto normal = [&] {
    const double u1 = (gen() + 1.0) / 4294967297.0, u2 = (gen() + 1.0) / 4294967297.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  auto pair = [&](double v1, double c, double v2) {
    const double z1 = normal(), z2 = normal();
    const double l11 = std::sqrt(v1), l21 = c / l11, l22 = std::sqrt(v2 - l21 * l21);
    return std::array<double, 2>{l11 * z1, l21 * z1 + l22 * z2};
  };
  std::vector<Calf> a;
  std::vector<std::array<double, 2>> bv(701), de(701);
  for (int i = 1; i <= 700; ++i) {
    Calf x{i, 0, 0, 1 + i % herds, {-99, -99}};
    std::array<double, 2> g = pair(2.0, 0.8, 1.6);
    de[static_cast<std::size_t>(i)] = pair(0.8, 0.2, 0.6);
    if (i > 100) {
      x.sire = 1 + (i * 7) % 20;
      x.dam = 21 + (i * 11) % 80;
      for (int t = 0; t < 2; ++t)
        g[static_cast<std::size_t>(t)] = 0.5 * (bv[static_cast<std::size_t>(x.sire)][static_cast<std::size_t>(t)] +
                                                bv[static_cast<std::size_t>(x.dam)][static_cast<std::size_t>(t)]) +
                                         std::sqrt(0.5) * g[static_cast<std::size_t>(t)];
      const std::array<double, 2> e = pair(1.0, 0.3, 0.9);
      const double herd = 0.7 * ((x.herd - 1) % 4 - 1);
      for (int t = 0; t < 2; ++t)
        x.y[t] = (t == 0 ? 10.0 : 4.0) + herd + g[static_cast<std::size_t>(t)] +
                 (dam_effect ? de[static_cast<std::size_t>(x.dam)][static_cast<std::size_t>(t)] : 0.0) +
                 e[static_cast<std::size_t>(t)];
      if (i % 11 == 3) x.y[0] = -99;
      if (i % 7 == 5) x.y[1] = -99;
    }
    bv[static_cast<std::size_t>(i)] = g;
    a.push_back(x);
  }
  return a;
}

std::string calf_ped() {
  std::ostringstream s;
  for (const Calf& a : calves()) s << a.id << " " << a.sire << " " << a.dam << "\n";
  return s.str();
}

std::string calf_data(bool dam_effect = true, int herds = 4, int last = 700) {
  std::ostringstream s;
  s.precision(17);
  for (const Calf& a : calves(dam_effect, herds))
    if (a.id > 100 && a.id <= last) s << a.id << " " << a.dam << " " << a.herd << " " << a.y[0] << " " << a.y[1] << "\n";
  return s.str();
}

const char* calf_columns = "DATA d.dat\nanimal\ndam 100\nherd 4\ny1\ny2\nEND\nPEDS p.ped\n";

std::vector<PedLine> calf_pedigree() {
  std::vector<PedLine> p;
  for (const Calf& a : calves()) p.push_back({a.id, a.sire, a.dam});
  return p;
}

// The level of a code of random effect k that has no relationship matrix.
int code_level(int k, int code) {
  for (int l = 1; l <= levels.rn_nlev(k, 1); ++l)
    if (levels.rn_codes(l, k, 1) == code) return l;
  ADD_FAILURE() << "code " << code << " of random effect " << k << " not found";
  return 0;
}

// The dense model of the data for ntraits traits (1 or 2), with the dam's
// environment as a second random effect when dam is set; the records of
// calves 101..last.
DenseReml dense_model(int ntraits, bool dam, int herds = 4, int last = 700) {
  std::vector<DenseReml::Subject> subjects;
  std::vector<double> ys[2];
  const std::vector<Calf> data = calves(dam, herds);
  for (const Calf& a : data)
    if (a.id > 100 && a.id <= last)
      for (int t = 0; t < ntraits; ++t)
        if (a.y[t] != -99) ys[t].push_back(a.y[t]);
  for (const Calf& a : data) {
    if (a.id <= 100 || a.id > last) continue;
    DenseReml::Subject s;
    for (int t = 0; t < ntraits; ++t) {
      if (a.y[t] == -99) continue;
      const int tr = t + 1;
      Reference::Record rec;
      rec.y = a.y[t] - mean_of(ys[t]);
      rec.design = {{mudmap.fx_start(1, tr) + fixed_level(1, tr, a.herd), 1.0},
                    {mudmap.rn_start(1) + ntraits * (animal_level(1, a.id) - 1) + tr, 1.0}};
      if (dam) rec.design.push_back({mudmap.rn_start(2) + ntraits * (code_level(2, a.dam) - 1) + tr, 1.0});
      if (model.mean(tr)) rec.design.push_back({mmequations.neq_mean(tr), 1.0});
      s.recs.push_back(rec);
      s.traits.push_back(tr);
    }
    if (!s.recs.empty()) subjects.push_back(s);
  }
  std::vector<DenseReml::Random> randoms;
  randoms.push_back({1, mudmap.rn_start(1), ntraits, relationship(calf_pedigree(), animal_ids(1))});
  if (dam) {
    Dense id(levels.rn_nlev(2, 1));
    for (int l = 0; l < id.n; ++l) id(l, l) = 1.0;
    randoms.push_back({2, mudmap.rn_start(2), ntraits, id});
  }
  return DenseReml(subjects, randoms);
}

const std::string univariate_par = std::string(calf_columns) +
                                   "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                                   "VAR animal 1\n0.05\nVAR residual 1\n3.0\n";
const std::string two_effect_par = std::string(calf_columns) +
                                   "ANALYSIS MUV 2\nMODEL EQ\nFIX herd\nRAN animal NRM\nRAN dam IDE\n"
                                   "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
                                   "VAR animal 2\n0.1 0.0\n0.1\nVAR dam 2\n0.05 0.0\n0.05\n"
                                   "VAR residual 2\n3.0 0.5\n2.5\n";
// Two traits, the animal alone, twenty herds: small herds leave the factor
// sparse enough that a calf's equation of a trait it has no record of meets
// the herd of its other trait only where the ordering links them.
const std::string two_trait_par = "DATA d.dat\nanimal\ndam 100\nherd 20\ny1\ny2\nEND\nPEDS p.ped\n"
                                  "ANALYSIS MUV 2\nMODEL EQ\nFIX herd\nRAN animal NRM\n"
                                  "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
                                  "VAR animal 2\n2.0 0.8\n1.6\nVAR residual 2\n1.0 0.3\n0.9\n";

}  // namespace

class PxemRounds : public Likelihood {
 protected:
  void SetUp() override {
    Likelihood::SetUp();
#ifdef _OPENMP
    omp_set_num_threads(1);  // small models: threads only cost on a loaded machine
#endif
  }

  // Single rounds, one call each, from the starting point (each checked
  // not to lose log L and, with PX-EM, to keep the expansion: no round
  // rejected), then one call of rounds to convergence. Returns the log L
  // after each single round; the converged log L is estimates.xbest.
  static std::vector<double> rounds(bool px, int single, int most) {
    maximise.emconv_like = 1e-11;
    const Value start = evaluate(1);
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    std::int32_t iter = 0;
    double xlike = start.logl;
    std::vector<double> got;
    for (int r = 0; r < single; ++r) {
      Maximiser ended = Maximiser::em;
      const Outcome out = capture([&] { ended = em_algorithm(em_phase(px), false, 1, iter, xlike, 0.0); });
      EXPECT_FALSE(out.stopped) << out.stop << out.out;
      EXPECT_GE(maximise.cchanges(3, 1), 0.0) << "round " << iter << " lost log L";
      EXPECT_EQ(ended, em_phase(px)) << "expanded round " << iter << " rejected";
      xlike = estimates.xbest;
      got.push_back(xlike);
      if (::testing::Test::HasFailure()) return got;
    }
    if (most > 0) {
      const Outcome out = capture([&] { em_algorithm(em_phase(px), false, most, iter, xlike, 0.0); });
      EXPECT_FALSE(out.stopped) << out.stop << out.out;
      EXPECT_EQ(out.out.find("wrong step"), std::string::npos) << out.out;
      EXPECT_TRUE(maximise.converged) << "after " << iter << " rounds";
    }
    return got;
  }
};

// One random effect: the per-effect regression. From a poor start the
// first expanded round gains more than a plain round, the expanded rounds
// reach the dense maximum in fewer rounds, and the point they reach is the
// dense maximum.
TEST_F(PxemRounds, OneRandomEffectReachesTheRemlMaximumFasterThanEm) {
  set_up(univariate_par, {{"d.dat", calf_data(false)}, {"p.ped", calf_ped()}}, {"--pxem"});
  ASSERT_EQ(estimates.nparm, 2);
  const DenseReml dense = dense_model(1, false);
  const std::vector<double> start = DenseReml::components_of(estimates.parvec);
  double m2max = 0;
  const std::vector<double> want = dense.maximise(start, m2max);
  const double lmax = -0.5 * m2max;
  const double start_logl = evaluate(-1).logl;
  EXPECT_NEAR(dense.evaluate(start, false).m2, -2.0 * start_logl, 1e-8 * m2max);

  const std::vector<double> px = rounds(true, 10, 5000);
  ASSERT_EQ(px.size(), 10u);
  EXPECT_NEAR(estimates.xbest, lmax, 1e-6);
  const std::vector<double> got = DenseReml::components_of(estimates.parvec);
  for (std::size_t m = 0; m < want.size(); ++m) EXPECT_NEAR(got[m], want[m], 1e-3 * want[m]) << m;

  set_up(univariate_par, {{"d.dat", calf_data(false)}, {"p.ped", calf_ped()}}, {"--emalg"});
  const std::vector<double> em = rounds(false, 10, 0);
  ASSERT_EQ(em.size(), 10u);
  // From the poor start the first expanded round gains more than a plain
  // one, and after five rounds the expanded ones are nearer the maximum
  // than plain ones after ten.
  EXPECT_GT(px[0] - start_logl, 1.5 * (em[0] - start_logl));
  EXPECT_LT(lmax - px[4], lmax - em[9]);
}

// Two traits, the animal and the dam's environment: the joint regression
// of both effects (two 2 x 2 expansion matrices), to the dense maximum.
TEST_F(PxemRounds, TwoTraitsTwoRandomEffectsReachTheRemlMaximum) {
  set_up(two_effect_par, {{"d.dat", calf_data()}, {"p.ped", calf_ped()}}, {"--pxem"});
  ASSERT_EQ(estimates.nparm, 9);
  const DenseReml dense = dense_model(2, true);
  ASSERT_EQ(dense.components(), 9);
  const std::vector<double> start = DenseReml::components_of(estimates.parvec);
  EXPECT_NEAR(dense.evaluate(start, false).m2, -2.0 * evaluate(-1).logl, 1e-8 * std::abs(evaluate(-1).m2));
  double m2max = 0;
  const std::vector<double> want = dense.maximise(start, m2max);
  const double lmax = -0.5 * m2max;

  const std::vector<double> px = rounds(true, 10, 5000);
  ASSERT_EQ(px.size(), 10u);
  EXPECT_NEAR(estimates.xbest, lmax, 1e-6);
  const std::vector<double> got = DenseReml::components_of(estimates.parvec);
  for (std::size_t m = 0; m < want.size(); ++m)
    EXPECT_NEAR(got[m], want[m], 2e-3 * std::max(std::abs(want[m]), 0.1)) << "component " << m + 1;

  set_up(two_effect_par, {{"d.dat", calf_data()}, {"p.ped", calf_ped()}}, {"--emalg"});
  const std::vector<double> em = rounds(false, 10, 0);
  ASSERT_EQ(em.size(), 10u);
  EXPECT_GT(px[0], em[0]);
  EXPECT_LT(lmax - px[4], lmax - em[9]);
}

// Diagonal covariance matrices on the scale of their variances (--nologd:
// otherwise they take the reduced-rank road) take a diagonal expansion,
// which keeps them diagonal: the dam's matrix in the joint regression of
// two effects, and the animal's in the regression of one effect; each
// round keeps its expansion and the rounds reach the dense maximum.
struct DiagonalCase {
  const char* name;
  bool dam;
  std::string par;
  int nparm;
};

class PxemDiagonal : public PxemRounds, public ::testing::WithParamInterface<DiagonalCase> {};

TEST_P(PxemDiagonal, RoundsReachTheRemlMaximum) {
  const DiagonalCase& c = GetParam();
  set_up(c.par, {{"d.dat", calf_data(c.dam, 4, 400)}, {"p.ped", calf_ped()}}, {"--pxem", "--nologd"});
  ASSERT_FALSE(options.principal);
  ASSERT_EQ(estimates.nparm, c.nparm);
  ASSERT_TRUE(model.diagonal(c.dam ? 2 : 1));
  const DenseReml dense = dense_model(2, c.dam, 4, 400);
  ASSERT_EQ(dense.components(), c.nparm);
  const std::vector<double> start = DenseReml::components_of(estimates.parvec);
  double m2max = 0;
  const std::vector<double> want = dense.maximise(start, m2max);
  rounds(true, 5, 5000);
  EXPECT_NEAR(estimates.xbest, -0.5 * m2max, 1e-6);
  const std::vector<double> got = DenseReml::components_of(estimates.parvec);
  for (std::size_t m = 0; m < want.size(); ++m)
    EXPECT_NEAR(got[m], want[m], 2e-3 * std::max(std::abs(want[m]), 0.1)) << "component " << m + 1;
}

INSTANTIATE_TEST_SUITE_P(
    Regressions, PxemDiagonal,
    ::testing::Values(
        DiagonalCase{"Joint", true,
                     std::string(calf_columns) +
                         "ANALYSIS MUV 2\nMODEL EQ\nFIX herd\nRAN animal NRM\nRAN dam IDE\n"
                         "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
                         "VAR animal 2\n0.1 0.0\n0.1\nVAR dam 2 DIA\n0.05 0.05\nVAR residual 2\n3.0 0.5\n2.5\n",
                     8},
        DiagonalCase{"OneEffect", false,
                     std::string(calf_columns) +
                         "ANALYSIS MUV 2\nMODEL EQ\nFIX herd\nRAN animal NRM\n"
                         "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
                         "VAR animal 2 DIA\n0.3 0.2\nVAR residual 2\n3.0 0.5\n2.5\n",
                     5}),
    [](const auto& info) { return std::string(info.param.name); });

// Two traits with one random effect (the per-effect regression of a 2 x 2
// expansion matrix), records missing one trait or the other, in many small
// herds. At the REML maximum the expansion matrix is the identity (as its
// detail lines show it), so that an expanded round keeps the point.
TEST_F(PxemRounds, TwoTraitsOneRandomEffectWithMissingTraitsKeepTheRemlMaximum) {
  const int herds = 20, last = 400;
  set_up(two_trait_par, {{"d.dat", calf_data(false, herds, last)}, {"p.ped", calf_ped()}}, {"--pxem"});
  ASSERT_EQ(estimates.nparm, 6);
  const DenseReml dense = dense_model(2, false, herds, last);
  // Newton steps on the dense log likelihood from the generating values,
  // to a gradient far below what the expansion matrix is checked to.
  std::vector<double> want = DenseReml::components_of(estimates.parvec);
  DenseReml::Result r = dense.evaluate(want);
  const int m = dense.components();
  for (int it = 0; it < 20; ++it) {
    double gnorm = 0;
    for (double g : r.grad) gnorm += g * g;
    if (std::sqrt(gnorm) < 1e-8) break;
    Dense ai(m);
    for (int c = 0; c < m; ++c)
      for (int d = 0; d < m; ++d) ai(c, d) = r.ai[static_cast<std::size_t>(c * m + d)];
    const Dense inv = spd_inverse(ai);
    for (int c = 0; c < m; ++c)
      for (int d = 0; d < m; ++d) want[static_cast<std::size_t>(c)] += inv(c, d) * r.grad[static_cast<std::size_t>(d)];
    r = dense.evaluate(want);
    ASSERT_TRUE(r.ok);
  }
  const double lmax = -0.5 * r.m2;
  for (std::int32_t k = 1; k <= estimates.nparm; ++k) {
    ASSERT_NE(estimates.para_form(estimates.iparnos(1, k)), "Variance");  // the covariances themselves
    estimates.parvec(k) = want[static_cast<std::size_t>(k - 1)];
  }
  const base::Vec<double> at = estimates.parvec;

  EXPECT_NEAR(evaluate(1).logl, lmax, 1e-7);
  std::int32_t iter = 0;
  double xlike = lmax;
  maximise.converged = false;
  options.details = true;
  const Outcome out = capture([&] { em_algorithm(Maximiser::pxem, false, 1, iter, xlike, 0.0); });
  options.details = false;
  ASSERT_FALSE(out.stopped) << out.stop;
  // The expansion matrix: lines "alpha", column, row, value.
  std::istringstream lines(out.out);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string tag;
    int i = 0, j = 0;
    double a = 0;
    if (!(w >> tag >> i >> j >> a) || tag != "alpha") continue;
    ++seen;
    EXPECT_NEAR(a, i == j ? 1.0 : 0.0, 1e-6) << "alpha(" << j << ", " << i << ")";
  }
  EXPECT_EQ(seen, 4);
  EXPECT_NEAR(estimates.xbest, lmax, 1e-7);
  for (std::int32_t k = 1; k <= estimates.nparm; ++k)
    EXPECT_NEAR(estimates.parvec(k), at(k), 1e-6 * std::max(std::abs(at(k)), 0.1)) << "parameter " << k;
}

// One expanded round of two traits from a start far from the maximum: the
// expansion matrix alpha (from the round's detail lines "alpha", column,
// row, value) is not symmetric, and the new genetic covariance matrix is
// alpha S alpha', S the plain EM estimate: the matrix a plain EM round
// from the same start gives.
TEST_F(PxemRounds, TwoTraitsNewMatrixIsAlphaSAlphaTransposed) {
  std::string par = two_trait_par;
  par.replace(par.find("VAR animal 2\n2.0 0.8\n1.6\n"), 25, "VAR animal 2\n0.3 0.2\n1.2\n");
  // The genetic matrix after one round, and the round's detail output.
  auto one_round = [&](const char* how, Dense& g, std::string& text) {
    set_up(par, {{"d.dat", calf_data(false, 20, 400)}, {"p.ped", calf_ped()}}, {how});
    ASSERT_EQ(estimates.nparm, 6);
    const bool px = options.pxem;
    const double start = evaluate(1).logl;
    std::int32_t iter = 0;
    double xlike = start;
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    options.details = true;
    Maximiser ended = Maximiser::em;
    const Outcome out = capture([&] { ended = em_algorithm(em_phase(px), false, 1, iter, xlike, 0.0); });
    options.details = false;
    ASSERT_FALSE(out.stopped) << out.stop;
    EXPECT_EQ(ended, em_phase(px)) << "expanded round rejected";
    EXPECT_GT(estimates.xbest, start);
    g = Dense(2);
    int seen = 0;
    for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
      if (estimates.iparnos(1, p) != 1) continue;
      ASSERT_NE(estimates.para_form(1), "Variance");
      const int r = estimates.iparnos(2, p) - 1, c = estimates.iparnos(3, p) - 1;
      g(r, c) = g(c, r) = estimates.parvec(p);
      ++seen;
    }
    EXPECT_EQ(seen, 3);
    text = out.out;
  };
  Dense s, g;
  std::string text;
  one_round("--emalg", s, text);
  one_round("--pxem", g, text);
  Dense alpha(2);
  int seen = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string tag;
    int i = 0, j = 0;
    double x = 0;
    if (!(w >> tag >> i >> j >> x) || tag != "alpha") continue;
    ASSERT_TRUE(i >= 1 && j >= 1 && i <= 2 && j <= 2) << line;
    alpha(j - 1, i - 1) = x;
    ++seen;
  }
  ASSERT_EQ(seen, 4) << text;
  EXPECT_GT(std::abs(alpha(0, 1) - alpha(1, 0)), 1e-2) << "alpha symmetric: " << alpha(0, 1);
  for (int r = 0; r < 2; ++r)
    for (int c = r; c < 2; ++c) {
      double want = 0.0;
      for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) want += alpha(r, k) * s(k, l) * alpha(c, l);
      EXPECT_NEAR(g(r, c), want, 1e-5 * (1.0 + std::abs(want))) << "element " << r + 1 << ", " << c + 1;
    }
}

}  // namespace tarsil::testing
