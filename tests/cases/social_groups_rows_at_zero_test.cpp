// A direct and a social genetic regression of one trait, each of a matrix
// of its own (RAN id, RAN soc, SPECIAL SOCIAL: the records of an animal
// carry the social effects of its pen mates), beside genetic groups given
// as pseudo-animals treated as fixed (PSEUDOFIX) that both effects take
// from their shared relationship inverse, whose REML maximum over the
// semi-definite matrices holds a row at zero: the groups stand on the
// traits' scale, the social effect's groups' slots of a record the sum
// over its pen mates of their proportions times the basis values. Every
// maximiser ends at the dense maximum, every run from BestPoint keeps it,
// and the slopes and the information of a continuation in the elements
// of the factors are those of the dense log L; in two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "debug_slopes.h"
#include "founders_and_offspring.h"
#include "lcg.h"
#include "lower_rank_runs.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"

#include "lower_rank_features.h"

namespace tarsil::testing {
namespace {

constexpr int kSocialFounders = 12, kPenned = 64;

// Pens of four animals of the founders' offspring, each with records at
// ages 1, 2 and 3 (a regression of order 2 on normalised Legendre
// polynomials of age, the sex fixed): the direct effects a (1 + 0.3 x) +
// b x, the social effects of the three mates 0.5 a (1 + 0.5 x) (x = age -
// 2, b = a / 2 and a part of its own). Groups 1 to 3 are the sires of
// the founders (every fourth founder of unknown parents, so that the
// groups stand apart from the sexes), the animals' codes three on.
Description separate_social_case(double unit, unsigned long seed, bool groups = true, bool social_first = false) {
  Description d;
  d.title = "direct and social regressions beside groups treated as fixed";
  d.random_regression = true;
  d.control = "age";
  d.columns = {{"id", 0}, {"soc", 0}, {"pen", 0}, {"sex", 2}, {"age", 0}, {"y", 0}};
  d.trait_columns = {"y"};
  d.missing = {-999999};
  d.fixed = {{"sex", "", {}}};
  const RandomTerm direct{"id", Structure::nrm, {}, 2, Basis::leg};
  const RandomTerm social{"soc", Structure::nrm, {}, 2, Basis::leg};
  d.randoms = social_first ? std::vector<RandomTerm>{social, direct} : std::vector<RandomTerm>{direct, social};
  d.social = {"soc", "pen", 0.0};
  Lcg r{seed};
  const std::vector<double> a = founders_and_offspring(d.pedigree, r, kSocialFounders, kPenned);
  std::vector<double> b(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) b[i] = 0.5 * a[i] + 0.3 * r.normal();
  for (int k = 0; k < kPenned; ++k) {
    const int pen = k / 4 + 1, id = kSocialFounders + 1 + k, sex = 1 + k % 2, first = 4 * (pen - 1);
    for (int age = 1; age <= 3; ++age) {
      const double x = age - 2.0;
      double y = 10.0 + (sex == 2 ? 1.0 : 0.0) + a[id] * (1.0 + 0.3 * x) + b[id] * x + 1.2 * r.normal();
      for (int j = first; j < first + 4; ++j)
        if (j != k) y += 0.5 * a[kSocialFounders + 1 + j] * (1.0 + 0.5 * x);
      d.lines.push_back({0, {double(id + 3), double(id + 3), double(pen), double(sex), double(age), unit * y}});
    }
  }
  for (PedigreeLine& p : d.pedigree) {
    p.id += 3;
    if (p.sire > 0) p.sire += 3;
    if (p.dam > 0) p.dam += 3;
    if (p.sire == 0 && p.dam == 0 && p.id % 4 != 3) p.sire = 1 + p.id % 3;
  }
  d.pedigree.insert(d.pedigree.begin(), {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  if (groups) d.pseudofix = {1, 2, 3};
  const double u2 = unit * unit;
  CovarianceMatrix g, s;
  g.effects = {social_first ? 1 : 0};
  g.value = from_upper(2, {0.8 * u2, 0.1 * u2, 0.3 * u2});
  s.effects = {social_first ? 0 : 1};
  s.value = from_upper(2, {0.3 * u2, 0.05 * u2, 0.2 * u2});
  d.matrices = {g, s};
  d.residual = {{0, 0, from_upper(1, {1.5 * u2})}};
  return d;
}

// The parameter file of such a case: the pens an extra column (EXT) of
// their number of levels, the social effect of pens of four.
void write_social_case(const Description& d, const TempDir& dir) {
  write_case(d, dir.path());
  std::string par = parameter_file(d, {"SOCIAL soc pen 4"});
  par.insert(par.find("RAN "), "EXT pen\n");
  par.replace(par.find("\npen\n"), 5, "\npen " + std::to_string(kPenned / 4) + "\n");
  dir.write("m.par", par);
}

struct SocialLayout {
  const char* name;
  unsigned long seed;
  std::vector<int> ranks;  // of the direct and the social matrix at the maximum
  bool groups = true;      // the groups treated as fixed (else base animals)
  // The social effect's RAN line before the direct one's: its slots, a
  // factor's columns for each pen mate and the groups' after them, stand
  // before the direct effect's in a record.
  bool social_first = false;
};

void PrintTo(const SocialLayout& l, std::ostream* os) { *os << l.name; }

const SocialLayout kSocialLayouts[] = {
    {"direct_at_rank_one", 5, {1, 2}},
    {"both_at_rank_one", 1, {1, 1}},
    // The same model without the groups (their codes base animals of the
    // pedigree), the social matrix at rank one.
    {"without_groups", 2, {2, 1}, false},
    {"social_effect_first", 5, {1, 2}, true, true},
};

class SeparateSocialGroups : public ::testing::TestWithParam<std::tuple<SocialLayout, double>> {
 protected:
  void SetUp() override {
    layout = std::get<0>(GetParam());
    unit = std::get<1>(GetParam());
    d = separate_social_case(unit, layout.seed, layout.groups, layout.social_first);
    write_social_case(d, dir);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    ASSERT_NE(r.out.find(form), std::string::npos) << tail(r.out);
    Reference ref(d);
    Differences diffs;
    zeroed = take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
    double stated = 0;
    ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &stated, true)) << diffs.text();
    point = ref.point();
    ASSERT_EQ(point.size(), 3u);
    for (std::size_t m = 0; m < 2; ++m)
      ASSERT_EQ(lower_rank::rank_of(point[m + 1]), layout.ranks[m]) << "matrix " << m + 1 << "\n"
                                                                     << dir.read("BestPoint");
    // The dense maximum at the ranks of the point, log L falling into every
    // direction of higher rank.
    Reference top(d);
    top.set_zero(zeroed);
    top.set_point(point);
    for (std::size_t m = 0; m < 2; ++m)
      if (layout.ranks[m] < 2) top.set_fitted_rank(static_cast<int>(m) + 1, layout.ranks[m]);
    maximum = top.maximise();
    for (int k = 0; k < 200; ++k) {
      const double again = top.maximise();
      const bool settled = !(again - maximum > 1e-9);
      maximum = std::max(maximum, again);
      if (settled) break;
    }
    ASSERT_LT(top.slope_into_semidefinite(1e-6, true), 0.0) << "the maximum at the ranks of the point is not the maximum";
  }

  // The point of BestPoint in folder at: log L stated and the dense one
  // of its matrices within 1e-6 of the maximum, at the ranks of the
  // layout.
  void keeps_maximum(const TempDir& at_dir) const {
    const std::string text = at_dir.read("BestPoint");
    Reference at(d);
    at.set_zero(zeroed);
    Differences diffs;
    double stated = 0;
    ASSERT_TRUE(take_best_point(at, text, diffs, &stated, true)) << diffs.text();
    EXPECT_NEAR(stated, maximum, 1e-6) << text;
    EXPECT_NEAR(at.logl(), maximum, 1e-6) << text;
    for (std::size_t m = 0; m < 2; ++m) EXPECT_EQ(lower_rank::rank_of(at.point()[m + 1]), layout.ranks[m]) << text;
  }

  const std::string form = "the random effects enter the equations through the factors of their matrices";
  SocialLayout layout;
  double unit = 1.0;
  Description d;
  TempDir dir;
  std::vector<std::pair<int, std::string>> zeroed;
  std::vector<Dense> point;
  double maximum = 0.0;
};

std::string social_name(const ::testing::TestParamInfo<SeparateSocialGroups::ParamType>& p) {
  return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) < 1.0 ? "_unit0_007" : "_unit37");
}

