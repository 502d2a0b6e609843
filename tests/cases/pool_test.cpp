// Pooling runs (--pool): partial estimates cut from one set of covariance
// matrices pool back to it, from one file of partial estimates and from
// estimates files of subset analyses named in SubSetsList; penalised
// estimations add the side-by-side table; unsuitable input is refused with
// a message. Runs that reach a routine of this version that is not built
// yet are skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using Matrix = std::vector<std::vector<double>>;

const Matrix kG = {{4.0, 1.2, 0.6}, {1.2, 3.0, 0.9}, {0.6, 0.9, 2.5}};
const Matrix kE = {{6.0, 2.0, 1.0}, {2.0, 5.0, 1.5}, {1.0, 1.5, 4.0}};

// One part of the single input file: its traits, the residual and the
// genetic upper triangles.
std::string part(const std::vector<int>& t, const std::string& extra = "", const Matrix& e = kE, const Matrix& g = kG) {
  std::ostringstream s;
  s.precision(17);
  s << t.size();
  for (int v : t) s << " " << v;
  s << extra << "\n";
  for (const Matrix* m : {&e, &g}) {
    for (std::size_t i = 0; i < t.size(); ++i)
      for (std::size_t j = i; j < t.size(); ++j) s << " " << (*m)[t[i] - 1][t[j] - 1];
    s << "\n";
  }
  return s.str();
}

// The par file of a three-trait pooling run with one genetic effect.
std::string par(const std::string& pool_lines) {
  return "ANALYSIS MUV 3\nVAR animal 3 NOSTART\nVAR residual 3 NOSTART\nPOOL\nMINPAR\nPSEUPED PHS 10 4\nDIRADD animal\n" +
         pool_lines + "END\n";
}

// The matrices of PoolBestPoint (residual, then animal), upper triangles.
std::vector<std::vector<double>> best_point(const TempDir& dir) {
  std::vector<std::vector<double>> out;
  const auto lines = words_by_line(dir.read("PoolBestPoint"));
  std::vector<double> all;
  for (std::size_t l = 1; l < lines.size(); ++l)
    for (const std::string& w : lines[l]) all.push_back(std::stod(w));
  if (all.size() >= 12) out = {std::vector<double>(all.begin(), all.begin() + 6), std::vector<double>(all.begin() + 6, all.begin() + 12)};
  return out;
}

void expect_source(const TempDir& dir, double tol) {
  const auto bp = best_point(dir);
  ASSERT_EQ(bp.size(), 2u) << dir.read("PoolBestPoint");
  for (int k = 0; k < 2; ++k) {
    const Matrix& m = k == 0 ? kE : kG;
    int e = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j, ++e) EXPECT_NEAR(bp[k][static_cast<std::size_t>(e)], m[i][j], tol) << k << ":" << i << j;
  }
}

TEST(Pooling, SingleFileOfPartsPoolsBackWithPenalisedEstimations) {
  TempDir dir;
  dir.write("parts.dat", part({1, 2}) + "\n" + part({1, 3}) + part({3, 2}, " 0.5") + part({2}));
  dir.write("tarsil.par", par("SINGLE parts.dat\nPENALTY CANEIG ORG -2\n0.5 2\n"));
  const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("no. of part analyses            4"), std::string::npos) << r.out;
  const std::string res = dir.read("PoolEstimates.out");
  for (const char* text : {"Pooled estimates of covariance components", "Pseudo pedigree structure",
                           "No. of parameters", "Pooling with penalties", "Tuning factor =",
                           "Estimates side by side", "F-norm diff(unpenal) ="})
    EXPECT_NE(res.find(text), std::string::npos) << text;
  EXPECT_TRUE(dir.exists("PoolBestPoint_unpen"));
  EXPECT_TRUE(dir.exists("PoolBestPoint_t0.500000"));
  // PoolBestPoint holds the last (penalised) estimation; the unpenalised
  // one is the source itself.
  const auto unpen = words_by_line(dir.read("PoolBestPoint_unpen"));
  ASSERT_GE(unpen.size(), 3u);
  std::vector<double> all;
  for (std::size_t l = 1; l < unpen.size(); ++l)
    for (const std::string& w : unpen[l]) all.push_back(std::stod(w));
  ASSERT_EQ(all.size(), 12u);
  int e = 0;
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j, ++e) EXPECT_NEAR(all[static_cast<std::size_t>(e)], (k ? kG : kE)[i][j], 2e-3);
}

