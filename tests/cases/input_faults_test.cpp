// Inputs that the program once read otherwise than they were written, or
// refused with a message that did not say what was wrong: the data file
// and its first scan, the pedigree file, and the messages of the
// estimation and of the BLUP run. Each fault is refused naming the file,
// the line (or the block) and what to give; where the input has a meaning
// the run goes on and its results are those of a dense computation here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "case_models.h"
#include "example_checks.h"
#include "gryphon_dense.h"
#include "gryphon_files.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using Lines = std::vector<std::vector<std::string>>;

using Edits = GryphonEdits;

// Each line of text with its words changed by change (words in, words out).
std::string each_line(const std::string& text, const std::function<void(std::vector<std::string>&, int)>& change) {
  std::string out;
  int line = 0;
  for (std::vector<std::string> w : words_by_line(text)) {
    change(w, ++line);
    for (std::size_t k = 0; k < w.size(); ++k) out += (k ? " " : "") + w[k];
    out += "\n";
  }
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The number that follows key in text (NaN when key is missing).
double number_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + key.size()));
}

// The pedigree with unknown parents as the tests of the genetic groups
// write it: two groups as pseudo-animals 1 and 2, every unknown parent a
// group.
const char* grouped_ped = "1 0 0\n2 0 0\n11 1 2\n12 1 0\n13 1 2\n14 11 2\n15 13 12\n16 11 12\n17 14 15\n18 14 16\n";
const char* grouped_data = "14 1 11 2 4.5\n15 2 13 12 2.9\n16 2 11 12 3.9\n17 1 14 15 3.5\n18 1 14 16 5.0\n";

