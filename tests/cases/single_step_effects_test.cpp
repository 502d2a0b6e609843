// The forms of model that --s1step takes or refuses beyond one GIN animal
// effect: a second GIN effect beside the animal effect that the line
// S1STEP GENOMIC names is solved as in the dense solve of the whole model
// built here (the animal types from the animal effect's codes alone);
// two GIN effects without that line, a PEQ effect, an animal effect
// without its codes file and a GENOMIC line naming another kind of effect
// are refused before the data are read, naming the lines and what to
// give. Of the pedigree (NRM): two effects (a direct and a maternal one)
// are taken as a pair under one covariance matrix, the solutions those of
// the dense equations; given as two effects with VAR lines of their own,
// or with no GIN or NRM effect at all, the model is refused before the
// data, in words, under every single-step option.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "single_step_textbook.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

// The records of five animals of the textbook pedigree: animal, sex,
// site, gain.
const double recs[5][4] = {{4, 1, 1, 4.5}, {5, 2, 2, 2.9}, {6, 2, 3, 3.9}, {7, 1, 1, 3.5}, {8, 1, 2, 5.0}};
constexpr double var_calf = 20.0, var_site = 10.0, var_residual = 40.0;

// The relationships among the three sites, and their inverse.
Matrix site_matrix() { return {{1.0, 0.3, 0.0}, {0.3, 1.0, 0.2}, {0.0, 0.2, 1.0}}; }

// The lower triangle of a symmetric inverse as the lines of a .gin file,
// after its log determinant.
std::string gin_text(const Matrix& inv) {
  std::ostringstream g;
  g.precision(17);
  g << "0.0\n";
  for (std::size_t i = 0; i < inv.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j)
      if (inv[i][j] != 0.0) g << j + 1 << " " << i + 1 << " " << inv[i][j] << "\n";
  return g.str();
}

// The parameter file: the calf (GIN, its codes with the animal types),
// the site (GIN or another option), with the lines extra in its SPECIAL
// block.
std::string parfile(const std::string& site_option, const std::string& special) {
  return "DATA data.txt\ncalf 8\nsex 2\nsite 3\ngain\nEND\nANALYSIS UNI\nMODEL\nFIX sex\nRAN calf GIN\n"
         "RAN site " + site_option + "\nSUBJ calf\nTRAIT gain -99\nEND MODEL\nVAR calf 1\n20.0\nVAR site 1\n10.0\n"
         "VAR residual 1\n40.0\n" + (special.empty() ? "" : "SPECIAL\n" + special + "END\n");
}

// The files of the model with the genotyped calves geno.
void write_files(const TempDir& dir, const std::vector<int>& geno) {
  std::ostringstream codes, dat;
  for (int i = 1; i <= 8; ++i) {
    bool g = false;
    for (int k : geno) g = g || k == i;
    codes << i << " " << i << " " << (g ? 2 : 1) << "\n";
  }
  for (const auto& r : recs) dat << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << "\n";
  dir.write("calf.gin", gin_text(textbook_h_inverse(geno)));
  dir.write("calf.codes", codes.str());
  dir.write("data.txt", dat.str());
  // The site's codes of any run: row and code.
  dir.write("site.gin", gin_text(inverse(site_matrix())));
  dir.write("site.codes", "1 1\n2 2\n3 3\n");
}

std::map<int, double> solutions_by_code(const std::string& text) {
  std::map<int, double> s;
  const auto lines = words_by_line(text);
  for (std::size_t l = 1; l < lines.size(); ++l)
    if (lines[l].size() >= 4) s[std::stoi(lines[l][1])] = std::stod(lines[l][3]);
  return s;
}

