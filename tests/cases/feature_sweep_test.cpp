// The sweep of feature combinations: generated cases, each of a few
// features of the manual together, run through an estimation and then
// --blup -c, every number of the result files checked against the dense
// reference at the program's point, and the program's point against the
// reference's own maximum. The table covers every pair of features that
// the manual allows together; pairs it refuses are checked for the refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <sstream>
#include <tuple>

#include "reference/reference_axes.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "penalised_reference.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using F = Feature;

struct SweepCase {
  std::string name;
  std::vector<Feature> features;
  unsigned seed;
  // A fault of the program that this case shows and that is being mended
  // elsewhere: the case passes once the mend is in.
  const char* open_fault;
  // Why an estimation may end without converging (status 4): a case the
  // reference also finds hard, or a road of bounded rounds. Such an end is
  // compared at the program's point only.
  const char* hard;
  bool in_checked_build;
  // Run options of both runs, where a route of the program needs them
  // (another algorithm for the inbreeding coefficients).
  const char* run_options = "";
  // The unit of the records where an axis row gives it (0: from the
  // features), and lines for SPECIAL.
  double unit = 0;
  std::vector<std::string> special = {};
  // The penalised road: the tuning factor after 0 (0: another road).
  double tuning_factor = 0;
};

// The words of the run options and the parameter file, after those given.
std::vector<std::string> run_words(std::vector<std::string> words, const SweepCase& c) {
  std::istringstream in(c.run_options);
  for (std::string w; in >> w;) words.push_back(w);
  words.push_back("m");
  return words;
}

std::ostream& operator<<(std::ostream& o, const SweepCase& c) { return o << c.name; }

// clang-format off
const std::vector<SweepCase> sweep_table = {
#include "feature_sweep_table.inc"
};
// clang-format on

// Rows of the covering array over the axes that show a fault of the
// program being mended elsewhere: the row is expected to differ from the
// reference, says so, and fails once it agrees, so that its mark is cleared.
const std::vector<std::pair<std::string, const char*>> open_faults_of_rows = {};

// Rows whose road is one of bounded rounds that ends at its limit short of
// the maximum, saying so (exit 4): they are compared at the program's point.
// (Powell's search over the 39 parameters of a random regression of three
// traits, t3_MRR_none_none_u1_Powell, gains about 1e-4 a round near the
// maximum: its three searches each met their own criteria and each still
// gained, and ended 0.078 below the maximum with status 4. AI-REML now goes
// on from their best point as after a search that converged, and the row
// ends at the maximum with status 0, compared there.)
const std::vector<std::pair<std::string, const char*>> bounded_rows = {};

// Rows whose estimation needs more iterates than the default limit of
// AI-REML, max(10, 1.4 x the number of parameters): the row is about the
// pair of features, not the limit. (t1_RR_none_none_u1em3_AI, whose animal
// matrix has its maximum at rank 1, took --aireml30: its log pivot crept
// towards zero by about the same step each iterate, and the default limit
// ended it unconverged 0.005 below the maximum. The default run now hands
// the creeping pivot to the active-set steps after iterate 6 and ends at
// the maximum.)
const std::vector<std::pair<std::string, const char*>> options_of_rows = {};

// The rows of the covering array as cases; the checked build runs a subset
// that holds every value of every axis.
std::vector<SweepCase> axis_cases() {
  std::vector<SweepCase> out;
  std::set<std::pair<int, int>> seen;
  unsigned seed = 500;
  for (const AxisRow& row : covering_rows()) {
    const bool em_road = *row_options(row) == '-' && (row_options(row)[2] == 'e' || row_options(row)[2] == 'p') &&
                         std::string(row_options(row)) != "--powell";
    // The slowest rows under the sanitizers (EM rounds of three traits, a
    // random regression of several traits with a permanent environment)
    // leave their values to other rows there.
    const bool slow = (row[static_cast<std::size_t>(Axis::traits)] == 2 && em_road) ||
                      (row[static_cast<std::size_t>(Axis::regression)] == 2 && row[static_cast<std::size_t>(Axis::permanent)] != 0);
    bool new_value = false;
    if (!slow)
      for (int a = 0; a < axis_count; ++a) new_value |= seen.insert({a, row[static_cast<std::size_t>(a)]}).second;
    const bool em = std::string(row_options(row)).rfind("--emalg", 0) == 0 || std::string(row_options(row)).rfind("--pxem", 0) == 0;
    SweepCase c{row_name(row), row_features(row), ++seed, "", em ? "EM rounds end at their limit" : "", new_value, row_options(row)};
    c.unit = row_unit(row);
    c.special = row_special(row);
    c.tuning_factor = row_tuning_factor(row);
    for (const auto& [name, fault] : open_faults_of_rows)
      if (name == c.name) c.open_fault = fault;
    for (const auto& [name, why] : bounded_rows)
      if (name == c.name) c.hard = why;
    for (const auto& [name, options] : options_of_rows)
      if (name == c.name) c.run_options = options;
    out.push_back(c);
  }
  return out;
}

