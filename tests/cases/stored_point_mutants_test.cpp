// The stored point and its information matrix, as an estimation of the
// example writes them (BestPoint, AvInfoCovs), walked through the slips a
// user makes when editing them: each line deleted, given twice, cut short
// (its last value dropped), given a word or a value at its end, each number
// replaced by 0, -1, 1e308, nan and a word. The runs that read them (--best,
// a continuation -c --like1, --best --readai) read every mutant. None may
// end with an internal fault or a signal; a refusal names the file and a
// line (or, for the identity of line 1, what the point belongs to); a
// mutant that runs gives the results of the files as they stand, or
// results of a value the mutant gives in place of another.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "mutant_lines.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

struct Mutant {
  std::string file, kind;
  int line = 0;
  std::string text, content;
};

std::vector<Mutant> mutants_of(const std::string& file, const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<Mutant> out;
  auto add = [&](const std::string& kind, std::size_t i, const std::vector<std::string>& m) {
    out.push_back({file, kind, static_cast<int>(i + 1), lines[i], joined(m)});
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    add("delete", i, line_deleted(lines, i));
    add("duplicate", i, line_repeated(lines, i));
    std::vector<std::string> m = lines;
    const std::size_t last = m[i].find_last_not_of(' ');
    const std::size_t cut = m[i].find_last_of(' ', last);
    m[i] = cut == std::string::npos ? "" : m[i].substr(0, cut);
    add("cut", i, m);
    for (const char* extra : {" XYZ", " 1.5"}) {
      m = lines;
      m[i] += extra;
      add(std::string("append") + extra, i, m);
    }
    for (const auto& [kind, l] : numbers_replaced(lines[i])) {
      m = lines;
      m[i] = l;
      add(kind, i, m);
    }
  }
  return out;
}

struct Reading {
  const char* file;  // the file mutated
  std::vector<std::string> args;
  const char* results;  // the file of results compared
};

TEST(StoredPointMutants, EveryMutantIsReadAsWrittenOrRefusedWithItsLine) {
  TempDir scratch;
  RunLimits limits;
  limits.seconds = 120;
  const fs::path base = scratch.path() / "estimated";
  fs::create_directories(base);
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    fs::copy_file(source_path(std::string("examples/") + f), base / f);
  ASSERT_EQ(run_tarsil_under(base, {"--batch", "gryphon.par"}, limits).status, 0);
  const std::vector<std::string> kept = {"gryphon.par", "gryphon.dat", "gryphon.ped", "BestPoint", "AvInfoCovs"};
  const std::vector<Reading> readings = {{"BestPoint", {"--best", "--batch", "gryphon.par"}, "BestSoFar.out"},
                                         {"BestPoint", {"-c", "--like1", "--batch", "gryphon.par"}, "LogLikeOnly"},
                                         {"AvInfoCovs", {"--best", "--readai", "--batch", "gryphon.par"},
                                          "BestSoFar.out"}};
  auto folder_with = [&](const fs::path& dir, const std::string& file, const std::string& content) {
    fs::create_directories(dir);
    for (const std::string& f : kept)
      if (f != file) fs::copy_file(base / f, dir / f);
    if (!file.empty()) std::ofstream(dir / file) << content;
  };
  // The numbers of a results file, blanks as one (its time lines and its
  // last line, which gives the date and the minute of the run, apart).
  auto results_of = [](const fs::path& path) {
    std::string kept_lines;
    for (const std::string& l : lines_of(read_file(path)))
      if (l.find("time") == std::string::npos && l.find("Time") == std::string::npos &&
          l.find("20") != 1 && l.find("end of file") == std::string::npos)
        kept_lines += l + "\n";
    return blanks_as_one(kept_lines);
  };
  std::vector<std::string> own;
  for (const Reading& r : readings) {
    const fs::path dir = scratch.path() / "own";
    folder_with(dir, "", "");
    const RunResult run = run_tarsil_under(dir, r.args, limits);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    own.push_back(results_of(dir / r.results));
    fs::remove_all(dir);
  }

  struct Job {
    const Mutant* mutant;
    std::size_t reading;
  };
  std::vector<Mutant> mutants;
  for (const char* file : {"BestPoint", "AvInfoCovs"})
    for (Mutant& m : mutants_of(file, read_file(base / file))) mutants.push_back(std::move(m));
  std::vector<Job> jobs;
  for (const Mutant& m : mutants)
    for (std::size_t k = 0; k < readings.size(); ++k)
      if (m.file == readings[k].file) jobs.push_back({&m, k});
  struct Done {
    RunResult run;
    std::string results;
  };
  std::vector<Done> done(jobs.size());
  four_at_a_time(jobs.size(), [&](std::size_t i) {
    const fs::path dir = scratch.path() / ("mutant" + std::to_string(i));
    folder_with(dir, jobs[i].mutant->file, jobs[i].mutant->content);
    const Reading& reading = readings[jobs[i].reading];
    done[i].run = run_tarsil_under(dir, reading.args, limits);
    if (done[i].run.status == 0) done[i].results = results_of(dir / reading.results);
    std::error_code ec;
    fs::remove_all(dir, ec);
  });

  const std::regex line_named(R"(\bline \d+)");
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Mutant& m = *jobs[i].mutant;
    const Reading& reading = readings[jobs[i].reading];
    const RunResult& r = done[i].run;
    std::string args;
    for (const std::string& a : reading.args) args += a + " ";
    const std::string what =
        args + ": " + m.file + ", " + m.kind + " of line " + std::to_string(m.line) + " \"" + m.text + "\"";
    const std::string tail = tail_of(r);
    ASSERT_TRUE(ended_as_the_program_may(r)) << what;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": exit status " << r.status << "\n" << tail;
    EXPECT_TRUE(free_of_internal_words(r.out + r.err)) << what;
    if (r.status == 1) {
      const std::string both = r.out + r.err;
      const bool identity = m.file == "BestPoint" && m.line == 1 && both.find("holds a point of") != std::string::npos;
      EXPECT_TRUE(both.find("\"" + m.file + "\"") != std::string::npos &&
                  (identity || std::regex_search(both, line_named)))
          << what << ": the refusal names not the file and a line\n" << tail;
      continue;
    }
    if (done[i].results == own[jobs[i].reading]) continue;
    // Other results: a finite number given in place of another (a variance
    // or an element of the information matrix that --best reports as it
    // stands, the log L it reports).
    const bool value = m.kind.rfind("number", 0) == 0 && m.kind.find("->nan") == std::string::npos &&
                       m.kind.find("->XYZ") == std::string::npos;
    EXPECT_TRUE(value) << what << ": ran to its end with other results\n" << tail;
  }
}

}  // namespace
}  // namespace tarsil::testing
