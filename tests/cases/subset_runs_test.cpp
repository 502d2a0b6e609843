// The subset run: parameter files for pairs and chosen subsets of the
// traits of a model whose trait lines renumber the data file's codes. The
// files are read back by set-up runs, whose record counts must equal those
// of an independent filter of the data file, and their covariance blocks
// must hold the elements of the full model's matrices.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// gen3.dat with the trait codes doubled (2, 4, 6: the order of the records
// kept) and a column for the permanent environment (the animal again):
// trait code, animal, pe, hys, sex, age, value.
std::string data_with_pe() {
  std::istringstream in(read_file(source_path("tests/cases/multitrait/gen3.dat")));
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    int t = 0;
    std::string a, rest;
    l >> t >> a;
    std::getline(l, rest);
    out << 2 * t << ' ' << a << ' ' << a << rest << '\n';
  }
  return out.str();
}

// Three traits, which read the data file's codes 2, 4 and 6.
std::string three_trait_par() {
  std::string p = "RUNOP --batch --subset\nCOMMENT renumbered codes\nANALYSIS MUV 3\nPEDS gen3.ped\nDATA g.dat\n";
  const char* values[] = {"y1", "y2", "y3"};
  for (int t = 1; t <= 3; ++t)
    p += "TR" + std::to_string(t) + " trait\nanimal\npe 500\nhys 24\nsex 2\nage\n" + values[t - 1] + "\n";
  p += "END\nMODEL\nFIX hys 1 2 3\nEXT sex 1 3\nCOV age(1) 1 2 3\nSUBJ animal 1 2 3\n"
       "RAN animal NRM 1 2 3\nRAN pe PEQ 1 2 3\n"
       "TRAIT y1 \"2\"->1\nTRAIT y2 \"4\"->2\nTRAIT y3 \"6\"->3\nEND MODEL\n"
       "VAR residual 3\n 4 1.8 0.6\n 20 1.3\n 2\n"
       "VAR animal 3\n 3 2.2 0.7\n 10 1.3\n 1\n"
       "VAR pe 3\n 1 0.2 0.1\n 2 0.3\n 0.5\n"
       "SPECIAL\n  # kept as it stands\n  NOSAVE\nEND\n";
  return p;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Records of the data file with a code in codes.
int records_with_codes(const std::string& data, const std::set<int>& codes) {
  std::istringstream in(data);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    int t = 0;
    if (l >> t && codes.count(t)) ++n;
  }
  return n;
}

// The count of records a set-up run of the parameter file reads.
int records_used(const RunResult& r) {
  const std::string key = "No. of records in subset to be used        =";
  const auto p = r.out.find(key);
  if (p == std::string::npos) return -1;
  return std::stoi(r.out.substr(p + key.size(), 12));
}

