// The log likelihood of small models at given parameters against the dense
// computations of dense_likelihood.h, and the solutions of the sparse
// factor against a dense solve: univariate (with and without inbreeding,
// supernodal and column-wise factorisation), three traits with missing
// values, repeated records with a permanent environmental effect carried
// by the residuals, direct and maternal genetic effects, weighted analyses,
// and weights scaled by a variance of the point (MACE).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "dense_reml.h"
#include "likelihood_fixture.h"
#include "state/weightedanal.h"

namespace tarsil::testing {

// Univariate animal model: herd and sex fixed, the animal with its
// relationship matrix; pedigrees without and with inbreeding; the
// supernodal and the column-wise factorisation.
class LikelihoodUni : public Likelihood, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(LikelihoodUni, AnimalModel) {
  const auto [inbred, column] = GetParam();
  const std::string par = std::string(data_columns) +
                          "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                          "VAR animal 1\n2.0\nVAR residual 1\n3.0\n";
  std::vector<std::string> extra;
  if (column) extra.push_back("--old");
  set_up(par, {{"d.dat", data_text(inbred)}, {"p.ped", ped_text(inbred)}}, extra);
  EXPECT_EQ(options.supernode, !column);
  const Value v = evaluate(-1);

  DenseLikelihood d(mmequations.neqns);
  add_trait1_subjects(d, inbred, 3.0);
  Dense g(1);
  g(0, 0) = 2.0;
  const Dense a = relationship(pedigree(inbred), animal_ids(1));
  double fmax = 0.0;
  for (int i = 0; i < a.n; ++i) fmax = std::max(fmax, a(i, i) - 1.0);
  EXPECT_EQ(fmax > 0.0, inbred) << "largest inbreeding coefficient " << fmax;
  d.random(mudmap.rn_start(1), g, a);

  const double want = d.v_form();
  EXPECT_NEAR(d.c_form(), want, 1e-9 * std::abs(want));  // the two dense forms agree
  expect_value(v, want);
  expect_solutions(d);
  // The parts taken from the factor: log|C| and y'Py.
  double log_det_c = 0.0, ypy = 0.0;
  d.c_parts(log_det_c, ypy);
  EXPECT_NEAR(likelihoods.detc, log_det_c, 1e-9 * (1.0 + std::abs(log_det_c)));
  EXPECT_NEAR(likelihoods.ypy, ypy, 1e-9 * (1.0 + std::abs(ypy)));
}

INSTANTIATE_TEST_SUITE_P(Pedigrees, LikelihoodUni,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Inbred" : "NotInbred") +
                                  (std::get<1>(info.param) ? "ColumnWise" : "Supernodal");
                         });

// Three traits with missing values, all traits of a record on one line
// (one model for all traits).
TEST_F(Likelihood, MultivariateWithMissingTraits) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS MUV 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
                          "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
                          "VAR animal 3\n2.0 0.5 0.3\n1.5 0.2\n1.0\nVAR residual 3\n3.0 0.8 0.4\n2.5 0.6\n2.0\n";
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  const Value v = evaluate(-1);

  std::vector<double> ys[3];
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      for (int t = 0; t < 3; ++t)
        if (a.y[t] != -99) ys[t].push_back(a.y[t]);
  const Dense e = from_upper(3, {3.0, 0.8, 0.4, 2.5, 0.6, 2.0});
  DenseLikelihood d(mmequations.neqns);
  int combinations_met = 0;
  for (const Animal& a : animals(true)) {
    if (a.id < 13) continue;
    const int n = add_animal_subject(d, a, 3, ys, e);
    if (n > 0 && n < 3) ++combinations_met;
  }
  EXPECT_GT(combinations_met, 0);
  EXPECT_GT(combinations.ncombi, 1);
  d.random(mudmap.rn_start(1), from_upper(3, {2.0, 0.5, 0.3, 1.5, 0.2, 1.0}),
           relationship(pedigree(true), animal_ids(1)));
  const double want = d.v_form();
  EXPECT_NEAR(d.c_form(), want, 1e-9 * std::abs(want));
  expect_value(v, want);
  expect_solutions(d);
}

