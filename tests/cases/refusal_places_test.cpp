// Refusals of inputs that named neither the file nor the line that holds
// what is wrong (or said only an internal word): each now names the file
// and the line of the data or the parameter file, and what to give.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

std::string example(const std::string& file) { return read_file(source_path("examples/" + file)); }

// The text with the first occurrence of from replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each line of text through edit (its words and its number from 1), the
// words joined by blanks.
std::string each_line(const std::string& text, const std::function<void(std::vector<std::string>&, int)>& edit) {
  std::string out;
  int n = 0;
  for (std::vector<std::string> w : words_by_line(text)) {
    edit(w, ++n);
    for (std::size_t k = 0; k < w.size(); ++k) out += (k ? " " : "") + w[k];
    out += "\n";
  }
  return out;
}

// The social-effects example with word `column` (from 0) of data line
// `line` replaced by code, below a note and a blank line.
std::string social_data(int line, std::size_t column, const std::string& code) {
  return "# animal, pen mate, pen, sex, age, y\n\n" +
         each_line(example("social/social.dat"), [&](auto& w, int l) { if (l == line) w.at(column) = code; });
}

// The gryphon data with a second record of tarsus length (birth weight
// missing) for every third animal, and a column of the individual for its
// permanent environment.
std::string repeated_tarsus() {
  std::string out;
  int n = 0;
  for (std::vector<std::string> w : words_by_line(example("gryphon.dat"))) {
    w.insert(w.begin() + 1, w[0]);
    for (int copy = 0; copy < (++n % 3 == 0 ? 2 : 1); ++copy) {
      if (copy == 1) w[5] = "-99";
      for (std::size_t k = 0; k < w.size(); ++k) out += (k ? " " : "") + w[k];
      out += "\n";
    }
  }
  return out;
}