// Every fault: the run stops (status 1) and its message names the file and
// the line, the option or the block, and says what to give; no result of
// an estimation is left.
TEST(InputFaults, EachRefusalNamesTheFileTheLineAndWhatToGive) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::vector<std::string> said;  // in this order on the screen
  };
  const auto gryphon = [](Edits e) { return [e](const TempDir& dir) { gryphon_into(dir, e); }; };
  const auto cr_only = [](const std::string& t) {
    std::string s = t;
    for (char& c : s)
      if (c == '\n') c = '\r';
    return s;
  };
  // The distinct animals with a birth weight, as the test reads the data.
  std::set<std::string> recorded;
  for (const auto& w : words_by_line(read_file(source_path("examples/gryphon.dat"))))
    if (w.size() >= 5 && w[4] != "-99") recorded.insert(w[0]);
  const std::string none_in_pedigree = " None of the " + std::to_string(recorded.size()) +
                                       " animals of data file \"gryphon.dat\" is in pedigree file \"gryphon.ped\"";
  // Two header lines, and animal code on record 5 (line 7).
  const auto headed_animal = [](const char* code) {
    return [code](const std::string& t) {
      return "# data\n# animal mother byear sex bwt tarsus\n" +
             each_line(t, [code](auto& w, int l) { if (l == 5) w[0] = code; });
    };
  };
  const auto shifted_animals = [](const std::string& t) {
    return each_line(t, [](std::vector<std::string>& w, int) { w[0] = std::to_string(std::stol(w[0]) + 5000); });
  };
  // The sex code of record 4 (line 4) and record 8 (line 8).
  const auto sexes = [](const char* fourth, const char* eighth) {
    return [fourth, eighth](const std::string& t) {
      return each_line(t, [=](auto& w, int l) {
        if (l == 4) w[3] = fourth;
        if (l == 8) w[3] = eighth;
      });
    };
  };
  const std::vector<Case> cases = {
      // Two values that cutting to the whole part would make one level.
      {"sex codes 1e-05 and 2e-05", gryphon({{}, sexes("1e-05", "2e-05"), {}}), {"gryphon.par"},
       {" Data file \"gryphon.dat\", line 8: the codes 2e-05 (this record) and 1e-05 (line 4) of \"sex\" (a fixed effect)",
        " ... would be one level, 0: a code with a fraction is cut to its whole part",
        " ... give each level of the column a whole number of its own"}},
      {"sex code 2.00001 beside 2", gryphon({{}, sexes("2.00001", "2"), {}}), {"gryphon.par"},
       {" Data file \"gryphon.dat\", line 4: the codes 2.00001 (this record) and 2 (other records) of \"sex\" (a fixed "
        "effect)"}},
      // A pedigree record whose comma stands between two digits.
      {"pedigree line with a comma between digits",
       gryphon({{}, {}, [](const std::string& t) { return each_line(t, [](auto& w, int l) { if (l == 1010) w[1] += ",0"; }); }}),
       {"gryphon.par"},
       {" Error reading pedigree file \"gryphon.ped\", line 1010, items 2 and 3:",
        " -> give blanks between the values"}},
      {"data file with CR line ends", gryphon({{}, cr_only, {}}), {"gryphon.par"},
       {" Data file \"gryphon.dat\", line 1: the lines of the file end with a carriage return (CR) only",
        "give the file with line feeds (LF, or CR LF)"}},
      {"pedigree file with CR line ends", gryphon({{}, {}, cr_only}), {"gryphon.par"},
       {" Pedigree file \"gryphon.ped\", line 1: the lines of the file end with a carriage return (CR) only"}},
      {"empty data file", gryphon({{}, [](const std::string&) { return std::string(); }, {}}), {"gryphon.par"},
       {" Data file \"gryphon.dat\" holds no data records", "give a file of data records"}},
      {"empty pedigree file", gryphon({{}, {}, [](const std::string&) { return std::string("# header\n\n"); }}),
       {"gryphon.par"},
       {" Pedigree file : \"gryphon.ped\" holds no pedigree records", "give a file of pedigree records"}},
      {"every value of the trait missing",
       gryphon({{}, [&](const std::string& t) { return each_line(t, [](auto& w, int) { w[4] = "-99"; }); }, {}}),
       {"gryphon.par"},
       {" Trait 1 \"bwt\" has no records in data file \"gryphon.dat\"",
        "every record gives it the missing-value code -99 of its TRAIT line",
        "give records with values of the trait, or leave the trait out", "NO variation at all - no analysis!"}},
      {"one trait of two missing in every record",
       [&](const TempDir& dir) {
         gryphon_into(dir, {{}, [&](const std::string& t) { return each_line(t, [](auto& w, int) { w[5] = "-99"; }); },
                            {}});
         dir.write("b.par", read_file(source_path("examples/bivariate/bivariate.par")));
       },
       {"b.par"},
       {" Trait 2 \"tarsus\" has no records in data file \"gryphon.dat\"", "NO variation at all - no analysis!"}},
      {"mother coded 0",
       [&](const TempDir& dir) {
         gryphon_into(dir, {{}, [&](const std::string& t) {
                              return each_line(t, [](auto& w, int l) { if (l == 3) w[1] = "0"; });
                            }, {}});
         dir.write("m.par", read_file(source_path("examples/maternal/maternal.par")));
       },
       {"m.par"},
       {" The code of random effect \"mother\" is 0 in data file \"gryphon.dat\", line 3",
        "give it a code of its own that no other animal has", " Error reading pedigrees : invalid animal ID"}},
      // A record on two lines would let a value left out take the first
      // value of the next line.
      {"each record on two lines",
       gryphon({{}, [&](const std::string& t) { return each_line(t, [](auto& w, int) { w[2] += "\n"; }); }, {}}),
       {"gryphon.par"},
       {"Error reading file \"gryphon.dat\", line 1: too few values, 3 found where 6 are expected",
        "-- the problem is most likely at record =       1",
        "each record stands on one line: give its 6 values (the columns of the DATA block) on one line,",
        "not continued on the next line; values after the last column are ignored"}},
      // One value short, on a line after the first: the line of that
      // record is named, not the one before it.
      {"a record one value short",
       gryphon({{}, [&](const std::string& t) { return each_line(t, [](auto& w, int l) { if (l == 3) w.pop_back(); }); },
                {}}),
       {"gryphon.par"},
       {"Error reading file \"gryphon.dat\", line 3: too few values, 5 found where 6 are expected",
        "-- the problem is most likely at record =       3", "(data file \"gryphon.dat\", line 3, the record read last)",
        "each record stands on one line: give its 6 values (the columns of the DATA block) on one line,"}},
      // The run takes subnormal operands for 0.
      {"a subnormal covariable value",
       gryphon({[](const std::string& t) { return replaced(t, "FIX byear\n", "FIX byear\nCOV tarsus(1)\n"); },
                [&](const std::string& t) { return each_line(t, [](auto& w, int l) { if (l == 3) w[5] = "1e-310"; }); },
                {}}),
       {"gryphon.par"},
       {"Error reading file \"gryphon.dat\", line 3, item 6: the value 1e-310 is subnormal",
        "(data file \"gryphon.dat\", line 3, the record read last)",
        "give 0, or the values of this column on a larger scale"}},
      {"a covariable value of 0",
       gryphon({[](const std::string& t) { return replaced(t, "FIX byear\n", "FIX byear\nCOV tarsus(1)\n"); },
                [&](const std::string& t) { return each_line(t, [](auto& w, int l) { if (l == 4) w[5] = "0"; }); },
                {}}),
       {"gryphon.par"},
       {" TARSIL encountered a value of zero for \"tarsus(1)\"",
        " ... the value is in data file \"gryphon.dat\", line 4, trait no. 1 \"bwt\"",
        " ... give the line COVZER tarsus(1) FIT (0 is a value) or IGN (0 means missing) in the SPECIAL block of "
        "\"gryphon.par\""}},
      {"a trait number of 0",
       [](const TempDir& dir) {
         for (const char* f : {"gen3.par", "gen3.ped"})
           dir.write(f, read_file(source_path(std::string("tests/cases/multitrait/") + f)));
         dir.write("gen3.dat", each_line(read_file(source_path("tests/cases/multitrait/gen3.dat")),
                                         [](auto& w, int l) { if (l == 4) w[0] = "0"; }));
       },
       {"gen3.par"},
       {" Invalid trait no. found: 0", " Records read successfully so far = 3",
        " Error reading file \"gen3.dat\", line 4, item 1",
        " ... give as item 1 of each record of \"gen3.dat\" the number of its trait, from 1 to 3"}},
      {"a repeated line and no permanent environmental effect",
       gryphon({{}, [&](const std::string& t) { return t.substr(0, t.find('\n') + 1) + t; }, {}}),
       {"gryphon.par"},
       {" Error ? - Model has only one random effect fitted",
        " ... individual 226 has a second record of trait 1 \"bwt\" in data file \"gryphon.dat\", line 2",
        "records repeated on purpose (SPECIAL REPEAT) need"}},
      {"an animal code of 0 below two header lines", gryphon({{}, headed_animal("0"), {}}), {"gryphon.par"},
       {" Data file: Invalid animal ID encountered! 0", "   ... at record no. 5",
        "   ... data file \"gryphon.dat\", line 7, \"animal\" (column 1, the subject of the records)",
        "   ... give each record the code of its animal (or subject): a whole number from 1 to 2147483647"}},
      {"an animal code of 2^31", gryphon({{}, headed_animal("2147483648"), {}}), {"gryphon.par"},
       {" Data file: Invalid animal ID encountered!", "line 7, \"animal\" (column 1", "from 1 to 2147483647"}},
      {"no animal of the data in the pedigree", gryphon({{}, shifted_animals, {}}), {"gryphon.par"},
       {none_in_pedigree, "give the pedigree of the animals of the data"}},
      {"no animal of the data in the pedigree, not reduced", gryphon({{}, shifted_animals, {}}),
       {"--norped", "gryphon.par"}, {none_in_pedigree}},
      {"no animal of the data in the pedigree, BLUP", gryphon({{}, shifted_animals, {}}), {"--blup", "gryphon.par"},
       {none_in_pedigree}},
      {"parent code below -1",
       gryphon({{}, {}, [&](const std::string& t) { return each_line(t, [](auto& w, int l) { if (l == 5) w[1] = "-2"; }); }}),
       {"gryphon.par"},
       {" Invalid sire ID          -2",
        " ... file \"gryphon.ped\", line 5, item 2: give 0 (or -1) for an unknown parent, or the parent's code"}},
      {"parent code below -1, not reduced",
       gryphon({{}, {}, [&](const std::string& t) { return each_line(t, [](auto& w, int l) { if (l == 5) w[2] = "-7"; }); }}),
       {"--norped", "gryphon.par"},
       {" Invalid dam ID          -7", " ... file \"gryphon.ped\", line 5, item 3: give 0 (or -1)"}},
      {"group proportions that do not sum to what the parents give",
       [](const TempDir& dir) {
         copy_example(dir, "groups");
         dir.write("groups.ped", replaced(dir.read("groups.ped"), "4 1 0 1 2500 7500", "4 1 0 1 2500 5000"));
       },
       {"--blup", "groups.par"},
       {" Pedigree file \"groups.ped\", line 4: the genetic-group proportions of animal 4 sum to 7500 (scale 10000)",
        " ... its parents (sire 1: 10000, dam unknown) give 5000 or 10000",
        "give each animal's proportions times the scale"}},
      // (Beyond 1e150 the reader refuses the value itself.)
      {"starting variance of 1e100",
       gryphon({[](const std::string& t) { return replaced(t, "VAR animal 1\n3.0", "VAR animal 1\n1e100"); }, {}, {}}),
       {"gryphon.par"},
       {" Starting value 1e+100 of the variance of trait 1 \"bwt\" (parameter file, \"VAR animal\")",
        "give a starting value of the order of the raw",
        " ... a starting variance of 5 times the raw variance of its trait or more is refused",
        " ... this starting value was refused: give other starting values, as said above"}},
      // (Factorised by columns, --old, whose pivot test meets the dependent
      // equation whatever the rounding; a supernodal block may or may not
      // find it positive definite. The least-squares check, which sets such
      // a group to zero, skipped.)
      {"pseudo-fixed groups confounded with a fixed effect, the least-squares check skipped",
       [](const TempDir& dir) {
         dir.write("animal.ped", grouped_ped);
         dir.write("data.txt", grouped_data);
         dir.write("m.par",
                   "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nEND\nPEDS animal.ped\nANALYSIS UNI\nMODEL\nFIX sex\n"
                   "RAN calf NRM\nTRAIT gain -99\nEND MODEL\nVAR calf 1\n0.3\nVAR residual 1\n0.6\n"
                   "PSEUDOFIX\ncalf 1\ncalf 2\nEND\n");
       },
       {"--blup", "--old", "--nolsq", "m.par"},
       {" The mixed-model equations could not be factorised at the covariance matrices of \"m.par\" (its VAR blocks)",
        " ... their coefficient matrix is singular or not positive definite, so BLUP cannot solve them",
        " Run option --nolsq skips the check of dependent fixed effects",
        " The levels treated as fixed (PSEUDOFIX: \"calf\" 1, 2)", "fixed effects (\"sex\")",
        "set a level of a fixed effect to zero (ZEROOUT)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tarsil(dir.path(), args);
    const std::string all = r.out + r.err;
    std::size_t from = 0;
    for (const std::string& s : c.said) {
      EXPECT_TRUE(stopped_with(r, s));
      const std::size_t at = all.find(s, from);
      EXPECT_NE(at, std::string::npos) << "\"" << s << "\" in this order:\n" << all;
      if (at != std::string::npos) from = at;
    }
    expect_on_screen_and_in_log(r, dir.path(), c.said);
    EXPECT_FALSE(dir.exists("SumEstimates.out"));
  }
}

// The same for the data file as a folder, the user's inverse of the
// single-step example as a named pipe and its codes file as a link to
// /dev/zero: each named with its kind, not taken as missing. A data file
// that does not exist is named with the DATA line that gives it.
TEST(InputFaults, InputsOfOtherKindsAreNamedWithWhatTheyAre) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  const auto gryphon_with_data = [](const char* data) {
    return [data](const TempDir& dir) {
      gryphon_into(dir, {[data](const std::string& par) { return replaced(par, "DATA gryphon.dat", std::string("DATA ") + data); },
                         {},
                         {}});
    };
  };
  const auto single_step_with = [](const char* file, bool pipe) {
    return [file, pipe](const TempDir& dir) {
      copy_example(dir, "single_step");
      std::filesystem::remove(dir.path() / file);
      if (pipe) {
        ASSERT_EQ(::mkfifo((dir.path() / file).c_str(), 0600), 0);
      } else {
        std::filesystem::create_symlink("/dev/zero", dir.path() / file);
      }
    };
  };
  const std::vector<Case> cases = {
      {"a folder as the data file",
       [&](const TempDir& dir) {
         gryphon_with_data("folder.dat")(dir);
         std::filesystem::create_directory(dir.path() / "folder.dat");
       },
       {"gryphon.par"},
       {" Data file \"folder.dat\" is a directory, not a regular file",
        " ... input files are read from disk, some more than once: give a regular file"}},
      {"a named pipe as the user's inverse", single_step_with("animal.gin", true), {"--s1step", "single_step.par"},
       {" Generalised inverse file \"animal.gin\" is a named pipe, not a regular file",
        " ... input files are read from disk, some more than once: give a regular file"}},
      {"/dev/zero as the codes file", single_step_with("animal.codes", false), {"--s1step", "single_step.par"},
       {" Codes file \"animal.codes\" is a character device, not a regular file"}},
      {"a data file that does not exist", gryphon_with_data("nothere.dat"), {"gryphon.par"},
       {"***** ERROR : cannot find data file *****",
        " ... it is named on the DATA line, line 5 of \"gryphon.par\"\n",
        " ... there is no such file in the working folder: give the name of an existing file on that line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.setup(dir);
    RunLimits limits;
    limits.seconds = 120;
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tarsil_under(dir.path(), args, limits);
    ASSERT_FALSE(r.timed_out) << "the run did not end\n" << r.out << r.err;
    for (const std::string& s : c.said) EXPECT_TRUE(stopped_with(r, s));
  }
}

// A byte-order mark before the first line (an editor's "UTF-8 with BOM")
// is no part of the text, in every text file the run reads: the parameter
// file, the data, the pedigree, RunOptions, BestPoint, a user's inverse
// and its codes. The log L is the dense one of the files without the mark.
// The mark of UTF-16 text is refused, naming the file and the mark.
TEST(InputFaults, AByteOrderMarkIsTakenInEveryTextFile) {
  const std::string bom = "\xEF\xBB\xBF";
  const auto marked = [&](const std::string& text) { return bom + text; };
  TempDir dir;
  gryphon_into(dir, {marked, marked, marked});
  dir.write("RunOptions", bom + "--batch\n");
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  const std::string dat = read_file(source_path("examples/gryphon.dat"));
  const RunResult first = run_tarsil(dir.path(), {"--like1", "gryphon.par"});
  ASSERT_TRUE(ended_normally(first)) << first.out << first.err;
  const double at_start = -0.5 * gryphon_minus2logl(ped, dat, 3.0, 4.0);
  EXPECT_NEAR(printed_logl(first), at_start, 1e-6 * std::abs(at_start));
  // BestPoint of an estimation, given back with the mark: the run goes on
  // from its point (its log L first, then the residual and the genetic
  // variance).
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"gryphon.par"})));
  const std::string point = dir.read("BestPoint");
  std::istringstream values(point);
  double logl = 0.0, ve = 0.0, va = 0.0;
  std::string rest;
  values >> logl;
  std::getline(values, rest);
  values >> ve >> va;
  ASSERT_GT(va, 0.0);
  dir.write("BestPoint", bom + point);
  const RunResult again = run_tarsil(dir.path(), {"-c", "--like1", "gryphon.par"});
  ASSERT_TRUE(ended_normally(again)) << again.out << again.err;
  const double at_point = -0.5 * gryphon_minus2logl(ped, dat, va, ve);
  EXPECT_NEAR(printed_logl(again), at_point, 1e-6 * std::abs(at_point));
  // A user's inverse and its codes.
  {
    TempDir ss;
    copy_example(ss, "single_step");
    for (const char* f : {"animal.gin", "animal.codes", "single_step.par"}) ss.write(f, bom + ss.read(f));
    const RunResult r = run_tarsil(ss.path(), {"--s1step", "--batch", "single_step.par"});
    EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
  }
  // UTF-16 text: two bytes a character.
  std::string utf16 = "\xFF\xFE";
  for (char c : dat.substr(0, 200)) utf16 += std::string{c, '\0'};
  dir.write("gryphon.dat", utf16);
  EXPECT_TRUE(stopped_with(run_tarsil(dir.path(), {"--like1", "gryphon.par"}),
                           " ... Input file \"gryphon.dat\" begins with the byte-order mark FF FE of UTF-16 text"));
}