TEST(SubsetRun, PairsQuoteTheDataCodesAndReadTheirOwnRecords) {
  TempDir dir;
  const std::string data = data_with_pe();
  dir.write("g.dat", data);
  dir.write("gen3.ped", read_file(source_path("tests/cases/multitrait/gen3.ped")));
  dir.write("full.par", three_trait_par());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--subset", "full.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_EQ(dir.read("run_bivar.sh"), " tarsil  biv_01+02.par\n tarsil  biv_01+03.par\n tarsil  biv_02+03.par\n");
  // The closing caution says what to check, as plain text on the screen.
  EXPECT_NE(r.out.find(" -- Check them before you run them: the SPECIAL block of \"full.par\" is copied as it stands"),
            std::string::npos)
      << r.out;

  const std::string biv = dir.read("biv_01+03.par");
  const std::vector<std::string> l = lines_of(biv);
  ASSERT_GE(l.size(), 5u) << biv;
  EXPECT_EQ(l[0], "# Bivariate subset : traits  1 and  3");
  // The run-mode option of the RUNOP line is left out.
  EXPECT_EQ(l[1], "RUNOP --batch");
  EXPECT_EQ(l[2], "COMMENT  renumbered codes");
  EXPECT_EQ(l[3], "ANAL  MUV 2");
  // Trait lines quote the data file's codes of traits 1 and 3.
  EXPECT_NE(biv.find("   TR   y1                    \"2\"->1"), std::string::npos) << biv;
  EXPECT_NE(biv.find("   TR   y3                    \"6\"->2"), std::string::npos) << biv;
  EXPECT_NE(biv.find("   SUBJ  animal                1  2\n"), std::string::npos) << biv;
  EXPECT_NE(biv.find("   EXT  sex                   1  2\n"), std::string::npos) << biv;
  EXPECT_NE(biv.find("   RAN  pe                    PEQ  1  2\n"), std::string::npos) << biv;
  // Residual block: elements (1,1), (1,3), (3,3) of the full matrix.
  const auto res = biv.find("VAR  residual              2  2\n");
  ASSERT_NE(res, std::string::npos) << biv;
  const std::vector<std::string> rl = lines_of(biv.substr(res));
  ASSERT_GE(rl.size(), 4u);
  EXPECT_EQ(std::stod(rl[1]), 4.0);
  EXPECT_EQ(std::stod(rl[2]), 0.6);
  EXPECT_EQ(std::stod(rl[3]), 2.0);
  EXPECT_NE(biv.find("# SPECIAL section copied from *.par file WITHOUT adjustments!\nSPECIAL\n"
                     "# kept as it stands\n   NOSAVE\nEND\n"),
            std::string::npos)
      << biv;

  // Each pair file read back selects the records of its two codes.
  const std::map<std::string, std::set<int>> codes = {
      {"biv_01+02.par", {2, 4}}, {"biv_01+03.par", {2, 6}}, {"biv_02+03.par", {4, 6}}};
  for (const auto& [name, want] : codes) {
    const RunResult s = run_tarsil(dir.path(), {"--batch", "--setup", name});
    ASSERT_TRUE(ended_normally(s)) << s.out;
    EXPECT_EQ(records_used(s), records_with_codes(data, want)) << name << "\n" << s.out;
  }
}

// A mean of one trait of a pair goes to that trait: the item after MEAN
// takes the place of a name, so the pair file gives one before the trait.
TEST(SubsetRun, MeanOfOneTraitOfAPairStaysWithIt) {
  TempDir dir;
  const std::string data = data_with_pe();
  dir.write("g.dat", data);
  dir.write("gen3.ped", read_file(source_path("tests/cases/multitrait/gen3.ped")));
  std::string par = three_trait_par();
  par.insert(par.find("SUBJ animal"), "MEAN mu 3\n");
  dir.write("full.par", par);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--subset", "full.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const std::string biv = dir.read("biv_02+03.par");
  EXPECT_NE(biv.find("   MEAN  mean  2\n"), std::string::npos) << biv;
  EXPECT_EQ(dir.read("biv_01+02.par").find("MEAN"), std::string::npos);
  const RunResult s = run_tarsil(dir.path(), {"--batch", "--setup", "biv_02+03.par"});
  ASSERT_TRUE(ended_normally(s)) << s.out;
}

TEST(SubsetRun, ChosenSubsetCarriesSubjectAndExtraEffects) {
  TempDir dir;
  const std::string data = data_with_pe();
  dir.write("g.dat", data);
  dir.write("gen3.ped", read_file(source_path("tests/cases/multitrait/gen3.ped")));
  dir.write("full.par", three_trait_par());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--subset3", "full.par"}, "1 2\n3\n");
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const std::string f = dir.read("subset_01+02+03.par");
  EXPECT_EQ(lines_of(f)[0], "# Multivariate subset : trait no.s   1  2  3");
  EXPECT_NE(f.find("ANAL  MUV   3\n"), std::string::npos) << f;
  EXPECT_NE(f.find("   SUBJ  animal                1  2  3\n"), std::string::npos) << f;
  EXPECT_NE(f.find("   EXT  sex                   1  3\n"), std::string::npos) << f;
  EXPECT_NE(f.find("   RAN  pe                    PEQ  1  2  3\n"), std::string::npos) << f;
  EXPECT_NE(f.find("   TR   y3                    \"6\"->3"), std::string::npos) << f;
  const RunResult s = run_tarsil(dir.path(), {"--batch", "--setup", "subset_01+02+03.par"});
  ASSERT_TRUE(ended_normally(s)) << s.out;
  EXPECT_EQ(records_used(s), records_with_codes(data, {2, 4, 6})) << s.out;
}

