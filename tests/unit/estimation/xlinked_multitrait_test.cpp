// Two-trait models with an X-linked genetic effect beside the autosomal
// one, against dense computations built in the test from the pedigree and
// the sexes (A the autosomal, S the X-linked relationship matrix).
//
// Fitted at reduced rank: log L against the dense one of
// V = Z1 (G1 x A) Z1' + Z2 (L L' x S) Z2' + R, the first derivatives
// against central differences of the program's own log L and against the
// dense gradient, the average-information matrix against the dense
// 1/2 B'PB in the parameters; at the starting values and again after three
// AI-REML iterates (which re-pivot the factors, move diagonals to the log
// scale and take a pivot to its limit), on several roads.
//
// Animals without the first trait: their levels and records, the
// solutions and log L, X-linked and autosomal, in the likelihood set-up
// and in a BLUP-only run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "average_info_dense.h"
#include "units/data_scale.h"
#include "equations/dense/dense_equations.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/information/average_info.h"
#include "estimation/maximisers/maximisers.h"
#include "likelihood_fixture.h"
#include "linalg/qjroutines.h"
#include "state/levels.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"
#include "xlinked_dense.h"

namespace tarsil::testing {

namespace {

struct Point {
  const char* name;
  std::string starts;  // the VAR blocks (and a SPECIAL block)
  std::vector<std::string> extra;  // run options
  bool maternal = false;  // the X-linked effect that of the dam
};

void PrintTo(const Point& p, std::ostream* os) { *os << p.name; }

std::string xlinked_par(const Point& p) {
  return std::string("DATA d.dat\nanimal\nanimalx\nherd 3\ny1\ny2\nEND\nPEDS p.ped +SEX\nANALYSIS MUV PC 2\n"
                     "MODEL EQ\nSUBJ animal\nFIX herd\nRAN animal NRM\nRAN animalx SEX\nTRAIT y1 1 -99\n"
                     "TRAIT y2 2 -99\nEND MODEL\n") +
         p.starts;
}

std::map<std::string, std::string> xlinked_files(bool maternal = false) {
  std::ostringstream ped, dat;
  for (const PedLine& l : pedigree(true)) ped << l.id << " " << l.sire << " " << l.dam << " " << sex_of(l.id) << "\n";
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      dat << a.id << " " << (maternal ? a.dam : a.id) << " " << a.herd << " " << a.y[0] << " " << a.y[1] << "\n";
  return {{"d.dat", dat.str()}, {"p.ped", ped.str()}};
}

// The records of both traits with herd (and the means) fixed per trait;
// the two random effects stand at equation numbers of their own in the
// traits' scale, since only V is formed from them.
DenseAi xlinked_records(bool maternal) {
  constexpr int autosomal = 1000000, xchrom = 2000000;
  std::vector<double> ys[2];
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      for (int t = 0; t < 2; ++t)
        if (a.y[t] != -99) ys[t].push_back(a.y[t]);
  DenseAi d;
  int s = 0;
  for (const Animal& a : animals(true)) {
    if (a.id < 13) continue;
    ++s;
    for (int t = 0; t < 2; ++t) {
      if (a.y[t] == -99) continue;
      const int q = t + 1;
      Reference::Record rec;
      rec.y = a.y[t] - mean_of(ys[t]);
      rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, a.herd), 1.0},
                    {autosomal + 2 * (animal_level(1, a.id) - 1) + q, 1.0},
                    {xchrom + 2 * (animal_level(2, maternal ? a.dam : a.id) - 1) + q, 1.0}};
      if (model.mean(q)) rec.design.push_back({mmequations.neq_mean(q), 1.0});
      d.record(rec, s, q);
    }
  }
  d.effect(1, autosomal, relationship(pedigree(true), animal_ids(1)));
  d.effect(2, xchrom, xlinked(pedigree(true), animal_ids(2)));
  d.by_differences(true);
  return d;
}

