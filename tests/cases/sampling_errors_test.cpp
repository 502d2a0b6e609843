// Sampling errors of the bivariate gryphon animal model (birth weight and
// tarsus length): heritabilities, the genetic correlation and a user
// function of a phenotypic variance, worked out here from a given
// information matrix (on the scale of the components, or of the factors of
// the reduced-rank form); and the stored information files that are
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "case_models.h"
#include "gauss_jordan.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

const std::string kBivariate = gryphon_bivariate_par + R"(SE+
SUM pbwt 7
END
)";

// Components 1-3 residual, 4-6 animal (upper triangles by rows).
const double kComp[7] = {0, 2.4, 3.5, 16.1, 2.6, 2.0, 10.6};

double info(int i, int j) { return i == j ? 30.0 + 7.0 * i : 3.0 / (i + j) - (i + j == 7 ? 4.0 : 0.0); }

// Inverse of the 6 x 6 information matrix, Gauss-Jordan.
std::vector<std::vector<double>> inverse() {
  const int n = 6;
  const std::vector<std::vector<double>> a = gauss_jordan_inverse(n, info);
  std::vector<std::vector<double>> h(n + 1, std::vector<double>(n + 1, 0.0));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) h[i][j] = a[i - 1][j - 1];
  return h;
}

void write_inputs(TempDir& dir) {
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  dir.write("g2.par", kBivariate);
  std::ostringstream bp;
  bp.precision(17);
  bp << "  -2432.5  6  1537\n";
  for (int i = 1; i <= 6; ++i) bp << " " << kComp[i] << ((i % 3 == 0) ? "\n" : "");
  dir.write("BestPoint", bp.str());
}

// The words of the first line whose first two words are given.
std::vector<std::string> line_of(const std::string& text, const std::string& w1, const std::string& w2) {
  for (const auto& l : words_by_line(text))
    if (l.size() >= 2 && l[0] == w1 && l[1] == w2) return l;
  return {};
}