// Levels zeroed out per trait and levels of a random effect treated as
// fixed: each pair file names the zeroed-out levels of its own two traits
// by their numbers in the pair, and the pseudo-fixed levels with their
// factor; every pair file is accepted by a set-up run of its own.
TEST(SubsetRun, ZeroedOutAndPseudoFixedLevelsFollowThePairsTraits) {
  TempDir dir;
  const std::string data = data_with_pe();
  dir.write("g.dat", data);
  dir.write("gen3.ped", read_file(source_path("tests/cases/multitrait/gen3.ped")));
  std::string par = three_trait_par();
  par.insert(par.find("SPECIAL\n"), "ZEROUT\nhys 5 3\nhys 7 2\nhys 9 1\nEND\nPSEUDOFX 1000\nanimal 104\nEND\n");
  dir.write("full.par", par);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--subset", "full.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  struct Pair {
    const char* file;
    std::vector<std::pair<int, int>> zeroed;  // level and trait number in the pair
  };
  const std::vector<Pair> pairs = {{"biv_01+02.par", {{7, 2}, {9, 1}}},
                                   {"biv_01+03.par", {{5, 2}, {9, 1}}},
                                   {"biv_02+03.par", {{5, 2}, {7, 1}}}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.file);
    const std::string biv = dir.read(p.file);
    std::string block = "ZEROUT\n";
    char line[64];
    for (const auto& [level, trait] : p.zeroed) {
      std::snprintf(line, sizeof line, "   %-20s%6d%3d\n", "hys", level, trait);
      block += line;
    }
    block += "END\n";
    EXPECT_NE(biv.find(block), std::string::npos) << biv;
    char pseudo[64];
    std::snprintf(pseudo, sizeof pseudo, "   %-20s%15d\n", "animal", 104);
    EXPECT_NE(biv.find(std::string("PSEUDOFX   1000.0000    \n") + pseudo + "END\n"), std::string::npos) << biv;
    const RunResult s = run_tarsil(dir.path(), {"--batch", "--setup", p.file});
    EXPECT_TRUE(ended_normally(s)) << s.out;
  }
}

// A model of twelve traits (the subset run reads no data).
std::string twelve_trait_par() {
  std::string p = "ANALYSIS MUV 12\nDATA d.dat\n";
  for (int t = 1; t <= 12; ++t) p += "TR" + std::to_string(t) + " trait\nanimal 500\nherd 5\ny" + std::to_string(t) + "\n";
  p += "END\nMODEL\nFIX herd";
  for (int t = 1; t <= 12; ++t) p += " " + std::to_string(t);
  p += "\nRAN animal IDE";
  for (int t = 1; t <= 12; ++t) p += " " + std::to_string(t);
  p += "\n";
  for (int t = 1; t <= 12; ++t) p += "TRAIT y" + std::to_string(t) + " " + std::to_string(t) + "\n";
  p += "END MODEL\nVAR residual 12 DIAG\n";
  for (int t = 1; t <= 12; ++t) p += " " + std::to_string(t) + "\n";
  p += "VAR animal 12 DIAG\n";
  for (int t = 1; t <= 12; ++t) p += " " + std::to_string(0.5 * t) + "\n";
  return p;
}

