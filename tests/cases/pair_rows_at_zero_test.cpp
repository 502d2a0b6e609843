// A joint matrix of direct and maternal effects of two traits one of whose
// effects is fitted for one trait only (VAR animal+mother 3: the maternal
// effect of trait 1, or of trait 2, whose row then follows both direct rows
// though it is the second trait's; or the direct effect of trait 1 beside
// the maternal effect of both), at the REML maximum of rank 2: the records
// drawn from a joint matrix without a maternal effect, the maximum over
// the semi-definite matrices (the dense reference's,
// tests/support/reference) has a row of the matrix at zero and log L falls
// into every direction that would raise its rank. Every maximiser ends
// with status 0 within 1e-6 of that maximum; AI-REML goes on in the factor
// form, BestPoint writes the matrix at rank 2 exactly and states the log L
// of its matrices as written, and its average information (AvInfoParms,
// AvInfoCovs) and sampling errors are the reference's at that rank (the
// working values take each effect's rows of the matrix from the residual
// sums at the effect's level: without the maternal effect's, every
// sampling error differs by up to 4 %); every run from the point (a
// continuation by each maximiser, --best, --blup -c, --like1 -c) keeps
// it, from BestPoint as written and from an earlier version's file (the
// row at zero at 1e-8 of its trait's variance); in two units of the
// records, each layout and unit a test of its own. (Before, a pair of effects not fitted for every trait held its
// row at zero at the small pivot of the inverses, or, without the direct
// effect for a trait, stopped at its first iterate.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "lower_rank_runs.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "runs_from_point.h"
#include "stored_zero_rows.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The index among the matrices of the joint matrix.
std::size_t joint_matrix(const Description& d) {
  std::size_t m = 0;
  while (m < d.matrices.size() && d.matrices[m].effects.size() != 2) ++m;
  return m;
}

// The effect of the pair fitted for one trait only (0 the direct effect,
// 1 the maternal one), that trait, and the draw.
struct OneTrait {
  int effect;
  int trait;
  unsigned seed;
  // The trait of each row of the joint matrix: the first effect's rows,
  // then the second's.
  std::vector<int> traits_of_rows() const {
    return effect == 1 ? std::vector<int>{1, 2, trait} : std::vector<int>{trait, 1, 2};
  }
  friend std::ostream& operator<<(std::ostream& o, const OneTrait& c) {
    return o << (c.effect == 1 ? "maternal" : "direct") << " effect of trait " << c.trait;
  }
};

// Two traits on lines of their own, one effect of the pair fitted for one
// trait only, the records drawn again without a maternal effect (the
// maternal rows of the joint matrix at zero; with the direct effect of
// one trait, from that trait's direct variance alone), in the unit given.
GeneratedCase one_effect_of_one_trait(const OneTrait& c, double unit) {
  GeneratedCase g = generate({Feature::trait_lines, Feature::maternal}, c.seed, unit);
  Description& d = g.description;
  const std::size_t m = joint_matrix(d);
  d.randoms[static_cast<std::size_t>(d.matrices[m].effects[static_cast<std::size_t>(c.effect)])].traits = {c.trait};
  // (The individual of the records' subject: the direct effect's column
  // gives it only where that effect is fitted for every trait.)
  if (c.effect == 0) d.subject = "animal";
  // The generator's joint matrix: the direct effect of traits 1 and 2,
  // then the maternal effect of traits 1 and 2.
  const std::vector<int> kept = c.effect == 1 ? std::vector<int>{0, 1, 1 + c.trait} : std::vector<int>{c.trait - 1, 2, 3};
  const int direct_rows = c.effect == 1 ? 2 : 1;
  Dense start(3, 3), truth(3, 3);
  const Dense& j = d.matrices[m].value;
  const Dense& drawn = g.truth[d.residual.size() + m];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      start(a, b) = j(kept[static_cast<std::size_t>(a)], kept[static_cast<std::size_t>(b)]);
      if (a < direct_rows && b < direct_rows) truth(a, b) = drawn(kept[static_cast<std::size_t>(a)], kept[static_cast<std::size_t>(b)]);
    }
  d.matrices[m].value = start;
  g.truth[d.residual.size() + m] = truth;
  lower_rank::redraw(g, c.seed, unit);
  return g;
}

// The point of BestPoint in dir (its rows at zero as written) with its
// dense log L and the log L it states; ok false where it does not fit.
struct Taken {
  bool ok = false;
  double logl = 0.0, stated = 0.0;
  std::vector<Dense> point;
};
Taken taken(const Description& d, const std::string& best_point) {
  Taken t;
  Reference ref(d);
  Differences diffs;
  t.ok = take_best_point(ref, best_point, diffs, &t.stated, true);
  if (!t.ok) return t;
  t.logl = ref.logl();
  t.point = ref.point();
  return t;
}