// The table, and a case of the features named in SWEEP_FEATURES (names
// separated by commas; SWEEP_SEED its seed, SWEEP_OPTIONS its run options)
// for looking into one combination by hand.
std::vector<SweepCase> cases_to_run() {
  std::vector<SweepCase> t = sweep_table;
  for (const SweepCase& c : axis_cases()) t.push_back(c);
  if (const char* env = std::getenv("SWEEP_FEATURES")) {
    SweepCase c{"by_hand", {}, std::getenv("SWEEP_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("SWEEP_SEED"))) : 1u,
                "", "", true, std::getenv("SWEEP_OPTIONS") ? std::getenv("SWEEP_OPTIONS") : ""};
    std::string s = env;
    for (std::size_t from = 0; from < s.size();) {
      std::size_t to = s.find(',', from);
      if (to == std::string::npos) to = s.size();
      for (Feature f : all_features())
        if (s.substr(from, to - from) == feature_name(f)) c.features.push_back(f);
      from = to + 1;
    }
    t.push_back(c);
  }
  return t;
}

class FeatureSweep : public ::testing::TestWithParam<SweepCase> {};

void write_file_text(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

std::string features_text(const std::vector<Feature>& fs) {
  std::string s;
  for (Feature f : fs) s += std::string(s.empty() ? "" : " ") + feature_name(f);
  return s;
}

TEST_P(FeatureSweep, AgreesWithTheDenseReference) {
  const SweepCase& c = GetParam();
#ifdef TARSIL_CHECKED
  if (!c.in_checked_build) return;  // the checked build runs the subset so marked
#endif
  OneThread one;
  // SWEEP_UNIT=<factor> runs every case with its records in that unit, for
  // looking by hand into how the analyses follow the unit of the traits;
  // the unit takes the place of a row's scale feature.
  const char* unit = std::getenv("SWEEP_UNIT");
  std::vector<Feature> features = c.features;
  if (unit)
    features.erase(std::remove_if(features.begin(), features.end(),
                                  [](Feature f) { return f == Feature::large_scale || f == Feature::small_scale; }),
                   features.end());
  const GeneratedCase g = generate(features, c.seed, unit ? std::atof(unit) : c.unit);
  TempDir dir;
  // A reduced-rank estimation gives its standard errors itself (FORCE-SE):
  // --blup -c refuses its singular matrix.
  const bool reduced = g.description.reduced_rank;
  std::vector<std::string> special = c.special;
  if (reduced) special.push_back("FORCE-SE");
  write_case(g.description, dir.path(), special);
  const std::string what = std::string("case ") + c.name + " [" + features_text(c.features) + "]" +
                           (*c.run_options ? std::string(" ") + c.run_options : std::string()) +
                           (*c.open_fault ? std::string("\n  open fault: ") + c.open_fault : std::string());
  if (const char* keep = std::getenv("SWEEP_KEEP"))  // the input files, for looking into a case by hand
    std::filesystem::copy(dir.path(), std::string(keep) + "/" + c.name + "_input",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  const RunResult r = run_tarsil(dir.path(), run_words({"--batch"}, c));
  Differences diffs;
  // An estimation that ends without converging is compared at its best
  // point all the same.
  ASSERT_TRUE(no_sanitizer_report(r)) << what;
  // A row marked with an open fault may stop: that is then its difference.
  if (*c.open_fault && r.status != 0 && r.status != unconverged_exit_status) {
    std::cout << " " << what << " still shows: exit status " << r.status << "\n";
    return;
  }
  ASSERT_TRUE(r.status == 0 || r.status == unconverged_exit_status)
      << what << "\n  estimation: exit status " << r.status << "\n"
      << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0) << r.err;
  if (r.status != 0 && !*c.hard) diffs.lines.push_back("estimation: exit status " + std::to_string(r.status) + " (not converged)");
  std::vector<Dense> top;
  if (c.tuning_factor > 0) {
    // A penalised run writes the penalised results files and no solutions:
    // those come from --blup -c at the last factor's point, without the
    // penalty (with it and PHENV, -c builds the target from BestPoint and
    // ends).
    Reference ref(g.description);
    compare_model_summary(ref, dir.path(), diffs);
    compare_covariable_curves(ref, dir.path(), diffs);
    std::vector<std::string> plain;
    for (std::size_t i = 0; i < special.size(); ++i)
      if (special[i].rfind("PENALTY", 0) == 0)
        ++i;  // and the line of its tuning factors
      else
        plain.push_back(special[i]);
    write_case(g.description, dir.path(), plain);
    blup_at_point(g.description, dir.path(), run_words({"--batch", "--blup", "-c"}, c), true, diffs);
    PenalisedCheck p;
    p.factor = c.tuning_factor;
    p.truth = &g.truth;
    p.top = &top;
    for (const std::string& l : check_penalised_with_reference(g.description, dir.path(), p).lines) diffs.lines.push_back(l);
  } else {
    ReferenceCheck o;
    o.converged = r.status == 0;
    o.maximum = r.status == 0 || !*c.hard;
    o.estimates = o.random_regression = o.summaries = true;
    o.truth = &g.truth;
    // Standard errors and accuracies at the point: --blup -c (a reduced-rank
    // estimation gave them itself).
    if (!reduced) o.blup_words = run_words({"--batch", "--blup", "-c"}, c);
    o.top = &top;
    for (const std::string& l : check_with_reference(g.description, dir.path(), o).lines) diffs.lines.push_back(l);
  }
  if (*c.open_fault) {
    // Expected to differ until the mend is in; once it agrees, the mark goes.
    if (diffs.empty())
      ADD_FAILURE() << what << "\n  agrees with the reference now: clear its mark in open_faults_of_rows";
    else
      std::cout << " " << what << " still shows:\n" << diffs.text();
  } else {
    EXPECT_TRUE(diffs.empty()) << what << "\n" << diffs.text();
  }
  if (const char* keep = std::getenv("SWEEP_KEEP")) {
    // Looking into a case by hand: its folder is copied to SWEEP_KEEP.
    std::filesystem::copy(dir.path(), std::string(keep) + "/" + c.name,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    std::ostringstream s;
    s.precision(12);
    for (const Dense& m : top) {
      for (double x : upper_of(m)) s << " " << x;
      s << "\n";
    }
    write_file_text(std::string(keep) + "/" + c.name + "/ReferenceMaximum", s.str());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FeatureSweep, ::testing::ValuesIn(cases_to_run()),
                         [](const ::testing::TestParamInfo<SweepCase>& i) { return std::string(i.param.name); });

// Every pair of features that the manual allows together stands in a case
// of the table, and every case is an allowed set.
TEST(FeatureSweepTable, CoversEveryAllowedPair) {
  std::set<std::pair<int, int>> covered;
  for (const auto& c : cases_to_run()) {
    EXPECT_TRUE(allowed_set(c.features)) << c.name;
    for (Feature a : c.features)
      for (Feature b : c.features)
        if (static_cast<int>(a) < static_cast<int>(b)) covered.insert({static_cast<int>(a), static_cast<int>(b)});
  }
  for (Feature a : all_features())
    for (Feature b : all_features())
      if (static_cast<int>(a) < static_cast<int>(b) && allowed_together(a, b)) {
        EXPECT_TRUE(covered.count({static_cast<int>(a), static_cast<int>(b)}))
            << feature_name(a) << " with " << feature_name(b) << " stands in no case";
      }
}

// Every row of the table and of the covering array estimates each feature
// it names (the generator drops none), and the pairs of axis values are
// counted: built in a row, refused, alternatives of one choice, and those
// not yet generated, each with its reason.
TEST(FeatureSweepTable, EveryRowEstimatesWhatItNames) {
  // Each row's run generates its case, and generate() refuses a feature it
  // does not realise: here, that it does refuse (a diagonal matrix beside a
  // genetic matrix of reduced rank and nothing else to put it on).
  EXPECT_THROW(generate({F::reduced_rank, F::log_diagonal}, 1), std::invalid_argument);
  for (const SweepCase& c : sweep_table)
    EXPECT_TRUE(allowed_set(c.features)) << c.name;
  std::set<std::tuple<int, int, int, int>> in_rows;
  for (const AxisRow& row : covering_rows()) {
    EXPECT_TRUE(row_buildable(row)) << row_name(row);
    for (int a = 0; a < axis_count; ++a)
      for (int b = a + 1; b < axis_count; ++b) in_rows.insert({a, row[static_cast<std::size_t>(a)], b, row[static_cast<std::size_t>(b)]});
  }
  for (int a = 0; a < axis_count; ++a)
    for (int b = a + 1; b < axis_count; ++b)
      for (int va = 0; va < static_cast<int>(axis_values(a).size()); ++va)
        for (int vb = 0; vb < static_cast<int>(axis_values(b).size()); ++vb) {
          if (axis_pair(a, va, b, vb).kind != PairKind::built) continue;
          EXPECT_TRUE(in_rows.count({a, va, b, vb})) << axis_name(a) << " " << axis_values(a)[static_cast<std::size_t>(va)]
                                                     << " with " << axis_name(b) << " " << axis_values(b)[static_cast<std::size_t>(vb)];
        }
  // The checked build runs a row of every value that a row holds.
  std::set<std::pair<int, int>> in_checked, in_any;
  const std::vector<SweepCase> cases = axis_cases();
  const std::vector<AxisRow> rows = covering_rows();
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (int a = 0; a < axis_count; ++a) {
      in_any.insert({a, rows[i][static_cast<std::size_t>(a)]});
      if (cases[i].in_checked_build) in_checked.insert({a, rows[i][static_cast<std::size_t>(a)]});
    }
  for (const auto& [a, v] : in_any)
    EXPECT_TRUE(in_checked.count({a, v})) << "the checked build runs no row of " << axis_name(a) << " "
                                          << axis_values(a)[static_cast<std::size_t>(v)];
  const PairCounts n = pair_counts();
  std::cout << " Pairs of axis values: " << n.built << " built in " << covering_rows().size() << " rows, " << n.refused
            << " refused, " << n.alternative << " alternatives of one choice, " << n.not_generated.size() << " not yet generated\n";
  for (const std::string& l : n.not_generated) std::cout << "   not yet generated: " << l << "\n";
}

// A pair of axis values the program refuses is refused with its message (or
// handed to another road, saying so).
TEST(FeatureSweepTable, RefusedAxisPairsAreRefused) {
  for (const RefusedRow& rr : refused_rows()) {
    // In a random regression the permanent environment of the generator is
    // a regression of its own: PEQ is given to it, and every effect takes
    // the form of a regression (explicit groups as a constant).
    const bool peq = rr.row[static_cast<std::size_t>(Axis::permanent)] == 2;
    std::vector<Feature> fs = row_features(rr.row);
    if (peq && rr.row[static_cast<std::size_t>(Axis::regression)] != 0) std::erase(fs, F::pe_peq);
    Description d = generate(fs, 5, row_unit(rr.row)).description;
    for (RandomTerm& t : d.randoms) {
      if (peq && t.column == "pe") t.structure = Structure::peq;
      if (d.control == "dim" && t.rr_order == 0) t.rr_order = 1, t.basis = Basis::one;
    }
    TempDir dir;
    write_case(d, dir.path(), row_special(rr.row));
    std::vector<std::string> words{"--batch"};
    if (*row_options(rr.row)) words.push_back(row_options(rr.row));
    words.push_back("m");
    const RunResult r = run_tarsil(dir.path(), words);
    if (rr.message.find("switching") != std::string::npos)
      EXPECT_NE(r.out.find(rr.message), std::string::npos) << row_name(rr.row) << "\n" << r.out;
    else
      EXPECT_TRUE(stopped_with(r, rr.message)) << row_name(rr.row);
  }
}

// A pair the manual refuses is refused with its message: the case of the
// second feature (and a litter effect), then the first put in.
TEST(FeatureSweepTable, RefusedPairsAreRefused) {
  for (const RefusedPair& p : refused_pairs()) {
    Description d = generate({p.b, F::litter}, 5).description;
    if (p.a == F::log_diagonal) {
      for (auto& m : d.matrices)
        if (d.randoms[static_cast<std::size_t>(m.effects[0])].column == "litter") {
          m.diagonal = true;
          for (int i = 0; i < m.order(); ++i)
            for (int j = 0; j < m.order(); ++j)
              if (i != j) m.value(i, j) = 0.0;
        }
    } else if (p.a == F::reduced_rank) {
      d.reduced_rank = true;
      d.matrices[0].rank = d.matrices[0].order() - 1;
    }
    TempDir dir;
    write_case(d, dir.path());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    EXPECT_TRUE(stopped_with(r, p.message)) << feature_name(p.a) << " with " << feature_name(p.b);
  }
}

// An AI-REML run whose every step the line search cuts to a sliver (the
// natural scale of a row whose permanent environment lies at rank 1, with
// a factor's diagonal free down to a thousandth of the standard deviation,
// --pivot1e-6, and the factors' rows in their own order, --noreord: it
// crosses zero and back, and the information is nearly singular along the
// step) ends unconverged saying so and what may reach the maximum; the
// modified Cholesky factorisation it names does.
TEST(FeatureSweepRows, StepsCutToSliversNameWhatMayReachTheMaximum) {
  OneThread one;
  const std::vector<SweepCase> rows = axis_cases();
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [](const SweepCase& c) { return std::string(c.name) == "t2_none_IDE_explicit_u1_nologd"; });
  ASSERT_NE(row, rows.end());
  const GeneratedCase g = generate(row->features, row->seed, row->unit);
  double logl[2] = {0.0, 0.0};
  for (const bool modified : {false, true}) {
    SCOPED_TRACE(modified ? "--modaim4" : "the default modification");
    TempDir dir;
    write_case(g.description, dir.path());
    std::vector<std::string> words{"--batch", "--nologd", "--pivot1e-6", "--noreord"};
    // Cut to slivers from its 5th iterate on (still at its 30th).
    words.push_back(modified ? "--modaim4" : "--aireml15");
    words.push_back("m");
    const RunResult r = run_tarsil(dir.path(), words);
    ASSERT_EQ(r.status, modified ? 0 : unconverged_exit_status) << r.out << r.err;
    const bool advised = r.out.find("steps were cut to 5% of their length or less") != std::string::npos &&
                         r.out.find("(run option --modaim4) may reach the maximum") != std::string::npos &&
                         r.out.find("(without --nologd)") != std::string::npos;
    EXPECT_EQ(advised, !modified) << r.out;
    const reference::BestPoint best = reference::read_best_point(dir.read("BestPoint"));
    ASSERT_TRUE(best.ok);
    logl[modified ? 1 : 0] = best.logl.value;
  }
  EXPECT_GT(logl[1], logl[0] + 1.0);
}

// A default AI-REML run whose animal matrix has its maximum at rank 1 (the
// row t1_RR_none_none_u1em3_AI, a random regression of order 2 beside a
// litter effect): its smallest pivot creeps towards zero on the log scale,
// each step lowering it by about the same share, and the default limit of
// 10 iterates ended it unconverged (exit 4) 0.005 below the maximum, in
// every unit of the records. The creeping pivot goes to the active-set
// steps, whose first step puts it at zero, and the run ends at the maximum
// with status 0; --blup -c takes the point. (The row runs in its own unit,
// 1e-3.)
TEST(FeatureSweepRows, PivotCreepingToRankOneEndsAtTheMaximumInEveryUnit) {
  OneThread one;
  const std::vector<SweepCase> rows = axis_cases();
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [](const SweepCase& c) { return std::string(c.name) == "t1_RR_none_none_u1em3_AI"; });
  ASSERT_NE(row, rows.end());
  ASSERT_EQ(std::string(row->run_options), "");
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records in the unit " + std::to_string(unit));
    const GeneratedCase g = generate(row->features, row->seed, unit);
    TempDir dir;
    write_case(g.description, dir.path());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0) << r.err;
    EXPECT_NE(dir.read("Iterates").find("Active set iterate 1"), std::string::npos) << dir.read("Iterates");
    ReferenceCheck o;
    o.estimates = o.random_regression = true;
    o.truth = &g.truth;
    o.blup_words = {"--batch", "--blup", "-c", "m"};
    const Differences diffs = check_with_reference(g.description, dir.path(), o);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
  }
}

