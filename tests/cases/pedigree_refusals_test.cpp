// Pedigree files that cannot be used as written: each is refused with a
// line that names the file, the line, the animals and what to give, before
// the run's own words for the fault where it has them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// Columns are calf, sex, sire, dam and gain, so the record 4 1 1 0 4.5 is calf 4 of sex 1, sire 1,
// no known dam, gain 4.5. Tests edit this text by searching it, so the PEDS, calf, RAN calf and
// VAR residual pieces must keep their spelling: a search that finds nothing gives npos, and
// replace then throws std::out_of_range.
const char* calves_par =
    "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX sex\nRAN calf NRM\n"
    "TRAIT gain -99\nEND MODEL\nVAR calf 1\n20.0\nVAR residual 1\n40.0\n";
// Calves 4 to 8 have records; animals 1 to 3 occur only as parents.
const char* calves_data = "4 1 1 0 4.5\n5 2 3 2 2.9\n6 2 1 2 3.9\n7 1 4 5 3.5\n8 1 3 6 5.0\n";

// A parameter file for the calves with the PEDS line's items and, with an
// X-linked effect, a second animal effect of covariance option SEX.
std::string par_with(const std::string& items, bool xlinked) {
  std::string p = calves_par;
  // The 10 is the length of "PEDS p.ped". Nothing is put between it and the items, so non-empty
  // items must begin with their own blank, as " +SEX" does.
  p.replace(p.find("PEDS p.ped"), 10, "PEDS p.ped" + items);
  if (xlinked) {
    // The search includes "sex 2" to hit the column list, but only the four letters of calf are
    // replaced. The columns become calf, calfx, sex and so on, and the data file must then carry
    // the extra value in second place.
    p.replace(p.find("calf\nsex 2"), 4, "calf\ncalfx");
    p.replace(p.find("RAN calf NRM\n"), 13, "RAN calf NRM\nRAN calfx SEX\n");
    p.replace(p.find("VAR residual"), 12, "VAR calfx 1\n5.0\nVAR residual");
  }
  return p;
}

// One faulty input and the text its refusal must contain.
struct Case {
  const char* name;
  std::string items;  // after the pedigree file's name
  bool xlinked;
  std::vector<std::string> options;
  // Not owned: it points into a literal or a string local to the test, which must outlive the case
  // and stay unchanged.
  const char* ped;
  // Fragments rather than whole lines; each is searched for after the end of the one before.
  std::vector<std::string> lines;  // of the refusal, in this order
  // The X-linked effect's column, record by record (empty: the calf again).
  std::vector<std::string> xlinked_codes = {};
};