// The data file: a fixed-effect code with a fraction is cut to its whole
// part at every step (the first scan, the equations, the counts and raw
// means of the levels), so the run ends with all its results, and its log
// likelihood at the estimates is the dense one of the records with the
// cut code.
// Input files that are not regular files: a named pipe as the data file
// (read once per pass, it would never end), /dev/zero as the data, the
// pedigree or BestPoint (read without end). Each run stops at once,
// naming the file and what it is; none may hang.
TEST(InputFaults, InputFilesThatAreNotRegularFilesAreRefused) {
  struct Case {
    const char* what;
    const char* data;
    const char* pedigree;
    bool best_point;  // BestPoint a link to /dev/zero, read by a continuation run (-c)
    const char* said;
  };
  const std::vector<Case> cases = {
      {"a named pipe as the data file", "fifo.dat", "gryphon.ped", false,
       " Data file \"fifo.dat\" is a named pipe, not a regular file"},
      {"/dev/zero as the data file", "/dev/zero", "gryphon.ped", false,
       " Data file \"/dev/zero\" is a character device, not a regular file"},
      {"/dev/zero as the pedigree", "gryphon.dat", "/dev/zero", false,
       " Pedigree file \"/dev/zero\" is a character device, not a regular file"},
      {"/dev/zero as BestPoint", "gryphon.dat", "gryphon.ped", true,
       " Input file \"BestPoint\" is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    gryphon_into(dir, {[&](const std::string& par) {
                         std::string p = par;
                         p.replace(p.find("DATA gryphon.dat"), 16, std::string("DATA ") + c.data);
                         p.replace(p.find("PEDS gryphon.ped"), 16, std::string("PEDS ") + c.pedigree);
                         return p;
                       },
                       {},
                       {}});
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.dat").c_str(), 0600), 0);
    if (c.best_point) std::filesystem::create_symlink("/dev/zero", dir.path() / "BestPoint");
    RunLimits limits;
    limits.seconds = 120;
    std::vector<std::string> args = {"--batch", "gryphon.par"};
    if (c.best_point) args.insert(args.begin(), "-c");
    const RunResult r = run_tarsil_under(dir.path(), args, limits);
    ASSERT_FALSE(r.timed_out) << "the run did not end\n" << r.out << r.err;
    EXPECT_TRUE(stopped_with(r, c.said));
    EXPECT_NE(r.out.find(" ... input files are read from disk, some more than once: give a regular file"),
              std::string::npos)
        << r.out;
  }
}