// Half a unit in the last of the ten significant digits BestPoint prints
// of a log L, and 1e-8 for the rounding of the dense log L.
double printed_rounding(double logl) {
  return 0.5 * std::pow(10.0, std::floor(std::log10(std::abs(logl))) - 9.0) + 1e-8;
}

// The smallest eigenvalue of the joint matrix over its largest.
double smallest_relative_eigenvalue(const Description& d, const std::vector<Dense>& point) {
  return relative_eigenvalues(point[d.residual.size() + joint_matrix(d)]).back();
}

// BestPoint as an earlier version wrote the point of written: the joint
// matrix (its line 2) with its row at zero at the pivot of a row at zero,
// 1e-8 of its trait's variance (or 1e-6 of its residual variance).
std::string earlier_version(const Description& d, const OneTrait& c, const std::string& written,
                            const std::vector<Dense>& point) {
  const std::vector<double> units = bestpoint_units(written);
  const Dense& r = point[0];
  std::vector<double> unit, residual;
  for (const int t : c.traits_of_rows()) {
    unit.push_back(units.at(static_cast<std::size_t>(t - 1)));
    residual.push_back(r(t - 1, t - 1));
  }
  Dense g = point[d.residual.size() + joint_matrix(d)];
  rows_at_zero_at_their_pivot(3, [&](int i, int j) -> double& { return g(i, j); }, unit, residual);
  return with_bestpoint_line(written, 2, upper_of(g));
}

std::string case_name(const ::testing::TestParamInfo<OneTrait>& info) {
  return std::string(info.param.effect == 1 ? "Maternal" : "Direct") + "OfTrait" + std::to_string(info.param.trait);
}

// A layout in one unit of the records.
struct InUnit {
  OneTrait layout;
  double unit;
  friend std::ostream& operator<<(std::ostream& o, const InUnit& c) {
    return o << c.layout << ", records times " << c.unit;
  }
};

// Each layout in both units of the records.
std::vector<InUnit> in_both_units(const std::vector<OneTrait>& layouts) {
  std::vector<InUnit> cases;
  for (const OneTrait& c : layouts)
    for (const double unit : {0.007, 37.0}) cases.push_back({c, unit});
  return cases;
}

std::string unit_case_name(const ::testing::TestParamInfo<InUnit>& info) {
  std::string unit = std::to_string(info.param.unit);
  unit.erase(unit.find_last_not_of('0') + 1);
  if (unit.back() == '.') unit.pop_back();
  for (char& ch : unit)
    if (ch == '.') ch = '_';
  return case_name({info.param.layout, info.index}) + "_RecordsTimes" + unit;
}

class OneEffectOfOneTrait : public ::testing::TestWithParam<InUnit> {};