// The same row with the diagonals of the factors on their natural scale
// (--nologd): the smallest pivot creeps towards zero there too, each
// iterate lowering it by 15 to 25% and each rise 0.7 of the last, and the
// default run ended unconverged (exit 4) 0.005 below the maximum. The
// creeping pivot goes to the active-set steps in the default run and at a
// tight criterion, on either scale, in two units, and a continuation (-c)
// from the point ends there too, with status 0.
TEST(FeatureSweepRows, PivotCreepingOnEitherScaleEndsAtTheMaximumAndAContinuationStaysThere) {
  OneThread one;
  const std::vector<SweepCase> rows = axis_cases();
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [](const SweepCase& c) { return std::string(c.name) == "t1_RR_none_none_u1em3_AI"; });
  ASSERT_NE(row, rows.end());
  const std::vector<std::vector<std::string>> runs = {{}, {"--aireml60,1e-9"}, {"--nologd"}, {"--nologd", "--aireml60,1e-9"}};
  for (const std::vector<std::string>& options : runs)
    for (const double unit : {0.007, 37.0}) {
      SCOPED_TRACE((options.empty() ? std::string("default") : options.back()) + ", records in the unit " + std::to_string(unit));
      const GeneratedCase g = generate(row->features, row->seed, unit);
      TempDir dir;
      write_case(g.description, dir.path());
      const auto words = [&](std::vector<std::string> w) {
        w.insert(w.begin(), "--batch");
        w.insert(w.end(), options.begin(), options.end());
        w.push_back("m");
        return w;
      };
      const RunResult r = run_tarsil(dir.path(), words({}));
      ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0) << r.err;
      EXPECT_NE(dir.read("Iterates").find("Active set iterate 1"), std::string::npos) << dir.read("Iterates");
      ReferenceCheck o;
      o.estimates = o.random_regression = true;
      o.truth = &g.truth;
      o.blup_words = words({"--blup", "-c"});
      Differences diffs = check_with_reference(g.description, dir.path(), o);
      EXPECT_TRUE(diffs.empty()) << diffs.text();
      const RunResult c = run_tarsil(dir.path(), words({"-c"}));
      ASSERT_EQ(c.status, 0) << c.out.substr(c.out.size() > 2500 ? c.out.size() - 2500 : 0) << c.err;
      // The continuation starts from the point in the factor form, its row
      // at zero an exact zero.
      EXPECT_NE(c.out.find("enter the equations through the factors of their matrices"), std::string::npos) << c.out;
      // (The covariances of the regression coefficients are --blup -c's, at
      // the point before the continuation: the check's own --blup -c writes
      // them at the new point after they would be compared.)
      std::filesystem::remove(dir.path() / "RRCovars_animal.dat");
      o.rows_as_written = true;
      diffs = check_with_reference(g.description, dir.path(), o);
      EXPECT_TRUE(diffs.empty()) << "after -c:\n" << diffs.text();
    }
}

