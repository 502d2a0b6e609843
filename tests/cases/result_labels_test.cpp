// The texts for people in the result files and at the end of an
// estimation run, checked against what they describe: the parameter table
// says its elements are those of Cholesky factors in pivoting order (so
// "CHOL Z 1 1" is the root of the largest residual variance), the "vrat"
// of a genetic effect is named a heritability and equals the variance over
// the phenotypic variance, the column headed "Accuracy" holds
// sqrt(1 - PEV / ((1 + F) sigma^2)), and the run names the files it wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The listed line of component `name` ("COVS A 1 1") of SumEstimates.out
// split into words, and the line after the listing it belongs to.
struct Listed {
  std::vector<std::string> words;
  std::string note;
};

Listed listed(const std::string& sum, const std::string& name, std::size_t from = 0) {
  const auto lines = lines_of(sum);
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(name) == std::string::npos || lines[i].find("vrat") == std::string::npos) continue;
    Listed l;
    std::istringstream w(lines[i]);
    for (std::string x; w >> x;) l.words.push_back(x);
    for (std::size_t j = i + 1; j < lines.size(); ++j)
      if (lines[j].find("COVS") == std::string::npos) {
        l.note = lines[j];
        break;
      }
    return l;
  }
  return {};
}

TEST(ResultLabels, ParameterTableSaysItHoldsCholeskyFactorsInPivotingOrder) {
  TempDir dir;
  copy_example(dir, "bivariate");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "bivariate.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const BestPointFile best = read_best_point(dir.read("BestPoint"));
  ASSERT_EQ(best.values.size(), 6u);
  const std::string sum = dir.read("SumEstimates.out");
  const std::size_t table = sum.find(" Parameter estimates with approx. sampling errors\n");
  ASSERT_NE(table, std::string::npos) << sum;
  // At the starting values (4 and 12) birth weight (trait 1) has the larger
  // residual variance in the square of its trait's scale, although tarsus
  // has the larger variance: the factor takes birth weight first.
  const std::vector<double> s = logged_trait_scales(dir.read("TARSIL.log"), 2);
  ASSERT_GT(4.0 / (s[0] * s[0]), 12.0 / (s[1] * s[1]));
  const std::size_t at = sum.find("CHOL Z 1 1", table);
  ASSERT_NE(at, std::string::npos) << sum;
  EXPECT_NEAR(std::stod(sum.substr(at + 10, 30)), std::sqrt(best.values[0]), 1e-5 * std::sqrt(best.values[0]));
  const std::size_t note = sum.find("These are the parameters of the maximisation, not all of them variances:", table);
  ASSERT_NE(note, std::string::npos) << sum;
  for (const char* text : {"CHOL = element of the Cholesky factor L of a covariance matrix (V = LL'),",
                           "in the order of pivoting, largest remaining variance in the square of its",
                           "trait's scale first: CHOL Z 1 1 need not be trait 1. On the diagonal the",
                           "Matrix Z is the residual, A, B, ... the random effects in the order of their VAR lines.",
                           "The variances and covariances with their sampling errors follow below."})
    EXPECT_NE(sum.find(text, note), std::string::npos) << text;
  EXPECT_LT(note, sum.find("Convergence criteria for last 3 iterates"));
}

