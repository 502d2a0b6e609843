// The forms of model that --s1step takes or refuses beyond one GIN animal
// effect: a second GIN effect beside the animal effect that the line
// S1STEP GENOMIC names is solved as in the dense solve of the whole model
// built here (the animal types from the animal effect's codes alone);
// two GIN effects without that line, a PEQ effect, an animal effect
// without its codes file and a GENOMIC line naming another kind of effect
// are refused before the data are read, naming the lines and what to
// give.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "row_matrix.h"
#include "run_tarsil.h"
#include "single_step_textbook.h"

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

}  // namespace
}  // namespace tarsil::testing