// Each case writes its three files to a fresh directory, runs the program there and looks for the
// expected fragments in what it printed. The pedigree variants are made from four base texts in
// which animal n stands on line n, so a line number in a message can be checked against the
// animal.
TEST(PedigreeRefusals, EachNamesTheFileTheLineTheAnimalsAndWhatToGive) {
  const char* sexes = "1 0 0 1\n2 0 0 2\n3 0 0 1\n4 1 0 1\n5 3 2 2\n6 1 2 2\n7 4 5 1\n8 3 6 1\n";
  auto with_line = [&](int line, const std::string& text) {
    std::string s = sexes;
    std::size_t at = 0;
    for (int i = 1; i < line; ++i) at = s.find('\n', at) + 1;
    // The length stops short of the newline, so the lines below keep their numbers.
    s.replace(at, s.find('\n', at) - at, text);
    return s;
  };
  const std::string female_sire = with_line(1, "1 0 0 2"), male_dam = with_line(2, "2 0 0 1");
  // Items 5 and 6 are the group proportions on a scale of 10000 and sum to it on each line. Animal
  // 7 has the mean of its parents 4 and 5: (2500 + 5000) / 2 = 3750 and (7500 + 5000) / 2 = 6250.
  const std::string groups = "1 0 0 1 5000 5000\n2 0 0 1 5000 5000\n3 0 0 1 5000 5000\n4 1 0 1 2500 7500\n"
                             "5 3 2 1 5000 5000\n6 1 2 1 5000 5000\n7 4 5 1 3750 6250\n8 3 6 1 5000 5000\n";
  auto groups_with = [&](const char* from, const char* to) {
    std::string s = groups;
    s.replace(s.find(from), std::string(from).size(), to);
    return s;
  };
  // Both variants still sum to 10000, so only the range is broken. Both proportions are out of
  // range in each, and the message must name the first, item 5.
  const std::string low = groups_with("2 0 0 1 5000 5000", "2 0 0 1 -5000 15000");
  const std::string high = groups_with("2 0 0 1 5000 5000", "2 0 0 1 15000 -5000");
  const char* preprocessed = "1 0 0 0 1\n2 0 0 0 1\n3 0 0 0 1\n4 1 0 F 0.75\n5 3 2 0 0.5\n6 1 2 0 0.5\n7 4 5 0 0.5\n8 3 6 0 0.5\n";
  auto pre = [&](const char* line4) {
    std::string s = preprocessed;
    s.replace(s.find("4 1 0 F 0.75"), 12, line4);
    return s;
  };
  // One fault each: the first two put a single value out of range, the third has valid values
  // followed by a sixth.
  const std::string f15 = pre("4 1 0 1.5 0.75"), d175 = pre("4 1 0 0 1.75"), six = pre("4 1 0 0 0.75 7");
  const char* animals = "1 0 0\n2 0 0\n3 0 0\n4 1 0\n5 3 2\n6 1 2\n7 4 5\n8 3 6\n";
  auto animals_with = [&](const char* from, const char* to) {
    std::string s = animals;
    s.replace(s.find(from), std::string(from).size(), to);
    return s;
  };
  // Animal 7 with sire 8 breaks the order of codes. With sire 7 the parent's code is equal, not
  // larger, so that case needs its own message.
  const std::string later = animals_with("7 4 5", "7 8 5"), same = animals_with("7 4 5", "7 4 4");
  const std::string own = animals_with("7 4 5", "7 7 5"), both = animals_with("8 3 6", "8 5 6");
  // Also the mark by which the loop below recognises the cases that need a group effect in the
  // parameter file.
  const std::string gg = " +GGRP 2";
  // A comma between two digits on a line whose values are separated by
  // blanks: read as a separator it would move every later value by one
  // (5 3,2 gives sire 3 and dam 2; 5 32 was meant, or 5 3 2).
  const std::string glued = animals_with("5 3 2", "5 3,2"), glued_first = animals_with("5 3 2", "5,3 2");
  // The comma follows the last value read, the dam, so it still touches a value in use. A comma
  // wholly beyond that column is accepted, as the next test shows.
  const std::string glued_last = animals_with("5 3 2", "5 3 2,7");
  const std::string glued_group = groups_with("5 3 2 1 5000 5000", "5 3 2 1 5000,5000");
  const std::vector<Case> cases = {
      {"comma between the sire and the dam", "", false, {}, glued.c_str(),
       {"Error reading pedigree file \"p.ped\", line 5, items 2 and 3: \"3,2\" holds a comma between two digits",
        "... a comma separates values as a blank does: item 2 would take 3, item 3 2, and each later value moves on by one",
        "-> give blanks between the values (3 2), a decimal point in a number, or separate every value of the line by a "
        "comma"}},
      {"comma after the animal", "", false, {}, glued_first.c_str(),
       {"Error reading pedigree file \"p.ped\", line 5, items 1 and 2: \"5,3\""}},
      {"comma after the last value read", "", false, {}, glued_last.c_str(),
       {"Error reading pedigree file \"p.ped\", line 5, items 3 and 4: \"2,7\""}},
      {"comma between two group proportions", gg, false, {}, glued_group.c_str(),
       {"Error reading pedigree file \"p.ped\", line 5, items 5 and 6: \"5000,5000\""}},
      {"sire coded female", " +SEX", false, {}, female_sire.c_str(),
       {"Pedigree file \"p.ped\", line 4: the sire 1 of animal 4 has sex code 2 (line 1)",
        "-> every sire must be a male (1), every dam a female (2): give the sire code 1"}},
      {"sire coded female, X-linked effect", " +SEX", true, {}, female_sire.c_str(),
       {"Pedigree file \"p.ped\", line 4: the sire 1 of animal 4 has sex code 2 (line 1)"}},
      {"X-linked code of no animal of the pedigree", " +SEX", true, {}, sexes,
       {"The code 66 of random effect \"calfx\" in data file \"data.txt\", line 3, is no animal of pedigree file \"p.ped\"",
        " ... an X-linked effect (SEX) takes its animals from the pedigree, which gives their sexes:",
        "give the animal a line there with its sex code, or correct its code in the data"},
       {"4", "5", "66", "7", "8"}},
      {"dam coded male", " +SEX-2", false, {}, male_dam.c_str(),
       {"Pedigree file \"p.ped\", line 5: the dam 2 of animal 5 has sex code 1 (line 2)",
        "give the dam code 2 or correct the animal's parents"}},
      {"group proportion below 0", gg, false, {}, low.c_str(),
       {"Pedigree file \"p.ped\", line 2, item 5: genetic group proportion -5000 is not from 0 to the scale",
        "... animal 2, group 1, scale 10000"}},
      {"group proportion above the scale", gg, false, {}, high.c_str(),
       {"Pedigree file \"p.ped\", line 2, item 5: genetic group proportion 15000 is not from 0 to the scale"}},
      {"inbreeding above 1", "", false, {"--ppproc"}, f15.c_str(),
       {"Error reading file \"p.ped\", line 4, item 4: inbreeding coefficient 1.5 is not from 0 to 1"}},
      {"Mendelian-sampling variance above 1", "", false, {"--ppproc"}, d175.c_str(),
       {"Error reading file \"p.ped\", line 4, item 5: Mendelian-sampling variance 1.75 is not above 0 and at most 1"}},
      {"a sixth value", "", false, {"--ppproc"}, six.c_str(),
       {"Error reading file \"p.ped\", line 4, item 6: \"7\" after the five values of a line"}},
      {"parent numbered after its offspring", "", false, {}, later.c_str(),
       {"Pedigree file \"p.ped\", line 7: animal 7, sire 8, dam 5", "... a parent's code is larger than the animal's",
        "-> number the animals so that parents come first (for example by birth date)",
        "***** ERROR(S) in pedigree file", "Animal ID smaller than parent ID"}},
      {"sire and dam the same", "", false, {}, same.c_str(),
       {"Pedigree file \"p.ped\", line 7: animal 7, sire 4, dam 4", "... sire and dam are the same animal",
        "-> give two animals (0 for an unknown parent), or the run option --self for selfing",
        "Sire and dam ID identical"}},
      {"own sire", "", false, {}, own.c_str(),
       {"Pedigree file \"p.ped\", line 7: animal 7, sire 7, dam 5", "... the animal is its own sire",
        "Animal and sire ID identical"}},
      {"sire and dam in two records", "", false, {}, both.c_str(),
       {"Pedigree file \"p.ped\", line 8: animal 8 has 5 as its sire, line 7 as the dam of animal 7",
        "-> give each parent one role, or the run option --self for selfing",
        "***** ERROR in pedigree : Parent occurs as both sire & dam"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string data = calves_data;
    if (c.xlinked) {
      // The X-linked effect's column: the calf again.
      data.clear();
      std::size_t k = 0;
      for (const auto& w : words_by_line(calves_data)) {
        const std::string x = c.xlinked_codes.empty() ? w[0] : c.xlinked_codes.at(k++);
        data += w[0] + " " + x + " " + w[1] + " " + w[2] + " " + w[3] + " " + w[4] + "\n";
      }
    }
    dir.write("data.txt", data);
    dir.write("p.ped", c.ped);
    std::string par = par_with(c.items, c.xlinked);
    // The proportions need a random effect to belong to: gg gets its RAN line, its variance and a
    // GENGROUPS line whose 2 groups and scale 10000 match the pedigree text and the scale in the
    // messages.
    if (c.items == gg) {
      par.replace(par.find("RAN calf NRM\n"), 13, "RAN calf NRM\nRAN gg IDE\n");
      par.replace(par.find("VAR residual"), 12, "VAR gg 1\n1.0E10\nVAR residual");
      par += "SPECIAL\nGENGROUPS gg 2 10000\nEND\n";
    }
    dir.write("m.par", par);
    std::vector<std::string> args = c.options;
    // The case's own options go first and the parameter file's name last.
    for (const char* a : {"--blup", "--batch", "m.par"}) args.push_back(a);
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The reader's own stop text ends the standard error.
    const std::string text = r.out + r.err;
    // Standard output comes first in the joined text, so fragments printed there must be listed
    // before those from standard error. After a miss the position stays put, so the remaining
    // fragments are still looked for.
    std::size_t at = 0;
    for (const std::string& l : c.lines) {
      const std::size_t found = text.find(l, at);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << l << "\n" << text;
      if (found != std::string::npos) at = found + l.size();
    }
    // A refused run must not leave solutions behind.
    EXPECT_FALSE(dir.exists("RnSoln_calf.dat"));
  }
}

// Commas that separate values are read as written: a line of values all
// separated by commas, a comma beside a blank, and one between values after
// the columns the analysis reads. The solutions are the textbook's.
TEST(PedigreeRefusals, CommasThatSeparateValuesAreReadAsWritten) {
  // Entry i - 1 belongs to animal i; parents 1 to 3 have solutions too, though they have no
  // records.
  const double book[8] = {0.09844458, -0.01877010, -0.04108420, -0.00866312,
                          -0.18573210, 0.17687209, -0.24945855, 0.18261469};
  // Every spelling gives animal 5 the sire 3 and dam 2, so one set of solutions serves for all. In
  // "5 3 2 1,5" the comma joins items 4 and 5, beyond the three columns read here.
  for (const char* line5 : {"5,3,2", "5 3, 2", "5 3 ,2", "5 3 2 1,5", "5,3,2,"}) {
    SCOPED_TRACE(line5);
    TempDir dir;
    dir.write("data.txt", calves_data);
    dir.write("p.ped", std::string("1 0 0\n2 0 0\n3 0 0\n4 1 0\n") + line5 + "\n6 1 2\n7 4 5\n8 3 6\n");
    dir.write("m.par", calves_par);
    const RunResult r = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    std::map<int, double> calf;
    // Word 1 is the animal, word 2 the trait, word 3 the solution. The size and trait tests come
    // first, so lines of another shape are skipped before stoi and stod, which throw on text that
    // is no number.
    for (const auto& w : words_by_line(dir.read("RnSoln_calf.dat")))
      if (w.size() >= 4 && w[2] == "1") calf[std::stoi(w[1])] = std::stod(w[3]);  // trait 1
    // Without this check a missing animal would be added by calf[i] below with the value 0.
    ASSERT_EQ(calf.size(), 8u) << dir.read("RnSoln_calf.dat");
    for (int i = 1; i <= 8; ++i) EXPECT_NEAR(calf[i], book[i - 1], 1e-6) << "animal " << i;
  }
}

// A pedigree with a header line and an animal linked to no record would be
// reduced to a copy the run writes, in another order: its records are
// checked before the copy is written, and a refusal names the user's file
// and the record's line there.
TEST(PedigreeRefusals, ReducedPedigreeNamesTheUsersFileAndLine) {
  const std::string animals = "# animal sire dam\n100 0 0\n1 0 0\n2 0 0\n3 0 0\n4 1 0\n5 3 2\n6 1 2\n7 4 5\n8 3 6\n";
  auto with = [&](const char* from, const char* to) {
    std::string s = animals;
    s.replace(s.find(from), std::string(from).size(), to);
    return s;
  };
  struct Refusal {
    const char* name;
    // Held by value, unlike the pointer in Case above, because the cases are built straight from
    // the temporaries that with returns.
    std::string ped;
    std::vector<std::string> lines;
  };
  const std::vector<Refusal> cases = {
      {"parent numbered after its offspring", with("7 4 5", "7 8 5"),
       {"Pedigree file \"p.ped\", line 9: animal 7, sire 8, dam 5", "... a parent's code is larger than the animal's"}},
      {"sire and dam the same", with("7 4 5", "7 4 4"),
       {"Pedigree file \"p.ped\", line 9: animal 7, sire 4, dam 4", "... sire and dam are the same animal"}},
      {"own sire", with("7 4 5", "7 7 5"),
       {"Pedigree file \"p.ped\", line 9: animal 7, sire 7, dam 5", "... the animal is its own sire"}},
      {"sire and dam in two records", with("8 3 6", "8 5 6"),
       {"Pedigree file \"p.ped\", line 10: animal 8 has 5 as its sire, line 9 as the dam of animal 7",
        "-> give each parent one role"}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("data.txt", calves_data);
    dir.write("p.ped", c.ped);
    dir.write("m.par", calves_par);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--like1", "m.par"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string text = r.out + r.err;
    // Refused before the reduced copy is written.
    EXPECT_FALSE(dir.exists("ReducedPedFile.dat")) << text;
    std::size_t at = 0;
    for (const std::string& l : c.lines) {
      const std::size_t found = text.find(l, at);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << l << "\n" << text;
      if (found != std::string::npos) at = found + l.size();
    }
    // The pattern catches a message that cites a line of the reduced copy, not a mere mention of
    // its name.
    EXPECT_EQ(text.find("\"ReducedPedFile.dat\", line"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarsil::testing
