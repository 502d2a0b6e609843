// The files that penalised runs read, walked through the slips a user makes
// when editing them: the shrinkage target PenTargetMatrix of a covariance
// penalty, a file of tuning factors, and a block of PenBestPoints.dat that
// validation reads, as the three-trait example writes them. Each line deleted, given twice,
// swapped with the next and given a word at its end, each number replaced
// by 0, -1, 1e308, nan and a word. None may end with an internal fault or a
// signal (or a sanitizer report, or hang); a refusal names the mutated file
// (and, where a value is missing, too many or no number, the line); a
// mutant that runs gives the results of the file as it stands, or is one
// of the changes the manual documents (the table below, in its words).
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

struct Mutant {
  std::string kind;  // "delete", "duplicate", "swap", "word", "number <old>-><new>"
  int line = 0;
  std::string text;     // the line as it stands
  std::string content;  // the mutated file
};

std::vector<Mutant> mutants_of(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<Mutant> out;
  auto add = [&](const std::string& kind, std::size_t i, const std::vector<std::string>& m) {
    out.push_back({kind, static_cast<int>(i + 1), lines[i], joined(m)});
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    add("delete", i, line_deleted(lines, i));
    add("duplicate", i, line_repeated(lines, i));
    std::vector<std::string> m = lines;
    m[i] += " XYZ";
    add("word", i, m);
    if (i + 1 < lines.size()) {
      m = lines;
      std::swap(m[i], m[i + 1]);
      add("swap", i, m);
    }
    for (const auto& [kind, l] : numbers_replaced(lines[i])) {
      m = lines;
      m[i] = l;
      add(kind, i, m);
    }
  }
  return out;
}

// The parameter file of the example with the SPECIAL block given.
std::string example_par(const std::string& special) {
  const std::string par = read_file(source_path("examples/penalised/penalised.par"));
  return par.substr(0, par.find("SPECIAL")) + special;
}

// A mutant that runs with other results is a change the manual documents,
// in the words quoted.
struct Documented {
  const char* kind;  // the mutant's kind begins with it
  const char* manual;
};

struct Walk {
  std::string file;         // the file mutated
  std::string special;      // the SPECIAL block of the runs
  std::vector<std::string> args;
  std::string results;      // the file of results compared
  std::vector<Documented> documented;
};