// Repeated records with a permanent environmental effect carried by the
// residual covariances (PEQ): R of a subject is s2e I + s2p J, and the
// effect adds no term of its own.
TEST_F(Likelihood, RepeatedRecordsWithPermanentEnvironment) {
  const std::vector<RepeatedRecord> reps = repeated_records();
  const std::string dat = repeated_records_text(reps);
  const std::string par =
      "DATA d.dat\nanimal\npe 100\nherd 3\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\n"
      "RAN pe PEQ\nTRAIT y -99\nEND MODEL\nVAR animal 1\n2.0\nVAR pe 1\n1.0\nVAR residual 1\n3.0\n";
  set_up(par, {{"d.dat", dat}, {"p.ped", ped_text(true)}});
  const Value v = evaluate(-1);
  ASSERT_GE(residualvars.krndpeq, 1);

  std::vector<double> ys;
  for (const RepeatedRecord& r : reps) ys.push_back(r.y);
  DenseLikelihood d(mmequations.neqns);
  for (std::size_t k = 0; k < reps.size();) {
    std::vector<Reference::Record> recs;
    const int id = reps[k].id;
    for (; k < reps.size() && reps[k].id == id; ++k) {
      Reference::Record rec;
      rec.y = reps[k].y - mean_of(ys);
      rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, reps[k].herd), 1.0},
                    {mudmap.rn_start(1) + animal_level(1, id), 1.0}};
      recs.push_back(rec);
    }
    const int n = static_cast<int>(recs.size());
    Dense r(n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) r(i, j) = 1.0 + (i == j ? 3.0 : 0.0);
    d.subject(recs, r);
  }
  Dense g(1);
  g(0, 0) = 2.0;
  d.random(mudmap.rn_start(1), g, relationship(pedigree(true), animal_ids(1)));
  const double want = d.v_form();
  expect_value(v, want);
  expect_solutions(d);
}

// Direct and maternal genetic effects with one covariance matrix: each
// animal has a direct and a maternal equation.
TEST_F(Likelihood, DirectAndMaternalEffects) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nRAN dam NRM\nTRAIT y1 -99\nEND MODEL\n"
                          "VAR animal+dam 2\n2.0 0.5\n1.0\nVAR residual 1\n3.0\n";
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}});
  const Value v = evaluate(-1);

  std::vector<double> ys;
  for (const Animal& a : animals(true))
    if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
  const int k = model.nranno(1, 1);
  ASSERT_EQ(model.krfit(k), 2);
  DenseLikelihood d(mmequations.neqns);
  Dense r(1);
  r(0, 0) = 3.0;
  for (const Animal& a : animals(true)) {
    if (a.id < 13 || a.y[0] == -99) continue;
    Reference::Record rec;
    rec.y = a.y[0] - mean_of(ys);
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0},
                  {mudmap.rn_start(k) + 2 * (animal_level(k, a.id) - 1) + 1, 1.0},
                  {mudmap.rn_start(k) + 2 * (animal_level(k, a.dam) - 1) + 2, 1.0}};
    if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
    d.subject({rec}, r);
  }
  d.random(mudmap.rn_start(k), from_upper(2, {2.0, 0.5, 1.0}), relationship(pedigree(true), animal_ids(k)));
  // The residual matrix held by its elements, of order 1 among matrices of
  // order 2: the point is the best so far (the guard on the residual
  // matrix takes its own order, not the larger one of the work matrix).
  EXPECT_EQ(numbers.mfit, 2);
  EXPECT_EQ(estimates.xbest, v.logl);
  const double want = d.v_form();
  EXPECT_NEAR(d.c_form(), want, 1e-9 * std::abs(want));
  expect_value(v, want);
  expect_solutions(d);
}

// Weighted analyses against V = Z G Z' + W^-1/2 R W^-1/2: residual weights
// (the residual variance of a record times its weight), MACE weights (its
// inverse times the weight over the animal variance) and design weights
// (its design times the weight, the observation on its own scale). The
// log determinant of the weights is part of -2 log L.
struct WeightCase {
  const char* name;
  const char* mode;
  friend std::ostream& operator<<(std::ostream& o, const WeightCase& c) { return o << c.name; }
};
class LikelihoodWeights : public Likelihood, public ::testing::WithParamInterface<WeightCase> {};

