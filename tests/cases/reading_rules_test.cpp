// How the program reads what users write and says how a run went: numbers
// with an exponent in every column of the data, continuation marks and
// commas in lists of the parameter file, the genetic-group proportions of
// animals that the pedigree reduction leaves out, the mark of equations set
// to zero in the fixed-effect solutions, and what a run of the iterative
// solution shows on the screen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gryphon_files.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The lines of a result file without its frame (the lines of "=", which
// carry the date and the time of the run).
std::string without_frame(const std::string& text) {
  std::istringstream in(text);
  std::string line, kept;
  while (std::getline(in, line))
    if (line.find("=====") == std::string::npos) kept += line + "\n";
  return kept;
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Thirty records of animals without pedigree: herd (a fixed effect), age
// (a covariable), a weight and the trait.
constexpr const char* weighted_par = R"(DATA e.dat
animal 30
herd 3
age
w
y
END
ANALYSIS UNI
MODEL
FIX herd
COV age(1)
RAN animal IDE
TRAIT y -99
END MODEL
VAR animal 1
2.0
VAR ERROR 1
4.0
SPECIAL
WEIGHT w RESIDUAL
END
)";

std::string weighted_data(const std::string& line12) {
  std::ostringstream out;
  for (int a = 1; a <= 30; ++a) {
    if (a == 12) {
      out << line12 << "\n";
      continue;
    }
    const int herd = 1 + a % 3, age = 20 + a;
    out << a << " " << herd << " " << age << " " << (a % 2 ? "1.5" : "1.0") << " "
        << 10 + herd + 0.1 * age + std::sin(a) << "\n";
  }
  return out.str();
}

// A number of the data written with an exponent, E or D as Fortran writes
// it, is that number in every column the model reads: the solutions are
// those of the file that writes it plainly. (A letter that is no exponent
// stops the run.)
TEST(ReadingRules, DataValuesWithAnExponentAreTheirNumbersInEveryColumn) {
  const std::string plain = "12 1 32 1.0 13.6";
  TempDir base;
  base.write("e.par", weighted_par);
  base.write("e.dat", weighted_data(plain));
  const RunResult b = run_tarsil(base.path(), {"--batch", "--blup", "e.par"});
  ASSERT_TRUE(ended_normally(b)) << b.out << b.err;
  const std::string fixed = without_frame(base.read("FixSolutions.out"));
  const std::string random = base.read("RnSoln_animal.dat");
  ASSERT_NE(fixed.find("age"), std::string::npos) << fixed;
  struct Case {
    const char* column;
    const char* line;
  };
  for (const Case& c : {Case{"animal", "1.2d1 1 32 1.0 13.6"}, Case{"herd (fixed code)", "12 1D0 32 1.0 13.6"},
                        Case{"age (covariable)", "12 1 3.2d1 1.0 13.6"}, Case{"weight", "12 1 32 1.0d0 13.6"},
                        Case{"trait", "12 1 32 1.0 1.36d1"}, Case{"trait with E", "12 1 32 1.0 1.36E+1"}}) {
    SCOPED_TRACE(c.column);
    TempDir dir;
    dir.write("e.par", weighted_par);
    dir.write("e.dat", weighted_data(c.line));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--blup", "e.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_EQ(without_frame(dir.read("FixSolutions.out")), fixed);
    EXPECT_EQ(dir.read("RnSoln_animal.dat"), random);
  }
  TempDir dir;
  dir.write("e.par", weighted_par);
  dir.write("e.dat", weighted_data("12 1 32 1.0 13.6x"));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--blup", "e.par"});
  EXPECT_TRUE(stopped_with(r, "\"e.dat\", line 12, item 5: \"13.6x\" is not a number")) << r.out << r.err;
}

