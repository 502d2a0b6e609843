// Inputs read as they are written, or refused naming the file, the line and
// what to give: starting values written with a sign, a "+" on a VAR line
// that joins no effects, pedigree records of animals that the reduction
// leaves out, text after the last data column, run options whose values
// cannot be used and covariables of an order of fit that no store holds.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gryphon_dense.h"
#include "gryphon_files.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using Edit = std::function<std::string(const std::string&)>;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

Edit appended(const std::string& lines) {
  return [lines](const std::string& t) { return t + lines; };
}

// Line l (from 1) with text added at its end.
Edit line_extended(int l, const std::string& more) {
  return [l, more](const std::string& t) {
    std::string out;
    int n = 0;
    for (std::size_t from = 0; from < t.size();) {
      std::size_t to = t.find('\n', from);
      if (to == std::string::npos) to = t.size();
      out += t.substr(from, to - from) + (++n == l ? more : "") + "\n";
      from = to + 1;
    }
    return out;
  };
}

// The example's pedigree file has 1309 lines and no identity above 1309:
// the animals added here have no record in the data and are pruned.
TEST(InputRefusals, BrokenPedigreeRecordsAreRefusedWhetherOrNotTheAnimalIsPruned) {
  struct Case {
    const char* name;
    std::string lines;                // added to the pedigree file
    std::vector<std::string> said;    // in this order
  };
  const std::vector<Case> cases = {
      {"an animal its own sire", "5001 5001 0\n",
       {" Pedigree file \"gryphon.ped\", line 1310: animal 5001, sire 5001, dam 0", " ... the animal is its own sire",
        " -> an animal cannot be its own parent"}},
      {"sire and dam the same animal", "5001 0 0\n5002 5001 5001\n",
       {" Pedigree file \"gryphon.ped\", line 1311: animal 5002, sire 5001, dam 5001",
        " ... sire and dam are the same animal", "or the run option --self for selfing"}},
      {"a parent's code larger than the animal's", "5001 5002 0\n5002 0 0\n",
       {" Pedigree file \"gryphon.ped\", line 1310: animal 5001, sire 5002, dam 0",
        " ... a parent's code is larger than the animal's"}},
      {"a sire that is also a dam", "5001 0 0\n5002 0 0\n5003 5001 5002\n5004 5002 5001\n",
       {" Pedigree file \"gryphon.ped\", line 1313: animal 5004 has 5002 as its sire, line 1312 as the dam of animal "
        "5003",
        " -> give each parent one role, or the run option --self for selfing",
        "***** ERROR in pedigree : Parent occurs as both sire & dam        5002"}},
  };
  for (const Case& c : cases) {
    for (const char* reduction : {"", "--norped"}) {
      SCOPED_TRACE(std::string(c.name) + " " + reduction);
      TempDir dir;
      gryphon_into(dir, {{}, {}, appended(c.lines)});
      std::vector<std::string> args = {"--batch", "gryphon.par"};
      if (*reduction) args.insert(args.begin(), reduction);
      const RunResult r = run_tarsil(dir.path(), args);
      expect_says(r, true, c.said, {});
      EXPECT_FALSE(dir.exists("nrminvers1.bin"));
    }
  }
}

// Days in milk (column 5) of line l of the test-day records, the number of
// days the records hold, and the first line whose days lie beyond d.
int dim_of_line(int l) { return std::stoi(words_by_line(read_file(source_path("examples/testday/testday.dat")))[l - 1][4]); }
int distinct_days() {
  std::set<int> days;
  for (const auto& w : words_by_line(read_file(source_path("examples/testday/testday.dat")))) days.insert(std::stoi(w[4]));
  return static_cast<int>(days.size());
}
int first_line_beyond(int d) {
  const auto lines = words_by_line(read_file(source_path("examples/testday/testday.dat")));
  for (std::size_t l = 0; l < lines.size(); ++l)
    if (std::stoi(lines[l][4]) > d) return static_cast<int>(l) + 1;
  return 0;
}