// Every record of birth year 968 gives it as 968.7: the code is cut to 968
// at every step of the run, said once for the column with the number of its
// records and the first of them.
TEST(InputFaults, FixedEffectCodeWithAFractionIsCutAtEveryStep) {
  TempDir dir;
  int cut = 0;
  gryphon_into(dir, {{}, [&](const std::string& t) {
                       return each_line(t, [&](auto& w, int) {
                         if (w[2] != "968") return;
                         w[2] += ".7";
                         ++cut;
                       });
                     }, {}});
  ASSERT_GT(cut, 1);
  ASSERT_EQ(dir.read("gryphon.dat").find(" 968 "), std::string::npos);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_TRUE(dir.exists("SumEstimates.out"));
  EXPECT_NE(r.out.find(" Warning: " + std::to_string(cut) +
                       " records of data file \"gryphon.dat\" give \"byear\" a code with a fraction, cut to its whole part"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" ... the first on line 1: 968.7 is the code 968"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Warning:"), r.out.rfind("Warning:")) << "one warning for the column\n" << r.out;

  // The estimates: residual, then animal.
  const BestPointFile best = read_best_point(dir.read("BestPoint"));
  ASSERT_GE(best.values.size(), 2u) << dir.read("BestPoint");
  const std::string ped = dir.read("gryphon.ped"), dat = dir.read("gryphon.dat");
  const double want = -0.5 * gryphon_minus2logl(ped, dat, best.values[1], best.values[0]);
  EXPECT_NEAR(best.logl(), want, 2e-5 + 1e-9 * std::abs(want));

  // Records and raw mean of birth year 968, the cut code included.
  int n = 0;
  double sum = 0.0;
  for (const auto& w : words_by_line(dat))
    if (w.size() >= 5 && w[4] != "-99" && static_cast<int>(std::stod(w[2])) == 968) {
      ++n;
      sum += std::stod(w[4]);
    }
  ASSERT_GT(n, 1);
  bool listed = false;
  for (const auto& w : words_by_line(dir.read("FixSolutions.out")))
    if (w.size() >= 8 && w[1] == "byear" && w[2] == "968") {
      listed = true;
      EXPECT_EQ(std::stoi(w[6]), n);
      EXPECT_NEAR(std::stod(w[7]), sum / n, 5e-4);
    }
  EXPECT_TRUE(listed) << dir.read("FixSolutions.out");
}

// Values after the last column of the DATA block are ignored: the screen
// and the log say once how many lines hold them and how many the first of
// them holds, and the log likelihood is the dense one of the records
// without them.
TEST(InputFaults, ValuesAfterTheLastColumnAreIgnoredAndCountedOnce) {
  TempDir dir;
  gryphon_into(dir, {{}, [](const std::string& t) {
                       return each_line(t, [](auto& w, int l) {
                         w.push_back("7");
                         if (l == 1) w.push_back("-8.5");
                       });
                     }, {}});
  const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const std::string log = dir.read("TARSIL.log");
  const std::string want_dat = read_file(source_path("examples/gryphon.dat"));
  std::size_t lines = 0;
  for (const auto& w : words_by_line(want_dat)) lines += w.empty() ? 0 : 1;
  ASSERT_GT(lines, 1u);
  const std::string said = " Data file \"gryphon.dat\": " + std::to_string(lines) +
                           " lines hold values after the last column of their record, which are ignored\n"
                           "  ... the first is line 1, with 2 values after the last of the 6 columns of the DATA "
                           "block\n";
  for (const std::string* text : {&log, &r.out}) {
    const std::size_t at = text->find(said);
    EXPECT_NE(at, std::string::npos) << *text;
    EXPECT_EQ(text->find(said, at + 1), std::string::npos) << "said more than once";
  }
  const double want = -0.5 * gryphon_minus2logl(dir.read("gryphon.ped"), want_dat, 3.0, 4.0);
  EXPECT_NEAR(printed_logl(r), want, 1e-9 * std::abs(want));
  // Without values after the last column nothing is said.
  TempDir plain;
  gryphon_into(plain);
  ASSERT_TRUE(ended_normally(run_tarsil(plain.path(), {"--like1", "--batch", "gryphon.par"})));
  EXPECT_EQ(plain.read("TARSIL.log").find("after the last column of"), std::string::npos);
}

// The pedigree file: a parent code -1 is an unknown parent, in the reduced
// and the full pedigree alike, said once with the count; the log
// likelihood is that of the pedigree with 0 for the unknown parents.
TEST(InputFaults, ParentCodeMinusOneIsAnUnknownParent) {
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  int minus_ones = 0;
  const std::string written = each_line(ped, [&](std::vector<std::string>& w, int) {
    for (std::size_t k = 1; k <= 2; ++k)
      if (w[k] == "0") {
        w[k] = "-1";
        ++minus_ones;
      }
  });
  ASSERT_GT(minus_ones, 0);
  const double want = -0.5 * gryphon_minus2logl(ped, read_file(source_path("examples/gryphon.dat")), 3.0, 4.0);
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"--norped"}}) {
    SCOPED_TRACE(options.empty() ? "reduced" : "not reduced");
    TempDir dir;
    gryphon_into(dir, {{}, {}, [&](const std::string&) { return written; }});
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--like1", "--batch", "gryphon.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const std::string note =
        " Pedigree file \"gryphon.ped\": " + std::to_string(minus_ones) + " parent codes -1 read as unknown parent (0)";
    const std::size_t at = r.out.find(note);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(note, at + 1), std::string::npos) << "said once\n" << r.out;
    EXPECT_NEAR(number_after(r.out, " Single log L evaluation: "), want, 1e-8 * std::abs(want)) << r.out;
  }
}

