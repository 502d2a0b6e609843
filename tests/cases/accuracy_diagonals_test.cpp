// Accuracies in the solution files against the prior variance of each level,
// the diagonal of its effect's own relationship matrix times the variance.
//
// An autosomal and an X-linked effect of eight animals of both sexes, solved
// at given variances (--blup). The relationship matrices are formed densely
// here, the autosomal one by the tabular method and the X-linked one by the
// rules of X-linked inheritance (a female takes her sire's value whole and
// half her dam's, a male half his dam's only; a male's diagonal is 1/2, a
// female's 1 + F), each with its males scaled by the dosage-compensation
// factor where the PEDS line gives one; the mixed-model equations are
// solved densely for the solutions and prediction error variances. Then a
// Gaussian kernel among sites, whose diagonal is 1.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <ostream>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

struct Bird {
  int id, sire, dam, sex, herd;
  double y;
};

// Both sexes, with X-linked inbreeding of 1/2 in females 4, 6 and 8 (their
// sires carry an X of their dams' mothers) and autosomal inbreeding of 1/8
// in male 5.
const std::vector<Bird>& birds() {
  static const std::vector<Bird> b = {
      {1, 0, 0, 1, 1, 10.2}, {2, 0, 0, 2, 1, 9.1}, {3, 1, 2, 1, 1, 11.5}, {4, 3, 2, 2, 2, 8.7},
      {5, 1, 4, 1, 2, 12.3}, {6, 3, 2, 2, 1, 9.8}, {7, 5, 4, 1, 2, 10.9}, {8, 7, 2, 2, 2, 9.4},
  };
  return b;
}

constexpr int na = 8;
constexpr double var_a = 2.0, var_x = 1.0, var_e = 3.0;

// The X-linked relationship matrix, row by row from the parents' rows.
Matrix xlinked_tabular() {
  Matrix s = zeros(na);
  for (int i = 0; i < na; ++i) {
    const Bird& b = birds()[static_cast<std::size_t>(i)];
    const int si = b.sire - 1, di = b.dam - 1;
    const bool female = b.sex == 2;
    for (int j = 0; j < i; ++j)
      s[i][j] = s[j][i] = (female && si >= 0 ? s[si][j] : 0.0) + (di >= 0 ? 0.5 * s[di][j] : 0.0);
    s[i][i] = female ? 1.0 + (si >= 0 && di >= 0 ? s[si][di] : 0.0) : 0.5;
  }
  return s;
}

// Γ R Γ with Γ = diag(gamma for males, 1 for females).
void scale_males(Matrix& r, double gamma) {
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j) {
      if (birds()[static_cast<std::size_t>(i)].sex == 1) r[i][j] *= gamma;
      if (birds()[static_cast<std::size_t>(j)].sex == 1) r[i][j] *= gamma;
    }
}

struct Expected {
  Matrix a, s;                   // the two relationship matrices
  std::vector<double> sol, pev;  // herd 1, 2, autosomal 1..8, X-linked 1..8
};

// y = herd + autosomal + X-linked + residual, the coefficient matrix C and
// the right-hand sides in units of the residual variance; PEV = σe² C⁻¹.
Expected dense_model(double gamma, bool autosomal_scaled) {
  Expected e;
  std::vector<std::array<int, 3>> ped;
  for (const Bird& b : birds()) ped.push_back({b.id, b.sire, b.dam});
  const std::vector<double> a = tabular_nrm(ped);  // column by column
  e.a = zeros(na);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j) e.a[i][j] = a[static_cast<std::size_t>(j * na + i)];
  e.s = xlinked_tabular();
  if (autosomal_scaled) scale_males(e.a, gamma);
  scale_males(e.s, gamma);
  const Matrix ainv = inverse(e.a), sinv = inverse(e.s);
  const int n = 2 + 2 * na;
  Matrix c = zeros(n);
  std::vector<double> rhs(static_cast<std::size_t>(n), 0.0);
  for (const Bird& b : birds()) {
    const int cols[3] = {b.herd - 1, 2 + b.id - 1, 2 + na + b.id - 1};
    for (int p : cols) {
      rhs[static_cast<std::size_t>(p)] += b.y;
      for (int q : cols) c[p][q] += 1.0;
    }
  }
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j) {
      c[2 + i][2 + j] += ainv[i][j] * var_e / var_a;
      c[2 + na + i][2 + na + j] += sinv[i][j] * var_e / var_x;
    }
  const Matrix ci = inverse(c);
  e.sol = solve(c, rhs);
  for (int i = 0; i < n; ++i) e.pev.push_back(var_e * ci[i][i]);
  return e;
}

