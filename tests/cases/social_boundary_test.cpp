// A joint matrix of a direct and a social effect whose REML maximum is
// singular (rank 1: the social effects a multiple of the direct ones),
// with a residual variance for each sex: pens of four animals, one record
// each, the social effects of the three pen mates on every record. The
// maximum over the semi-definite matrices comes from the dense reference
// (its Z of the social effect holds each pen mate once); every maximiser,
// in two units of the records, is to end with status 0 at it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "founders_and_offspring.h"
#include "dense_solutions.h"
#include "gauss_jordan.h"
#include "lower_rank_runs.h"
#include "lcg.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "weighted_records.h"

namespace tarsil::testing {
namespace {

using reference::Dense;
using reference::Description;
using reference::Reference;

constexpr int kFounders = 12, kAnimals = 64;

// The pens: their sizes in turn (the last one takes the animals left), and
// the dilution d of the social effects of a pen of n, (1 / (n - 1))^d.
struct Pens {
  std::vector<int> sizes;
  double dilution = 0.0;
  // The first animal (from 0) of each pen, and one past the last.
  std::vector<int> starts() const {
    std::vector<int> s{0};
    for (std::size_t k = 0; s.back() < kAnimals; ++k) s.push_back(std::min(kAnimals, s.back() + sizes[k % sizes.size()]));
    return s;
  }
  int largest() const { return *std::max_element(sizes.begin(), sizes.end()); }
};
const Pens kFours{{4}, 0.0};

// Direct effects from the pedigree, social effects 0.6 times the direct
// ones, a residual of variance 1 in males and 2.5 in females.
Description social_case(double unit, unsigned long seed, const Pens& pens = kFours) {
  Description d;
  d.title = "direct and social effects at rank 1";
  d.random_regression = true;
  d.control = "sex";
  d.columns = {{"id", kFounders + kAnimals}, {"soc", kFounders + kAnimals}, {"pen", static_cast<int>(pens.starts().size()) - 1}, {"sex", 2}, {"y", 0}};
  d.trait_columns = {"y"};
  d.missing = {-999999};
  d.fixed = {{"sex", "", {}}};
  reference::RandomTerm direct, social;
  direct.column = "id";
  direct.structure = reference::Structure::nrm;
  direct.rr_order = 1;
  direct.basis = reference::Basis::one;
  social = direct;
  social.column = "soc";
  d.randoms = {direct, social};
  d.social = {"soc", "pen", pens.dilution};
  Lcg r{seed};
  const std::vector<double> a = founders_and_offspring(d.pedigree, r, kFounders, kAnimals);
  for (int k = 0; k < kAnimals; ++k) {
    const std::vector<int> at = pens.starts();
    const int pen = static_cast<int>(std::upper_bound(at.begin(), at.end(), k) - at.begin());
    const int id = kFounders + 1 + k, sex = 1 + k % 2, first = at[pen - 1], end = at[pen];
    const double f = end - first > 1 ? std::pow(1.0 / (end - first - 1), pens.dilution) : 1.0;
    double y = 10.0 + (sex == 2 ? 1.0 : 0.0) + a[id] + std::sqrt(sex == 1 ? 1.0 : 2.5) * r.normal();
    for (int j = first; j < end; ++j)
      if (j != k) y += 0.6 * f * a[kFounders + 1 + j];
    d.lines.push_back({0, {double(id), double(id), double(pen), double(sex), unit * y}});
  }
  const double u2 = unit * unit;
  reference::CovarianceMatrix g;
  g.effects = {0, 1};
  g.value = reference::from_upper(2, {0.5 * u2, 0.1 * u2, 0.2 * u2});
  d.matrices = {g};
  d.residual = {{1, 1, reference::from_upper(1, {1.5 * u2})}, {2, 2, reference::from_upper(1, {1.5 * u2})}};
  return d;
}

// The residual of each sex: sex is the control variable of the random
// regression (on the constant basis, where its values do not matter), and
// the residual takes a class for each of its values.
std::string social_parameter_file(const Description& d, const Pens& pens = kFours) {
  const auto value = [](const Dense& m) {
    std::ostringstream o;
    o.precision(17);
    const std::vector<double> u = reference::upper_of(m);
    for (std::size_t k = 0; k < u.size(); ++k) o << (k ? " " : "") << u[k];
    return o.str();
  };
  std::ostringstream p;
  p << "DATA d.dat\nid\nsoc\npen " << d.columns[2].levels << "\nsex 2\ny\n" << (d.weight.empty() ? "" : d.weight + "\n")
    << "END\nPEDS p.ped\nANALYSIS RR\nMODEL\nFIX sex\nEXT pen\n"
    << "RAN id(1,ONE) NRM\nRAN soc(1,ONE) NRM\nRRC sex\nTR y\nEND\nVAR id+soc 2\n" << value(d.matrices[0].value)
    << "\nVAR residual ";
  if (d.residual.size() == 1)
    p << "1 HOM\n" << value(d.residual[0].value);
  else
    p << "HET 2\n1 1 " << value(d.residual[0].value) << "\n2 2 " << value(d.residual[1].value);
  p << "\nSPECIAL\nSOCIAL soc pen " << pens.largest();
  if (pens.dilution != 0.0) p << " " << std::fixed << std::setprecision(1) << pens.dilution;
  if (!d.weight.empty()) p << "\nWEIGHT " << d.weight << " RESIDUAL";
  p << "\nEND\n";
  return p.str();
}

// One residual for both sexes (the same records).
Description with_one_residual(Description d) {
  d.residual = {{1, 2, d.residual[0].value}};
  return d;
}

// The point of a BestPoint file: the residual of each sex (or the one
// residual), then the joint matrix (empty where the file holds another
// form).
std::vector<Dense> best_point(const std::string& text) {
  // The residual's record holds the variance of each class.
  const reference::BestPoint b = reference::read_best_point(text);
  if (!b.ok || b.matrices.size() != 2 || b.matrices[0].empty() || b.matrices[0].size() > 2 || b.matrices[1].size() != 3)
    return {};
  std::vector<Dense> p;
  for (const double v : b.matrices[0]) p.push_back(reference::from_upper(1, {v}));
  p.push_back(reference::from_upper(2, b.matrices[1]));
  return p;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The records, pedigree and parameter file of d in pens, written in dir.
void write_pens_case(const TempDir& dir, const Description& d, const Pens& pens) {
  dir.write("d.dat", reference::data_file(d));
  dir.write("p.ped", reference::pedigree_file(d));
  dir.write("m.par", social_parameter_file(d, pens));
}

// Every maximiser from the same start, on two draws whose maximum holds a
// different row of the factor at zero (the social effect given the direct
// one, and the direct one given the social), within the criterion of the
// run: the default roads end in AI-REML iterates to a change in log L of
// 5e-4 (EM and PX-EM on their criterion 1e-4, as the AI-REML check of their
// point takes it on), and AI-REML at a criterion of 1e-7 is to end within
// 1e-6 of the maximum.
void social_at_rank_one(const std::vector<std::string>& options, double tolerance,
                        const std::vector<unsigned long>& seeds = {4ul, 11ul}, const Pens& pens = kFours,
                        bool weighted = false) {
  for (const unsigned long seed : seeds)
    for (const double unit : {1e-4, 1e4}) {
#ifdef TARSIL_CHECKED
      // The checked build (ten times slower): one draw in one unit.
      if (seed != seeds.front() || unit < 1.0) continue;
#endif
      SCOPED_TRACE(::testing::Message() << "draw " << seed << " unit " << unit);
      OneThread one;
      const Description plain = social_case(unit, seed, pens);
      const Description d = weighted ? with_residual_weights(plain) : plain;
      Reference ref(d);
      const double start_logl = ref.logl();
      const double top = ref.maximise_semidefinite();
      const Dense g = ref.point()[2];
      // The maximum is singular, and log L falls into every direction that
      // would raise the rank.
      ASSERT_LT(std::abs(g(0, 0) * g(1, 1) - g(0, 1) * g(0, 1)), 1e-12 * g(0, 0) * g(1, 1));
      ASSERT_LT(ref.slope_into_semidefinite(1e-6, true), -1.0);
      TempDir dir;
      write_pens_case(dir, d, pens);
      // The program's log L at the start is the reference's: both take the
      // same model of the social effects.
      const RunResult like = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
      ASSERT_TRUE(ended_normally(like)) << tail(like.out);
      EXPECT_NEAR(printed_logl(like), start_logl, 1e-6 * std::abs(start_logl));
      std::vector<std::string> args = options;
      args.push_back("--batch");
      args.push_back("m.par");
      const RunResult r = run_tarsil(dir.path(), args);
      EXPECT_TRUE(ended_normally(r)) << tail(r.out);
      const std::vector<Dense> p = best_point(dir.read("BestPoint"));
      ASSERT_EQ(p.size(), 3u) << dir.read("BestPoint");
      Reference at(d);
      at.set_point(p);
      const std::vector<double> u = reference::upper_of(g);
      EXPECT_NEAR(at.logl(), top, tolerance) << "the maximum at " << u[0] << " " << u[1] << " " << u[2] << "\n"
                                             << dir.read("BestPoint");
    }
}

TEST(SocialBoundary, JointMatrixAtRankOneAiReml) {
  social_at_rank_one({}, 5e-4);
  social_at_rank_one({"--aireml50,1e-7"}, 1e-6);
}
// The records weighted (WEIGHT w RESIDUAL): AI-REML goes on in the factor
// form and reaches the maximum of the weighted model. (Before, its steps
// took the derivatives parameter by parameter, which in the factor form
// with social effects gave slopes of the factor's elements that no step
// followed: status 4, "no point along the step ... raises log L", up to
// 5e-2 below the maximum.)
TEST(SocialBoundary, JointMatrixOfWeightedRecordsAtRankOneAiReml) {
  social_at_rank_one({"--aireml50,1e-7"}, 1e-6, {4ul, 11ul}, kFours, true);
}
TEST(SocialBoundary, JointMatrixAtRankOneEm) { social_at_rank_one({"--emalg5000,1e-4"}, 5e-4); }
TEST(SocialBoundary, JointMatrixAtRankOnePxEm) { social_at_rank_one({"--pxem5000,1e-4"}, 5e-4); }
TEST(SocialBoundary, JointMatrixAtRankOnePowell) { social_at_rank_one({"--powell"}, 5e-4); }
TEST(SocialBoundary, JointMatrixAtRankOneSimplex) { social_at_rank_one({"--simplex"}, 5e-4); }

// Pens of three, four and five with a dilution of 1: AI-REML at a criterion
// of 1e-9 reaches rank 1, hands the point over to the factor form (the
// active-set steps take the residual of each sex as a matrix of its own)
// and ends with status 0 within 1e-6 of the dense maximum, in two units (8
// iterates after the hand-over here). (Before, the equations of the
// inverses held the row at zero at the working pivot, whose slopes were
// the error of that pivot: at the end point in the unit 1e-4 those of the
// joint matrix's free parameters were 1.31e-3 and -9.2e-4 where log L's
// own are -2.3e-4 and -4.7e-4, and the run ended with "line search
// failed", status 4, at the maximum.)
TEST(SocialBoundary, UnequalPensAtRankOneTightCriterion) {
  social_at_rank_one({"--aireml60,1e-9"}, 1e-6, {9ul}, Pens{{3, 4, 5}, 1.0});
}

// The runs that take a stored point with the joint matrix at rank 1 as it
// stands (pens of three to five, a dilution of 1): the random effects
// enter the equations through the factor of the joint matrix, the social
// effect's rows through the pen mates' equations, so the row at zero holds
// no pivot. --like1 -c gives the dense log L of BestPoint's matrices (the
// row at zero at zero) to 1e-10 of it; --blup -c the dense solutions
// there; --best ends with status 0. (Before, the social layout kept the
// inverse of the matrix with the row at the pivot of a row at zero: in the
// unit 1e4 its log L lay 2.7e-7 off, 4e-10 of it.)
TEST(SocialBoundary, StoredPointAtRankOneIsTakenAsItStands) {
  const Pens pens{{3, 4, 5}, 1.0};
  for (const double unit : {1e-4, 1e4}) {
    SCOPED_TRACE(::testing::Message() << "unit " << unit);
    OneThread one;
    const Description d = social_case(unit, 9, pens);
    TempDir dir;
    write_pens_case(dir, d, pens);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << tail(r.out);
    const std::string best = dir.read("BestPoint");
    const std::vector<Dense> p = best_point(best);
    ASSERT_EQ(p.size(), 3u) << best;
    const Dense& g = p[2];
    ASSERT_LT(std::abs(g(0, 0) * g(1, 1) - g(0, 1) * g(0, 1)), 1e-14 * g(0, 0) * g(1, 1)) << best;
    Reference at(d);
    at.set_point(p);
    const double logl = at.logl();
    const RunResult l = run_tarsil(dir.path(), {"--like1", "-c", "--batch", "m.par"});
    ASSERT_EQ(l.status, 0) << tail(l.out);
    EXPECT_NEAR(printed_logl(l), logl, 1e-10 * std::abs(logl));
    dir.write("BestPoint", best);
    const RunResult b = run_tarsil(dir.path(), {"--blup", "-c", "--batch", "m.par"});
    ASSERT_EQ(b.status, 0) << tail(b.out);
    reference::Differences diffs;
    reference::compare_solutions(at, dir.path(), diffs, 1e-6);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
    dir.write("BestPoint", best);
    const RunResult s = run_tarsil(dir.path(), {"--best", "--batch", "m.par"});
    EXPECT_EQ(s.status, 0) << tail(s.out);
  }
}

// With one residual for both sexes. AI-REML at a
// criterion of 1e-9 from the start, where the joint matrix reaches rank 1,
// hands the point over to the factor form, its slopes those of log L at
// the row at zero, and ends with status 0 within 1e-6 of the dense maximum;
// so does a continuation (-c) from the default estimation's point at rank
// 1: 6 iterates after the last change of rank in both (each rise a
// fiftieth to a fifth of the last, as the average information of 64
// records gives them), in two units. (Before, the estimation kept the
// inverse with the row at the working pivot, and took 9 and 10 iterates.)
TEST(SocialBoundary, OneResidualAtRankOneGoesOnInTheFactorForm) {
  const Pens pens{{3, 4, 5}, 1.0};
  for (const double unit : {1e-4, 1e4}) {
    SCOPED_TRACE(::testing::Message() << "unit " << unit);
    OneThread one;
    const Description d = with_one_residual(social_case(unit, 9, pens));
    Reference ref(d);
    const double top = ref.maximise_semidefinite();
    for (const bool continued : {true, false}) {
      SCOPED_TRACE(continued ? "-c from the default estimation's point" : "from the start");
      TempDir dir;
      write_pens_case(dir, d, pens);
      std::vector<std::string> args = {"--aireml60,1e-9", "--batch", "m.par"};
      if (continued) {
        const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
        ASSERT_TRUE(ended_normally(r)) << tail(r.out);
        dir.write("Iterates", "");
        args.insert(args.begin(), "-c");
      }
      const RunResult r = run_tarsil(dir.path(), args);
      EXPECT_EQ(r.status, 0) << tail(r.out);
      const std::vector<Dense> p = best_point(dir.read("BestPoint"));
      ASSERT_EQ(p.size(), 2u) << dir.read("BestPoint");
      const Dense& g = p[1];
      EXPECT_LT(std::abs(g(0, 0) * g(1, 1) - g(0, 1) * g(0, 1)), 1e-14 * g(0, 0) * g(1, 1)) << dir.read("BestPoint");
      Reference at(d);
      at.set_point(p);
      const double logl = at.logl();
      EXPECT_LE(logl, top + 1e-6);
      EXPECT_GE(logl, top - 1e-6) << "below the dense maximum by " << top - logl;
      const lower_rank::IteratesAfterChange it = lower_rank::iterates_after_rank_change(dir.read("Iterates"));
      EXPECT_LE(it.after, 8) << dir.read("Iterates");
    }
  }
}

// The gain 1/2 g' N^-1 g that a Newton step promises at the point p of d
// with the joint matrix at rank 1, G = t t' (t its first column of the
// factor, the residuals by their variances: the gain does not depend on
// the parameters of either): g = J' g_G, N = J' AI_G J - sum_c g_G(c)
// d2 G_c / dt dt', g_G and AI_G the dense reference's in the elements of
// the matrices, J their derivatives in the parameters.
double dense_gain_at_rank_one(const Description& d, const std::vector<Dense>& p) {
  Reference at(d);
  at.set_point(p);
  const int gm = static_cast<int>(p.size()) - 1;
  at.set_fitted_rank(gm, 1);
  const std::vector<double> gg = at.gradient();
  const std::vector<std::vector<double>> ai = at.average_information();
  const std::vector<Reference::Component>& comps = at.components();
  const Dense& g = p[static_cast<std::size_t>(gm)];
  const double t[2] = {std::sqrt(g(0, 0)), g(0, 1) / std::sqrt(g(0, 0))};
  const std::size_t nc = comps.size();
  // J by columns: a residual's variance, then t.
  std::vector<std::vector<double>> j;
  for (std::size_t c = 0; c < nc; ++c)
    if (comps[c].matrix != gm) {
      j.emplace_back(nc, 0.0);
      j.back()[c] = 1.0;
    }
  const std::size_t first_t = j.size();
  for (int i = 0; i < 2; ++i) {
    j.emplace_back(nc, 0.0);
    for (std::size_t c = 0; c < nc; ++c)
      if (comps[c].matrix == gm)
        j.back()[c] = (comps[c].row == i ? t[comps[c].col] : 0.0) + (comps[c].col == i ? t[comps[c].row] : 0.0);
  }
  const int n = static_cast<int>(j.size());
  std::vector<double> gt(static_cast<std::size_t>(n), 0.0);
  std::vector<std::vector<double>> nm(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0));
  for (int a = 0; a < n; ++a)
    for (std::size_t c = 0; c < nc; ++c) {
      gt[a] += j[a][c] * gg[c];
      for (int b = 0; b < n; ++b)
        for (std::size_t e = 0; e < nc; ++e) nm[a][b] += j[a][c] * ai[c][e] * j[b][e];
    }
  for (std::size_t c = 0; c < nc; ++c)
    if (comps[c].matrix == gm)
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
          nm[first_t + a][first_t + b] -= gg[c] * ((comps[c].row == a && comps[c].col == b ? 1.0 : 0.0) +
                                                   (comps[c].row == b && comps[c].col == a ? 1.0 : 0.0));
  const std::vector<std::vector<double>> inv = gauss_jordan_inverse(n, [&](int a, int b) { return nm[a - 1][b - 1]; });
  double gain = 0.0;
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) gain += 0.5 * gt[a] * inv[a][b] * gt[b];
  return gain;
}

// The promise of the first iterate on the factor's columns as the screen
// shows it (NaN where it shows none).
double first_factor_promise(const std::string& out) {
  const std::size_t at = out.find("Factor iterate 1:");
  const std::size_t p = at == std::string::npos ? at : out.find("promise ", at);
  return p == std::string::npos ? std::nan("") : std::stod(out.substr(p + 8));
}

// body(d, dir, by_sex) on the pens of three, four and five (seed 9, a
// dilution of 1) with one residual and with one for each sex, in the units
// 1e-4 and 1e4, the case's files written in dir.
template <class Body>
void on_pens_cases(Body body) {
  const Pens pens{{3, 4, 5}, 1.0};
  for (const bool by_sex : {false, true})
    for (const double unit : {1e-4, 1e4}) {
      SCOPED_TRACE(::testing::Message() << (by_sex ? "a residual for each sex" : "one residual") << ", unit " << unit);
      OneThread one;
      const Description d = by_sex ? social_case(unit, 9, pens) : with_one_residual(social_case(unit, 9, pens));
      TempDir dir;
      write_pens_case(dir, d, pens);
      body(d, dir, by_sex);
    }
}

// The slopes and the average information of the factor form with social
// effects (the social rows of the factor through the pen mates' equations,
// in the gradient's one pass and in the working values from the residual
// sums): a continuation from the point of an estimation at rank 1 that
// stopped short of the maximum (a criterion of 1e-1: at the default one its
// steps reach the maximum, where no gain is left to compare; at 1e-2 they
// take the step that promises 1e-5 before they end, and leave 3e-9)
// promises, in its first iterate, the gain of a Newton step of the dense
// reference in the parameters of that rank, to the two digits the screen
// shows, with
// one residual and with one for each sex, in two units. (Before, the
// social layout took no iterate in the factor form.)
TEST(SocialBoundary, FactorFormPromisesTheDenseNewtonGain) {
  on_pens_cases([](const Description& d, const TempDir& dir, bool by_sex) {
    const RunResult r = run_tarsil(dir.path(), {"--aireml60,1e-1", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << tail(r.out);
    const std::vector<Dense> p = best_point(dir.read("BestPoint"));
    ASSERT_EQ(p.size(), by_sex ? 3u : 2u) << dir.read("BestPoint");
    const double gain = dense_gain_at_rank_one(d, p);
    ASSERT_GT(gain, 1e-8);
    const RunResult c = run_tarsil(dir.path(), {"-c", "--aireml60,1e-9", "--batch", "m.par"});
    EXPECT_EQ(c.status, 0) << tail(c.out);
    // (The screen shows two digits: within 6 % of the value.)
    EXPECT_NEAR(first_factor_promise(c.out), gain, 0.06 * gain) << tail(c.out);
  });
}

// The end of the steps on the factor's columns at a coarse criterion c
// (1e-1): a promise below c ends the steps at once where the step before
// met its own promise (the model holds along the steps), else it is taken
// as the last step and they end after it where it met its promise. The
// end then lies nearer the maximum at rank 1 than c, and by about what the
// step not taken promised: the rise a Newton step of the dense reference
// still promises from the end (6.5e-4 and 6.1e-3, with one residual and
// with one for each sex, in two units) below c, and below twice the
// promise of the last factor iterate the screen shows (1.0e-3 and 6.4e-3).
TEST(SocialBoundary, FactorStepsAtACoarseCriterionEndWithinItByWhatTheirModelPromised) {
  on_pens_cases([](const Description& d, const TempDir& dir, bool by_sex) {
    const RunResult r = run_tarsil(dir.path(), {"--aireml60,1e-1", "--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    ASSERT_NE(r.out.find("Factor iterate 2:"), std::string::npos) << tail(r.out);
    const std::size_t last = r.out.rfind("Factor iterate ");
    const std::size_t at = r.out.find("promise ", last);
    ASSERT_NE(at, std::string::npos) << tail(r.out);
    const double promise = std::stod(r.out.substr(at + 8));
    const std::vector<Dense> p = best_point(dir.read("BestPoint"));
    ASSERT_EQ(p.size(), by_sex ? 3u : 2u) << dir.read("BestPoint");
    const double gain = dense_gain_at_rank_one(d, p);
    EXPECT_LT(gain, 1e-1) << dir.read("BestPoint");
    EXPECT_LT(gain, 2.0 * promise) << tail(r.out);
  });
}

// The average information in the parameters of AvInfoParms (upper
// triangle, elements i j v after the line of log L), n x n; empty where
// the file holds none.
std::vector<std::vector<double>> information_of_parameters(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return {};
  std::istringstream first(line);
  double logl = 0.0;
  int n = 0;
  if (!(first >> logl >> n) || n < 1) return {};
  std::vector<std::vector<double>> a(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0));
  for (int k = 0; k < n * (n + 1) / 2 && std::getline(in, line); ++k) {
    std::istringstream l(line);
    int i = 0, j = 0;
    double v = 0.0;
    if (!(l >> i >> j >> v) || i < 1 || j < i || j > n) return {};
    const std::size_t r = static_cast<std::size_t>(i - 1), c = static_cast<std::size_t>(j - 1);
    a[r][c] = a[c][r] = v;
  }
  return a;
}

// The dense reference's average information at the point p of d (the joint
// matrix at rank 1) in the parameters of the factor form: the elements of
// each residual's factor (R = r^2), then the joint matrix's first column
// of its factor in pivot order (largest variance first: both rows are of
// the one trait), t, G = t t'. J' AI J, J the elements' derivatives.
std::vector<std::vector<double>> dense_information_at_rank_one(const Description& d, const std::vector<Dense>& p) {
  Reference at(d);
  at.set_point(p);
  const int gm = static_cast<int>(p.size()) - 1;
  const std::vector<std::vector<double>> ai = at.average_information();
  const std::vector<Reference::Component>& comps = at.components();
  const Dense& g = p[static_cast<std::size_t>(gm)];
  const int first = g(1, 1) > g(0, 0) ? 1 : 0, second = 1 - first;
  const double t[2] = {std::sqrt(g(first, first)), g(first, second) / std::sqrt(g(first, first))};
  const auto place = [&](int row) { return row == first ? 0 : 1; };  // a row's place in pivot order
  const std::size_t nc = comps.size();
  std::vector<std::vector<double>> j;  // by parameter, over the components
  for (std::size_t c = 0; c < nc; ++c)
    if (comps[c].matrix != gm) {
      j.emplace_back(nc, 0.0);
      j.back()[c] = 2.0 * std::sqrt(p[static_cast<std::size_t>(comps[c].matrix)](0, 0));
    }
  for (int k = 0; k < 2; ++k) {
    j.emplace_back(nc, 0.0);
    for (std::size_t c = 0; c < nc; ++c) {
      if (comps[c].matrix != gm) continue;
      const int a = place(comps[c].row), b = place(comps[c].col);
      j.back()[c] = (a == k ? t[b] : 0.0) + (b == k ? t[a] : 0.0);
    }
  }
  const std::size_t n = j.size();
  std::vector<std::vector<double>> m(n, std::vector<double>(n, 0.0));
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b)
      for (std::size_t c = 0; c < nc; ++c)
        for (std::size_t e = 0; e < nc; ++e) m[a][b] += j[a][c] * ai[c][e] * j[b][e];
  return m;
}

// The average information of the factor form with social effects, as a
// continuation from the estimation's point at rank 1 writes it at its end
// (AvInfoParms, in the records' units): the dense reference's in the
// parameters of that rank (the social effect's rows from the pen mates'
// residual sums), each element within 1e-6 of the geometric mean of its
// two diagonals, the column at zero without information, with one
// residual and with one for each sex, in two units. (Before, the social
// layout kept the inverse of the matrix, and wrote the information of the
// pivot of the row at zero.)
TEST(SocialBoundary, FactorFormInformationIsTheDenseOne) {
  on_pens_cases([](const Description& d, const TempDir& dir, bool by_sex) {
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << tail(r.out);
    const RunResult c = run_tarsil(dir.path(), {"-c", "--batch", "m.par"});
    ASSERT_EQ(c.status, 0) << tail(c.out);
    const std::vector<Dense> p = best_point(dir.read("BestPoint"));
    ASSERT_EQ(p.size(), by_sex ? 3u : 2u) << dir.read("BestPoint");
    const std::vector<std::vector<double>> want = dense_information_at_rank_one(d, p);
    const std::vector<std::vector<double>> got = information_of_parameters(dir.read("AvInfoParms"));
    const std::size_t n = want.size();
    ASSERT_EQ(got.size(), n + 1) << dir.read("AvInfoParms");
    for (std::size_t a = 0; a <= n; ++a)
      for (std::size_t b = 0; b <= n; ++b) {
        if (a == n || b == n) {
          EXPECT_EQ(got[a][b], 0.0) << "element " << a + 1 << " " << b + 1 << " (the column at zero)";
          continue;
        }
        EXPECT_NEAR(got[a][b], want[a][b], 1e-6 * std::sqrt(want[a][a] * want[b][b])) << "element " << a + 1 << " " << b + 1;
      }
  });
}

// The log L of AI-REML's iterate 0 as the screen shows it (NaN where it
// shows none).
double first_iterate_logl(const std::string& out) {
  const std::string key = "AI iterate     0  log L =";
  const std::size_t at = out.find(key);
  return at == std::string::npos ? std::nan("") : std::stod(out.substr(at + key.size()));
}

// From the estimation's own maximum (the joint matrix at rank one, reached
// in the factor form), each continuation (-c, three times over) goes on in
// that form, the row at zero at zero, ends with status 0 and leaves BestPoint at that point (its
// iterate 0 at the log L the file states): the log L it states no lower
// than before, and that of its matrices (the dense log L of the matrices
// as written, the row at zero at zero, within 1e-6: the stored pivot of
// 1e-8 of the trait's variance times the slope out of the row) within the
// criterion of the dense maximum, in two units of the records.
TEST(SocialBoundary, ContinuationFromItsMaximumEndsThere) {
  for (const double unit : {1e-4, 1e4}) {
    SCOPED_TRACE(::testing::Message() << "unit " << unit);
    OneThread one;
    const Description d = social_case(unit, 4);
    Reference ref(d);
    const double top = ref.maximise_semidefinite();
    TempDir dir;
    dir.write("d.dat", reference::data_file(d));
    dir.write("p.ped", reference::pedigree_file(d));
    dir.write("m.par", social_parameter_file(d));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << tail(r.out);
    double before = reference::read_best_point(dir.read("BestPoint")).logl.value;
    for (int k = 1; k <= 3; ++k) {
      SCOPED_TRACE(::testing::Message() << "-c number " << k);
      const RunResult c = run_tarsil(dir.path(), {"-c", "--batch", "m.par"});
      EXPECT_EQ(c.status, 0) << tail(c.out);
      EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"), std::string::npos)
          << tail(c.out);
      EXPECT_NEAR(first_iterate_logl(c.out), before, 1e-6) << tail(c.out);
      const std::string best = dir.read("BestPoint");
      const std::vector<Dense> p = best_point(best);
      ASSERT_EQ(p.size(), 3u) << best;
      const double stated = reference::read_best_point(best).logl.value;
      Reference at(d);
      at.set_point(p);
      const double logl = at.logl();
      EXPECT_NEAR(stated, logl, 1e-6);
      EXPECT_GE(stated, before - 1e-6);
      EXPECT_GE(logl, top - 5e-4);
      EXPECT_LE(logl, top + 1e-6);
      before = stated;
    }
  }
}

// The variance of the records of d.
double variance_of_records(const Description& d) {
  double sum = 0.0, squares = 0.0;
  for (const auto& line : d.lines) sum += line.values.back();
  const double mean = sum / static_cast<double>(d.lines.size());
  for (const auto& line : d.lines) squares += (line.values.back() - mean) * (line.values.back() - mean);
  return squares / (static_cast<double>(d.lines.size()) - 1.0);
}

// The terms of the outlier statistics of the direct and the social effect
// in the file of the joint matrix's solutions (Tr 1 the direct effect, Tr
// 2 the social one, of each animal) against the dense model at the
// matrices of BestPoint: T_ii and (G^-1 u)_i are the diagonal of Z'PZ and
// Z'Py (what G^-1 - G^-1 C G^-1 and G^-1 u are, defined at a singular G
// too), with the statistic. Six digits as printed, and a floor of 1e-6 of
// 1 / var(y) in T_ii and of 1 / sd(y) in (G^-1 u)_i for the animals
// without records (the founders), whose terms are 0: from the records'
// designs they come out as exact zeros; a road of the inverses, which
// holds the row at zero at the working pivot (1e-6 of the trait's
// variance), leaves of the two terms of T_ii that cancel there eps times
// the order of the equations and of G, A^-1(l, l) and 1e6 / var(y), some
// 2e-7 / var(y) here.
void expect_social_outlier_terms(const Description& d, const TempDir& dir) {
  const std::string best = dir.read("BestPoint");
  const std::vector<Dense> p = best_point(best);
  ASSERT_EQ(p.size(), 3u) << best;
  Reference at(d);
  at.set_point(p);
  at.solve();
  const double var_y = variance_of_records(d);
  const std::vector<reference::RandomLevel>& levels = at.random_levels();
  const std::vector<reference::Solution>& sols = at.random_solutions();
  std::map<std::pair<long, int>, std::size_t> place;
  for (std::size_t i = 0; i < levels.size(); ++i) place[{levels[i].code, levels[i].term + 1}] = i;
  const std::string file = "RnSoln_id+soc.dat";
  std::size_t seen = 0;
  for (const auto& [key, s] : solution_lines(dir.read(file))) {
    SCOPED_TRACE(::testing::Message() << file << ": level " << key.first << " Tr " << key.second);
    const auto it = place.find(key);
    ASSERT_NE(it, place.end());
    // After the accuracy: the inbreeding, T_ii, (G^-1 u)_i and AOMstat.
    ASSERT_GE(s.after.size(), 4u);
    const double tii = s.after[1], gu = s.after[2], stat = s.after[3];
    const double zpz = sols[it->second].zpz, zpy = sols[it->second].zpy;
    EXPECT_NEAR(tii, zpz, 5e-6 * std::abs(zpz) + 1e-6 / var_y);
    EXPECT_NEAR(gu, zpy, 5e-6 * std::abs(zpy) + 1e-6 / std::sqrt(var_y));
    if (zpz > 1e-3 / var_y) {
      const double want = zpy / std::sqrt(zpz);
      EXPECT_NEAR(stat, want, 1e-5 * (1.0 + std::abs(want)));
    }
    ++seen;
  }
  EXPECT_EQ(seen, place.size());
}

// The case of the pens of three to five (a dilution of 1) with the
// outlier statistics of the random effects (AOM-RAN) and the standard
// errors of the solutions, in dir.
void write_outlier_case(const TempDir& dir, const Description& d, const Pens& pens) {
  write_pens_case(dir, d, pens);
  std::string par = dir.read("m.par");
  par.insert(par.rfind("END"), "FORCE-SE\nAOM-RAN\n");
  dir.write("m.par", par);
}

// The outlier statistics of the random effects (AOM-RAN) where the joint
// direct-social matrix's maximum is at rank 1 (pens of three to five, a
// dilution of 1): every maximiser ends with status 0 at the dense maximum
// (AI-REML at a tight criterion within 1e-6 of it, the others within their
// criterion), the file of the solutions holding the dense terms at its
// point; AI-REML goes on in the factor form, the row at zero 0 in the
// equations. From its BestPoint, as written and as an earlier version
// wrote it (the row at zero at 1e-8 of the trait's variance), every
// continuation ends with status 0 at the maximum with the dense terms,
// --blup -c gives them, --like1 -c the dense log L of the matrices and
// --best ends with status 0, in two units. (Before, a layout with the
// outlier statistics of random effects kept the equations of the
// inverses, the row at zero at the working pivot: a continuation by
// AI-REML from the estimation's own maximum ended with status 4, "the
// continuation ended below the point of BestPoint it started from".)
template <class Case>
void outlier_statistics_at_rank_one(Case social) {
  const Pens pens{{3, 4, 5}, 1.0};
  for (const double unit : {1e-4, 1e4}) {
    SCOPED_TRACE(::testing::Message() << "unit " << unit);
    OneThread one;
    const Description d = social(unit, pens);
    Reference ref(d);
    const double top = ref.maximise_semidefinite();
    // The maximum is singular: the row at zero is that of the factor form.
    {
      const Dense g = ref.point()[2];
      ASSERT_LT(std::abs(g(0, 0) * g(1, 1) - g(0, 1) * g(0, 1)), 1e-10 * g(0, 0) * g(1, 1));
    }
    const auto logl_of_best = [&](const TempDir& dir) {
      const std::vector<Dense> p = best_point(dir.read("BestPoint"));
      if (p.size() != 3u) return std::nan("");
      Reference at(d);
      at.set_point(p);
      return at.logl();
    };
    struct Road {
      std::vector<std::string> options;
      double tolerance;
    };
    for (const Road& road : {Road{{"--aireml60,1e-9"}, 1e-6}, Road{{"--emalg5000,1e-4"}, 5e-4},
                             Road{{"--pxem5000,1e-4"}, 5e-4}, Road{{"--powell"}, 5e-4}, Road{{"--simplex"}, 5e-4}}) {
      SCOPED_TRACE(road.options[0]);
      TempDir dir;
      write_outlier_case(dir, d, pens);
      std::vector<std::string> args = road.options;
      args.insert(args.end(), {"--batch", "m.par"});
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_EQ(r.status, 0) << tail(r.out);
      if (road.options[0] == std::string("--aireml60,1e-9")) {
        EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"),
                  std::string::npos)
            << tail(r.out);
      }
      EXPECT_NEAR(logl_of_best(dir), top, road.tolerance) << dir.read("BestPoint");
      expect_social_outlier_terms(d, dir);
    }
    TempDir dir;
    write_outlier_case(dir, d, pens);
    const RunResult r = run_tarsil(dir.path(), {"--aireml60,1e-9", "--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    const std::string written = dir.read("BestPoint");
    const std::vector<Dense> first = best_point(written);
    ASSERT_EQ(first.size(), 3u) << written;
    // The earlier version's file: the joint matrix with its row at zero at
    // the pivot of such a row (its residual the smaller of the two sexes').
    const std::vector<double> units = bestpoint_units(written);
    ASSERT_EQ(units.size(), 1u) << written;
    Dense g = first[2];
    const double residual = std::min(first[0](0, 0), first[1](0, 0));
    rows_at_zero_at_their_pivot(
        2, [&](int i, int j) -> double& { return g(i, j); }, {units[0], units[0]}, {residual, residual});
    const std::string earlier = with_bestpoint_line(written, 2, {g(0, 0), g(0, 1), g(1, 1)});
    ASSERT_NE(earlier, written);
    const std::vector<RunFromPoint> runs = {{{"-c", "--aireml60,1e-9"}, true}, {{"--emalg5000,1e-4", "-c"}, true},
                                            {{"--pxem5000,1e-4", "-c"}, true},  {{"--powell", "-c"}, true},
                                            {{"--simplex", "-c"}, true},        {{"--blup", "-c"}, false},
                                            {{"--like1", "-c"}, false},         {{"--best"}, false}};
    for (const std::string& file : {written, earlier}) {
      SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
      each_run_from_point(dir, file, runs, "m.par", [&](const RunFromPoint& run, const RunResult& c) {
        const double logl = logl_of_best(dir);
        EXPECT_NEAR(logl, top, 5e-4) << dir.read("BestPoint");
        if (run.options[0] == "--like1") {
          EXPECT_NEAR(printed_logl(c), logl, 1e-10 * std::abs(logl));
        }
        // (Every run but --like1 and --best writes the files of the
        // solutions.)
        if (run.options[0] != "--like1" && run.options[0] != "--best") expect_social_outlier_terms(d, dir);
      });
    }
  }
}

TEST(SocialBoundary, OutlierStatisticsAtRankOne) {
  outlier_statistics_at_rank_one([](double unit, const Pens& pens) { return social_case(unit, 9, pens); });
}

// The same with the records weighted (WEIGHT w RESIDUAL, the residual
// variance of a record w times its class's): the terms from the records
// take the weighted R^-1 the equations take, and the dense model's V
// holds the weights. (Before, a weighted layout with these statistics
// kept the equations of the inverses, the row at zero at the working
// pivot.)
TEST(SocialBoundary, OutlierStatisticsOfWeightedRecordsAtRankOne) {
  outlier_statistics_at_rank_one(
      [](double unit, const Pens& pens) { return with_residual_weights(social_case(unit, 9, pens)); });
}

// The direct and social effects with weights that follow the point
// (WEIGHT w MACE id+soc: a record's residual variance times the direct
// variance of the point over w). Social effects are a layout of random
// regressions, where the derivatives of log L do not take such weights:
// AI-REML and EM (whose rounds hold the weights fixed) stop with a status
// other than 0, their message naming first the parameter file and the
// WEIGHT line, then what to give, the maximisers by log L alone, and
// Powell takes the layout, in two units. (Before, the run ended with a line
// that began with the routine's name, "average_info:", and named no file;
// Powell's search ended normally at its start, the variance that the
// weights follow at the limit for small pivots.)
TEST(SocialBoundary, WeightsThatFollowThePointSendTheSocialLayoutToTheMaximisersByLogL) {
  OneThread one;
  for (const double unit : {1e-4, 1e4}) {
    SCOPED_TRACE(::testing::Message() << "unit " << unit);
    const Description d = with_residual_weights(social_case(unit, 4ul, kFours));
    TempDir dir;
    write_pens_case(dir, d, kFours);
    std::string par = social_parameter_file(d, kFours);
    const std::string::size_type at = par.find("WEIGHT w RESIDUAL");
    ASSERT_NE(at, std::string::npos) << par;
    par.replace(at, std::string("WEIGHT w RESIDUAL").size(), "WEIGHT w MACE id+soc");
    dir.write("m.par", par);
    for (const char* road : {"--aireml", "--emalg"}) {
      SCOPED_TRACE(road);
      const RunResult r = run_tarsil(dir.path(), {road, "--batch", "m.par"});
      EXPECT_NE(r.status, 0) << tail(r.out);
      const std::string said = r.out + r.err;
      const std::string::size_type first = said.find("Parameter file \"m.par\", WEIGHT w MACE id+soc: ");
      EXPECT_NE(first, std::string::npos) << tail(said);
      EXPECT_EQ(said.find("average_info:"), std::string::npos) << tail(said);
      EXPECT_NE(said.find("--powell or --simplex", first == std::string::npos ? 0 : first), std::string::npos) << tail(said);
    }
    // Powell's search takes the layout: it ends normally, or, in the unit
    // 1e4, stays at its start, where the direct variance that the weights
    // follow stands at the limit for small pivots (its whole row of the
    // factor there, the residual's pivot with it), no maximum of log L,
    // which at 0 has no weights: unconverged, saying so.
    const RunResult p = run_tarsil(dir.path(), {"--powell", "--batch", "m.par"});
    if (unit > 1.0) {
      EXPECT_EQ(p.status, 4) << tail(p.out);
      EXPECT_NE(p.out.find("a variance that the MACE weights follow is held at the limit for small pivots, no maximum of "
                           "log L"),
                std::string::npos)
          << tail(p.out);
    } else {
      EXPECT_TRUE(ended_normally(p)) << tail(p.out);
    }
  }
}

// The outlier statistics of the residuals (AOM-RES) of the social layout,
// whose estimation goes on in the factor form at rank 1 (pens of three to
// five, a dilution of 1, one residual and one for each sex): P_ii and
// (R^-1 e)_i of every record in Residuals.dat are the dense model's
// diagonal of P and Py at BestPoint's matrices, to the six digits printed,
// with the statistic, in two units. (Before, the design rows of the
// records in the equations of the factors took one coefficient of the
// social effect for each pen mate where they hold one for each column of
// the factor: P_ii of the first record was 4.898e-9 where the dense one is
// 5.613e-9 in the unit 1e4.)
TEST(SocialBoundary, ResidualOutlierStatisticsInTheFactorForm) {
  on_pens_cases([](const Description& d, const TempDir& dir, bool by_sex) {
    std::string par = dir.read("m.par");
    par.insert(par.rfind("END"), "AOM-RES\n");
    dir.write("m.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--aireml60,1e-9", "--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"), std::string::npos)
        << tail(r.out);
    const std::vector<Dense> p = best_point(dir.read("BestPoint"));
    ASSERT_EQ(p.size(), by_sex ? 3u : 2u) << dir.read("BestPoint");
    Reference at(d);
    at.set_point(p);
    at.solve();
    const std::vector<reference::Fit>& fits = at.fits();
    const std::vector<std::vector<double>> lines = numbers_by_line(dir.read("Residuals.dat"));
    ASSERT_EQ(lines.size(), fits.size());  // (the heading holds no numbers)
    for (std::size_t i = 0; i < fits.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "record " << i + 1);
      const std::vector<double>& w = lines[i];
      ASSERT_GE(w.size(), 6u);
      const double pii = fits[i].p_ii, py = fits[i].py;
      EXPECT_NEAR(w[3], pii, 5e-6 * pii);
      EXPECT_NEAR(w[4], py, 5e-6 * std::abs(py) + 1e-9 * std::sqrt(pii));
      EXPECT_NEAR(w[5], py / std::sqrt(pii), 1e-4 * (1.0 + std::abs(py / std::sqrt(pii))));
    }
  });
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// The joint matrix of the direct and the social effect beside genetic
// groups given as pseudo-animals treated as fixed (PSEUDOFIX, named by the
// pair, "id+soc"), which the parameter file leaves to the iterative
// solvers: groups 1 to 3 the sires of the founders (every fourth founder of
// unknown parents, so that the groups are not confounded with the sexes),
// the codes of the animals three on. At a point of rank one the solvers
// take the point in the factor form, each group with the equations of both
// effects, the social ones through the sum of the record's pen mates'
// proportions diluted as their effects are, and end at the dense
// solutions (within 2e-4 of their root mean square, the tolerance of the
// solvers at their built-in criterion in the tables of rows at zero). (The
// equations of the inverses held the row at zero at the pivot of a row at
// zero, and --solvit stopped unconverged, status 4.)
TEST(SocialBoundary, IterativeSolutionBesideGroupsTreatedAsFixedTakesTheRowAtZeroInTheFactorForm) {
  OneThread one;
  Description d = social_case(1.0, 4ul);
  for (reference::PedigreeLine& p : d.pedigree) {
    p.id += 3;
    if (p.sire > 0) p.sire += 3;
    if (p.dam > 0) p.dam += 3;
    if (p.sire == 0 && p.dam == 0 && p.id % 4 != 3) p.sire = 1 + p.id % 3;
  }
  d.pedigree.insert(d.pedigree.begin(), {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  for (reference::DataLine& l : d.lines) {
    l.values[0] += 3;
    l.values[1] += 3;
  }
  d.pseudofix = {1, 2, 3};
  d.matrices[0].value = reference::from_upper(2, {0.5, 0.2, 0.08});
  TempDir dir;
  write_pens_case(dir, d, kFours);
  std::string par = dir.read("m.par");
  par.insert(par.find("SPECIAL\n"), "PSEUDOFIX\nid+soc 1\nid+soc 2\nid+soc 3\nEND\n");
  dir.write("m.par", par);
  Reference ref(d);
  std::vector<Dense> point;
  for (const reference::ResidualClass& c : d.residual) point.push_back(c.value);
  point.push_back(d.matrices[0].value);
  ref.set_point(point);
  ref.solve();
  std::map<std::pair<long, int>, double> want;
  double squares = 0.0;
  for (std::size_t i = 0; i < ref.random_levels().size(); ++i) {
    const reference::RandomLevel& lv = ref.random_levels()[i];
    const double v = ref.random_solutions()[i].value;
    want[{lv.code, lv.row + (lv.term == d.matrices[0].effects[1] ? 1 : 0)}] = v;
    squares += v * v;
  }
  const double rms = std::sqrt(squares / static_cast<double>(want.size()));
  for (const char* solver : {"--solvit", "--solvita", "--solvitgs"}) {
    SCOPED_TRACE(solver);
    const RunResult r = run_tarsil(dir.path(), {solver, "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << tail(r.out);
    EXPECT_NE(r.out.find("the random effects enter the equations through the factors of their matrices"),
              std::string::npos)
        << tail(r.out);
    const auto lines = reference::read_random_solutions(dir.read("RnSoln_id+soc.dat"));
    ASSERT_EQ(lines.size(), want.size()) << dir.read("RnSoln_id+soc.dat");
    double worst = 0.0;
    int groups = 0;
    for (const reference::RandomLine& l : lines) {
      const auto it = want.find({l.code, l.row});
      ASSERT_NE(it, want.end()) << l.code << " " << l.row;
      groups += l.fixed_level ? 1 : 0;
      worst = std::max(worst, (std::abs(l.solution.value - it->second) - l.solution.half_unit) / rms);
    }
    EXPECT_EQ(groups, 6) << "three groups of each effect";
    EXPECT_LE(worst, 2e-4);
  }
}

}  // namespace
}  // namespace tarsil::testing