// In lists that go on over lines (starting values, tuning factors), a "+"
// alone on a line continues the list as a "+" after values does, however
// many follow one another; a comma after a value and before a blank
// separates values on every such line.
TEST(ReadingRules, ContinuationMarksAndCommasAlikeInEveryList) {
  for (const char* values : {"+\n3.25", "+\n+\n3.25", "+\n# a note\n  +\n3.25"}) {
    SCOPED_TRACE(values);
    TempDir dir;
    gryphon_into(dir, {.par = [&](std::string t) {
                   const std::string from = "VAR animal 1\n3.0";
                   return t.replace(t.find(from), from.size(), std::string("VAR animal 1\n") + values);
                 }});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--setup", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find("  COVS A 1 1           3.2500000"), std::string::npos) << r.out;
  }
  for (const char* factors : {"0, 10, 100", "0 10 +\n+\n100", "0, 10 +\n+\n100,"}) {
    SCOPED_TRACE(factors);
    TempDir dir;
    for (const char* f : {"traits3.dat", "traits3.ped"})
      dir.write(f, read_file(source_path(std::string("examples/penalised/") + f)));
    std::string par = read_file(source_path("examples/penalised/penalised.par"));
    const std::string given = "0 10 100";
    par.replace(par.find(given + "\n"), given.size(), factors);
    dir.write("penalised.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--setup", "penalised.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find(" Penalized estimation: no. of tuning factors = 3\n     0.000    10.000   100.000\n"),
              std::string::npos)
        << r.out;
  }
}

// An animal that the pedigree reduction leaves out (no record, no
// offspring with one) has its group proportions checked as every other:
// each from 0 to the scale, their sum what its parents give.
TEST(ReadingRules, GroupProportionsOfAnimalsLeftOutAreCheckedToo) {
  struct Case {
    const char* line;
    const char* said;
  };
  for (const Case& c : {Case{"20 0 0 1 -5 10005", "line 9, item 5: genetic group proportion -5 is not from 0 to the scale"},
                        Case{"20 0 0 1 20000 0", "line 9, item 5: genetic group proportion 20000 is not from 0"},
                        Case{"20 0 0 1 5000 4000", "line 9: the genetic-group proportions of animal 20 sum to 9000"},
                        Case{"20 1 2 1 2500 2500", "line 9: the genetic-group proportions of animal 20 sum to 5000"},
                        Case{"20 1 2 1 5000 5000", ""}}) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    for (const char* f : {"groups.par", "groups.dat"})
      dir.write(f, read_file(source_path(std::string("examples/groups/") + f)));
    dir.write("groups.ped", read_file(source_path("examples/groups/groups.ped")) + c.line + "\n");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--setup", "groups.par"});
    if (*c.said) {
      EXPECT_TRUE(stopped_with(r, std::string("Pedigree file \"groups.ped\", ") + c.said)) << r.out << r.err;
    } else {
      EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
      EXPECT_NE(r.out.find("Found redundant animals in pedigree"), std::string::npos) << r.out;
    }
  }
}

// The mark of a level set to zero stands apart from the raw mean of the
// level, which fills its field when it is negative and has an exponent.
TEST(ReadingRules, MarkOfAZeroedLevelStandsApartFromTheRawMean) {
  TempDir dir;
  dir.write("m.dat", "1 1 -0.031\n2 1 -0.032\n3 1 -0.033\n4 2 -0.044\n5 2 -0.045\n6 2 -0.046\n");
  dir.write("m.par",
            "DATA m.dat\nanimal 6\nsex 2\ny\nEND\nANALYSIS UNI\nMODEL\nMEAN\nFIX sex\nRAN animal IDE\n"
            "TRAIT y -99\nEND MODEL\nVAR animal 1\n0.0001\nVAR ERROR 1\n0.0001\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--blup", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const double raw[2] = {(-0.031 - 0.032 - 0.033) / 3, (-0.044 - 0.045 - 0.046) / 3};
  int marked = 0, levels = 0;
  for (const std::string& line : trimmed_lines_of(dir.read("FixSolutions.out"))) {
    const std::vector<std::string> w = words_of(line);
    if (w.size() < 8 || w[0] != "1" || w[1] != "sex") continue;
    ++levels;
    // effect, name, code, level, solution, SE, sum-zero solution, records, raw mean[, mark]
    ASSERT_GE(w.size(), 9u) << line;
    EXPECT_NEAR(std::stod(w[8]), raw[levels - 1], 1e-8) << line;
    if (w.size() == 10) {
      EXPECT_EQ(w[9], "**") << line;
      ++marked;
    } else {
      EXPECT_EQ(w.size(), 9u) << line;
    }
  }
  EXPECT_EQ(levels, 2);
  EXPECT_EQ(marked, 1);
}

// The iterative solution refuses an overall mean, naming its line and what
// to give instead; and keeps the counters and clock lines of its solver
// for the log unless verbose, its screen showing what was solved.
TEST(ReadingRules, IterativeSolutionRefusesTheMeanAndKeepsItsCountersForTheLog) {
  {
    TempDir dir;
    gryphon_into(dir, {.par = [](std::string t) { return t.replace(t.find("MODEL\nFIX"), 9, "MODEL\nMEAN\nFIX"); }});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--solvit", "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, "no means option for iterative solutions")) << r.out << r.err;
    EXPECT_NE(r.out.find("the overall mean of trait 1 (\"bwt\", MEAN on line 16 of \"gryphon.par\")"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("give a fixed effect of one level in its place, which solves to the same solutions"),
              std::string::npos)
        << r.out;
  }
  const std::vector<std::string> counters = {"call solver", "end solver", "S1STEP: start PCG iterations",
                                             "Using NEW preconditioning scheme", "No. of PCG iterations"};
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "not verbose");
    TempDir dir;
    gryphon_into(dir);
    std::vector<std::string> args = {"--batch", "--solvit", "gryphon.par"};
    if (verbose) args.insert(args.begin(), "-v");
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NE(r.out.find(" Final SS(dev)/SS(sol)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Iterative solution converged after"), std::string::npos) << r.out;
    const std::string log = dir.read("TARSIL.log");
    for (const std::string& c : counters) {
      EXPECT_NE(log.find(c), std::string::npos) << c;
      EXPECT_EQ(r.out.find(c) != std::string::npos, verbose) << c << "\n" << r.out;
    }
  }
}