// From the parameter file's values AI-REML, EM and PX-EM (through the
// hand-over of a point with a row at zero), Powell's search and the
// simplex end with status 0 at the dense maximum, in the factor form; and
// from BestPoint as written and as an earlier version's file holds it (the
// rows at zero at 1e-8 of the trait's variance) a continuation by each
// maximiser keeps it, --best states it, --like1 -c gives the dense log L
// of the point and --blup -c the dense solutions (the groups' and
// the animals' a + Q g of both effects, beyond their printed digits to
// 1e-9 of their root mean square). (The layout kept the equations of the
// inverses; without the groups its estimation stopped on a fault where it
// took the form at its first row at zero, and then on the working values
// of the information, which it took from the records' own levels.)
TEST_P(SeparateSocialGroups, EveryRoadAndEveryRunFromThePointKeepTheMaximum) {
  keeps_maximum(dir);
  for (const char* road : {"--emalg", "--pxem", "--powell", "--simplex"}) {
    SCOPED_TRACE(road);
    TempDir from_start;
    write_social_case(d, from_start);
    const RunResult r = run_tarsil(from_start.path(), {road, "--batch", "m.par"});
    ASSERT_EQ(r.status, 0) << tail(r.out);
    EXPECT_NE(r.out.find(form), std::string::npos) << tail(r.out);
    keeps_maximum(from_start);
  }
  const std::string written = dir.read("BestPoint");
  std::string earlier = written;
  {
    const BestPoint best = read_best_point(written);
    ASSERT_TRUE(best.ok) << written;
    const std::vector<double> u = bestpoint_units(written);
    ASSERT_EQ(u.size(), 1u) << written;
    const double e = best.matrices.at(0).at(0);
    for (std::size_t m = 1; m <= 2; ++m) {
      if (layout.ranks[m - 1] == 2) continue;
      std::vector<double> g = best.matrices.at(m);
      ASSERT_EQ(g.size(), 3u);
      const double before = g[0] + g[2];
      rows_at_zero_at_their_pivot(
          2, [&](int i, int j) -> double& { return g[static_cast<std::size_t>(i + j)]; }, {u[0], u[0]}, {e, e});
      ASSERT_GT(g[0] + g[2], before) << "no row at zero raised to its pivot in matrix " << m;
      earlier = with_bestpoint_line(earlier, static_cast<int>(m) + 1, g);
    }
  }
  Reference at(d);
  at.set_zero(zeroed);
  Differences diffs;
  double stated = 0;
  ASSERT_TRUE(take_best_point(at, written, diffs, &stated, true)) << diffs.text();
  const double want = at.logl();
  at.solve();
  for (const std::string& file : {written, earlier}) {
    SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
    each_run_from_point(dir, file, every_run_from_point(), "m.par", [&](const RunFromPoint& run, const RunResult& r) {
      if (run.options.front() != "--best") {
        EXPECT_NE(r.out.find(form), std::string::npos) << tail(r.out);
      }
      // (Within 2e-8: at the parameter file's values, of full rank, the
      // single evaluation of this model stands 8.4e-9 and 4.2e-9 from the
      // dense log L in the units 0.007 and 37, the rounding of the sums of
      // the pen mates' effects in either; a row at zero held at its pivot
      // moves log L by 1e-7 and more.)
      if (run.options.front() == "--like1") {
        EXPECT_NEAR(single_evaluation(r.out), want, 2e-8) << tail(r.out);
      }
      if (run.options.front() == "--blup") {
        EXPECT_LE(worst_random_solutions(d, at, dir), 1e-9);
      }
      // (The runs that take the point as it stands leave the file as it
      // was: an earlier version's, its rows at zero at the pivot, is not
      // the maximum itself.)
      if (run.estimates || file == written) {
        keeps_maximum(dir);
      } else {
        EXPECT_EQ(dir.read("BestPoint"), file) << "the run rewrote BestPoint";
      }
    });
  }
}

