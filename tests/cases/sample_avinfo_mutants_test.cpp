// The average-information files that the sampling runs read, walked
// through the slips a user makes when editing them: AvInfoParms under
// --sample and AvInfoCovs under --samplecov, as the gryphon analysis writes
// them. Each line deleted, given twice, cut to half its length and given a
// word at its end; each value of the head and of the element lines replaced
// by 0, -1, 1e308, nan and a word, the row and the column of an element
// also by 9; in the records of the matrices the word, the flag and the row
// order replaced. None may end with an internal fault or a signal; a
// refusal names the file and the line; a mutant that runs draws the very
// samples of the file as it stands (fixed seeds), unless it changed an
// element of the matrix, which the draws then follow.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "mutant_lines.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

struct Mutant {
  std::string kind;
  int line = 0;
  std::string text;     // the line as it stands
  std::string content;  // the mutated file
  bool element = false; // an element of the matrix changed: other draws allowed
};

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

std::vector<Mutant> mutants_of(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<Mutant> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto add = [&](const std::string& kind, const std::vector<std::string>& m, bool element = false) {
      out.push_back({kind, static_cast<int>(i + 1), lines[i], joined(m), element});
    };
    add("delete", line_deleted(lines, i));
    add("duplicate", line_repeated(lines, i));
    std::vector<std::string> m = lines;
    m[i] = lines[i].substr(0, lines[i].size() / 2);
    add("cut short", m, i > 0 && words_of(m[i]).size() == 3);  // an element's value cut short
    m[i] = lines[i] + " XYZ";
    add("word", m);
    const std::vector<std::string> words = words_of(lines[i]);
    const bool record = !words.empty() && std::isalpha(static_cast<unsigned char>(words[0][0]));
    if (record) {
      // Word, flag and first entry of the row order, in their columns.
      for (const auto& [kind, col, by] : {std::tuple{"form", 0, "Vxriance"}, std::tuple{"flag", 8, " X"},
                                          std::tuple{"order 0", 10, "  0"}, std::tuple{"order 9", 10, "  9"}}) {
        m = lines;
        m[i].replace(static_cast<std::size_t>(col), std::string(by).size(), by);
        add(kind, m);
      }
      continue;
    }
    for (std::size_t t = 0; t < words.size(); ++t)
      for (const char* by : {"0", "-1", "1e308", "nan", "XYZ", "9"}) {
        const bool index = i > 0 && t < 2;  // the row or the column of an element
        if (words[t] == by || (std::string(by) == "9" && !index)) continue;
        std::vector<std::string> w = words;
        w[t] = by;
        std::string l;
        for (const std::string& x : w) l += " " + x;
        m = lines;
        m[i] = l;
        add("value " + words[t] + "->" + by, m, i > 0 && t == 2);
      }
  }
  return out;
}

class SampleFileMutants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    est_ = new TempDir;
    for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
      est_->write(f, read_file(source_path(std::string("examples/") + f)));
    ASSERT_TRUE(ended_normally(run_tarsil(est_->path(), {"--batch", "gryphon.par"})));
  }
  static void TearDownTestSuite() {
    delete est_;
    est_ = nullptr;
  }

  // Every mutant of file under the sampling run of option.
  static void walk(const std::string& file, const std::string& option) {
    const std::string original = est_->read(file);
    ASSERT_FALSE(original.empty());
    TempDir scratch;
    RunLimits limits;
    limits.seconds = 60;
    const std::vector<std::string> args = {"--batch", "--fixseeds", option, "gryphon.par"};
    auto run = [&](const fs::path& dir, const std::string& content) {
      fs::create_directories(dir);
      for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped", "BestPoint", "AvInfoParms", "AvInfoCovs"})
        fs::copy_file(est_->path() / f, dir / f);
      std::ofstream(dir / file, std::ios::trunc) << content;
      return run_tarsil_under(dir, args, limits);
    };
    const RunResult own_run = run(scratch.path() / "own", original);
    ASSERT_TRUE(ended_normally(own_run)) << own_run.out;
    const std::vector<double> own = all_numbers(read_file(scratch.path() / "own" / "CovSamples_ALL.dat"));
    ASSERT_EQ(own.size(), 100u);

    const std::vector<Mutant> mutants = mutants_of(original);
    std::vector<RunResult> done(mutants.size());
    std::vector<std::vector<double>> draws(mutants.size());
    four_at_a_time(mutants.size(), [&](std::size_t i) {
      const fs::path dir = scratch.path() / ("mutant" + std::to_string(i));
      done[i] = run(dir, mutants[i].content);
      if (done[i].status == 0) draws[i] = all_numbers(read_file(dir / "CovSamples_ALL.dat"));
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    const std::regex line_named(R"(\bline \d+)");
    int refused = 0;
    for (std::size_t i = 0; i < mutants.size(); ++i) {
      const Mutant& m = mutants[i];
      const RunResult& r = done[i];
      const std::string what = file + ", " + m.kind + " of line " + std::to_string(m.line) + " \"" + m.text + "\"";
      ASSERT_TRUE(ended_as_the_program_may(r)) << what;
      if (r.status == 1) {
        ++refused;
        const std::string both = r.out + r.err;
        EXPECT_NE(both.find("\"" + file + "\""), std::string::npos) << what << ": the file is not named\n" << tail_of(r);
        EXPECT_TRUE(std::regex_search(both, line_named)) << what << ": no line is named\n" << tail_of(r);
        continue;
      }
      ASSERT_EQ(r.status, 0) << what << "\n" << tail_of(r);
      if (!m.element) {
        EXPECT_TRUE(same_values(draws[i], own, 1e-9)) << what << ": other draws\n" << tail_of(r);
      }
    }
    std::cout << " " << file << ": " << mutants.size() << " mutants, " << refused << " refused\n";
  }

  static TempDir* est_;
};
TempDir* SampleFileMutants::est_ = nullptr;

TEST_F(SampleFileMutants, EveryMutantOfTheInformationOnTheParametersIsReadAsWrittenOrRefused) {
  walk("AvInfoParms", "--sample50");
}

TEST_F(SampleFileMutants, EveryMutantOfTheInformationOnTheCovariancesIsReadAsWrittenOrRefused) {
  walk("AvInfoCovs", "--samplecov50");
}

}  // namespace
}  // namespace tarsil::testing