// The messages of the estimation: starting values are checked against
// the raw variance only where the run estimates them, so the genetic
// groups example solves with --blup without a word about its variances and
// refuses, without --blup, the two it would estimate (the raw variance and
// the ratios as computed here from the records), not the group variance
// that FIXVAR holds; an average-information matrix that is singular at the
// end names the parameters that the data cannot tell apart.
TEST(InputFaults, StartingValuesOfEstimatedMatricesAndParametersTheDataCannotTellApart) {
  {
    TempDir dir;
    copy_example(dir, "groups");
    const RunResult blup = run_tarsil(dir.path(), {"--blup", "--batch", "groups.par"});
    ASSERT_TRUE(ended_normally(blup)) << blup.out << blup.err;
    EXPECT_EQ(blup.out.find("is refused"), std::string::npos) << blup.out;
    EXPECT_EQ(blup.out.find("Starting value"), std::string::npos) << blup.out;
  }
  TempDir dir;
  copy_example(dir, "groups");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "groups.par"});
  // The raw variance of gain: the sample variance of the records.
  std::vector<double> gain;
  for (const auto& w : numbers_by_line(dir.read("groups.dat"))) gain.push_back(w.at(4));
  double mean = 0.0, ss = 0.0;
  for (double g : gain) mean += g / static_cast<double>(gain.size());
  for (double g : gain) ss += (g - mean) * (g - mean);
  const double raw = ss / static_cast<double>(gain.size() - 1);
  const struct {
    const char* block;
    double start;
  } refused[] = {{"VAR residual", 40.0}, {"VAR calf", 20.0}};
  for (const auto& v : refused) {
    SCOPED_TRACE(v.block);
    char line[200];
    std::snprintf(line, sizeof line, " Starting value %g of the variance of trait 1 \"gain\" (parameter file, \"%s\")",
                  v.start, v.block);
    EXPECT_TRUE(stopped_with(r, line));
    const std::string from_line = r.out.substr(std::min(r.out.find(line), r.out.size()));
    EXPECT_NEAR(number_after(from_line, " ... is "), v.start / raw, 5e-4 * v.start / raw) << from_line;
    EXPECT_NEAR(number_after(from_line, "\"raw\" variance"), raw, 1e-12) << from_line;
  }
  EXPECT_EQ(r.out.find("\"VAR group\""), std::string::npos) << r.out;
  EXPECT_FALSE(dir.exists("SumEstimates.out"));

  // An animal effect without relationships and one record per animal: the
  // residual takes it up, and the end of the estimation says so.
  TempDir ide;
  ide.write("gryphon.dat", read_file(source_path("examples/gryphon.dat")));
  ide.write("m.par", gryphon_ide_par);
  const RunResult s = run_tarsil(ide.path(), {"--batch", "m.par"});
  ASSERT_EQ(s.status == 0 || s.status == unconverged_exit_status, true) << s.out << s.err;
  // The matrix is singular in exact arithmetic; whether its last pivot
  // comes out as a tiny positive or negative number depends on rounding,
  // so either report of it will do.
  EXPECT_TRUE(s.out.find("average information matrix (covariances) is singular, rank 1 of 2") != std::string::npos ||
              s.out.find("average information matrix (covariances) is not positive definite") != std::string::npos)
      << s.out;
  EXPECT_NE(s.out.find(" -> the data cannot tell these parameters apart (a combination of them has no information): "
                       "COVS Z 1 1, COVS A 1 1"),
            std::string::npos)
      << s.out;
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// A trait whose records all hold one value: a BLUP run says so and goes
// on, and every solution is exactly that of the one value (the random
// effects 0, each level of a fixed effect the value less the mean, 0); an
// estimation has nothing to estimate and says so.
TEST(InputFaults, TraitOfOneValueIsSolvedByBlupAndRefusedByAnEstimation) {
  const auto one_value = [](const TempDir& dir) {
    gryphon_into(dir, {{}, [](const std::string& t) {
                         return each_line(t, [](auto& w, int) { if (w[4] != "-99") w[4] = "5.0"; });
                       },
                       {}});
  };
  TempDir blup, dare;
  one_value(blup);
  const RunResult b = run_tarsil(blup.path(), {"--batch", "--blup", "gryphon.par"});
  ASSERT_TRUE(ended_normally(b)) << b.out;
  EXPECT_NE(b.out.find(" \"Raw\" variance is 0: every record of the trait has the same value"), std::string::npos);
  EXPECT_NE(b.out.find(" ... the run goes on, as --blup asks"), std::string::npos);
  std::size_t animals = 0;
  for (const auto& w : numbers_by_line(blup.read("RnSoln_animal.dat")))
    if (w.size() >= 4) {
      EXPECT_EQ(w[3], 0.0);
      ++animals;
    }
  EXPECT_EQ(animals, 1309u);
  std::size_t levels = 0;
  for (const auto& w : words_by_line(blup.read("FixSolutions.out")))
    if (w.size() >= 6 && (w[1] == "sex" || w[1] == "byear")) {
      EXPECT_EQ(std::stod(w[4]), 0.0) << w[1] << " " << w[2];
      ++levels;
    }
  EXPECT_EQ(levels, 2u + 34u);

  one_value(dare);
  const RunResult d = run_tarsil(dare.path(), {"--batch", "--dare", "gryphon.par"});
  EXPECT_TRUE(stopped_with(d, " ... there is no variance to estimate: leave the trait out, or solve at the values given (--blup)"));
}

}  // namespace
}  // namespace tarsil::testing