TEST(SamplingErrors, BivariateHeritabilitiesAndGeneticCorrelation) {
  TempDir dir;
  write_inputs(dir);
  std::ostringstream ai;
  ai.precision(17);
  ai << " -2432.5\n";
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) ai << " " << i << " " << j << " " << info(i, j) << "\n";
  dir.write("AvInfoCovs", ai.str());
  const RunResult r = run_tarsil(dir.path(), {"--best", "--readai", "--batch", "g2.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const std::string text = dir.read("BestSoFar.out");
  const auto H = inverse();

  // Variance ratios of the animal variances to the phenotypic variances.
  for (int t = 1; t <= 2; ++t) {
    SCOPED_TRACE(t);
    const int ia = t == 1 ? 4 : 6, ie = t == 1 ? 1 : 3;
    const double a = kComp[ia], p = kComp[ia] + kComp[ie];
    const double va = H[ia][ia], vp = H[ia][ia] + H[ie][ie] + 2 * H[ia][ie], cap = H[ia][ia] + H[ia][ie];
    const double se = std::sqrt((va * p * p + vp * a * a - 2 * a * p * cap) / std::pow(p, 4));
    const auto w = line_of(text, std::to_string(ia), "COVS");
    ASSERT_EQ(w.size(), 10u) << text;
    EXPECT_EQ(w[2] + w[3] + w[4] + w[7], std::string("A") + std::to_string(t) + std::to_string(t) + "vrat");
    EXPECT_NEAR(std::stod(w[6]), std::sqrt(va), 1e-5 * std::sqrt(va));
    EXPECT_NEAR(std::stod(w[8]), a / p, 6e-4);
    EXPECT_NEAR(std::stod(w[9]), se, 6e-4);
  }
  // The genetic correlation a12 / sqrt(a11 a22).
  {
    const double a11 = kComp[4], a12 = kComp[5], a22 = kComp[6];
    const double g[7] = {0, 0, 0, 0, -0.5 * a12 / (a11 * std::sqrt(a11 * a22)), 1 / std::sqrt(a11 * a22),
                         -0.5 * a12 / (a22 * std::sqrt(a11 * a22))};
    double v = 0;
    for (int i = 4; i <= 6; ++i)
      for (int j = 4; j <= 6; ++j) v += g[i] * H[i][j] * g[j];
    const auto w = line_of(text, "5", "COVS");
    ASSERT_EQ(w.size(), 10u) << text;
    EXPECT_EQ(w[7], "corr");
    EXPECT_NEAR(std::stod(w[8]), a12 / std::sqrt(a11 * a22), 6e-4);
    EXPECT_NEAR(std::stod(w[9]), std::sqrt(v), 6e-4);
  }
  // The phenotypic variance of birth weight (function 7) and the user
  // function that names it: the same value and sampling error.
  {
    const double vp = H[1][1] + H[4][4] + 2 * H[1][4];
    const auto w = line_of(text, "7", "COVS");
    ASSERT_GE(w.size(), 7u) << text;
    EXPECT_EQ(w[2] + w[3] + w[4], "T11");
    EXPECT_NEAR(std::stod(w[5]), kComp[1] + kComp[4], 1e-5);
    EXPECT_NEAR(std::stod(w[6]), std::sqrt(vp), 1e-5);
    const auto u = line_of(text, "10", "pbwt");
    ASSERT_EQ(u.size(), 4u) << text;
    EXPECT_NEAR(std::stod(u[2]), kComp[1] + kComp[4], 1e-5);
    EXPECT_NEAR(std::stod(u[3]), std::sqrt(vp), 1e-5);
  }
}

// Stored files that do not fit: missing, empty, a line short, an element
// out of place, an element line with a value too many, a file of sampling
// covariances of another number of components. --readai asks for the sampling errors from the file, so each
// stops the run naming the file and what is wrong. An indefinite
// information matrix is read: the estimates are given with failed
// sampling errors.
TEST(SamplingErrors, StoredInformationThatDoesNotFitIsSaid) {
  std::ostringstream full;
  full.precision(17);
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) full << " " << i << " " << j << " " << info(i, j) << "\n";
  const std::string lines = full.str();
  const std::string short_file = " -2432.5\n" + lines.substr(0, lines.rfind(" 6 6"));
  std::string swapped = " -2432.5\n" + lines;
  swapped.replace(swapped.find(" 1 2 "), 5, " 2 1 ");
  std::string four_values = " -2432.5\n" + lines;
  four_values.insert(four_values.find('\n', four_values.find(" 1 2 ")), " 7");
  std::string indefinite = " -2432.5\n" + lines;
  const std::size_t at = indefinite.find(" 1 2 ");
  indefinite.replace(at, indefinite.find('\n', at) - at, " 1 2 -400");
  const struct {
    const char* file;  // nullptr: none
    std::string content, said;
  } refused[] = {
      {nullptr, "", "cannot find \"AvInfoCovs\""},
      {"AvInfoCovs", "", "\"AvInfoCovs\" is empty"},
      {"AvInfoCovs", short_file, "ends after line 21, before element 6 6 of 6: give every element of the upper triangle"},
      {"AvInfoCovs", swapped, "holds element 2 1, expected 1 2: give the upper triangle row by row"},
      {"AvInfoCovs", four_values,
       "line 3 of \"AvInfoCovs\" holds 4 values: give the row, the column and the element, 3 values"},
      {"AvInfoCovs", "#  Average information matrix: covariances\n -2432.5 5\n", "holds 5 components, this analysis has 6"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.said);
    TempDir dir;
    write_inputs(dir);
    if (c.file) dir.write(c.file, c.content);
    const RunResult r = run_tarsil(dir.path(), {"--best", "--readai", "--batch", "g2.par"});
    EXPECT_TRUE(stopped_with(r, c.said + "\n ... run option --readai needs the file \"AvInfoCovs\"")) << r.out;
    EXPECT_TRUE(stopped_with(r, " Approximation of sampling covariances failed\n -> ")) << r.out;
  }
  TempDir dir;
  write_inputs(dir);
  dir.write("AvInfoCovs", indefinite);
  const RunResult r = run_tarsil(dir.path(), {"--best", "--readai", "--batch", "g2.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_NE(r.out.find("not positive definite"), std::string::npos) << r.out;
  EXPECT_NE(dir.read("BestSoFar.out").find("Negative values for s.e. indicate failed approximation"), std::string::npos);
}

// The reduced-rank form of the bivariate model (ANALYSIS MUV PC, animal
// matrix of rank 2): the parameters are the elements of pivoted Cholesky
// factors, and --best --readai takes the information matrix on that scale
// from AvInfoParms, whose last lines give each factor's scale (log-scale
// diagonals or not) and pivot order. The sampling errors of the components
// and of the heritability of birth weight are the delta method worked out
// here, Var = J H^-1 J' with J = d Sigma / d theta at the best point, in
// the stored parameterisation: the one this run would choose itself, and
// another one (the residual factor in the other order, its diagonals on the
// log scale).
TEST(SamplingErrors, ReducedRankFromTheInformationOnTheFactors) {
  struct Stored {
    const char* name;
    std::vector<int> order[2];  // residual, animal (1-based)
    bool logs[2];
  };
  for (const Stored& c : {Stored{"own", {{2, 1}, {2, 1}}, {false, false}},
                          Stored{"other", {{1, 2}, {2, 1}}, {true, false}}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_inputs(dir);
    std::string par = kBivariate;
    par.replace(par.find("ANALYSIS MUV 2"), 14, "ANALYSIS MUV PC 2");
    par.replace(par.find("VAR animal 2"), 12, "VAR animal 2 2");
    dir.write("g2.par", par);
    std::ostringstream ai;
    ai.precision(17);
    ai << " -2432.5 6\n";
    for (int i = 1; i <= 6; ++i)
      for (int j = i; j <= 6; ++j) ai << " " << i << " " << j << " " << info(i, j) << "\n";
    ai << " \n";
    for (int m = 0; m < 2; ++m)
      ai << "Cholesky " << (c.logs[m] ? "T" : "F") << "  " << c.order[m][0] << "  " << c.order[m][1] << "\n";
    dir.write("AvInfoParms", ai.str());
    const RunResult r = run_tarsil(dir.path(), {"--best", "--readai", "--batch", "g2.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const std::string text = dir.read("BestSoFar.out");

    // J(component, parameter): each matrix's parameters M(1,1), M(2,1),
    // M(2,2) of M M' = Sigma(order, order), M(a,a) = exp(theta) on the log
    // scale; components (1,1), (1,2), (2,2) of Sigma.
    double jac[7][7] = {};
    for (int m = 0; m < 2; ++m) {
      const double* sg = kComp + 1 + 3 * m;
      const double full[2][2] = {{sg[0], sg[1]}, {sg[1], sg[2]}};
      const int o0 = c.order[m][0] - 1, o1 = c.order[m][1] - 1;
      double mm[2][2] = {};
      mm[0][0] = std::sqrt(full[o0][o0]);
      mm[1][0] = full[o1][o0] / mm[0][0];
      mm[1][1] = std::sqrt(full[o1][o1] - mm[1][0] * mm[1][0]);
      const int pa[3] = {0, 0, 1}, pb[3] = {0, 1, 1};  // parameter k is M(pb, pa)
      for (int k = 0; k < 3; ++k) {
        const int a = pa[k], b = pb[k];
        const double scale = c.logs[m] && a == b ? mm[a][a] : 1.0;
        // dS(i, j) = delta(i, b) M(j, a) + M(i, a) delta(j, b), S(i, j) = Sigma(order i, order j).
        for (int i = 0; i < 2; ++i)
          for (int j = i; j < 2; ++j) {
            const double d = ((i == b) ? mm[j][a] : 0.0) + ((j == b) ? mm[i][a] : 0.0);
            const int ti = c.order[m][i], tj = c.order[m][j];
            const int comp = 1 + 3 * m + (std::min(ti, tj) == 1 ? std::max(ti, tj) - 1 : 2);
            jac[comp][1 + 3 * m + k] += d * scale;
          }
      }
    }
    const auto H = inverse();
    double v[7][7] = {};
    for (int a = 1; a <= 6; ++a)
      for (int b = 1; b <= 6; ++b)
        for (int p = 1; p <= 6; ++p)
          for (int q = 1; q <= 6; ++q) v[a][b] += jac[a][p] * H[p][q] * jac[b][q];
    for (int k = 1; k <= 6; ++k) {
      const auto w = line_of(text, std::to_string(k), "COVS");
      ASSERT_GE(w.size(), 7u) << text;
      EXPECT_NEAR(std::stod(w[5]), kComp[k], 1e-5) << "component " << k;
      EXPECT_NEAR(std::stod(w[6]), std::sqrt(v[k][k]), 1e-5 * std::sqrt(v[k][k])) << "component " << k;
    }
    // Heritability of birth weight, a11 / (a11 + e11).
    const double a = kComp[4], p = kComp[4] + kComp[1];
    const double g1 = -a / (p * p), g4 = 1.0 / p - a / (p * p);
    const double se = std::sqrt(g1 * g1 * v[1][1] + 2 * g1 * g4 * v[1][4] + g4 * g4 * v[4][4]);
    const auto w = line_of(text, "4", "COVS");
    ASSERT_EQ(w.size(), 10u) << text;
    EXPECT_EQ(w[7], "vrat");
    EXPECT_NEAR(std::stod(w[9]), se, 6e-4);
  }
}

}  // namespace
}  // namespace tarsil::testing