// A tight criterion on a point with variances at zero: the row
// n11_groups_fixed_mrr_natural_scale (three traits of a random regression
// on one line, genetic groups fixed, --nologd) under --aireml60,1e-9 goes
// to the active-set steps, whose promises fall tenfold an iterate to
// 1.2e-9, just above the criterion (in the unit 0.007, to 7.5e-7); the
// next step finds no rise of log L
// (its resolution at rows at zero is about 1e-6), and the run ended with
// status 4 at the maximum (2e-8 from the dense reference's). A failed step
// with a promise below that resolution ends the steps converged: status 0
// at the maximum, in two units.
//
// A continuation (-c) from that point, at the default criterion and at the
// tight one, starts there and ends there with status 0, the log L of
// BestPoint as it was. Its active-set steps convert trial matrices afresh, and the pivot
// order of the factor of "pe" (two rows at zero) went from the file's to
// another one while the best point, which no trial passed, stayed in the
// file's: read in the new order, it was another matrix, 0.13 below in the
// unit 37, and the run ended with status 4, "below the point it started
// from".
// (Each unit is a test of its own.)
class TightCriterionAtVariancesAtZero : public ::testing::TestWithParam<double> {};

TEST_P(TightCriterionAtVariancesAtZero, EndsConvergedAtTheMaximum) {
  OneThread one;
  const auto row = std::find_if(sweep_table.begin(), sweep_table.end(),
                                [](const SweepCase& c) { return c.name == "n11_groups_fixed_mrr_natural_scale"; });
  ASSERT_NE(row, sweep_table.end());
  const double unit = GetParam();
  SCOPED_TRACE("records in the unit " + std::to_string(unit));
  const GeneratedCase g = generate(row->features, row->seed, unit);
  TempDir dir;
  write_case(g.description, dir.path());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--nologd", "--aireml60,1e-9", "m"});
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0) << r.err;
  EXPECT_NE(dir.read("Iterates").find("Active set iterate 1"), std::string::npos) << dir.read("Iterates");
  ReferenceCheck o;
  o.estimates = true;
  o.truth = &g.truth;
  o.blup_words = {"--batch", "--nologd", "--blup", "-c", "m"};
  const Differences diffs = check_with_reference(g.description, dir.path(), o);
  EXPECT_TRUE(diffs.empty()) << diffs.text();
  const std::string reached = dir.read("BestPoint");
  const double stated = numbers_by_line(reached)[0][0];
  for (const char* criterion : {"", "--aireml60,1e-9"}) {
    SCOPED_TRACE(std::string("-c ") + criterion);
    dir.write("BestPoint", reached);
    std::vector<std::string> words{"--batch", "--nologd"};
    if (*criterion) words.push_back(criterion);
    words.insert(words.end(), {"-c", "m"});
    const RunResult c = run_tarsil(dir.path(), words);
    ASSERT_EQ(c.status, 0) << c.out.substr(c.out.size() > 2500 ? c.out.size() - 2500 : 0) << c.err;
    // The log L BestPoint states, to its ten significant digits (twice
    // the rounding of 5e-7 at this log L).
    EXPECT_NEAR(numbers_by_line(dir.read("BestPoint"))[0][0], stated, 1e-6) << dir.read("BestPoint");
    // The point against the dense reference's maximum, the result files
    // at it, at the default criterion. (Under the tight one, in the unit
    // 0.007, the steps rise by the resolution of log L at rows at zero,
    // about 1e-6, and BestPoint moves a few parts in 1e6 along the flat
    // maximum: the result files of that run are not compared here.)
    if (*criterion) continue;
    ReferenceCheck again;
    again.estimates = true;
    again.truth = &g.truth;
    const Differences at_end = check_with_reference(g.description, dir.path(), again);
    EXPECT_TRUE(at_end.empty()) << at_end.text();
  }
}