// The dense matrices are small: one thread while they are formed.
class XLinkedReducedRank : public OneThreadLikelihood, public ::testing::WithParamInterface<Point> {
 protected:
  void TearDown() override {
    options.principal = false;
    OneThreadLikelihood::TearDown();
  }
  // log L, the information and the derivatives at the program's point.
  static void expect_dense_agreement(const Point& pt) {
    const int np = estimates.nparm;
    const Value v = evaluate(1);
    DenseAi d = xlinked_records(pt.maternal);
    d.compute();
    EXPECT_NEAR(v.m2, d.m2(), 1e-9 * std::abs(d.m2()));

    const Outcome o = capture([] { average_info(1); });
    ASSERT_FALSE(o.stopped) << o.stop << o.out;
    double big = 0.0;
    for (double x : d.ai().v) big = std::max(big, std::abs(x));
    ASSERT_GT(big, 0.0);
    for (int p = 1; p <= np; ++p)
      for (int q = p; q <= np; ++q)
        EXPECT_NEAR(derivs.devl2(ihmssf(p, q, np)), -d.ai()(p - 1, q - 1), 1e-7 * big) << "element " << p << ", " << q;

    // A log-scale diagonal held at its lower limit has log L flat below
    // it: the difference is taken on the side above, to second order.
    std::vector<double> fd(static_cast<std::size_t>(np));
    for (int p = 1; p <= np; ++p) {
      const double h = 1e-4 * (std::abs(estimates.parvec(p)) + 0.5);
      const bool at_limit = estimates.parlogs(p) && estimates.parvec(p) - h < numbers.xlsmall;
      fd[static_cast<std::size_t>(p - 1)] =
          at_limit ? (4.0 * moved_parameter(p, h) - 3.0 * moved_parameter(p, 0.0) - moved_parameter(p, 2.0 * h)) / (2.0 * h)
                   : (moved_parameter(p, h) - moved_parameter(p, -h)) / (2.0 * h);
    }
    evaluate(1);
    const Outcome run = capture([] { derivatives_mmm(); });
    ASSERT_FALSE(run.stopped) << run.stop << run.out;
    for (int p = 1; p <= np; ++p) {
      const double f = fd[static_cast<std::size_t>(p - 1)], g = d.gradient()[static_cast<std::size_t>(p - 1)];
      EXPECT_NEAR(g, f, 2e-5 * (1.0 + std::abs(f))) << "dense gradient, parameter " << p;
      EXPECT_NEAR(derivs.devl1(p), f, 2e-5 * (1.0 + std::abs(f))) << "parameter " << p;
    }
  }
};

TEST_P(XLinkedReducedRank, AgreesWithTheDenseLikelihood) {
  const Point& pt = GetParam();
  if (std::find(pt.extra.begin(), pt.extra.end(), "--dense") == pt.extra.end()) {
    set_up(xlinked_par(pt), xlinked_files(pt.maternal), pt.extra);
  } else {
    // The dense equations take their own set-up in place of the store.
    reset_estimation_blocks();
    const Outcome setup = run_setup(xlinked_par(pt), xlinked_files(pt.maternal), pt.extra);
    ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
    const Outcome prep = capture([] {
      setup4like();
      setupdense();
      alloc_resids();
    });
    ASSERT_FALSE(prep.stopped) << prep.stop << prep.out;
    ASSERT_TRUE(options.dense_mme);
  }
  ASSERT_TRUE(options.principal);
  ASSERT_EQ(model.kkfit(2), 2);
  ASSERT_EQ(model.krfit(2), 1);
  {
    SCOPED_TRACE("at the start");
    expect_dense_agreement(pt);
  }
  if (HasFatalFailure()) return;
  // Three iterates of AI-REML, then the same at the point they reach.
  const std::vector<double> start(estimates.parvec.begin(), estimates.parvec.end());
  std::int32_t iter = 0;
  double xl = evaluate(-1).logl;
  maximise.ncycle = 1;
  const Outcome steps = capture([&] {
    options.aireml = true;
    ai_reml(3, iter, xl);
  });
  ASSERT_FALSE(steps.stopped) << steps.stop << steps.out;
  double moved = 0.0;
  for (int p = 1; p <= estimates.nparm; ++p)
    moved = std::max(moved, std::abs(estimates.parvec(p) - start[static_cast<std::size_t>(p - 1)]));
  ASSERT_GT(moved, 1e-3);
  SCOPED_TRACE("after three iterates");
  expect_dense_agreement(pt);
}

