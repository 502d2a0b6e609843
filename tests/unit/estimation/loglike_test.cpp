// The log likelihood of small models at given parameters against the dense
// computations of dense_likelihood.h, and the solutions of the sparse
// factor against a dense solve: univariate (with and without inbreeding,
// supernodal and column-wise factorisation), three traits with missing
// values, repeated records with a permanent environmental effect carried
// by the residuals, and direct and maternal genetic effects.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "dense_likelihood.h"
#include "estimation/likelihood.h"
#include "estimation/setup4like.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/likelihoods.h"
#include "state/model.h"
#include "state/pxempc.h"
#include "state/solutions.h"

namespace tarsil::testing {
namespace {

// Animals 1..60: twelve founders, then two generations; records on 13..60.
// With inbred, the sires of the second generation are half-sibs of its
// dams (some animals of the last generation are inbred); without, they
// are unrelated.
struct Animal {
  int id, sire, dam, herd, sex;
  double y[3];  // -99 missing
};

std::vector<Animal> animals(bool inbred) {
  std::vector<Animal> a;
  for (int i = 1; i <= 60; ++i) {
    Animal x{i, 0, 0, 10 + i % 3, 1 + i % 2, {0, 0, 0}};
    if (i >= 13 && i < 37) {
      x.sire = inbred ? 1 + (i / 2) % 2 : 1 + i % 4;
      x.dam = 5 + (i * 7) % 8;
    } else if (i >= 37) {
      x.sire = 13 + (i % 6) * 2;
      x.dam = 14 + (i % 5) * 2;
    }
    x.y[0] = (i % 7 == 3) ? -99 : 5.0 + 0.3 * (i % 7) + 0.05 * i + 0.2 * x.sex + 0.4 * std::sin(1.7 * i);
    x.y[1] = (i % 5 == 0) ? -99 : 2.0 + 0.1 * (i % 11) - 0.01 * i * (x.herd - 10) + 0.3 * std::cos(2.3 * i);
    x.y[2] = (i % 4 == 1) ? -99 : 9.0 - 0.2 * (i % 6) + 0.5 * std::sin(0.9 * i);
    a.push_back(x);
  }
  return a;
}

std::vector<PedLine> pedigree(bool inbred) {
  std::vector<PedLine> p;
  for (const Animal& a : animals(inbred)) p.push_back({a.id, a.sire, a.dam});
  return p;
}

std::string ped_text(bool inbred) {
  std::ostringstream s;
  for (const PedLine& p : pedigree(inbred)) s << p.id << " " << p.sire << " " << p.dam << "\n";
  return s.str();
}

// animal dam herd sex y1 y2 y3, all traits of a record on one line.
std::string data_text(bool inbred) {
  std::ostringstream s;
  s.precision(17);
  for (const Animal& a : animals(inbred))
    if (a.id >= 13)
      s << a.id << " " << a.dam << " " << a.herd << " " << a.sex << " " << a.y[0] << " " << a.y[1] << " " << a.y[2]
        << "\n";
  return s.str();
}

const char* data_columns = "DATA d.dat\nanimal\ndam\nherd 3\nsex 2\ny1\ny2\ny3\nEND\nPEDS p.ped\n";

double mean_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

}  // namespace

// Runs the set-up of a model in-process, then the likelihood set-up, and
// evaluates the log likelihood at the starting values.
class Likelihood : public ScratchDirTest {
 protected:
  struct Value {
    double m2 = 0, logl = 0;
    Outcome out;
  };

  static void reset_estimation_blocks() {
    likelihoods = LikelihoodsBlock{};
    derivs = DerivsBlock{};
    pxempc = PxempcBlock{};
    aireml_terms = AiremlTermsBlock{};
  }
  void TearDown() override {
    reset_estimation_blocks();
    ScratchDirTest::TearDown();
  }

  // The set-up to the ordering (--setup), then setup4like, the store and
  // the residual arrays, as the main sequence runs them.
  static void set_up(const std::string& par, const std::map<std::string, std::string>& files,
                     std::vector<std::string> extra = {}) {
    reset_estimation_blocks();
    const Outcome setup = run_setup(par, files, extra);
    ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
    const Outcome prep = capture([] {
      setup4like();
      setup4mmm();
      alloc_resids();
    });
    ASSERT_FALSE(prep.stopped) << prep.stop << prep.out;
  }