std::string parameter_file(const std::string& sex_item) {
  return "DATA d.dat\nanimal\nanimalx\nherd 2\ny\nEND\nPEDS p.ped " + sex_item +
         "\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nRAN animalx SEX\nTRAIT y\nEND MODEL\n"
         "VAR animal 1\n2\nVAR animalx 1\n1\nVAR residual 1\n3\n";
}

void write_fixture(const TempDir& dir, const std::string& sex_item) {
  std::string ped, dat;
  for (const Bird& b : birds()) {
    ped += std::to_string(b.id) + " " + std::to_string(b.sire) + " " + std::to_string(b.dam) + " " +
           std::to_string(b.sex) + "\n";
    dat += std::to_string(b.id) + " " + std::to_string(b.id) + " " + std::to_string(b.herd) + " " +
           std::to_string(b.y) + "\n";
  }
  dir.write("p.ped", ped);
  dir.write("d.dat", dat);
  dir.write("m.par", parameter_file(sex_item));
}

struct Line {
  double sol, se, acc, inbr;
};
// The level lines of a solution file by identity (the heading left out).
std::map<int, Line> solution_lines(const std::string& text) {
  std::map<int, Line> s;
  for (const auto& w : words_by_line(text))
    if (w.size() >= 6 && w[0] != "Run")
      s[std::stoi(w[1])] = {std::stod(w[3]), std::stod(w[4]), std::stod(w[5]), w.size() >= 7 ? std::stod(w[6]) : 0.0};
  return s;
}

struct DosageCase {
  const char* name;
  const char* sex_item;   // the item of the PEDS line
  double gamma;           // the factor for males
  bool autosomal_scaled;  // a negative factor scales the autosomal matrix too
};

void PrintTo(const DosageCase& c, std::ostream* os) { *os << c.name; }

class XLinkedAccuracy : public ::testing::TestWithParam<DosageCase> {};