// The X-linked variance of trait 1 the larger, then that of trait 2 with a
// negative covariance (the factor's rows pivoted), the autosomal matrix at
// full rank; both matrices at rank 1. The working variables from the
// solutions and (--super) from the residual sums through the stored
// inverse, on file or in memory; the dense equations; the X-linked effect
// that of the dam, with the derivatives through the sparse inverse.
std::vector<Point> points() {
  const char* first =
      "VAR animal 2 2\n1.5 0.4\n1.0\nVAR animalx 2 1\n0.8 0.3\n0.4\nVAR residual 2\n2.0 0.5\n1.5\n";
  const char* second =
      "VAR animal 2 2\n0.9 -0.2\n1.4\nVAR animalx 2 1\n0.3 -0.25\n0.7\nVAR residual 2\n1.6 0.2\n2.2\n";
  const char* both_low =
      "VAR animal 2 1\n0.9 -0.5\n1.4\nVAR animalx 2 1\n0.3 -0.25\n0.7\nVAR residual 2\n1.6 0.2\n2.2\n";
  const std::string incore = "SPECIAL\nINCORE NRM\nEND\n";
  return {{"Trait1Larger", first, {}},
          {"Trait2LargerPivoted", second, {}},
          {"Trait1LargerSuper", first, {"--super"}},
          {"Trait2LargerPivotedInMemorySuper", second + incore, {"--super"}},
          {"BothAtRankOne", both_low, {}},
          {"DenseEquations", second, {"--dense"}},
          {"MaternalSparseInverse", first, {"--derinv", "--dare"}, true}};
}

INSTANTIATE_TEST_SUITE_P(Points, XLinkedReducedRank, ::testing::ValuesIn(points()),
                         [](const auto& info) { return std::string(info.param.name); });

// Two traits of which the first is missing for some animals (some of them
// without progeny, so that nothing but their second trait places them):
// the levels of the second genetic effect, X-linked or autosomal, and the
// records of those animals must all be in the equations. Data with all
// traits of an animal on one line and with one trait per line, and the
// second genetic effect fitted for the second trait alone.
struct Layout {
  const char* option;  // of the second genetic effect
  bool one_per_line;
  bool second_effect_of_trait2 = false;  // (one trait per line)
};

void PrintTo(const Layout& l, std::ostream* os) {
  *os << l.option << (l.one_per_line ? ", one trait per line" : ", all traits on a line")
      << (l.second_effect_of_trait2 ? ", second effect of trait 2 only" : "");
}

std::string second_trait_par(const Layout& l) {
  const std::string opt = l.option;
  const std::string model =
      l.one_per_line
          ? "DATA d.dat\nTR1 trait\nanimal\nanimalx\nherd 3\ny1\nTR2 trait\nanimal\nanimalx\nherd 3\ny2\nEND\n"
            "PEDS p.ped +SEX\nANALYSIS MUV 2\nMODEL\nSUBJ animal\nFIX herd 1 2\nRAN animal NRM 1 2\nRAN animalx " +
                opt + (l.second_effect_of_trait2 ? " 2\n" : " 1 2\n")
          : "DATA d.dat\nanimal\nanimalx\nherd 3\ny1\ny2\nEND\nPEDS p.ped +SEX\nANALYSIS MUV 2\nMODEL EQ\n"
            "SUBJ animal\nFIX herd\nRAN animal NRM\nRAN animalx " +
                opt + "\n";
  return model + "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR animal 2\n1.5 0.4\n1.0\n" +
         (l.second_effect_of_trait2 ? "VAR animalx 1\n0.6\n" : "VAR animalx 2\n0.8 0.3\n0.6\n") +
         "VAR residual 2\n2.0 0.5\n1.5\n";
}