  static Value evaluate(std::int32_t mode) {
    Value v;
    v.out = capture([&] {
      likelihoods.lcall = 0;
      loglike(estimates.parvec, estimates.nparm, v.m2, v.logl, mode);
    });
    EXPECT_FALSE(v.out.stopped) << v.out.stop << v.out.out;
    return v;
  }

  // The program's solutions against the dense solve, equation by equation.
  static void expect_solutions(const DenseLikelihood& d) {
    const std::vector<double> want = d.solutions();
    int bad = 0;
    for (int e = 1; e <= mmequations.neqns; ++e) {
      const int pos = orders.ieqnew(e);
      const double got = pos > 0 ? solutions.solns(pos) : 0.0;
      const double w = want[static_cast<std::size_t>(e)];
      if (std::abs(got - w) > 1e-8 * (1.0 + std::abs(w)) && ++bad <= 5)
        ADD_FAILURE() << "solution of equation " << e << ": " << got << ", dense " << w;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(solutions.solns(0), 0.0);
  }

  static void expect_value(const Value& v, double want) {
    EXPECT_NEAR(v.m2, want, 1e-9 * (1.0 + std::abs(want))) << v.out.out;
    EXPECT_DOUBLE_EQ(v.logl, -0.5 * v.m2);
  }
};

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

  std::vector<double> ys;
  for (const Animal& a : animals(inbred))
    if (a.id >= 13 && a.y[0] != -99) ys.push_back(a.y[0]);
  DenseLikelihood d(mmequations.neqns);
  Dense r(1);
  r(0, 0) = 3.0;
  for (const Animal& a : animals(inbred)) {
    if (a.id < 13 || a.y[0] == -99) continue;
    Reference::Record rec;
    rec.y = a.y[0] - mean_of(ys);
    rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0},
                  {mudmap.fx_start(2, 1) + fixed_level(2, 1, a.sex), 1.0},
                  {mudmap.rn_start(1) + animal_level(1, a.id), 1.0}};
    if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
    d.subject({rec}, r);
  }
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
    std::vector<Reference::Record> recs;
    std::vector<int> traits;
    for (int t = 0; t < 3; ++t) {
      if (a.y[t] == -99) continue;
      const int q = t + 1;
      Reference::Record rec;
      rec.y = a.y[t] - mean_of(ys[t]);
      rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, a.herd), 1.0},
                    {mudmap.fx_start(2, q) + fixed_level(2, q, a.sex), 1.0},
                    {mudmap.rn_start(1) + 3 * (animal_level(1, a.id) - 1) + q, 1.0}};
      if (model.mean(q)) rec.design.push_back({mmequations.neq_mean(q), 1.0});
      recs.push_back(rec);
      traits.push_back(t);
    }
    if (recs.empty()) continue;
    if (recs.size() < 3) ++combinations_met;
    Dense rs(static_cast<int>(traits.size()));
    for (std::size_t i = 0; i < traits.size(); ++i)
      for (std::size_t j = 0; j < traits.size(); ++j)
        rs(static_cast<int>(i), static_cast<int>(j)) = e(traits[i], traits[j]);
    d.subject(recs, rs);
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
  struct Rep {
    int id, herd;
    double y;
  };
  std::vector<Rep> reps;
  for (int i = 13; i <= 60; ++i)
    for (int r = 0; r < 1 + i % 3; ++r)
      reps.push_back({i, 10 + (i + r) % 3, 5.0 + 0.3 * ((i * r) % 7) + 0.05 * i - 0.4 * r + 0.3 * std::sin(i + r)});
  std::ostringstream dat;
  dat.precision(17);
  for (const Rep& r : reps) dat << r.id << " " << r.id << " " << r.herd << " " << r.y << "\n";
  const std::string par =
      "DATA d.dat\nanimal\npe 100\nherd 3\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\n"
      "RAN pe PEQ\nTRAIT y -99\nEND MODEL\nVAR animal 1\n2.0\nVAR pe 1\n1.0\nVAR residual 1\n3.0\n";
  set_up(par, {{"d.dat", dat.str()}, {"p.ped", ped_text(true)}});
  const Value v = evaluate(-1);
  ASSERT_GE(residualvars.krndpeq, 1);

  std::vector<double> ys;
  for (const Rep& r : reps) ys.push_back(r.y);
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
  const double want = d.v_form();
  EXPECT_NEAR(d.c_form(), want, 1e-9 * std::abs(want));
  expect_value(v, want);
  expect_solutions(d);
}

}  // namespace tarsil::testing
