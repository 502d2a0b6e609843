// The files the pooling runs read, walked through the slips a user makes
// when editing them: the list SubSetsList and an estimates file of a pair
// analysis of the subsets example, as the pair analyses write them. Each
// line deleted, given twice, swapped with the next and given a word at
// its end, each number replaced by 0, -1, 1e308, nan and a word. Both
// pooling runs (--itsum and --pool) read every mutant. None may end with
// an internal fault or a signal (or a sanitizer report, or hang); a
// refusal names the mutated file and a line; a mutant that runs gives the
// results of the files as they stand, or is one of the changes the manual
// documents (in the table below, with the manual's words).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mutant_lines.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

struct PoolingRun {
  const char* par;
  const char* mode;
  const char* results;  // the file of pooled values
};
const PoolingRun runs[] = {{"subsets.par", "--itsum", "PDBestPoint"}, {"pool.par", "--pool", "PoolBestPoint"}};

// What a mutated line is, for the table of documented changes.
enum class Role { list_line, list_weight, other };

struct Mutant {
  std::string file;  // the file mutated
  std::string kind;  // "delete", "duplicate", "swap", "word", "number <old>-><new>"
  int line = 0;
  std::string text;  // the line as it stands
  Role role = Role::other;
  std::string content;  // the mutated file
};

std::vector<Mutant> mutants_of(const std::string& file, const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<Mutant> out;
  const bool list = file == "SubSetsList";
  auto add = [&](const std::string& kind, std::size_t i, const std::vector<std::string>& m, Role role) {
    out.push_back({file, kind, static_cast<int>(i + 1), lines[i], role, joined(m)});
  };
  const Role whole = list ? Role::list_line : Role::other;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    add("delete", i, line_deleted(lines, i), whole);
    add("duplicate", i, line_repeated(lines, i), whole);
    std::vector<std::string> m = lines;
    m[i] += " XYZ";
    add("word", i, m, Role::other);
    if (i + 1 < lines.size()) {
      m = lines;
      std::swap(m[i], m[i + 1]);
      add("swap", i, m, whole);
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i)
    for (const auto& [kind, l] : numbers_replaced(lines[i])) {
      std::vector<std::string> m = lines;
      m[i] = l;
      add(kind, i, m, list ? Role::list_weight : Role::other);
    }
  return out;
}

std::vector<double> pooled_values(const std::string& text) {
  std::vector<double> v;
  for (const auto& line : numbers_by_line(text)) v.insert(v.end(), line.begin(), line.end());
  return v;
}

// The same pooled values: to 1e-6 of their size (the order of the files
// changes the order of the sums, and of the steps of the maximisation).
bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::fabs(a[i] - b[i]) <= 1e-6 * std::max(1.0, std::fabs(b[i])))) return false;
  return true;
}

// A mutant that runs and pools other values is a change the manual
// documents: the words quoted are in doc/MANUAL.md (blanks and line ends
// counting as one blank).
struct Documented {
  const char* kind;  // the mutant's kind begins with it
  Role role;
  const char* manual;
};
const std::vector<Documented>& documented() {
  static const std::vector<Documented> list = {
      {"delete", Role::list_line, "pool the estimates files that `SubSetsList` names, one a line"},
      {"duplicate", Role::list_line, "a file named on two lines counts twice, each time with the weight of its line"},
      {"number 1.0000->0", Role::list_weight,
       "after the name a line may give the file's weight (0 or more, at most 1e150; 1 when none is given)"},
  };
  return list;
}