TEST_P(LikelihoodWeights, AgainstTheDenseWeightedForm) {
  const std::string mode = GetParam().mode;
  const bool design = mode == "DESI", mace = mode.compare(0, 4, "MACE") == 0;
  auto weight = [](int i) { return 0.4 + (i % 5) * 0.3; };
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13) dat << a.id << " " << a.herd << " " << a.sex << " " << weight(a.id) << " " << a.y[0] << "\n";
  const std::string par = "DATA d.dat\nanimal\nherd 3\nsex 2\nwt\ny\nEND\nPEDS p.ped\nANALYSIS UNI\n"
                          "MODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y -99\nEND MODEL\nVAR animal 1\n2.0\n"
                          "VAR residual 1\n3.0\nSPECIAL\nWEIGHT wt " +
                          mode + "\nEND\n";
  set_up(par, {{"d.dat", dat.str()}, {"p.ped", ped_text(true)}});
  ASSERT_TRUE(options.weighted);
  const Value v = evaluate(-1);

  std::vector<double> ys;
  for (const Animal& a : animals(true))
    if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
  DenseLikelihood d(mmequations.neqns);
  double log_w = 0.0;
  for (const Animal& a : animals(true)) {
    if (a.id < 13 || a.y[0] == -99) continue;
    const double w = weight(a.id), f = design ? w : 1.0;
    Reference::Record rec;
    rec.y = design ? a.y[0] : a.y[0] - mean_of(ys);
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), f},
                  {mudmap.fx_start(2, 1) + fixed_level(2, 1, a.sex), f},
                  {mudmap.rn_start(1) + animal_level(1, a.id), f}};
    if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), f});
    Dense r(1);
    r(0, 0) = mode == "RESI" ? 3.0 * w : mace ? 3.0 * 2.0 / w : 3.0;
    log_w += std::log(r(0, 0) / 3.0);
    d.subject({rec}, r);
  }
  Dense g(1);
  g(0, 0) = 2.0;
  d.random(mudmap.rn_start(1), g, relationship(pedigree(true), animal_ids(1)));
  const double want = d.v_form();
  EXPECT_NEAR(d.c_form(), want, 1e-9 * std::abs(want));
  expect_value(v, want);
  EXPECT_NEAR(weightedanal.detwts, log_w, 1e-9 * (1.0 + std::abs(log_w)));
  expect_solutions(d);
}