void walk(const Walk& w, const std::string& original) {
  TempDir scratch;
  RunLimits limits;
  limits.seconds = 120;
  auto folder_with = [&](const fs::path& dir, const std::string& content) {
    fs::create_directories(dir);
    for (const char* f : {"traits3.dat", "traits3.ped"})
      fs::copy_file(source_path(std::string("examples/penalised/") + f), dir / f);
    std::ofstream(dir / "p.par") << example_par(w.special);
    std::ofstream(dir / w.file) << content;
  };
  std::vector<std::string> args = w.args;
  args.push_back("p.par");
  const fs::path own_dir = scratch.path() / "own";
  folder_with(own_dir, original);
  const RunResult own_run = run_tarsil_under(own_dir, args, limits);
  ASSERT_EQ(own_run.status, 0) << own_run.out;
  const std::vector<double> own = all_numbers(read_file(own_dir / w.results));
  ASSERT_FALSE(own.empty());

  const std::vector<Mutant> mutants = mutants_of(original);
  std::vector<RunResult> done(mutants.size());
  std::vector<std::vector<double>> values(mutants.size());
  four_at_a_time(mutants.size(), [&](std::size_t i) {
    const fs::path dir = scratch.path() / ("mutant" + std::to_string(i));
    folder_with(dir, mutants[i].content);
    done[i] = run_tarsil_under(dir, args, limits);
    if (done[i].status == 0) values[i] = all_numbers(read_file(dir / w.results));
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  expect_in_manual(w.documented);
  const std::regex line_named(R"(\bline \d+)");
  std::map<int, int> statuses;
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    const Mutant& m = mutants[i];
    const RunResult& r = done[i];
    statuses[r.status] += 1;
    const std::string what = w.file + ", " + m.kind + " of line " + std::to_string(m.line) + " \"" + m.text + "\"";
    const std::string tail = tail_of(r);
    ASSERT_TRUE(ended_as_the_program_may(r)) << what;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": exit status " << r.status << "\n" << tail;
    if (r.status == 1) {
      const std::string both = r.out + r.err;
      EXPECT_NE(both.find("\"" + w.file + "\""), std::string::npos) << what << ": the refusal names not the file\n" << tail;
      // A value missing, one too many, or one that is no number: its line.
      const bool count_or_word = m.kind == "delete" || m.kind == "duplicate" || m.kind == "word" ||
                                 m.kind.find("->XYZ") != std::string::npos || m.kind.find("->nan") != std::string::npos;
      if (count_or_word) {
        EXPECT_TRUE(std::regex_search(both, line_named)) << what << ": the refusal names no line\n" << tail;
      }
      continue;
    }
    if (r.status != 0 || same_values(values[i], own, 1e-6)) continue;
    bool known = false;
    for (const Documented& d : w.documented) known = known || m.kind.rfind(d.kind, 0) == 0;
    EXPECT_TRUE(known) << what << ": ran to its end with other results\n" << tail;
  }
  std::ostringstream counts;
  for (const auto& [status, n] : statuses) counts << " status " << status << ": " << n << ";";
  std::cout << " " << w.file << ": " << mutants.size() << " mutants:" << counts.str() << "\n";
}

// The target of a covariance penalty, as the example's estimates give it
// (upper triangle by rows, one row a line).
TEST(PenalisedInputMutants, EveryMutantOfTheShrinkageTargetIsReadAsWrittenOrRefused) {
  const std::string target = "7.05 2.17 0.87\n29.8 3.06\n2.90\n";
  walk({"PenTargetMatrix",
        "SPECIAL\nPENALTY COVARIANCE animal 5.0\nEND\n",
        {"--batch"},
        "PenCanEigvalues.dat",
        {{"swap", "free format across lines: the values are taken in order, whatever the line structure"},
         {"number", "the matrix of the file `PenTargetMatrix` in the working folder"}}},
       target);
}

// A block of PenBestPoints.dat that the example's penalised run writes,
// evaluated by validation on the example's data.
TEST(PenalisedInputMutants, EveryMutantOfABlockOfTheBestPointsIsReadAsWrittenOrRefused) {
  TempDir pen;
  for (const char* f : {"traits3.dat", "traits3.ped"})
    pen.write(f, read_file(source_path(std::string("examples/penalised/") + f)));
  pen.write("p.par", example_par("SPECIAL\nPENALTY CANEIG ORG 2\n0 10\nEND\n"));
  const RunResult r = run_tarsil(pen.path(), {"--batch", "p.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  // The file holds the block of factor 0 (plain REML), then that of 10:
  // the walk takes the penalised one.
  const std::vector<std::string> both = lines_of(pen.read("PenBestPoints.dat"));
  ASSERT_EQ(both.size(), 6u) << pen.read("PenBestPoints.dat");
  const std::string block = joined(std::vector<std::string>(both.begin() + 3, both.end()));
  walk({"PenBestPoints.dat",
        "",
        {"--batch", "--valid"},
        "ValidateLogLike.dat",
        {{"swap", "the residual matrix first, then one line per random effect"},
         {"number", "evaluates log L of every point of `PenBestPoints.dat`"}}},
       block);
}

// A file of tuning factors, one a line, ascending from 0: a factor left out
// is a penalised estimation less; every other slip (a factor given twice,
// out of order, negative, too large, no number, a value too many) is
// refused with the line.
TEST(PenalisedInputMutants, EveryMutantOfTheTuningFactorFileIsReadAsWrittenOrRefused) {
  walk({"PenTuneFactors",
        "SPECIAL\nPENALTY CANEIG ORG 0\nPenTuneFactors\nEND\n",
        {"--batch"},
        "PenCanEigvalues.dat",
        {{"delete", "one estimation for each factor of the file, in its order"}}},
       "0\n2.5\n10\n");
}

// The files themselves: a target missing or a folder is refused before
// any estimation; a validation file without a block is refused; and each
// validation run writes its own ValidateLogLike.dat whole (a run that
// stops in a later block leaves none of its own).
TEST(PenalisedInputMutants, MissingAndEmptyFilesAndWholeValidationResults) {
  TempDir dir;
  for (const char* f : {"traits3.dat", "traits3.ped"})
    dir.write(f, read_file(source_path(std::string("examples/penalised/") + f)));
  dir.write("p.par", example_par("SPECIAL\nPENALTY COVARIANCE animal 2\n0 5\nEND\n"));
  const RunResult missing = run_tarsil(dir.path(), {"--batch", "p.par"});
  EXPECT_TRUE(stopped_with(missing, "\"PenTargetMatrix\" for shrinkage target")) << missing.out;
  EXPECT_EQ(missing.out.find("iterate"), std::string::npos) << missing.out;
  fs::create_directory(dir.path() / "PenTargetMatrix");
  const RunResult folder = run_tarsil(dir.path(), {"--batch", "p.par"});
  EXPECT_TRUE(stopped_with(folder, "\"PenTargetMatrix\" is a directory, not a regular file")) << folder.out;
  fs::remove(dir.path() / "PenTargetMatrix");

  dir.write("p.par", example_par("SPECIAL\nPENALTY CANEIG ORG 2\n0 10\nEND\n"));
  dir.write("PenBestPoints.dat", "");
  const RunResult empty = run_tarsil(dir.path(), {"--batch", "--valid", "p.par"});
  EXPECT_TRUE(stopped_with(empty, "\"PenBestPoints.dat\" holds no block of estimates")) << empty.out;
  EXPECT_FALSE(dir.exists("ValidateLogLike.dat"));
  fs::remove(dir.path() / "PenBestPoints.dat");
  const RunResult pen = run_tarsil(dir.path(), {"--batch", "p.par"});
  ASSERT_TRUE(ended_normally(pen)) << pen.out;
  // The blocks of factors 0 and 10; the second is taken further down.
  const std::vector<std::string> both = lines_of(dir.read("PenBestPoints.dat"));
  ASSERT_EQ(both.size(), 6u) << dir.read("PenBestPoints.dat");
  const std::string block = joined(std::vector<std::string>(both.begin() + 3, both.end()));
  for (int run = 0; run < 2; ++run) {
    const RunResult v = run_tarsil(dir.path(), {"--batch", "--valid", "p.par"});
    ASSERT_TRUE(ended_normally(v)) << v.out;
    EXPECT_EQ(numbers_by_line(dir.read("ValidateLogLike.dat")).size(), 2u) << dir.read("ValidateLogLike.dat");
  }
  // A second block whose residual matrix is not positive definite.
  std::vector<std::string> lines = lines_of(block);
  lines[1] = " 1 2 0 1 0 1";
  dir.write("PenBestPoints.dat", block + joined(lines));
  fs::remove(dir.path() / "ValidateLogLike.dat");
  const RunResult bad = run_tarsil(dir.path(), {"--batch", "--valid", "p.par"});
  EXPECT_TRUE(stopped_with(bad, "(record 1 of the block, line 5) is not positive definite")) << bad.out;
  EXPECT_FALSE(dir.exists("ValidateLogLike.dat"));
}

// Validation names the line of PenBestPoints.dat that holds what it
// refuses (and the block's first line beside it, where that is another),
// what is wrong and what to give, in the second of the two blocks the
// example's series writes (lines 4 to 6): a value refused in the block's
// first line, in a middle line and in its last line (after a blank line
// too), a block cut short (with blank lines after it too), a record short
// of a value and a word that is no number. No ValidateLogLike.dat is left.
TEST(PenalisedInputMutants, ValidationNamesTheLineOfTheValueItRefuses) {
  TempDir dir;
  for (const char* f : {"traits3.dat", "traits3.ped"})
    dir.write(f, read_file(source_path(std::string("examples/penalised/") + f)));
  dir.write("p.par", example_par("SPECIAL\nPENALTY CANEIG ORG 2\n0 10\nEND\n"));
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "p.par"})));
  const std::vector<std::string> f = lines_of(dir.read("PenBestPoints.dat"));
  ASSERT_EQ(f.size(), 6u) << dir.read("PenBestPoints.dat");
  ASSERT_EQ(f[3].substr(f[3].size() - 4), " 6 6") << f[3];  // the sizes of the residual's and the animal's records
  const std::string other_size = f[3].substr(0, f[3].size() - 1) + "3";
  const std::string not_pd = " 1 2 0 1 0 1";  // its second pivot 1 - 2 * 2 below 0
  const std::string give_pd =
      "give positive definite matrices (a row at zero as 0), as the penalised estimation writes them";
  const std::string give_whole =
      "give each block whole: its first line, then one line per matrix record, the residual's first";
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::string line, why, give;  // line: the line named, and the block's first line where that is another
  } damaged[] = {
      {"first line: a record's size of another model",
       {f[0], f[1], f[2], other_size, f[4], f[5]},
       "4\n",
       "The block was written for another model: value 6, the size of record 2 (\"animal\"), is 3, not 6",
       "give the blocks that a penalised estimation of this model wrote"},
      {"middle line: the residual's matrix not positive definite",
       {f[0], f[1], f[2], f[3], not_pd, f[5]},
       "5, in the block of line 4\n",
       "the covariance matrix of \"residual\" (record 1 of the block, line 5) is not positive definite",
       give_pd},
      {"middle line: a value too large",
       {f[0], f[1], f[2], f[3], " 1 2 0 1e200 0 1", f[5]},
       "5, in the block of line 4\n",
       "value 4 \"1e200\" of record 1 (\"residual\") is larger than 1e150 in size",
       "give the estimates as the penalised estimation writes them, each below 1e150 in size"},
      {"last line: the animal's matrix not positive definite",
       {f[0], f[1], f[2], f[3], f[4], not_pd},
       "6, in the block of line 4\n",
       "the covariance matrix of \"animal\" (record 2 of the block, line 6) is not positive definite",
       give_pd},
      {"last line after a blank line: the animal's matrix not positive definite",
       {f[0], f[1], f[2], f[3], f[4], "", not_pd},
       "7, in the block of line 4\n",
       "the covariance matrix of \"animal\" (record 2 of the block, line 7) is not positive definite",
       give_pd},
      {"last line: a word that is no number",
       {f[0], f[1], f[2], f[3], f[4], " 1 2 0 abc 0 1"},
       "6, in the block of line 4\n",
       "value 4 \"abc\" of record 2 (\"animal\") is not a number",
       "give each value of the record as a number, as the penalised estimation writes it"},
      {"last line: a value short",
       {f[0], f[1], f[2], f[3], f[4], " 1 2 0 1 0"},
       "6, in the block of line 4\n",
       "record 2 (\"animal\") has 5 values where this model's has 6",
       "give one line per matrix record, its upper triangle by rows, as the penalised estimation of this model "
       "writes it"},
      {"cut short after its middle line",
       {f[0], f[1], f[2], f[3], f[4]},
       "5, in the block of line 4\n",
       "The file ends after line 5, inside the block: it holds 1 of the 2 matrix records of this model",
       give_whole},
      {"cut short after its middle line, blank lines after it",
       {f[0], f[1], f[2], f[3], f[4], "", ""},
       "5, in the block of line 4\n",
       "The file ends after line 5, inside the block: it holds 1 of the 2 matrix records of this model",
       give_whole},
      {"cut short after its first line",
       {f[0], f[1], f[2], f[3]},
       "4\n",
       "The file ends after line 4, inside the block: it holds 0 of the 2 matrix records of this model",
       give_whole},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    dir.write("PenBestPoints.dat", joined(d.lines));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--valid", "p.par"});
    EXPECT_TRUE(
        stopped_with(r, " Validation run: Error reading cov. matrices from \"PenBestPoints.dat\", line " + d.line));
    EXPECT_TRUE(stopped_with(r, "\n " + d.why + "\n ... " + d.give + "\n"));
    EXPECT_FALSE(dir.exists("ValidateLogLike.dat"));
  }
}

}  // namespace
}  // namespace tarsil::testing