// The estimates file of the analysis of the traits t[0] and t[1], laid out
// as the writer of the estimates of a subset analysis does, with the
// matrices cut from kE and kG.
std::string subset_estimates(const std::vector<int>& t, const Matrix& e = kE, const Matrix& g = kG) {
  std::ostringstream f;
  f.precision(17);
  f << "   2  y" << t[0] << "  y" << t[1] << "\n   " << t[0] << "   " << t[1] << "\n";
  const char* names[2] = {"residual            ", "animal              "};
  for (int k = 0; k < 2; ++k) {
    const Matrix& m = k == 0 ? e : g;
    f << "   " << k << "   2    " << names[k] << "\n";
    for (int i : t) f << " " << m[i - 1][t[0] - 1] << " " << m[i - 1][t[1] - 1] << "\n";
  }
  f << " \n 100 100\n 100 60 100\n 300\n";
  return f.str();
}

TEST(Pooling, EstimatesFilesOfSubsetAnalysesPoolBack) {
  TempDir dir;
  std::string list;
  for (const std::vector<int>& t : std::vector<std::vector<int>>{{1, 2}, {1, 3}, {2, 3}}) {
    std::ostringstream name;
    name << "EstimSubSet" << t[0] << "+" << t[1] << ".dat";
    dir.write(name.str(), subset_estimates(t));
    list += name.str() + "          1.0000     \n";
  }
  dir.write("SubSetsList", list);
  dir.write("tarsil.par", par(""));
  const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  expect_source(dir, 2e-3);
}