TEST(RefusalPlaces, EachNamesTheFileAndTheLine) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> args;
    std::vector<std::string> said;  // in this order
  };
  const std::string social_par = example("social/social.par"), social_ped = example("social/social.ped");
  const std::string gryphon = example("gryphon.par"), gryphon_dat = example("gryphon.dat"),
                    gryphon_ped = example("gryphon.ped");
  // Two random effects of their own with the single-step relationships.
  const std::string two_hin =
      replaced(replaced(gryphon, "RAN animal NRM\n", "RAN animal HIN\nRAN mother HIN\nSUBJ animal\n"),
               "VAR animal 1\n3.0\n", "VAR animal 1\n3.0\nVAR mother 1\n1.0\n");
  const std::string repeated_par =
      "DATA r.dat\nanimal\npe 2000\nmother\nbyear 34\nsex 2\nbwt\ntarsus\nEND\nPEDS gryphon.ped\nANALYSIS MUV 2\n"
      "MODEL EQ\nFIX sex\nFIX byear\nRAN animal NRM\nRAN pe IDE\nTRAIT bwt 1 -99\nTRAIT tarsus 2 -99\nEND MODEL\n"
      "VAR animal 2\n3.0 1.0\n10.0\nVAR pe 2\n1.0 0.1\n1.0\nVAR residual 2\n4.0 1.0\n12.0\n"
      "SPECIAL\nREPEAT\nRPTCOV ZEROALL\nEND\n";
  // A sire model of two traits without a SUBJ line: the sire effect is the
  // mother column, the third column of the pedigree a maternal grandsire.
  std::string sire_par = example("bivariate/bivariate.par");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"PEDS gryphon.ped", "PEDS s.ped SIRE"}, {"\nmother\n", "\nmother 1000\n"},
           {"RAN animal NRM", "RAN mother NRM"}, {"VAR animal 2", "VAR mother 2"}})
    sire_par = replaced(sire_par, from, to);
  const std::string sire_ped = each_line(example("bivariate/gryphon.ped"), [](auto& w, int) { w.at(2) = "0"; });
  const std::vector<Case> cases = {
      {"a mate's code of 2^31 in the social data",
       {{"m.par", social_par}, {"social.dat", social_data(7, 1, "2147483648")}, {"social.ped", social_ped}},
       {},
       {"Animal identity in column 2 of data file \"social.dat\", line 9: 2147483648 is outside the range of a "
        "4-byte integer"}},
      {"a negative mate's code in the social data",
       {{"m.par", social_par}, {"social.dat", social_data(4, 1, "-5")}, {"social.ped", social_ped}},
       {},
       {"Animal identity in column 2 of data file \"social.dat\", line 6: -5 is not an identity (1 to 2147483647)"}},
      {"a pen of five where the SOCIAL line allows four",
       {{"m.par", social_par}, {"social.dat", social_data(5, 2, "1")}, {"social.ped", social_ped}},
       {},
       {" Maximum size given for social group exceeded! 4",
        " ... group 1 of \"pen\" takes animal 105 as its member 5 in data file \"social.dat\", line 7",
        " -> give the size of the largest social group on the SOCIAL line (line 33 of \"m.par\")"}},
      {"a covariable of one value",
       {{"m.par", replaced(gryphon, "FIX byear\n", "FIX byear\nCOV tarsus(1)\n")},
        {"gryphon.dat", each_line(gryphon_dat, [](auto& w, int) { w[5] = "5.0"; })},
        {"gryphon.ped", gryphon_ped}},
       {},
       {" No variation for covariable \"tarsus(1)\"",
        " ... every record of the trait in data file \"gryphon.dat\" has this value",
        " ... covariable tarsus(1) on line 18 of \"m.par\""}},
      {"a trait with repeated records after one with single records",
       {{"m.par", repeated_par}, {"r.dat", repeated_tarsus()}, {"gryphon.ped", gryphon_ped}},
       {},
       {" Error: traits must be ordered so that traits with",
        " ... trait 2 \"tarsus\" has repeated records (up to 2 per individual in data file \"r.dat\"),",
        "     and trait 1 \"bwt\" before it has single records", " ... TRAIT bwt on line 17 of \"m.par\"",
        " ... TRAIT tarsus on line 18 of \"m.par\"", " -> number the traits with repeated records first"}},
      {"two single-step effects",
       {{"m.par", two_hin}, {"gryphon.dat", gryphon_dat}},
       {},
       {" Two random effects with the covariance option HIN: \"animal\" and \"mother\"",
        " ... RAN animal on line 18 of \"m.par\"", " ... RAN mother on line 19 of \"m.par\"",
        " -> a model takes one single-step effect (HIN)"}},
      {"a sire model of two traits without a column of the individual",
       {{"m.par", sire_par}, {"gryphon.dat", example("bivariate/gryphon.dat")}, {"s.ped", sire_ped}},
       {},
       {" Sire model analysis - missing subject code",
        " ... trait 1 \"bwt\" has no column of the individual (TRAIT bwt on line 20 of \"m.par\")",
        " ... trait 2 \"tarsus\" has no column of the individual (TRAIT tarsus on line 21 of \"m.par\")",
        "    give a line SUBJ <column> in the MODEL block of \"m.par\""}},
      // Counts read as written: a number of metafounders with a fraction
      // (it was rounded), a group size of the dilution table with one, a
      // number of alleles below 2; and the subject of a model whose first
      // VAR line is not the NRM effect's.
      {"2.5 metafounders",
       {{"m.par", gryphon + "SPECIAL\nMETAFOUNDERS 2.5\nEND\n"}, {"gryphon.dat", gryphon_dat}, {"gryphon.ped", gryphon_ped}},
       {},
       {" ***** ERROR reading parameter file : SPECIAL: METAFOUNDERS: \"2.5\" is not a whole number",
        " Current line : \"METAFOUNDERS 2.5\" (line 27 of \"m.par\")",
        " -> give the number of metafounders as a whole number"}},
      {"a group size of the dilution table with a fraction",
       {{"m.par", replaced(social_par, "SOCIAL social pen 4\n", "SOCIAL social pen 4 0.5 NUSR 2\n3 0.7\n4.6 0.5\n")},
        {"social.dat", example("social/social.dat")}, {"social.ped", social_ped}},
       {},
       {"Special dilution factor no.2: the group size: \"4.6\" is not a whole number",
        " Current line : \"4.6 0.5\" (line 35 of \"m.par\")"}},
      {"a negative number of alleles",
       {{"m.par", replaced(example("snp_blup/snp_blup.par"), "MARKER snp 12\n", "MARKER snp 12 -5\n")},
        {"snp_blup.dat", example("snp_blup/snp_blup.dat")}, {"animal_USR12.baf", example("snp_blup/animal_USR12.baf")}},
       {"--snpb"},
       {"MARKER snp: the number of alleles -5 is below 2", " Current line : \"MARKER snp 12 -5\" (line 31 of \"m.par\")",
        " -> a marker has two alleles or more: give 2 or more, or leave the number out (2)"}},
      {"the permanent environment's VAR line before the animal's",
       {{"m.par", replaced(example("repeated/repeated.par"), "VAR animal 1\n2.0\nVAR pe 1\n1.0\n",
                           "VAR pe 1\n1.0\nVAR animal 1\n2.0\n")},
        {"repeated.dat", example("repeated/repeated.dat")}, {"repeated.ped", example("repeated/repeated.ped")}},
       {},
       {" Please add a SUBJ statement in MODEL part",
        " ... trait \"y\" has 2 random effects, and the first of their VAR lines is that of \"pe\" (IDE)",
        "     VAR pe on line 24 of \"m.par\"",
        " -> give \"SUBJ animal\" in the MODEL block, or the VAR line of \"animal\" (NRM) before that of \"pe\""}},
      {"a file of points for the quadratic approximation without a point",
       {{"m.par", gryphon}, {"LogL4Quapprox.dat", "\n\n"}},
       {"--quapp"},
       {" File \"LogL4Quapprox.dat\" holds no points for the quadratic approximation",
        " ... give one line for each analysis: the setting and its log likelihood"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, text] : c.files) dir.write(name, text);
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("m.par");
    const RunResult r = run_tarsil(dir.path(), args);
    const std::string all = r.out + r.err;
    EXPECT_TRUE(stopped_with(r, c.said.front())) << all;
    std::size_t from = 0;
    for (const std::string& s : c.said) {
      const std::size_t at = all.find(s, from);
      EXPECT_NE(at, std::string::npos) << "\"" << s << "\" in this order:\n" << all;
      if (at != std::string::npos) from = at;
    }
    expect_on_screen_and_in_log(r, dir.path(), c.said);
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = f.path().filename().string();
      EXPECT_TRUE(name != "TARSIL.lock" && name.find(".tmp") == std::string::npos) << name << " left behind";
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