// Each refusal stops the run (status 1), its message names the file and the
// line, or the option, and says what to give.
TEST(InputRefusals, EachRefusalNamesTheFileTheLineAndWhatToGive) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::vector<std::string> said;  // in this order
    bool writes_nothing = false;    // refused before any file of the pedigree set-up
  };
  const auto gryphon = [](Edit par, Edit dat = {}) {
    return [par, dat](const TempDir& dir) { gryphon_into(dir, {par, dat}); };
  };
  // The test-day example with its parameter file edited.
  const auto testday = [](Edit par) {
    return [par](const TempDir& dir) {
      for (const char* f : {"testday.dat", "testday.ped"})
        dir.write(f, read_file(source_path(std::string("examples/testday/") + f)));
      dir.write("testday.par", par(read_file(source_path("examples/testday/testday.par"))));
    };
  };
  const std::vector<Case> cases = {
      {"a letter after the last data column of a later line", gryphon({}, line_extended(5, " NA")), {"gryphon.par"},
       {"Error reading file \"gryphon.dat\", line 5, item 7: \"NA\" is not a number",
        "(data file \"gryphon.dat\", line 5, the record read last)",
        "values after the last column of a record are ignored, but they must be numbers:"}},
      {"a decimal comma in a column of the trait, on a line of blank-separated values",
       gryphon({}, [](const std::string& t) { return replaced(t, "226 35 968 1 10.77 ", "226 35 968 1 10,77 "); }),
       {"gryphon.par"},
       {"Error reading file \"gryphon.dat\", line 1, items 5 and 6: \"10,77\" is a number with a decimal comma",
        "... a comma separates values, so column 5 (\"bwt\") would take 10,",
        "and column 6 (\"tarsus\") 77: give numbers with a decimal point (10.77),",
        "or separate every value of the line by a comma"}},
      {"a note after the numbers of a later line, the data in memory",
       gryphon([](const std::string& t) { return replaced(t, "DATA gryphon.dat", "DATA gryphon.dat COR"); },
               line_extended(9, " 2.5 # ringed late")),
       {"gryphon.par"},
       {"Error reading file \"gryphon.dat\", line 9, item 8: \"#\" is not a number",
        "give numbers only, or leave it out"}},
      {"a letter after the last column of a record of the trait-number layout",
       [](const TempDir& dir) {
         for (const char* f : {"gen3.par", "gen3.ped"})
           dir.write(f, read_file(source_path(std::string("tests/cases/multitrait/") + f)));
         dir.write("gen3.dat", line_extended(4, " x")(read_file(source_path("tests/cases/multitrait/gen3.dat"))));
       },
       {"gen3.par"},
       {"Error reading file \"gen3.dat\", line 4, item", ": \"x\" is not a number"}},
      {"a pedigree code with a letter",
       [](const TempDir& dir) {
         gryphon_into(dir, {{}, {}, [](const std::string& t) { return replaced(t, "\n20 0 0\n", "\n20 1x 0\n"); }});
       },
       {"gryphon.par"},
       {" Error reading *second* column in pedigree file",
        "  ... this appears to be due to a non-numerical ID: \"1x\" holds a character that is not a digit, in column 5",
        " ... file \"gryphon.ped\", line 20, item 2: \"1x\" is not a 4-byte integer",
        " -> give animal, sire and dam as whole numbers from 1 to 2147483647 (0 for an unknown parent)"}},
      {"two traits on one data line without MODEL EQ",
       [](const TempDir& dir) {
         gryphon_into(dir);
         dir.write("b.par",
                   replaced(read_file(source_path("examples/bivariate/bivariate.par")), "MODEL EQ\n", "MODEL\n"));
       },
       {"b.par"},
       {" Variable in MODEL not found in DATA : \"sex\"",
        " ... the DATA block gives no columns of trait           2: the column is one of trait           1",
        " ... for traits on one data line give MODEL EQ (one model for all traits)", " ... FIX sex on line 17 of \"b.par\""}},
      {"no replicate to simulate", gryphon({}), {"--simul0", "gryphon.par"},
       {" Run option \"--simul0\" : the number of replicates \"0\" is below 1", " ... give 1 or more, e.g. --simul10"},
       true},
      {"a negative number of replicates in RunOptions",
       [](const TempDir& dir) {
         gryphon_into(dir);
         dir.write("RunOptions", "--simul-1\n--simul3\n");
       },
       {"gryphon.par"},
       {" Run option \"--simul-1\" : the number of replicates \"-1\" is below 1",
        " ... the option is on line 1 of \"RunOptions\""},
       true},
      {"a comma without the step after it", gryphon({}), {"--powell5,", "gryphon.par"},
       {" Run option \"--powell5,\" : can not read a number from \"\": the step is missing",
        " ... give --powell<rounds>[,<step>]"}, true},
      {"a missing pedigree file",
       gryphon([](const std::string& t) { return replaced(t, "PEDS gryphon.ped", "PEDS gryphon2.ped"); }),
       {"gryphon.par"},
       {"Looking for pedigree file : \"gryphon2.ped\" ...",
        " ... it is named on the PEDS line, line 13 of \"gryphon.par\"",
        "give the name of an existing file on that line"}},
      {"a covariable name of more than 20 characters with its order",
       gryphon([](const std::string& t) { return replaced(t, "FIX byear\n", "FIX byear\nCOV tarsus_of_the_bird(1)\n"); }),
       {"gryphon.par"},
       {"Name of covariable longer than 20 characters", "line 18 of \"gryphon.par\"",
        "\"tarsus_of_the_bird(1)\" has 21 characters, and a name takes at most 20 in all",
        "its order of fit in parentheses included"}},
      {"a joint matrix named with more than 20 characters",
       gryphon([](const std::string& t) { return replaced(t, "VAR animal 1", "VAR animal+maternal_effect 1"); }),
       {"gryphon.par"},
       {"Name of covariance matrix longer than 20 characters", "line 22 of \"gryphon.par\"",
        "\"animal+maternal_effect\" has 22 characters", "both names of a joint matrix and their \"+\" included"}},
      // 50000 coefficients in every record: more of their products than
      // the least-squares store holds, refused before the data are read.
      {"a covariable of an order of fit that no store holds",
       gryphon([](const std::string& t) { return replaced(t, "FIX byear\n", "FIX byear\nCOV tarsus(50000)\n"); }),
       {"gryphon.par"},
       {"The 50000 coefficients of COV tarsus(50000) on line 18 of \"gryphon.par\" (trait 1) are in every record",
        "would hold 2499950000 of their products; they hold at most 2112345678",
        "give a lower order of fit: at most 45960 coefficients in all"},
       true},
      {"a covariance option of one letter",
       gryphon([](const std::string& t) { return replaced(t, "RAN animal NRM", "RAN animal A"); }), {"gryphon.par"},
       {"Covariance option \"A\" of random effect \"animal\" is too short", "(line 18 of \"gryphon.par\")",
        "give one of the covariance options NRM (the pedigree's relationships), IDE (independent levels",
        "for example \"RAN animal NRM\""},
       true},
      {"a missing-value code with a decimal point",
       gryphon([](const std::string& t) { return replaced(t, "TRAIT bwt -99", "TRAIT bwt -99.9"); }), {"gryphon.par"},
       {"Decimal point in missing value code \"-99.9\" of trait \"bwt\"", "(line 19 of \"gryphon.par\")",
        "the missing-value code is a whole number, compared exactly with the trait's values",
        "for example \"TRAIT bwt -99\" and the value -99 in the records whose value is missing"},
       true},
      // Lines of column names before the records, without the "#" that
      // makes a header line: what to give is said.
      {"a line of column names at the top of the data file",
       gryphon({}, [](const std::string& t) { return "animal mother byear sex bwt tarsus\n" + t; }), {"gryphon.par"},
       {"Error reading file \"gryphon.dat\", line 1, item 1: \"animal\" is not a number",
        "... a line of column names before the records is a header line: begin it with \"#\""}},
      {"a line of column names at the top of the pedigree file",
       [](const TempDir& dir) {
         gryphon_into(dir, {{}, {}, [](const std::string& t) { return "id sire dam\n" + t; }});
       },
       {"gryphon.par"},
       {" Error reading *first* column in pedigree file",
        "\"id\" holds a character that is not a digit, in column 1 of the line",
        "a line of column names before the records is a header line: begin it with \"#\"",
        " ... file \"gryphon.ped\", line 1, item 1: \"id\" is not a 4-byte integer"}},
      // Residual classes of a random regression that leave out days of
      // the records (1 to 100 and 101 to 200 of days in milk up to 305).
      {"a value of the control variable outside the residual classes",
       testday([](const std::string& t) {
         return replaced(t, "VAR residual 1 HOM\n3.0\n", "VAR residual 1 HET 2\n1 100 3.0\n101 200 3.0\n");
       }),
       {"testday.par"},
       {"Residual classes of VAR residual on line 34 of \"testday.par\" (HET 2): no class holds the values 201,",
        " ... the classes hold the values 1 to 100, 101 to 200 of \"dim\"",
        " ... data file \"testday.dat\", line " + std::to_string(first_line_beyond(200)) +
            " is the first record outside them (\"dim\" " + std::to_string(dim_of_line(first_line_beyond(200))) + ")",
        " -> give classes whose ranges hold every value of \"dim\" in the data"}},
      // Cubic B-splines of an order of fit that leaves them fewer than two
      // knots (the order of fit must exceed the degree).
      {"B-splines of too low an order of fit",
       testday([](const std::string& t) {
         return replaced(replaced(t, "RAN animal(2,LEG) NRM", "RAN animal(1,BSPC) NRM"), "VAR animal 2\n2.0 0.2\n0.5\n",
                         "VAR animal 1\n2.0\n");
       }),
       {"testday.par"},
       {" B-splines of degree 3 need an order of fit of at least 4 (two knots or more), not 2",
        " ... the largest order of fit of a random regression on \"dim\" (covariable dim(3,LEG) on line 21 of "
        "\"testday.par\")",
        " -> give the B-spline effect an order of fit of at least 4 on its RAN line"}},
      {"an identity basis of fewer functions than the days in milk",
       testday([](const std::string& t) { return replaced(t, "RAN pe(2,LEG) IDE", "RAN pe(2,IDE) IDE"); }),
       {"testday.par"},
       {" An identity basis takes an order of fit of at least the values of its control variable in the data, " +
            std::to_string(distinct_days()) + ", not 2",
        " ... the control variable \"dim\" (covariable dim(3,LEG) on line 21 of \"testday.par\")",
        " -> give the effect the order of fit " + std::to_string(distinct_days()) + " on its RAN line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tarsil(dir.path(), args);
    expect_says(r, true, c.said, {});
    expect_on_screen_and_in_log(r, dir.path(), c.said);
    if (c.writes_nothing) {
      for (const char* f : {"ReducedPedFile.dat", "SumPedigree.out", "nrminvers1.bin"}) EXPECT_FALSE(dir.exists(f)) << f;
    }
  }
}

// The products of a covariable's coefficients checked in bytes, before the
// data are read: 40000 coefficients give 1599960000 products, fewer than
// the store holds, of 16 bytes each (a real and two 4-byte indices), far
// beyond an address space of 6 GB (a limit under which the checked build's
// checks cannot live: the release build only).
#ifndef TARSIL_CHECKED
TEST(InputRefusals, CovariableProductsBeyondTheMemoryNameTheTermAndItsLine) {
  TempDir dir;
  gryphon_into(dir, {[](const std::string& t) { return replaced(t, "FIX byear\n", "FIX byear\nCOV tarsus(40000)\n"); }});
  RunLimits limits;
  limits.address_space = 6ULL << 30;
  const RunResult r = run_tarsil_under(dir.path(), {"--batch", "gryphon.par"}, limits);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  const std::string all = as_one_line(r.out + r.err);
  for (const std::string& said :
       {std::string("the products of the covariable coefficients of a record in the least-squares equations "
                    "(1599960000 products of 40000 coefficients)"),
        std::string("the 40000 coefficients of COV tarsus(40000) on line 18 of \"gryphon.par\" (trait 1)"),
        std::string("give a lower order of fit")})
    EXPECT_NE(all.find(said), std::string::npos) << said << "\n" << all;
  EXPECT_FALSE(dir.exists("recoded1.bin"));
}
#endif

// Starting values written with a sign are values, also on the first value
// line of a matrix, and a "+" on a VAR line that joins no two effects (the
// sign of a number, a note) makes no joint matrix: the log likelihood at
// the starting values is the dense one at variances 3 and 4, and the
// pedigree is pruned as for the file without the "+".
TEST(InputRefusals, PlusSignsAreReadAsWritten) {
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  const double want = -0.5 * gryphon_minus2logl(ped, read_file(source_path("examples/gryphon.dat")), 3.0, 4.0);
  TempDir plain;
  gryphon_into(plain);
  ASSERT_TRUE(ended_normally(run_tarsil(plain.path(), {"--like1", "--batch", "gryphon.par"})));
  // (The summary closes with the minute it was written in.)
  const std::string pruned = without_closing_line(plain.read("SumPedigree.out"));
  ASSERT_NE(pruned.find("Pedigree file"), std::string::npos) << pruned;
  struct Case {
    const char* name;
    Edit par;
  };
  const std::vector<Case> cases = {
      {"signed values on their first line",
       [](const std::string& t) { return replaced(replaced(t, "\n3.0\n", "\n+3.0\n"), "\n4.0\n", "\n+4.0\n"); }},
      {"a signed order and a note with a plus",
       [](const std::string& t) { return replaced(t, "VAR animal 1\n", "VAR animal +1 # additive+dominance\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    gryphon_into(dir, {c.par});
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NEAR(printed_logl(r), want, 1e-9 * std::abs(want));
    EXPECT_EQ(without_closing_line(dir.read("SumPedigree.out")), pruned);
  }
}

}  // namespace
}  // namespace tarsil::testing