// The unit of a trait as the manual says it is found, computed here from
// the data: of the trait's records in file order the first 4,096 and then
// each whose count is a multiple of 64, in the first 4,096 classes of each
// fixed effect they meet; per effect the squared deviations from the class
// means over n - c; the square root of the least such variance, or the
// standard deviation of all records where that is less. Twenty thousand
// records of 4,500 herds (a strong effect) and 7 groups; reading "one in
// 64" as the first of each 64 would give 0.658767 instead of 0.659284.
TEST(ReadingRules, UnitOfATraitIsFoundAsTheManualSays) {
  const int n = 20000;
  std::vector<std::pair<int, int>> codes;  // herd, group
  std::vector<double> y;
  std::ostringstream data;
  for (int i = 1; i <= n; ++i) {
    const int herd = (i * 7919) % 4500 + 1, group = 1 + i % 7;
    char value[32];
    std::snprintf(value, sizeof value, "%.6f", 3 * std::sin(herd) + 0.5 * std::sin(i * 0.37) + 0.3 * group);
    data << i << " " << herd << " " << group << " " << value << "\n";
    codes.emplace_back(herd, group);
    y.push_back(std::stod(value));
  }
  const auto within = [&](bool by_herd) {
    std::map<int, std::vector<double>> classes;
    for (int k = 1; k <= n; ++k) {
      if (!(k <= 4096 || k % 64 == 0)) continue;
      const int c = by_herd ? codes[k - 1].first : codes[k - 1].second;
      if (!classes.count(c) && classes.size() >= 4096) continue;
      classes[c].push_back(y[static_cast<std::size_t>(k - 1)]);
    }
    double squares = 0;
    std::size_t records = 0;
    for (const auto& [c, v] : classes) {
      double mean = 0;
      for (double x : v) mean += x / static_cast<double>(v.size());
      for (double x : v) squares += (x - mean) * (x - mean);
      records += v.size();
    }
    return squares / static_cast<double>(records - classes.size());
  };
  double mean = 0, all = 0;
  for (double x : y) mean += x / n;
  for (double x : y) all += (x - mean) * (x - mean);
  const double unit = std::min(std::sqrt(std::min(within(true), within(false))), std::sqrt(all / (n - 1)));
  TempDir dir;
  dir.write("u.dat", data.str());
  dir.write("u.par",
            "DATA u.dat\nanimal 20000\nherd 4500\ngroup 7\ny\nEND\nANALYSIS UNI\nMODEL\nFIX herd\nFIX group\n"
            "RAN animal IDE\nTRAIT y -99\nEND MODEL\nVAR animal 1\n0.2\nVAR ERROR 1\n0.2\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--setup", "u.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const std::string said = "its standard deviation within classes ";
  const std::string log = dir.read("TARSIL.log");
  const std::size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NEAR(std::stod(log.substr(at + said.size())), unit, 1e-12 * unit);
  EXPECT_NEAR(unit, 0.659284, 1e-6);
}

}  // namespace
}  // namespace tarsil::testing