// Refusals before any estimation (they need no further routine).
TEST(Pooling, UnsuitableInputIsRefusedWithAMessage) {
  struct Case {
    const char* name;
    std::string par, parts, message;
  };
  const std::vector<Case> cases = {
      {"TraitNumberOutOfRange", par("SINGLE parts.dat\n"), part({1, 2}) + "2 1 4\n1 0 1\n1 0 1\n",
       "Error: trait no. out of range: 4"},
      // A trait twice, a matrix that is no covariance matrix, a negative
      // weight: each part and line named.
      {"TraitGivenTwice", par("SINGLE parts.dat\n"), part({1, 2}) + "2 1 1\n6 2 6\n4 1 4\n",
       "Error: trait no. 1 is given twice for part 2"},
      {"ResidualNotPositiveDefinite", par("SINGLE parts.dat\n"), part({1, 3}) + "2 1 2\n6.0 20.0 5.0\n4 1.2 3\n",
       "Error: the residual covariance matrix of part 2 is not positive definite"},
      {"ResidualNotPositiveDefiniteLine", par("SINGLE parts.dat\n"), part({1, 3}) + "2 1 2\n6.0 20.0 5.0\n4 1.2 3\n",
       "file \"parts.dat\", line 5: give a positive definite residual matrix"},
      {"NegativeWeight", par("SINGLE parts.dat\n"), part({1, 2}) + part({2, 3}, " -1"),
       "file \"parts.dat\", line 4: give a weight of 0 or more"},
      {"TooFewTraitNumbers", par("SINGLE parts.dat\n"), "3 1 2\n1 2\n", "Error: reading trait no.s from \"parts.dat\""},
      {"MatrixCutShort", par("SINGLE parts.dat\n"), "2 1 2\n1 0 1\n1 0\n", "Error: Reading covariance matrix for RE"},
      {"HalfSibWithTwoRandomEffects",
       "ANALYSIS MUV 2\nVAR animal 2 NOSTART\nVAR dam 2 NOSTART\nVAR residual 2 NOSTART\nPOOL\nMINPAR\n"
       "PSEUPED PHS\nDIRADD animal\nDIRADD dam\nSINGLE parts.dat\nEND\n",
       "", "paternal half-sib design takes 1"},
      {"ThreeRandomEffectsWithoutDesign",
       "ANALYSIS MUV 2\nVAR a 2 NOSTART\nVAR b 2 NOSTART\nVAR c 2 NOSTART\nVAR residual 2 NOSTART\nPOOL\nMINPAR\n"
       "SINGLE parts.dat\nEND\n",
       "", "Model with more than 2 random effects"},
      // One common variance for a diagonal matrix: the pooling counts each
      // diagonal place as a parameter.
      {"CommonVariance",
       "ANALYSIS MUV 3\nVAR animal 3 DIAG1\n1 1 1\nVAR residual 3 NOSTART\nPOOL\nMINPAR\nPSEUPED PHS 10 4\n"
       "DIRADD animal\nSINGLE parts.dat\nEND\n",
       part({1, 2}) + part({2, 3}) + part({1, 3}), "one common variance (DIAG1) for RE \"animal\""},
      {"RandomRegression",
       "ANALYSIS RR\nVAR animal 2 NOSTART\nVAR residual 1 HOM\n1\nPOOL\nMINPAR\nSINGLE parts.dat\nEND\n", "",
       "Parameter file \"tarsil.par\": pooling of estimates (--pool) does not take a random regression model"},
      // No part estimates the residual variance of trait 3.
      {"VarianceNoPartEstimates", par("SINGLE parts.dat\n"), part({1, 2}), "no partial analysis estimates the variance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("tarsil.par", c.par);
    dir.write("parts.dat", c.parts);
    const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
    EXPECT_TRUE(stopped_with(r, c.message)) << r.out << r.err;
  }
}

// The list of estimates files of subset analyses: a weight below 0 and a
// list that names no file are refused with the list's line; a file that
// gives a trait twice is refused with its line.
TEST(Pooling, UnsuitableListsAreRefusedWithAMessage) {
  struct Case {
    const char* name;
    std::string list, message;
  };
  std::string twice = subset_estimates({1, 2});
  twice.replace(twice.find("\n   1   2\n"), 10, "\n   1   1\n");
  const std::vector<Case> cases = {
      {"NegativeWeight", "E12.dat\nE13.dat -1\nE23.dat 3\n",
       "line 2: the weight \"-1\" is not allowed: give a weight of 0 or more"},
      {"NoFile", "# nothing\n\n", "names no file that exists"},
      {"FileNotThere", "E12.dat\nE13.DAT\nE23.dat\n", "line 2: the estimates file \"E13.DAT\" does not exist"},
      {"TraitGivenTwice", "E12.dat\nE13.dat\nE11.dat\n", "Error: trait no. 1 is given twice for part 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("E12.dat", subset_estimates({1, 2}));
    dir.write("E13.dat", subset_estimates({1, 3}));
    dir.write("E23.dat", subset_estimates({2, 3}));
    dir.write("E11.dat", twice);
    dir.write("SubSetsList", c.list);
    dir.write("tarsil.par", par(""));
    const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
    EXPECT_TRUE(stopped_with(r, c.message)) << r.out << r.err;
    EXPECT_FALSE(dir.exists("PoolBestPoint"));
  }
}

// A random-effect component no part estimates is said, and the run does
// not wait for an answer without a terminal.
TEST(Pooling, MissingEstimateDoesNotWait) {
  TempDir dir;
  std::string p = part({1, 2}) + part({2, 3});
  // The third part estimates no genetic covariance of traits 1 and 3 (written 0).
  p += "2 1 3\n6 1 4\n4 0 2.5\n";
  dir.write("parts.dat", p);
  dir.write("tarsil.par", par("SINGLE parts.dat\n"));
  const RunResult r = run_tarsil(dir.path(), {"--pool", "tarsil.par"});
  EXPECT_NE(r.out.find("Missing estimate???"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Programmed \"pause\""), std::string::npos) << r.out;
  EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
}

// Pairs whose genetic correlations do not fit together (0.9, 0.9 and
// -0.9): every pooled variance outside the range of the pairs' estimates
// of it, and every pooled correlation more than 0.05 outside theirs (the
// ranges and the pooled values taken here from the files), is warned
// about, and no other.
TEST(Pooling, PooledValuesOutsideTheirPartsAreWarnedAbout) {
  const Matrix g = {{4.0, 0.9 * std::sqrt(12.0), 0.9 * std::sqrt(10.0)},
                    {0.9 * std::sqrt(12.0), 3.0, -0.9 * std::sqrt(7.5)},
                    {0.9 * std::sqrt(10.0), -0.9 * std::sqrt(7.5), 2.5}};
  TempDir dir;
  std::string list;
  const std::vector<std::vector<int>> pairs = {{1, 2}, {1, 3}, {2, 3}};
  for (const std::vector<int>& t : pairs) {
    const std::string name = "EstimSubSet" + std::to_string(t[0]) + "+" + std::to_string(t[1]) + ".dat";
    dir.write(name, subset_estimates(t, kE, g));
    list += name + "\n";
  }
  dir.write("SubSetsList", list);
  dir.write("tarsil.par", par(""));
  const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const auto bp = best_point(dir);
  ASSERT_EQ(bp.size(), 2u);
  int warned = 0;
  for (int k = 0; k < 2; ++k) {
    const Matrix& parts = k == 0 ? kE : g;
    Matrix pooled(3, std::vector<double>(3));
    std::size_t e = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j, ++e) pooled[i][j] = pooled[j][i] = bp[static_cast<std::size_t>(k)][e];
    const std::string name = k == 0 ? "\"residual\"" : "\"animal\"";
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) {
        // Each element stands in one pair (a variance in two, of the same
        // value): its range is that value.
        const double part = i == j ? parts[i][i] : parts[i][j] / std::sqrt(parts[i][i] * parts[j][j]);
        const double x = i == j ? pooled[i][i] : pooled[i][j] / std::sqrt(pooled[i][i] * pooled[j][j]);
        const bool outside = std::abs(x - part) > (i == j ? 1e-4 * part : 0.05);
        const std::string what = "WARNING: pooled " +
                                 (i == j ? "var(trait" + std::to_string(i + 1) + ")"
                                         : "corr(trait" + std::to_string(i + 1) + ",trait" + std::to_string(j + 1) + ")") +
                                 " of " + name + " = ";
        // (Pooled values within a rounding of the limit are left alone.)
        if (std::abs(std::abs(x - part) - (i == j ? 1e-4 * part : 0.05)) < 1e-6) continue;
        EXPECT_EQ(r.out.find(what) != std::string::npos, outside) << what << x << " against " << part << "\n" << r.out;
        warned += outside ? 1 : 0;
      }
  }
  EXPECT_GT(warned, 0) << r.out;
}