std::map<std::string, std::string> second_trait_files(const Layout& l) {
  std::map<std::string, std::string> f = xlinked_files();
  if (!l.one_per_line) return f;
  std::ostringstream dat;
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      for (int t = 0; t < 2; ++t)
        if (a.y[t] != -99) dat << t + 1 << " " << a.id << " " << a.id << " " << a.herd << " " << a.y[t] << "\n";
  f["d.dat"] = dat.str();
  return f;
}

// The dense likelihood of the model at its starting values, in the
// program's placement of the equations.
DenseLikelihood second_trait_dense(const Layout& l) {
  std::vector<double> ys[2];
  int second_only = 0;
  for (const Animal& a : animals(true))
    if (a.id >= 13) {
      for (int t = 0; t < 2; ++t)
        if (a.y[t] != -99) ys[t].push_back(a.y[t]);
      if (a.y[0] == -99 && a.y[1] != -99) ++second_only;
    }
  EXPECT_GE(second_only, 3);
  const int q2 = l.second_effect_of_trait2 ? 1 : 2;  // traits of the second effect
  Dense e(2), g1(2), g2(q2);
  e(0, 0) = 2.0, e(0, 1) = e(1, 0) = 0.5, e(1, 1) = 1.5;
  g1(0, 0) = 1.5, g1(0, 1) = g1(1, 0) = 0.4, g1(1, 1) = 1.0;
  if (q2 == 1)
    g2(0, 0) = 0.6;
  else
    g2(0, 0) = 0.8, g2(0, 1) = g2(1, 0) = 0.3, g2(1, 1) = 0.6;
  DenseLikelihood d(mmequations.neqns);
  for (const Animal& a : animals(true)) {
    if (a.id < 13) continue;
    std::vector<Reference::Record> recs;
    std::vector<int> traits;
    for (int t = 0; t < 2; ++t) {
      if (a.y[t] == -99) continue;
      const int q = t + 1;
      Reference::Record rec;
      rec.y = a.y[t] - mean_of(ys[t]);
      rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, a.herd), 1.0},
                    {mudmap.rn_start(1) + 2 * (animal_level(1, a.id) - 1) + q, 1.0}};
      if (q2 == 2)
        rec.design.push_back({mudmap.rn_start(2) + 2 * (animal_level(2, a.id) - 1) + q, 1.0});
      else if (q == 2)
        rec.design.push_back({mudmap.rn_start(2) + animal_level(2, a.id), 1.0});
      if (model.mean(q)) rec.design.push_back({mmequations.neq_mean(q), 1.0});
      recs.push_back(rec);
      traits.push_back(t);
    }
    if (!recs.empty()) d.subject(recs, residual_of_traits(e, traits));
  }
  const bool x = std::string(l.option) == "SEX";
  d.random(mudmap.rn_start(1), g1, relationship(pedigree(true), animal_ids(1)));
  d.random(mudmap.rn_start(2), g2,
           x ? xlinked(pedigree(true), animal_ids(2)) : relationship(pedigree(true), animal_ids(2)));
  return d;
}

// The trait of every equation of the model (entry 0 unused): the herd
// levels, the levels of both genetic effects and the means of each trait.
std::vector<int> second_trait_equation_traits(const Layout& l) {
  std::vector<int> trait(static_cast<std::size_t>(mmequations.neqns) + 1, 0);
  const int q2 = l.second_effect_of_trait2 ? 1 : 2;
  for (int q = 1; q <= 2; ++q) {
    for (int h = 1; h <= levels.fx_nlev(1, q); ++h) trait.at(static_cast<std::size_t>(mudmap.fx_start(1, q) + h)) = q;
    for (int a = 1; a <= levels.rn_nlev(1, 1); ++a) trait.at(static_cast<std::size_t>(mudmap.rn_start(1) + 2 * (a - 1) + q)) = q;
    if (q <= q2)
      for (int a = 1; a <= levels.rn_nlev(2, 1); ++a)
        trait.at(static_cast<std::size_t>(mudmap.rn_start(2) + q2 * (a - 1) + q)) = q2 == 1 ? 2 : q;
    if (model.mean(q)) trait.at(static_cast<std::size_t>(mmequations.neq_mean(q))) = q;
  }
  return trait;
}