TEST(SubsetRun, NamesOfTwoDigitTraitNumbers) {
  TempDir dir;
  dir.write("p.par", twelve_trait_par());
  RunResult r = run_tarsil(dir.path(), {"--batch", "--subset", "p.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const std::string biv = dir.read("biv_09+10.par");
  EXPECT_EQ(lines_of(biv)[0], "# Bivariate subset : traits  9 and 10");
  EXPECT_NE(biv.find("   TR   y10                   \"10\"->2"), std::string::npos) << biv;
  EXPECT_NE(biv.find("VAR  residual              2  2  DIAG\n 9\n 10\n"), std::string::npos) << biv;
  EXPECT_EQ(words_by_line(dir.read("run_bivar.sh")).size(), 66u);

  r = run_tarsil(dir.path(), {"--batch", "--subset3", "p.par"}, "5,2\n11\n");
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const std::string f = dir.read("subset_05+02+11.par");
  EXPECT_EQ(lines_of(f)[0], "# Multivariate subset : trait no.s   5  2 11");
  EXPECT_NE(f.find("   TR   y5                    \"5\"->1"), std::string::npos) << f;
  EXPECT_NE(f.find("   TR   y11                   \"11\"->3"), std::string::npos) << f;

  r = run_tarsil(dir.path(), {"--batch", "--subset1", "p.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  for (int t = 1; t <= 12; ++t) {
    char name[32];
    std::snprintf(name, sizeof name, "uni_%02d.par", t);
    ASSERT_TRUE(dir.exists(name)) << name;
  }
  const std::string uni = dir.read("uni_12.par");
  EXPECT_EQ(lines_of(uni)[0], "# Univariate subset : trait no.  12");
  EXPECT_EQ(lines_of(uni)[1], "ANAL  UNI");
  EXPECT_NE(uni.find("   RAN  animal                IDE\n"), std::string::npos) << uni;
  EXPECT_NE(uni.find("VAR  residual              1  1  DIAG\n 12\n"), std::string::npos) << uni;
}

TEST(SubsetRun, RefusalsWriteNoFile) {
  TempDir dir;
  dir.write("p.par", twelve_trait_par());
  struct Case {
    std::vector<std::string> args;
    std::string input, message;
  };
  const std::vector<Case> cases = {
      {{"--batch", "--subset0", "p.par"}, "", "SPLITS : Invalid option for subsets:"},
      {{"--batch", "--subset100", "p.par"}, "", "SPLITS : Invalid option for subsets:"},
      {{"--batch", "--subset13", "p.par"}, "", "SPLITS : Invalid option for subsets:"},
      {{"--batch", "--subset3", "p.par"}, "4 13 2\n", "SPLITS : invalid trait no. \"13\""},
      {{"--batch", "--subset3", "p.par"}, "4 x 2\n", "SPLITS : invalid trait no. \"x\""},
      {{"--batch", "--subset3", "p.par"}, "4 4 2\n", "SPLITS : trait no.  4 given twice"},
      {{"--batch", "--subset3", "p.par"}, "4 2\n", "SPLITS : end of input after  2 of the  3 trait no.s"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_tarsil(dir.path(), c.args, c.input);
    EXPECT_TRUE(stopped_with(r, c.message)) << c.args[1] << " " << c.input << r.out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n.rfind("subset_", 0) != 0 && n.rfind("biv_", 0) != 0 && n.rfind("uni_", 0) != 0) << n;
    }
  }
}

// A model with too few traits for the split is refused: neither a file
// nor the analysis of the whole model follows.
TEST(SubsetRun, TooFewTraitsAreRefused) {
  const std::string data = read_file(source_path("examples/gryphon.dat"));
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  std::string two = read_file(source_path("examples/gryphon.par"));
  two.replace(two.find("ANALYSIS UNI"), 12, "ANALYSIS MUV 2");
  two.replace(two.find("\nMODEL\n"), 7, "\nMODEL EQ\n");
  two.replace(two.find("TRAIT bwt -99"), 13, "TRAIT bwt 1 -99\nTRAIT tarsus 2 -99");
  two.replace(two.find("VAR animal 1\n3.0"), 16, "VAR animal 2\n3.0 0\n10.0");
  two.replace(two.find("VAR ERROR 1\n4.0"), 15, "VAR ERROR 2\n4.0 0\n15.0");
  struct Case {
    std::string par, option, message;
  };
  const std::vector<Case> cases = {
      {read_file(source_path("examples/gryphon.par")), "--subset1",
       "SPLITS : --subset1 writes a file for each trait, but the model has  1 trait"},
      {read_file(source_path("examples/gryphon.par")), "--subset",
       "SPLITS : --subset writes a file for each pair of traits, but the model has  1 trait"},
      {two, "--subset", "give a model of at least 3 traits, or run without --subset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.message);
    TempDir dir;
    dir.write("p.par", c.par);
    dir.write("gryphon.dat", data);
    dir.write("gryphon.ped", ped);
    const RunResult r = run_tarsil(dir.path(), {"--batch", c.option, "p.par"});
    EXPECT_TRUE(stopped_with(r, c.message)) << r.out;
    for (const char* f : {"BestPoint", "uni_01.par", "biv_01+02.par"}) EXPECT_FALSE(dir.exists(f)) << f;
  }
}

}  // namespace
}  // namespace tarsil::testing