// Every level of both effects: solution, standard error, accuracy against
// the prior variance R_ii σ² of the level's own matrix R, and the inbreeding
// coefficient of the level in that matrix.
TEST_P(XLinkedAccuracy, AgainstTheDenseRelationshipMatrices) {
  const DosageCase& dc = GetParam();
  TempDir dir;
  write_fixture(dir, dc.sex_item);
  const RunResult r = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // The model summary names each effect's own relationship matrix.
  std::map<std::string, std::string> option;
  for (const auto& w : words_by_line(dir.read("SumModel.out")))
    if (w.size() == 4 && w[1].front() == '"') option[w[1]] = w[3];
  EXPECT_EQ(option["\"animal\""], "NRM") << dir.read("SumModel.out");
  EXPECT_EQ(option["\"animalx\""], "SEX") << dir.read("SumModel.out");
  const Expected e = dense_model(dc.gamma, dc.autosomal_scaled);
  // The X-linked inbreeding of the fixture: males none, females 4, 6, 8 one half.
  for (int i : {1, 3, 5, 7}) EXPECT_DOUBLE_EQ(e.s[i - 1][i - 1], 0.5 * dc.gamma * dc.gamma);
  for (int i : {4, 6, 8}) EXPECT_DOUBLE_EQ(e.s[i - 1][i - 1], 1.5);
  const struct {
    const char* file;
    const Matrix& rel;
    int offset;
    double var;
    bool xlinked;
  } effects[] = {{"RnSoln_animal.dat", e.a, 2, var_a, false}, {"RnSoln_animalx.dat", e.s, 2 + na, var_x, true}};
  for (const auto& eff : effects) {
    const auto lines = solution_lines(dir.read(eff.file));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(na)) << dir.read(eff.file);
    for (const Bird& b : birds()) {
      SCOPED_TRACE(std::string(eff.file) + " animal " + std::to_string(b.id));
      const Line& l = lines.at(b.id);
      const std::size_t q = static_cast<std::size_t>(eff.offset + b.id - 1);
      const double rii = eff.rel[b.id - 1][b.id - 1];
      // Males carry no X-linked inbreeding; the column shows F, not γ²-scaled values.
      const double unscaled = b.sex == 1 && (eff.xlinked || dc.autosomal_scaled) ? rii / (dc.gamma * dc.gamma) : rii;
      const double f = eff.xlinked && b.sex == 1 ? 0.0 : unscaled - 1.0;
      EXPECT_NEAR(l.sol, e.sol[q], 1e-5 * std::max(1.0, std::abs(e.sol[q])));
      EXPECT_NEAR(l.se, std::sqrt(e.pev[q]), 1e-5 * std::sqrt(e.pev[q]));
      const double r2 = 1.0 - e.pev[q] / (rii * eff.var);
      EXPECT_NEAR(l.acc, r2 > 0.0 ? std::sqrt(r2) : 0.0, 6e-4);  // three decimals
      EXPECT_NEAR(l.inbr, 100.0 * f, 6e-4);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dosage, XLinkedAccuracy,
    ::testing::Values(DosageCase{"NoFactor", "+SEX", 1.0, false}, DosageCase{"FullCompensation", "+SEX2", 2.0, false},
                      DosageCase{"NegativeFactorScalesBoth", "+SEX-1.5", 1.5, true}),
    [](const ::testing::TestParamInfo<DosageCase>& i) { return std::string(i.param.name); });

// An estimation reports the factor under the X-linked effect, which the
// relationship set-up has by then marked as pedigree-based like any other.
TEST(XLinkedAccuracy, EstimatesSummaryGivesTheDosageFactor) {
  TempDir dir;
  write_fixture(dir, "+SEX2");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const std::string sum = dir.read("SumEstimates.out");
  const std::size_t x = sum.find("\"animalx\"");
  ASSERT_NE(x, std::string::npos) << sum;
  EXPECT_NE(sum.find("      Dosage comp. factor  =      2.0000", x), std::string::npos) << sum;
  EXPECT_EQ(sum.find("Dosage comp. factor"), sum.find("Dosage comp. factor", x)) << sum;
}

// Sites along a line with a Gaussian kernel exp(-d²/b²) of their squared
// distances as relationship matrix: y = mean + site + residual.
TEST(KernelAccuracy, AgainstTheDenseKernel) {
  constexpr int ns = 6;
  const double pos[ns] = {0.0, 0.5, 1.3, 2.0, 3.1, 3.5};
  const double band = 2.0, var_s = 0.5, var_r = 0.5;
  TempDir dir;
  std::ostringstream gin, data;
  gin << " 0.0\n";
  for (int i = 1; i <= ns; ++i)
    for (int j = 1; j <= i; ++j)
      gin << ' ' << j << ' ' << i << ' ' << (pos[i - 1] - pos[j - 1]) * (pos[i - 1] - pos[j - 1]) << "\n";
  dir.write("site.gin", gin.str());
  data.precision(17);
  std::vector<std::pair<int, double>> records;  // site, y
  for (int r = 0; r < 4; ++r)  // in the order of the subjects
    for (int s = 1; s <= ns; ++s) {
      if (s == 3 && r > 0) continue;  // site 3 with one record only
      const int id = s + ns * r;
      const double y = 10.0 + std::sin(pos[s - 1]) + 0.7 * std::sin(1.7 * id + 0.3 * r);
      records.emplace_back(s, y);
      data << id << ' ' << s << ' ' << y << "\n";
    }
  dir.write("d.dat", data.str());
  dir.write("k.par", "DATA d.dat\nid 60\nsite 6\ny\nEND\nANALYSIS UNI\nMODEL\nSUBJ id\nMU\nRAN site GIN\nTRAIT y\nEND MODEL\n"
                     "VAR site 1\n0.5\nVAR residual 1\n0.5\nSPECIAL\nKERNEL site 2.0\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--blup", "--batch", "k.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;

  Matrix k = zeros(ns);
  for (int i = 0; i < ns; ++i)
    for (int j = 0; j < ns; ++j) k[i][j] = std::exp(-(pos[i] - pos[j]) * (pos[i] - pos[j]) / (band * band));
  const Matrix kinv = inverse(k);
  const int n = 1 + ns;
  Matrix c = zeros(n);
  for (const auto& rec : records)
    for (int p : {0, rec.first})
      for (int q : {0, rec.first}) c[p][q] += 1.0;
  for (int i = 0; i < ns; ++i)
    for (int j = 0; j < ns; ++j) c[1 + i][1 + j] += kinv[i][j] * var_r / var_s;
  const Matrix ci = inverse(c);
  const auto lines = solution_lines(dir.read("RnSoln_site.dat"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(ns)) << dir.read("RnSoln_site.dat");
  for (int s = 1; s <= ns; ++s) {
    SCOPED_TRACE("site " + std::to_string(s));
    const double pev = var_r * ci[s][s];
    EXPECT_NEAR(lines.at(s).se, std::sqrt(pev), 1e-5 * std::sqrt(pev));
    EXPECT_NEAR(lines.at(s).acc, std::sqrt(1.0 - pev / var_s), 6e-4);  // three decimals
  }
}

}  // namespace
}  // namespace tarsil::testing