class SecondTraitOnly : public OneThreadLikelihood, public ::testing::WithParamInterface<Layout> {};

// log L against the dense V and C forms, the solutions against the dense
// solve.
TEST_P(SecondTraitOnly, LikelihoodAndSolutionsEqualTheDenseOnes) {
  set_up(second_trait_par(GetParam()), second_trait_files(GetParam()));
  const Value v = evaluate(1);
  const DenseLikelihood d = second_trait_dense(GetParam());
  const double want = d.v_form();
  EXPECT_NEAR(d.c_form(), want, 1e-9 * std::abs(want));
  expect_value(v, want);
  expect_solutions(d);
}

// A BLUP-only run: every animal has its lines in the solution file of the
// second genetic effect, with the dense solutions.
TEST_P(SecondTraitOnly, BlupOnlyRunSolvesForEveryAnimal) {
  reset_all_state();
  options.batchrun = true;
  std::ofstream("m.par") << second_trait_par(GetParam());
  for (const auto& [name, text] : second_trait_files(GetParam())) std::ofstream(name) << text;
  std::vector<std::string> args = {"tarsil", "--batch", "--blup", "m.par"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  const Outcome run = capture([&] { tarsil_program(static_cast<int>(argv.size()), argv.data()); });
  ASSERT_TRUE(run.normal_end) << run.stop << run.out;
  const DenseLikelihood d = second_trait_dense(GetParam());
  const std::vector<double> want = d.solutions();
  // The run solves in standard units (the records over their traits'
  // units): each solution times the unit of its trait is the dense one.
  const std::vector<int> trait = second_trait_equation_traits(GetParam());
  int bad = 0;
  for (int e = 1; e <= mmequations.neqns; ++e) {
    const int t = trait[static_cast<std::size_t>(e)];
    ASSERT_GE(t, 1) << "equation " << e << " has no trait";
    const int pos = orders.ieqnew(e);
    const double got = (pos > 0 ? solutions.solns(pos) : 0.0) * numbers.trait_scale(t);
    const double w = want[static_cast<std::size_t>(e)];
    if (std::abs(got - w) > 1e-8 * (1.0 + std::abs(w)) && ++bad <= 5)
      ADD_FAILURE() << "solution of equation " << e << ": " << got << ", dense " << w;
  }
  EXPECT_EQ(bad, 0);
  // Lines: running number, identity, coefficient (trait of the effect), solution, ...
  std::ifstream in("RnSoln_animalx.dat");
  ASSERT_TRUE(in) << "no solution file of the second genetic effect";
  std::string line;
  std::getline(in, line);
  std::map<std::pair<int, int>, double> got;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    int run_no = 0, id = 0, trait = 0;
    double sol = 0.0;
    if (w >> run_no >> id >> trait >> sol) got[{id, trait}] = sol;
  }
  const int q2 = GetParam().second_effect_of_trait2 ? 1 : 2;
  for (const Animal& a : animals(true))
    for (int q = 1; q <= q2; ++q) {
      const auto it = got.find({a.id, q});
      if (it == got.end()) {
        ADD_FAILURE() << "animal " << a.id << ", trait " << q << " has no solution line";
        continue;
      }
      const double w = want[static_cast<std::size_t>(mudmap.rn_start(2) + q2 * (animal_level(2, a.id) - 1) + q)];
      EXPECT_NEAR(it->second, w, 1e-5 * (1.0 + std::abs(w))) << "animal " << a.id << ", trait " << q;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SecondTraitOnly,
                         ::testing::Values(Layout{"SEX", false}, Layout{"NRM", false}, Layout{"SEX", true},
                                           Layout{"NRM", true}, Layout{"SEX", true, true}, Layout{"NRM", true, true}),
                         [](const auto& info) {
                           return std::string(info.param.option) +
                                  (info.param.second_effect_of_trait2 ? "OfTrait2Only"
                                   : info.param.one_per_line          ? "OneTraitPerLine"
                                                                      : "AllTraitsOnALine");
                         });

}  // namespace

}  // namespace tarsil::testing