// The matrix m with trait i in units c[i]: element (i, j) times c_i c_j.
Matrix in_units(const Matrix& m, const std::vector<double>& c) {
  Matrix out = m;
  for (std::size_t i = 0; i < m.size(); ++i)
    for (std::size_t j = 0; j < m.size(); ++j) out[i][j] *= c[i] * c[j];
  return out;
}

// Traits far apart: trait 1 times 500, trait 2 times 0.003 (1.7e5 apart:
// the residual matrix of the pair is [[1.5e6, 3], [3, 4.5e-5]], of
// correlation 0.37). The parts, positive definite in any units, pool back
// to the source in those units, from one file and from estimates files, as
// the source as given does (to the tolerance of the pooling's convergence);
// a genetic block of correlation 1.0005 is refused in any units.
TEST(Pooling, TraitsFarApartPoolBackInTheirUnits) {
  const std::vector<double> c = {500.0, 0.003, 1.0};
  const Matrix e = in_units(kE, c), g = in_units(kG, c);
  Matrix too_close = kG;
  too_close[0][1] = too_close[1][0] = 1.0005 * std::sqrt(kG[0][0] * kG[1][1]);
  const std::vector<std::vector<int>> pairs = {{1, 2}, {1, 3}, {2, 3}};
  for (const bool single : {true, false}) {
    SCOPED_TRACE(single ? "one file of parts" : "estimates files");
    TempDir dir;
    if (single) {
      dir.write("parts.dat", part({1, 2}, "", e, g) + part({1, 3}, "", e, g) + part({3, 2}, "", e, g));
      dir.write("tarsil.par", par("SINGLE parts.dat\n"));
    } else {
      std::string list;
      for (const std::vector<int>& t : pairs) {
        const std::string name = "EstimSubSet" + std::to_string(t[0]) + "+" + std::to_string(t[1]) + ".dat";
        dir.write(name, subset_estimates(t, e, g));
        list += name + "\n";
      }
      dir.write("SubSetsList", list);
      dir.write("tarsil.par", par(""));
    }
    const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const auto bp = best_point(dir);
    ASSERT_EQ(bp.size(), 2u) << dir.read("PoolBestPoint");
    for (int k = 0; k < 2; ++k) {
      std::size_t at = 0;
      for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j, ++at)
          EXPECT_NEAR(bp[static_cast<std::size_t>(k)][at], (k == 0 ? e : g)[i][j], 2e-3 * c[i] * c[j])
              << k << ":" << i << j;
    }
  }
  for (const double unit : {1.0, 500.0}) {
    SCOPED_TRACE(unit);
    TempDir dir;
    std::string list;
    for (const std::vector<int>& t : pairs) {
      const std::string name = "E" + std::to_string(t[0]) + std::to_string(t[1]) + ".dat";
      const std::vector<double> u = {unit, unit == 1.0 ? 1.0 : 0.003, 1.0};
      dir.write(name, subset_estimates(t, in_units(kE, u), in_units(too_close, u)));
      list += name + "\n";
    }
    dir.write("SubSetsList", list);
    dir.write("tarsil.par", par(""));
    const RunResult r = run_tarsil(dir.path(), {"--pool", "--batch", "tarsil.par"});
    EXPECT_TRUE(stopped_with(r, "block \"animal\" (line 6) is not positive semi-definite")) << r.out;
    EXPECT_FALSE(dir.exists("PoolBestPoint"));
  }
}

}  // namespace
}  // namespace tarsil::testing