INSTANTIATE_TEST_SUITE_P(FeatureSweepRows, TightCriterionAtVariancesAtZero, ::testing::Values(0.007, 37.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return std::string(info.param < 1.0 ? "unit0_007" : "unit37");
                         });

// A tight criterion where the layout keeps the active-set steps off (a
// PEQ permanent environment, three traits, X-linked): under
// --aireml60,1e-9 the rows c11 (a Legendre covariable with an interaction,
// genetic groups, weights) and c04 (maternal, nested and polynomial
// covariables, a held matrix) reach the maximum with rows held at their
// working pivot, whose offset from zero (the slope of log L in the pivot
// times the pivot, about 3e-5 in c11) leaves log L resolved no finer;
// AI-REML's line search then finds no rise along steps promising 1e-6 to
// 1e-8, and the runs ended with status 4 (c11 within 1e-7 of the dense
// maximum; c04 2e-3 below it, the rows at zero never checked). A failed
// search whose step promised less than that resolution ends converged at
// that rank and the rows at zero are checked: status 0 at the maximum, in
// two units each, and a continuation (-c) stays there. The factor form now
// carries the PEQ layout: c04 (no explicit groups) goes on in it once its
// rows reach zero, their rows at exactly 0 (in the row's own unit 43
// iterates at the working pivot before; now 13, then 12 on the factors'
// columns), and a continuation from its point starts in it; so does c11,
// beside explicit genetic groups of a held matrix, whose pivots held at
// the limit, set to zero, put the point above the best one (it ended its
// estimation converged at the working pivot before, its line search's
// end). Each row and unit is a test of its own.
struct RowInUnit {
  const char* name;
  double unit;
  const char* label;
  friend std::ostream& operator<<(std::ostream& o, const RowInUnit& c) { return o << c.name << " in the unit " << c.unit; }
};

