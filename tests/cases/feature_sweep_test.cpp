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
#include <set>
#include <sstream>

#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using F = Feature;

struct SweepCase {
  const char* name;
  std::vector<Feature> features;
  unsigned seed;
  // A fault of the program that this case shows and that is being mended
  // elsewhere: the case passes once the mend is in.
  const char* open_fault;
  // Why an estimation may end without converging (status 4): a case the
  // reference also finds hard.
  const char* hard;
  bool in_checked_build;
  // Run options of both runs, where a route of the program needs them
  // (another algorithm for the inbreeding coefficients).
  const char* run_options = "";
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

// The table, and a case of the features named in SWEEP_FEATURES (names
// separated by commas; SWEEP_SEED its seed, SWEEP_OPTIONS its run options)
// for looking into one combination by hand.
std::vector<SweepCase> cases_to_run() {
  std::vector<SweepCase> t = sweep_table;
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

// The reference's maximum from two starts: the program's point and the
// generating values.
double reference_maximum(const Description& d, const std::vector<Dense>& program_point,
                         const std::vector<Dense>& truth, const std::vector<std::pair<int, std::string>>& zero,
                         std::vector<Dense>* best_point) {
  double best = -1e300;
  for (const auto* start : {&program_point, &truth}) {
    Reference r(d);
    r.set_zero(zero);
    std::vector<Dense> s = *start;
    // Held matrices keep their values.
    const auto held = r.point();
    const std::size_t nres = d.residual.size();
    for (std::size_t m = 0; m < s.size(); ++m) {
      const bool is_held = m < nres ? d.residual[m].held : d.matrices[m - nres].held;
      if (is_held) s[m] = held[m];
    }
    r.set_point(s);
    const double l = r.maximise(start == &program_point ? 40 : 25);
    if (l > best) {
      best = l;
      *best_point = r.point();
    }
  }
  return best;
}

TEST_P(FeatureSweep, AgreesWithTheDenseReference) {
  const SweepCase& c = GetParam();
#ifdef TARSIL_CHECKED
  if (!c.in_checked_build) return;  // the checked build runs the subset so marked
#endif
  OneThread one;
  const GeneratedCase g = generate(c.features, c.seed);
  TempDir dir;
  // A reduced-rank estimation gives its standard errors itself (FORCE-SE):
  // --blup -c refuses its singular matrix.
  const bool reduced = g.description.reduced_rank;
  write_case(g.description, dir.path(), reduced ? std::vector<std::string>{"FORCE-SE"} : std::vector<std::string>{});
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
  ASSERT_TRUE(r.status == 0 || r.status == unconverged_exit_status)
      << what << "\n  estimation: exit status " << r.status << "\n"
      << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0) << r.err;
  if (r.status != 0 && !*c.hard) diffs.lines.push_back("estimation: exit status " + std::to_string(r.status) + " (not converged)");
  Reference ref(g.description);
  const auto zero = zeroed_levels(dir.read("FixSolutions.out"));
  ref.set_zero(zero);
  double program_logl = 0.0;
  ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &program_logl)) << what << "\n" << diffs.text()
                                                                                 << dir.read("BestPoint");
  const std::vector<Dense> program_point = ref.point();
  const double at_point = ref.logl();
  const Printed printed_logl = printed([&] {
    std::istringstream in(dir.read("BestPoint"));
    std::string w;
    in >> w;
    return w;
  }());
  if (!agrees(printed_logl, at_point))
    diffs.lines.push_back("log L at the program's point: " + std::to_string(program_logl) + " for " + std::to_string(at_point));
  compare_solutions(ref, dir.path(), diffs);
  compare_estimates(ref, dir.path(), r.status == 0, diffs);
  compare_random_regression(ref, dir.path(), r.status == 0, diffs);
  compare_pedigree(ref, dir.path(), diffs);
  compare_model_summary(ref, dir.path(), diffs);
  compare_covariable_curves(ref, dir.path(), diffs);
  // The program's point against the reference's maximum. AI-REML has
  // converged only when the rise to the maximum that its average
  // information predicts is below its criterion, 5e-4 (the manual, chapter
  // 6): the point lies at most that far below the maximum. Where the
  // estimation holds variances at the limit for small pivots, its point is
  // the maximum under that limit: there the rise that a Newton step of the
  // reference promises in the other parameters is below the criterion, and
  // no held pivot has log L rise by more as it leaves the limit.
  constexpr double stopping_rule = 5e-4;
  std::vector<Dense> top;
  const HeldPoint held = held_point(ref, dir.path());
  if (held.held) {
    if (held.promised > stopping_rule)
      diffs.lines.push_back("maximum under the limit for small pivots: the reference's steps in the other parameters raise log L by " +
                            std::to_string(held.promised));
    for (const auto& l : held.inward) diffs.lines.push_back("maximum under the limit for small pivots: " + l);
  } else {
    const double best = reference_maximum(g.description, program_point, g.truth, zero, &top);
    const double gain = ref.promised_gain();
    if (best - at_point > stopping_rule) {
      std::ostringstream s;
      s.precision(10);
      s << "maximum: the program's point has log L " << at_point << ", the reference's maximum " << best
        << " (short by " << best - at_point << "); a Newton step from the program's point promises " << gain;
      diffs.lines.push_back(s.str());
    }
  }
  // Standard errors and accuracies at the point: --blup -c.
  const RunResult b = reduced ? RunResult{0, "", "", false, ""} : run_tarsil(dir.path(), run_words({"--batch", "--blup", "-c"}, c));
  if (reduced) {
  } else if (b.status != 0) {
    diffs.lines.push_back("--blup -c: status " + std::to_string(b.status) + ": " +
                          b.out.substr(b.out.size() > 1500 ? b.out.size() - 1500 : 0));
  } else {
    Differences blup;
    Reference again(g.description);
    again.set_zero(zeroed_levels(dir.read("FixSolutions.out")));
    double l = 0.0;
    take_best_point(again, dir.read("BestPoint"), blup, &l);
    compare_solutions(again, dir.path(), blup);
    compare_pedigree(again, dir.path(), blup);
    for (const auto& line : blup.lines) diffs.lines.push_back("--blup -c: " + line);
  }
  EXPECT_TRUE(diffs.empty()) << what << "\n" << diffs.text();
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
  for (const auto& c : sweep_table) {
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

}  // namespace
}  // namespace tarsil::testing