INSTANTIATE_TEST_SUITE_P(Types, LikelihoodWeights,
                         ::testing::Values(WeightCase{"Residual", "RESI"}, WeightCase{"Mace", "MACE animal"},
                                           WeightCase{"Design", "DESI"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sire and dam weights ("SD-M"): a sire and a dam effect, each with the
// relationships of the pedigree, and record r's residual variance s2e w_r
// with w_r = 1 - (Fs s2s + Fd s2d) / (s2s + s2d + s2e), the inbreeding
// coefficients Fs, Fd of its parents from two data columns (a term only
// where its coefficient is positive): -2 log L against the dense form with
// that V, whose log|V| carries the weights.
TEST_F(Likelihood, SireDamWeightsAgainstTheDenseWeightedForm) {
  auto fs = [](int id) { return 0.05 * (id % 5); };
  auto fd = [](int id) { return 0.04 * (id % 3); };
  const double ss = 0.5, sd = 0.4, se = 3.0;
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      dat << a.id << " " << a.sire << " " << a.dam << " " << a.herd << " " << a.sex << " " << fs(a.id) << " "
          << fd(a.id) << " " << a.y[0] << "\n";
  set_up("DATA d.dat\nanimal\nsire\ndam\nherd 3\nsex 2\nfs\nfd\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nSUBJ animal\n"
         "FIX herd\nFIX sex\nRAN sire NRM\nRAN dam NRM\nTRAIT y -99\nEND MODEL\nVAR sire 1\n0.5\nVAR dam 1\n0.4\n"
         "VAR residual 1\n3.0\nSPECIAL\nWEIGHT fs SD-M sire fd dam\nEND\n",
         {{"d.dat", dat.str()}, {"p.ped", ped_text(true)}}, {"--noprune"});
  ASSERT_TRUE(options.weighted);
  ASSERT_EQ(numbers.krand, 2);
  const Value v = evaluate(-1);

  std::vector<double> ys;
  for (const Animal& a : animals(true))
    if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
  DenseLikelihood d(mmequations.neqns);
  int weighted = 0;
  for (const Animal& a : animals(true)) {
    if (a.id < 13 || a.y[0] == -99) continue;
    Reference::Record rec;
    rec.y = a.y[0] - mean_of(ys);
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0},
                  {mudmap.fx_start(2, 1) + fixed_level(2, 1, a.sex), 1.0},
                  {mudmap.rn_start(1) + animal_level(1, a.sire), 1.0},
                  {mudmap.rn_start(2) + animal_level(2, a.dam), 1.0}};
    if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
    const double w = 1.0 - ((fs(a.id) > 0 ? fs(a.id) * ss : 0.0) + (fd(a.id) > 0 ? fd(a.id) * sd : 0.0)) / (ss + sd + se);
    if (w != 1.0) ++weighted;
    Dense r(1);
    r(0, 0) = se * w;
    d.subject({rec}, r);
  }
  ASSERT_GT(weighted, 10);
  Dense gs(1), gd(1);
  gs(0, 0) = ss;
  gd(0, 0) = sd;
  d.random(mudmap.rn_start(1), gs, relationship(pedigree(true), animal_ids(1)));
  d.random(mudmap.rn_start(2), gd, relationship(pedigree(true), animal_ids(2)));
  const double want = d.v_form();
  EXPECT_NEAR(d.c_form(), want, 1e-9 * std::abs(want));
  expect_value(v, want);
  expect_solutions(d);
}

// Weights scaled by the animal variance ("MACE"): the residual variance of
// a record of weight w is s2e s2a / w, with s2a and s2e those of the point
// evaluated. The log L of a point is the same whichever point was best
// before, and is the dense -2 log L with V = Z G Z' + W^-1/2 R W^-1/2.
TEST_F(Likelihood, MaceWeightsTakeTheVariancesOfThePoint) {
  auto weight = [](int id) { return 0.5 + (id % 4) * 0.25; };
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13) dat << a.id << " " << a.herd << " " << a.sex << " " << weight(a.id) << " " << a.y[0] << "\n";
  set_up("DATA d.dat\nanimal\nherd 3\nsex 2\nwt\ny1\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\n"
         "RAN animal NRM\nTRAIT y1 -99\nEND MODEL\nVAR animal 1\n2.0\nVAR residual 1\n3.0\n"
         "SPECIAL\nWEIGHT wt MACE animal\nEND\n",
         {{"d.dat", dat.str()}, {"p.ped", ped_text(true)}});
  ASSERT_EQ(estimates.nparm, 2);
  const base::Vec<double> start = estimates.parvec;
  auto scaled = [&](double fe, double fa) {
    base::Vec<double> x = start;
    for (std::int32_t p = 1; p <= 2; ++p) x(p) *= estimates.iparnos(1, p) == 0 ? fe : fa;
    return x;
  };
  auto at = [](base::Vec<double> x) {
    double m2 = 0.0, logl = 0.0;
    const Outcome o = capture([&] {
      likelihoods.lcall = 0;
      loglike(x, estimates.nparm, m2, logl, -1);
    });
    EXPECT_FALSE(o.stopped) << o.stop << o.out;
    return m2;
  };
  const base::Vec<double> c = scaled(0.8, 1.3), b = scaled(1.1, 0.6);
  at(start);  // the best point: the start
  const double after_start = at(c);
  estimates.xbest = -5e35;
  at(b);  // the best point: b
  EXPECT_EQ(estimates.parbest(1), b(1));
  const double after_b = at(c);
  EXPECT_EQ(after_start, after_b);

  const std::vector<double> comps = DenseReml::components_of(c);
  double s2e = 0.0, s2a = 0.0;
  for (std::int32_t p = 1; p <= 2; ++p) (estimates.iparnos(1, p) == 0 ? s2e : s2a) = comps[static_cast<std::size_t>(p - 1)];
  std::vector<double> ys;
  for (const Animal& a : animals(true))
    if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
  DenseLikelihood d(mmequations.neqns);
  for (const Animal& a : animals(true)) {
    if (a.id < 13 || a.y[0] == -99) continue;
    Reference::Record rec;
    rec.y = a.y[0] - mean_of(ys);
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0},
                  {mudmap.fx_start(2, 1) + fixed_level(2, 1, a.sex), 1.0},
                  {mudmap.rn_start(1) + animal_level(1, a.id), 1.0}};
    if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
    Dense r(1);
    r(0, 0) = s2e * s2a / weight(a.id);
    d.subject({rec}, r);
  }
  Dense g(1);
  g(0, 0) = s2a;
  d.random(mudmap.rn_start(1), g, relationship(pedigree(true), animal_ids(1)));
  const double want = d.v_form();
  EXPECT_NEAR(after_b, want, 1e-9 * std::abs(want));
}

}  // namespace tarsil::testing