TEST(PoolingInputMutants, EveryMutantOfTheListAndOfAnEstimatesFileIsReadAsWrittenOrRefusedWithItsLine) {
  TempDir scratch;
  RunLimits limits;
  limits.seconds = 120;
  // The pair analyses of the subsets example write the files.
  const fs::path pairs = scratch.path() / "pairs";
  fs::create_directories(pairs);
  for (const auto& f : fs::directory_iterator(source_path("examples/subsets")))
    fs::copy_file(f.path(), pairs / f.path().filename());
  ASSERT_EQ(run_tarsil_under(pairs, {"--subset2", "--batch", "subsets.par"}, limits).status, 0);
  for (const char* pair : {"biv_01+02.par", "biv_01+03.par", "biv_02+03.par"})
    ASSERT_EQ(run_tarsil_under(pairs, {"--batch", pair}, limits).status, 0) << pair;
  const std::vector<std::string> inputs = {"SubSetsList", "EstimSubSet1+2.dat", "EstimSubSet1+3.dat",
                                           "EstimSubSet2+3.dat", "subsets.par",        "pool.par"};
  auto folder_with = [&](const fs::path& dir, const std::string& file, const std::string& content) {
    fs::create_directories(dir);
    for (const std::string& f : inputs)
      if (f != file) fs::copy_file(pairs / f, dir / f);
    if (!file.empty()) std::ofstream(dir / file) << content;
  };

  // The pooled values of the files as they stand.
  std::vector<std::vector<double>> own;
  for (const PoolingRun& run : runs) {
    const fs::path dir = scratch.path() / "own";
    folder_with(dir, "", "");
    const RunResult r = run_tarsil_under(dir, {run.mode, "--batch", run.par}, limits);
    ASSERT_EQ(r.status, 0) << run.mode << "\n" << r.out << r.err;
    own.push_back(pooled_values(read_file(dir / run.results)));
    ASSERT_FALSE(own.back().empty()) << run.mode;
    fs::remove_all(dir);
  }

  std::vector<Mutant> mutants;
  for (const char* file : {"SubSetsList", "EstimSubSet1+2.dat"})
    for (Mutant& m : mutants_of(file, read_file(pairs / file))) mutants.push_back(std::move(m));

  struct Done {
    RunResult run;
    std::vector<double> values;
  };
  const std::size_t nruns = std::size(runs);
  std::vector<Done> done(mutants.size() * nruns);
  four_at_a_time(done.size(), [&](std::size_t i) {
    const Mutant& m = mutants[i / nruns];
    const PoolingRun& run = runs[i % nruns];
    const fs::path dir = scratch.path() / ("mutant" + std::to_string(i));
    folder_with(dir, m.file, m.content);
    done[i].run = run_tarsil_under(dir, {run.mode, "--batch", run.par}, limits);
    if (done[i].run.status == 0) done[i].values = pooled_values(read_file(dir / run.results));
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  expect_in_manual(documented());

  std::map<int, int> statuses;
  const std::regex line_named(R"(\bline \d+)");
  for (std::size_t i = 0; i < done.size(); ++i) {
    const Mutant& m = mutants[i / nruns];
    const PoolingRun& run = runs[i % nruns];
    const RunResult& r = done[i].run;
    statuses[r.status] += 1;
    const std::string what = std::string(run.mode) + ": " + m.file + ", " + m.kind + " of line " +
                             std::to_string(m.line) + " \"" + m.text + "\"";
    const std::string tail = tail_of(r);
    ASSERT_TRUE(ended_as_the_program_may(r)) << what;
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 4) << what << ": exit status " << r.status << "\n" << tail;
    if (r.status == 1) {
      const std::string both = r.out + r.err;
      EXPECT_TRUE(both.find("\"" + m.file + "\"") != std::string::npos && std::regex_search(both, line_named))
          << what << ": the refusal names not the file and a line\n" << tail;
    }
    if (r.status != 0 || same_values(done[i].values, own[i % nruns])) continue;
    bool known = false;
    for (const Documented& d : documented())
      known = known || (m.kind.rfind(d.kind, 0) == 0 && m.role == d.role);
    EXPECT_TRUE(known) << what << ": ran to its end with other pooled values\n" << tail;
  }
  std::ostringstream counts;
  for (const auto& [status, n] : statuses) counts << " status " << status << ": " << n << ";";
  std::cout << " " << mutants.size() << " mutants, " << done.size() << " runs:" << counts.str() << "\n";
}

}  // namespace
}  // namespace tarsil::testing