TEST_P(OneEffectOfOneTrait, EveryMaximiserAndEveryRunFromThePointKeepTheRowAtZero) {
  OneThread one;
  const OneTrait& c = GetParam().layout;
  const double unit = GetParam().unit;
  const GeneratedCase g = one_effect_of_one_trait(c, unit);
  const Description& d = g.description;
  // AI-REML first: the dense maximum at rank 2 from its point (the
  // reference's own Newton steps), the maximum over the semi-definite
  // matrices there: log L falls into every direction that would raise
  // the rank. (From the reference's search over the ranks alone the
  // steps stop some 1e-6 short of it.)
  TempDir dir;
  write_case(d, dir.path(), {});
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_EQ(r.status, 0) << tail(r.out);
  EXPECT_TRUE(went_on_in_factor_form(dir.path())) << tail(r.out);
  const std::string written = dir.read("BestPoint");
  const Taken first = taken(d, written);
  ASSERT_TRUE(first.ok) << written;
  // The information at the point, in the parameters of rank 2, and what
  // derives from it.
  {
    ReferenceCheck o;
    o.estimates = true;
    o.rows_as_written = true;
    const Differences diffs = check_with_reference(d, dir.path(), o);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
  }
  double maximum = 0.0;
  {
    Description at_rank = d;
    at_rank.matrices[joint_matrix(d)].rank = 2;
    Reference ref(at_rank);
    ref.set_point(first.point);
    maximum = ref.maximise(60);
    ASSERT_LT(ref.slope_into_semidefinite(1e-6, true), -1.0);
  }
  // Each other maximiser from the values of the parameter file: EM and
  // PX-EM creep towards the row at zero, each round gaining less than
  // the one before; AI-REML takes their point on, as it does the
  // derivative-free searches' points, whether they met a criterion of
  // 1e-4 or, at their default one of 1e-6, reached their round limit
  // short of the maximum (before, that run ended there unconverged, with
  // status 4). At the default limit of 5000 rounds they still gain some
  // 6.5e-6 a round, 0.03 below the maximum; a limit of 300 rounds ends
  // them by the same limit, further below it, at a sixteenth of the cost.
  for (const std::vector<std::string>& road :
       {std::vector<std::string>{"--emalg5000,1e-4"}, {"--pxem5000,1e-4"}, {"--emalg300"}, {"--pxem300"},
        {"--powell"}, {"--simplex"}}) {
    SCOPED_TRACE(road[0]);
    TempDir other;
    write_case(d, other.path(), {});
    std::vector<std::string> args = road;
    args.insert(args.end(), {"--batch", "m"});
    const RunResult e = run_tarsil(other.path(), args);
    ASSERT_EQ(e.status, 0) << tail(e.out);
    const Taken t = taken(d, other.read("BestPoint"));
    ASSERT_TRUE(t.ok) << other.read("BestPoint");
    EXPECT_NEAR(t.logl, maximum, 1e-6) << other.read("BestPoint");
    EXPECT_NEAR(t.stated, maximum, 1e-6) << other.read("BestPoint");
  }
  // Every run from the AI-REML point, and from the point as an earlier
  // version wrote it.
  // The row at zero is 0 in the file and in the equations: the log L
  // stated is that of the matrices as written, to the rounding of its
  // ten printed digits.
  EXPECT_LT(smallest_relative_eigenvalue(d, first.point), 1e-12) << written;
  EXPECT_NEAR(first.stated, first.logl, printed_rounding(first.stated));
  EXPECT_NEAR(first.logl, maximum, 1e-6);
  const std::string earlier = earlier_version(d, c, written, first.point);
  // The continuations by EM and PX-EM at their criterion of the first
  // runs (they start from the row at zero raised to the limit for small
  // pivots, which they hold no row at zero below).
  std::vector<RunFromPoint> runs = every_run_from_point();
  for (RunFromPoint& run : runs)
    if (run.options[0] == "--emalg" || run.options[0] == "--pxem") run.options[0] += "5000,1e-4";
  for (const std::string& file : {written, earlier}) {
    SCOPED_TRACE(file == written ? "BestPoint as written" : "BestPoint of an earlier version");
    each_run_from_point(dir, file, runs, "m", [&](const RunFromPoint& run, const RunResult& c) {
      EXPECT_EQ(c.out.find("the file was changed after it was written"), std::string::npos) << tail(c.out);
      if (run.options[0] == "--like1") {
        EXPECT_NEAR(printed_logl(c), maximum, 1e-6);
      }
      const Taken t = taken(d, dir.read("BestPoint"));
      ASSERT_TRUE(t.ok) << dir.read("BestPoint");
      EXPECT_NEAR(t.logl, maximum, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(t.stated, maximum, 1e-6) << dir.read("BestPoint");
      if (run.estimates && run.options[0] == "-c") {
        EXPECT_LT(smallest_relative_eigenvalue(d, t.point), 1e-12) << dir.read("BestPoint");
        EXPECT_NEAR(t.stated, t.logl, printed_rounding(t.stated));
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(PairRowsAtZero, OneEffectOfOneTrait,
                         ::testing::ValuesIn(in_both_units({OneTrait{1, 1, 4}, OneTrait{1, 2, 4}, OneTrait{0, 1, 1}})),
                         unit_case_name);

// The working values of the information from the residual sums (run
// option --super) and from the rows of the equations (the default at a
// point inside) at an interior maximum of the same layouts, the joint
// matrix at full rank: the run ends with status 0 at the reference's
// maximum, with its information and sampling errors, in two units.
// (Before, --super stopped at its first iterate on "bmat2: sigam PC - need
// both effects fitted" where a trait lacked the pair's second effect, and
// every road on "bmat: sigam PC - only implemented for both effects" where
// it lacked the first.)
class OneEffectOfOneTraitInside : public ::testing::TestWithParam<OneTrait> {};

TEST_P(OneEffectOfOneTraitInside, ResidualSumsGiveTheDenseInformation) {
  OneThread one;
  const OneTrait& c = GetParam();
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const GeneratedCase g = one_effect_of_one_trait(c, unit);
    const Description& d = g.description;
    for (const std::vector<std::string>& road : {std::vector<std::string>{"--super"}, {}}) {
      SCOPED_TRACE(road.empty() ? "the working values from the equations" : road[0]);
      TempDir dir;
      write_case(d, dir.path(), {});
      std::vector<std::string> args = road;
      args.insert(args.end(), {"--batch", "m"});
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_EQ(r.status, 0) << tail(r.out);
      const Taken t = taken(d, dir.read("BestPoint"));
      ASSERT_TRUE(t.ok) << dir.read("BestPoint");
      ASSERT_GT(smallest_relative_eigenvalue(d, t.point), 1e-3) << dir.read("BestPoint");
      ReferenceCheck o;
      o.estimates = true;
      const Differences diffs = check_with_reference(d, dir.path(), o);
      EXPECT_TRUE(diffs.empty()) << diffs.text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PairRowsAtZero, OneEffectOfOneTraitInside, ::testing::Values(OneTrait{1, 1, 1}, OneTrait{1, 2, 6}, OneTrait{0, 1, 7}),
                         case_name);

}  // namespace
}  // namespace tarsil::testing