// The slopes of log L by the elements of the factors that a continuation
// forms at a point off the maximum (the residual moved, the direct matrix
// at rank one with its column turned, the social one scaled row by row):
// those -d prints (the residual's element, the direct factor's three, the
// social factor's three, each in standard units, the rows in the order of
// pivoting) are those of central differences of the dense log L in those
// elements, the groups among the fixed effects; the element of the column
// at zero 0. And the information it writes (AvInfoParms) at the point of
// its BestPoint is J' AI J of the dense average information in the
// components, J the components by the factors' elements.
TEST_P(SeparateSocialGroups, SlopesAndInformationInTheElementsOfTheFactorsAreTheDenseOnes) {
  std::vector<Dense> off = point;
  off[0](0, 0) *= 1.3;
  Dense& g = off[1];
  const double v0 = 1.2 * std::sqrt(g(0, 0)), v1 = 0.7 * std::copysign(std::sqrt(g(1, 1)), g(0, 1));
  g(0, 0) = v0 * v0;
  g(0, 1) = g(1, 0) = v0 * v1;
  g(1, 1) = v1 * v1;
  const double scale[2] = {1.1, 0.9};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) off[2](i, j) *= scale[i] * scale[j];
  const std::string written = dir.read("BestPoint");
  const std::vector<double> units = bestpoint_units(written);
  ASSERT_EQ(units.size(), 1u) << written;
  std::string moved = written;
  for (std::size_t m = 0; m < off.size(); ++m) {
    std::vector<double> upper;
    for (int i = 0; i < off[m].rows; ++i)
      for (int j = i; j < off[m].rows; ++j) upper.push_back(off[m](i, j));
    moved = with_bestpoint_line(moved, static_cast<int>(m) + 1, upper);
  }
  dir.write("BestPoint", moved);
  const RunResult run = run_tarsil(dir.path(), {"-d", "-c", "--aireml1", "--batch", "m.par"});
  EXPECT_NE(run.out.find(form), std::string::npos) << tail(run.out);
  constexpr std::size_t n = 7;
  std::string why;
  const std::vector<double> slope = first_iterate_slopes(run.out, n, why);
  ASSERT_EQ(slope.size(), n) << why << "\n" << tail(run.out);
  const std::string avinfo = dir.read("AvInfoParms");
  const std::vector<std::vector<int>> rows = factor_rows(avinfo);
  ASSERT_EQ(rows.size(), 3u) << avinfo;
  for (std::size_t m = 0; m < 3; ++m) ASSERT_EQ(rows[m].size(), static_cast<std::size_t>(off[m].rows)) << avinfo;
  Reference ref(d);
  ref.set_zero(zeroed);
  std::size_t first = 0;
  for (std::size_t m = 0; m < 3; ++m) {
    SCOPED_TRACE("matrix " + std::to_string(m));
    const OrderedFactor of{std::vector<double>(static_cast<std::size_t>(off[m].rows), units[0]), rows[m]};
    const std::vector<double> x = of.elements(off[m]);
    const auto f = [&](const std::vector<double>& l) {
      std::vector<Dense> p = off;
      p[m] = of.matrix(l);
      ref.set_point(p);
      return ref.logl();
    };
    // Central differences at steps 2h and h of the leading element, taken
    // together to cancel the error in h^2 of either: the printed slopes
    // (to 5e-6) are checked to their last digit.
    const auto slope_by = [&](std::size_t e, double h) {
      std::vector<double> up = x, down = x;
      up[e] += h;
      down[e] -= h;
      return (f(up) - f(down)) / (2.0 * h);
    };
    for (std::size_t e = 0; e < x.size(); ++e) {
      SCOPED_TRACE("element " + std::to_string(e + 1));
      if (m == 1 && e == 2) {
        EXPECT_EQ(x[e], 0.0);
        EXPECT_EQ(slope[first + e], 0.0) << "the element of the column at zero";
        continue;
      }
      const double g1 = slope_by(e, 2e-5 * x[0]), g2 = slope_by(e, 1e-5 * x[0]);
      ASSERT_NEAR(g1, g2, 1e-5) << "the dense differences are not settled";
      EXPECT_NEAR(slope[first + e], g2 + (g2 - g1) / 3.0, 5e-6 + 1e-6);
    }
    first += x.size();
  }
  ASSERT_EQ(first, n);
  // The information the run wrote, at the point of its BestPoint, in the
  // elements of the factors on the traits' own scale.
  Reference there(d);
  there.set_zero(zeroed);
  Differences diffs;
  double stated = 0;
  ASSERT_TRUE(take_best_point(there, dir.read("BestPoint"), diffs, &stated, true)) << diffs.text();
  const std::vector<Dense> now = there.point();
  std::vector<std::vector<double>> info;
  ASSERT_NO_FATAL_FAILURE(read_information_of_parameters(avinfo, n, stated, info));
  // J: d M(r_i, r_j) / d L(a, c) = [i = a] L(j, c) + [j = a] L(i, c), the
  // rows r in the order of the pivots.
  const auto& comps = there.components();
  const std::vector<std::vector<double>> ai = there.average_information();
  std::vector<std::vector<double>> jac(comps.size(), std::vector<double>(n, 0.0));
  first = 0;
  for (std::size_t m = 0; m < 3; ++m) {
    const int q = now[m].rows;
    const OrderedFactor of{std::vector<double>(static_cast<std::size_t>(q), 1.0), rows[m]};
    const std::vector<double> x = of.elements(now[m]);
    const Dense l = of.lower(x);
    std::vector<int> place(static_cast<std::size_t>(q));
    for (int i = 0; i < q; ++i) place[static_cast<std::size_t>(rows[m][static_cast<std::size_t>(i)])] = i;
    for (std::size_t c = 0; c < comps.size(); ++c) {
      if (comps[c].matrix != static_cast<int>(m)) continue;
      const int i = place[static_cast<std::size_t>(comps[c].row)], j = place[static_cast<std::size_t>(comps[c].col)];
      std::size_t e = first;
      for (int k = 0; k < q; ++k)
        for (int a = k; a < q; ++a, ++e) jac[c][e] = (i == a ? l(j, k) : 0.0) + (j == a ? l(i, k) : 0.0);
    }
    first += x.size();
  }
  expect_information_of_parameters(info, jac, ai, n);
}

INSTANTIATE_TEST_SUITE_P(Units, SeparateSocialGroups,
                         ::testing::Combine(::testing::ValuesIn(kSocialLayouts), ::testing::Values(0.007, 37.0)),
                         social_name);

}  // namespace
}  // namespace tarsil::testing