TEST(ResultLabels, VarianceRatiosOfGeneticEffectsAreNamedHeritabilities) {
  struct Case {
    const char* folder;
    const char* par;
    const char* note;
    std::vector<const char*> components;  // the listed variances
    int genetic_order;
  };
  const std::vector<Case> cases = {
      {"bivariate", "bivariate.par", "vrat = variance / phenotypic variance: the heritabilities of \"animal\"",
       {"COVS A 1 1", "COVS A 2 2"}, 2},
      {"maternal", "maternal.par",
       "vrat = variance / phenotypic variance: the heritabilities of \"animal\" and \"mother\"",
       {"COVS A 1 1", "COVS A 2 2"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    copy_example(dir, c.folder);
    const RunResult r = run_tarsil(dir.path(), {"--batch", c.par});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    const std::string sum = dir.read("SumEstimates.out");
    std::size_t at = 0;
    const int nq = std::string(c.folder) == "maternal" ? 1 : 2;
    const auto res = take_matrix(best.values, at, nq);
    const auto gen = take_matrix(best.values, at, c.genetic_order);
    for (std::size_t k = 0; k < c.components.size(); ++k) {
      const Listed l = listed(sum, c.components[k]);
      ASSERT_EQ(l.words.size(), 10u) << c.components[k] << "\n" << sum;
      EXPECT_EQ(l.words[7], "vrat");
      EXPECT_EQ(l.note, std::string("      ") + c.note);
      // The variance over the phenotypic variance: of trait k, or, in the
      // direct-maternal model, direct plus covariance plus maternal plus
      // residual.
      const double phen = nq == 2 ? gen[k][k] + res[k][k] : gen[0][0] + gen[0][1] + gen[1][1] + res[0][0];
      EXPECT_NEAR(std::stod(l.words[8]), gen[k][k] / phen, 6e-4) << c.components[k];
    }
    // The residual's ratio is no heritability.
    const Listed e = listed(sum, "COVS Z 1 1");
    ASSERT_FALSE(e.words.empty());
    EXPECT_EQ(e.note.find("heritabilit"), std::string::npos) << e.note;
  }
}

TEST(ResultLabels, EndOfEstimationNamesTheFilesAndTheAccuracyColumnIsAnAccuracy) {
  for (bool force_se : {false, true}) {
    SCOPED_TRACE(force_se);
    TempDir dir;
    for (const char* f : {"gryphon.dat", "gryphon.ped"})
      dir.write(f, read_file(source_path(std::string("examples/") + f)));
    std::string par = read_file(source_path("examples/gryphon.par"));
    if (force_se) par += "SPECIAL\nFORCE-SE\nEND\n";
    dir.write("gryphon.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    for (const char* text : {" Results of the estimation, at the best point found:\n",
                             "   estimates, sampling errors       : \"SumEstimates.out\"  (the point itself: \"BestPoint\")\n",
                             "   fixed effects                    : \"FixSolutions.out\"\n",
                             "   random effects, breeding values  : \"RnSoln_animal.dat\"\n",
                             "   residuals and fitted values      : \"Residuals.dat\"\n"})
      EXPECT_NE(r.out.find(text), std::string::npos) << text << r.out;
    for (const char* f : {"SumEstimates.out", "BestPoint", "FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat"})
      EXPECT_TRUE(dir.exists(f)) << f;
    const std::string advice = "FORCE-SE in the SPECIAL block, or run again with --blup -c (BLUP at the best point).";
    EXPECT_EQ(r.out.find(advice) == std::string::npos, force_se) << r.out;
    EXPECT_EQ(dir.read("TARSIL.log").find(advice) == std::string::npos, force_se);
    const auto sol = lines_of(dir.read("RnSoln_animal.dat"));
    ASSERT_GT(sol.size(), 10u);
    EXPECT_EQ(sol[0].find("Accuracy") != std::string::npos, force_se) << sol[0];
    // The pedigree of 1309 animals is reduced and pruned: the solution file
    // holds the animals of the equations, and the closing lines say so and
    // how to get every animal.
    const std::string kept = "   \"RnSoln_animal.dat\" holds the " + std::to_string(sol.size() - 1) +
                             " animals of the equations, not every animal of the pedigree\n"
                             "   file: the pedigree was reduced to the animals linked to the data and pruned.\n"
                             "   For every animal run --blup -c after the estimation, or estimate with --norped.\n";
    EXPECT_LT(sol.size() - 1, 1309u);
    EXPECT_NE(r.out.find(kept), std::string::npos) << r.out;
    EXPECT_NE(dir.read("TARSIL.log").find("holds the " + std::to_string(sol.size() - 1) + " animals of the equations"),
              std::string::npos);
    if (!force_se) {
      // --blup -c at the best point lists every animal of the pedigree file.
      const RunResult b = run_tarsil(dir.path(), {"--batch", "--blup", "-c", "gryphon.par"});
      ASSERT_TRUE(ended_normally(b)) << b.out << b.err;
      EXPECT_EQ(lines_of(dir.read("RnSoln_animal.dat")).size(), 1310u);
      EXPECT_EQ(b.out.find("animals of the equations"), std::string::npos);
      continue;
    }
    EXPECT_EQ(sol[0].substr(41, 24), "     St.Error   Accuracy");
    // Accuracy from the standard error, the inbreeding and the animal
    // variance of the best point.
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    ASSERT_EQ(best.values.size(), 2u);
    for (std::size_t i = 1; i < sol.size(); i += 97) {
      std::istringstream w(sol[i]);
      double run = 0, code = 0, tr = 0, s = 0, se = 0, acc = 0, inbr = 0;
      ASSERT_TRUE(w >> run >> code >> tr >> s >> se >> acc >> inbr) << sol[i];
      const double want = std::sqrt(1.0 - se * se / ((1.0 + inbr / 100.0) * best.values[1]));
      EXPECT_NEAR(acc, want, 2e-3) << sol[i];
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