TEST(SingleStepEffects, ASecondGinEffectBesideTheNamedAnimalEffectGivesTheDenseSolutions) {
  const std::vector<int> geno = {5, 7, 8};
  TempDir dir;
  write_files(dir, geno);
  dir.write("m.par", parfile("GIN", "S1STEP GENOMIC calf\n"));
  const RunResult r = run_tarsil(dir.path(), {"--s1step", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("No. of genotyped animals     =  3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << r.out;

  // The dense equations: sex 1, 2, calves 1..8, sites 1..3.
  const Matrix hinv = textbook_h_inverse(geno), sinv = inverse(site_matrix());
  Matrix c = zeros(13);
  std::vector<double> b(13, 0.0);
  for (const auto& rec : recs) {
    const int cols[3] = {static_cast<int>(rec[1]) - 1, 1 + static_cast<int>(rec[0]), 9 + static_cast<int>(rec[2])};
    for (int x : cols) {
      b[x] += rec[3] / var_residual;
      for (int y : cols) c[x][y] += 1.0 / var_residual;
    }
  }
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) c[2 + i][2 + j] += hinv[i][j] / var_calf;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c[10 + i][10 + j] += sinv[i][j] / var_site;
  const std::vector<double> x = solve(c, b);

  const auto calf = solutions_by_code(dir.read("RnSoln_calf.dat"));
  ASSERT_EQ(calf.size(), 8u) << dir.read("RnSoln_calf.dat");
  for (int i = 1; i <= 8; ++i) EXPECT_NEAR(calf.at(i), x[1 + i], 2e-6) << "calf " << i;
  const auto site = solutions_by_code(dir.read("RnSoln_site.dat"));
  ASSERT_EQ(site.size(), 3u) << dir.read("RnSoln_site.dat");
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(site.at(i), x[9 + i], 2e-6) << "site " << i;
}

TEST(SingleStepEffects, FormsItDoesNotTakeAreRefusedBeforeTheDataWithWhatToGive) {
  struct Case {
    const char* what;
    std::string site_option, special;
    bool calf_codes;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"two GIN effects, none named", "GIN", "", true,
       {"More than one \"GIN\" effect found in model: \"calf\" and \"site\"", "... RAN calf on line 10 of \"m.par\"",
        "... RAN site on line 11 of \"m.par\"", "name it on the line S1STEP GENOMIC <effect> of the SPECIAL block"}},
      {"a PEQ effect", "PEQ", "", true,
       {"\"S1STEP\": random effect \"site\" has the covariance option \"PEQ\", which --s1step does not take",
        "... RAN site on line 11 of \"m.par\"", "give the permanent environmental effect the option IDE",
        "or solve with --blup"}},
      {"the animal effect without its codes file", "IDE", "", false,
       {"\"Single step\" option selected - \"calf.codes\" file not found",
        "--s1step takes the animal types of \"calf\" (RAN calf on line 10 of \"m.par\") from it:",
        "give one line per row of \"calf.gin\" (or \"calf.bin\"): the row, the animal's code",
        "and its type (1 not genotyped, 2 genotyped)"}},
      {"GENOMIC naming an effect that is no GIN effect", "IDE", "S1STEP GENOMIC site\n", true,
       {"\"S1STEP\": the line S1STEP GENOMIC names \"site\" (RAN site on line 11 of \"m.par\"), whose covariance "
        "option is \"IDE\"",
        "a GIN effect (whose codes carry the animal types): name \"calf\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_files(dir, {5, 7});
    if (!c.calf_codes) std::filesystem::remove(dir.path() / "calf.codes");
    dir.write("m.par", parfile(c.site_option, c.special));
    const RunResult r = run_tarsil(dir.path(), {"--s1step", "--batch", "m.par"});
    EXPECT_TRUE(no_sanitizer_report(r));
    for (const std::string& text : c.said) EXPECT_TRUE(stopped_with(r, text)) << text;
    // Refused before the data are read.
    EXPECT_EQ(r.out.find("subjects"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("recoded1.bin"));
  }
}


// ---- Two effects of the pedigree: the calves of the textbook pedigree,
// the direct effect "calf" and a second effect "calfs" of the same codes
// (as a maternal effect of the dam's codes would be).
const char* calf_data = "4 1 1 0 4.5 4\n5 2 3 2 2.9 5\n6 2 1 2 3.9 6\n7 1 4 5 3.5 7\n8 1 3 6 5.0 8\n";

std::string nrm_parfile(const std::string& random, const std::string& vars) {
  return "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\ncalfs\nEND\nPEDS animal.ped\nANALYSIS UNI\nMODEL\nFIX sex\n" + random +
         "TRAIT gain -99\nEND MODEL\n" + vars + "VAR residual 1\n40.0\n";
}

TEST(SingleStepEffects, TwoEffectsOfThePedigreeAsAPairGiveTheDenseSolutions) {
  const auto ped = read_pedigree(read_file(source_path("tests/cases/mrode/animal.ped")));
  const std::vector<double> a = tabular_nrm(ped);
  Matrix am = zeros(8);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) am[i][j] = a[static_cast<std::size_t>(j * 8 + i)];
  const Matrix ainv = inverse(am);
  // Uncorrelated (the model of two VAR lines) and correlated.
  for (const double cov : {0.0, 6.0}) {
    SCOPED_TRACE(cov);
    const Matrix ginv = inverse({{20.0, cov}, {cov, 10.0}});
    // The dense equations: sex 1, 2, calf 1..8, calfs 1..8.
    Matrix c = zeros(18);
    std::vector<double> b(18, 0.0);
    std::istringstream in(calf_data);
    for (int id, sex, sire, dam, id2; in >> id >> sex >> sire >> dam;) {
      double y = 0.0;
      in >> y >> id2;
      const int cols[3] = {sex - 1, 1 + id, 9 + id2};
      for (int x : cols) {
        b[x] += y / 40.0;
        for (int z : cols) c[x][z] += 1.0 / 40.0;
      }
    }
    for (int f = 0; f < 2; ++f)
      for (int g = 0; g < 2; ++g)
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 8; ++j) c[2 + 8 * f + i][2 + 8 * g + j] += ginv[f][g] * ainv[i][j];
    const std::vector<double> x = solve(c, b);
    for (const char* option : {"--s1step12", "--s1stepa12", "--s2step12", "--s5step12"}) {
      SCOPED_TRACE(option);
      TempDir dir;
      dir.write("data.txt", calf_data);
      dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
      std::ostringstream vars;
      vars << "VAR calf+calfs 2\n20.0 " << cov << "\n10.0\n";
      dir.write("m.par", nrm_parfile("RAN calf NRM\nRAN calfs NRM\n", vars.str()));
      const RunResult r = run_tarsil(dir.path(), {option, "--batch", "m.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << r.out;
      // Run, code, factor, solution.
      std::map<std::pair<int, int>, double> sol;
      const auto lines = words_by_line(dir.read("RnSoln_calf+calfs.dat"));
      for (std::size_t l = 1; l < lines.size(); ++l)
        if (lines[l].size() >= 4) sol[{std::stoi(lines[l][1]), std::stoi(lines[l][2])}] = std::stod(lines[l][3]);
      ASSERT_EQ(sol.size(), 16u) << dir.read("RnSoln_calf+calfs.dat");
      for (int f = 0; f < 2; ++f)
        for (int i = 1; i <= 8; ++i) EXPECT_NEAR(sol.at({i, f + 1}), x[1 + 8 * f + i], 2e-6) << "factor " << f + 1 << " calf " << i;
    }
  }
}

TEST(SingleStepEffects, TwoEffectsOfThePedigreeOrNoAnimalEffectAreRefusedInWords) {
  struct Case {
    const char* what;
    std::string random, vars;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"two NRM effects, each of its own matrix", "RAN calf NRM\nRAN calfs NRM\n", "VAR calf 1\n20.0\nVAR calfs 1\n10.0\n",
       {"2 random effects have the covariance option \"NRM\"; ", "... \"calf\" (RAN calf on line 13 of \"m.par\")",
        "... \"calfs\" (RAN calfs on line 14 of \"m.par\")",
        "a second one (such as a maternal", "effect) only as a pair with it under one covariance matrix",
        "VAR calf+calfs 2 (covariance 0 where uncorrelated); or solve this model with --blup or --solvit"}},
      {"no GIN or NRM effect", "RAN calf IDE\nSUBJ calf\n", "VAR calf 1\n20.0\n",
       {"no random effect has the covariance option \"GIN\" or \"NRM\"; ",
        "the option NRM (relationships from the PEDS file) or GIN (a user-supplied inverse whose",
        "or solve this model with --blup or --solvit"}},
  };
  for (const Case& c : cases)
    for (const std::string option : {"--s1step", "--s1stepb", "--s2step", "--s5step"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + option);
      TempDir dir;
      dir.write("data.txt", calf_data);
      dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
      std::string par = nrm_parfile(c.random, c.vars);
      // Without an NRM effect no pedigree is read, and the levels are given.
      if (c.random.find("NRM") == std::string::npos) {
        par.replace(par.find("PEDS animal.ped\n"), 16, "");
        par.replace(par.find("DATA data.txt\ncalf\n"), 19, "DATA data.txt\ncalf 8\n");
      }
      dir.write("m.par", par);
      const RunResult r = run_tarsil(dir.path(), {option, "--batch", "m.par"});
      EXPECT_NE(r.status, 0);
      // The first line names the parameter file and the run option.
      const std::string run = option.substr(0, 8);
      EXPECT_TRUE(stopped_with(r, "Parameter file \"m.par\": ")) << r.out;
      EXPECT_NE(r.out.find(c.said[0] + run), std::string::npos) << r.out;
      for (const std::string& text : c.said) EXPECT_TRUE(stopped_with(r, text)) << text;
      expect_plain_screen_and_log(r, dir.path());
      EXPECT_EQ(r.out.find("don't know which"), std::string::npos) << r.out;
      // Refused before the data are read.
      EXPECT_EQ(r.out.find("subjects"), std::string::npos) << r.out;
      EXPECT_FALSE(dir.exists("recoded1.bin"));
    }
}

}  // namespace
}  // namespace tarsil::testing