class TightCriterionWithRowsAtTheirWorkingPivot : public ::testing::TestWithParam<RowInUnit> {};

TEST_P(TightCriterionWithRowsAtTheirWorkingPivot, EndsConvergedAtTheMaximum) {
  OneThread one;
  const std::string name = GetParam().name;
  const double unit = GetParam().unit;
  const auto row = std::find_if(sweep_table.begin(), sweep_table.end(), [&](const SweepCase& c) { return c.name == name; });
  ASSERT_NE(row, sweep_table.end()) << name;
  std::vector<Feature> features = row->features;
  features.erase(std::remove_if(features.begin(), features.end(),
                                [](Feature f) { return f == Feature::large_scale || f == Feature::small_scale; }),
                 features.end());
  const GeneratedCase g = generate(features, row->seed, unit);
  TempDir dir;
  write_case(g.description, dir.path());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--aireml60,1e-9", "m"});
  ASSERT_EQ(r.status, 0) << dir.read("Iterates") << r.err;
  EXPECT_NE(dir.read("Iterates").find("the equations are set up again with the random effects through the factors"),
            std::string::npos)
      << dir.read("Iterates");
  ReferenceCheck o;
  o.estimates = true;
  o.truth = &g.truth;
  o.blup_words = {"--batch", "--blup", "-c", "m"};
  const Differences diffs = check_with_reference(g.description, dir.path(), o);
  EXPECT_TRUE(diffs.empty()) << diffs.text();
  // A continuation from that point stays at it, converged (its steps, all
  // cut short at the maximum, are no sign of a stall there).
  const RunResult c = run_tarsil(dir.path(), {"--batch", "--aireml60,1e-9", "-c", "m"});
  ASSERT_EQ(c.status, 0) << c.out.substr(c.out.size() > 3000 ? c.out.size() - 3000 : 0) << c.err;
  EXPECT_NE(c.out.find("the random effects enter the equations through the factors of their matrices"), std::string::npos)
      << c.out.substr(c.out.size() > 3000 ? c.out.size() - 3000 : 0);
  ReferenceCheck at_point;
  at_point.truth = &g.truth;
  const Differences again = check_with_reference(g.description, dir.path(), at_point);
  EXPECT_TRUE(again.empty()) << again.text();
}

INSTANTIATE_TEST_SUITE_P(FeatureSweepRows, TightCriterionWithRowsAtTheirWorkingPivot,
                         ::testing::Values(RowInUnit{"c11", 1e-3, "c11_unit1e_3"}, RowInUnit{"c11", 37.0, "c11_unit37"},
                                           RowInUnit{"c04", 1e3, "c04_unit1e3"}, RowInUnit{"c04", 0.007, "c04_unit0_007"}),
                         [](const ::testing::TestParamInfo<RowInUnit>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarsil::testing
