// The worked examples of examples/ that solve the mixed-model equations at
// given variances or simulate data, each run as the manual says: the
// solutions against the equations solved densely here from the example's
// files, the simulated values against the moments the model implies. And
// the manual's parameter files are the files of examples/, word for word.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_nrm.h"
#include "example_checks.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using Rows = std::vector<std::vector<double>>;

long as_long(double x) { return std::lround(x); }

// Solutions by level code from a solution file (column heading first).
std::map<long, double> solutions_by_code(const std::string& text) {
  std::map<long, double> s;
  const auto lines = words_by_line(text);
  for (std::size_t l = 1; l < lines.size(); ++l)
    if (lines[l].size() >= 4) s[std::stol(lines[l][1])] = std::stod(lines[l][3]);
  return s;
}

// The solutions of the fixed effect named in FixSolutions.out, by code.
std::map<long, double> fixed_solutions(const std::string& text, const std::string& effect) {
  std::map<long, double> s;
  for (const auto& w : words_by_line(text))
    if (w.size() >= 5 && w[1] == effect && w[0].find_first_not_of("0123456789") == std::string::npos)
      s[std::stol(w[2])] = std::stod(w[4]);
  return s;
}

// Dense numerator relationships of animals 1..n in order.
Matrix nrm_matrix(const std::string& ped_text) {
  const std::vector<double> a = tabular_nrm(read_pedigree(ped_text));
  const int n = static_cast<int>(std::lround(std::sqrt(a.size())));
  Matrix m = zeros(n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) m[i][j] = a[static_cast<std::size_t>(j) * n + i];
  return m;
}

Matrix product(const Matrix& a, const Matrix& b) {
  Matrix c = zeros(static_cast<int>(a.size()), static_cast<int>(b[0].size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < b.size(); ++k)
      for (std::size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][k] * b[k][j];
  return c;
}

Matrix transpose(const Matrix& a) {
  Matrix t = zeros(static_cast<int>(a[0].size()), static_cast<int>(a.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}

// Run three times in the same folder: the second run takes over the order
// and the factor's structure the first one stored, the third (the order
// files removed) the stored pattern of the equations; each gives the
// solutions of the first.
TEST(WorkedExamples, GeneticGroupsAgainstGeneralisedLeastSquares) {
  TempDir dir;
  copy_example(dir, "groups");
  // calf sex sire dam gain; pedigree animal sire dam (unused) and the
  // groups' proportions times 10000.
  const Rows recs = numbers_by_line(dir.read("groups.dat"));
  const Rows ped = numbers_by_line(dir.read("groups.ped"));
  const int n = static_cast<int>(recs.size()), na = static_cast<int>(ped.size());
  std::string plain;
  for (const auto& p : ped)
    plain += std::to_string(as_long(p[0])) + " " + std::to_string(as_long(p[1])) + " " + std::to_string(as_long(p[2])) + "\n";
  const Matrix a = nrm_matrix(plain);
  Matrix q = zeros(na, 2), z = zeros(n, na), w = zeros(n, 3);
  for (int i = 0; i < na; ++i)
    for (int k = 0; k < 2; ++k) q[i][k] = ped[i][static_cast<std::size_t>(4 + k)] / 10000.0;
  std::vector<double> y;
  for (int i = 0; i < n; ++i) {
    z[i][static_cast<std::size_t>(as_long(recs[i][0]) - 1)] = 1.0;
    w[i][static_cast<std::size_t>(as_long(recs[i][1]) - 1)] = 1.0;  // sex 1, 2
    y.push_back(recs[i][4]);
  }
  // Fixed: sex and group 2 (group 1 set to zero, so that the columns are
  // of full rank); V = 20 Z A Z' + 40 I.
  const Matrix zq = product(z, q);
  for (int i = 0; i < n; ++i) w[i][2] = zq[i][1];
  Matrix v = product(product(z, a), transpose(z));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) v[i][j] = 20.0 * v[i][j] + (i == j ? 40.0 : 0.0);
  const Matrix vi = inverse(v);
  const Matrix wv = product(transpose(w), vi);
  Matrix ywv = zeros(3, 1);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < n; ++i) ywv[k][0] += wv[k][static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(i)];
  std::vector<double> rhs = {ywv[0][0], ywv[1][0], ywv[2][0]};
  const std::vector<double> beta = solve(product(wv, w), rhs);
  std::vector<double> e(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) e[i] = y[i] - (w[i][0] * beta[0] + w[i][1] * beta[1] + w[i][2] * beta[2]);
  // u = 20 A Z' V^-1 e; the animal's total genetic value u* = u + Q g.
  const Matrix azv = product(product(a, transpose(z)), vi);
  std::vector<double> ustar(static_cast<std::size_t>(na));
  for (int i = 0; i < na; ++i) {
    double u = 0.0;
    for (int j = 0; j < n; ++j) u += 20.0 * azv[i][j] * e[static_cast<std::size_t>(j)];
    ustar[i] = u + q[i][1] * beta[2];
  }
  double ybar = 0.0;
  for (double x : y) ybar += x / n;

  std::string first_calves, first_groups;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + " in the folder");
    if (run == 3) {
      ASSERT_TRUE(dir.exists("adjacency.bin"));
      std::filesystem::remove(dir.path() / "eqnsorder.bin");
      std::filesystem::remove(dir.path() / "symbfact.bin");
    }
    const RunResult r = run_tarsil(dir.path(), {"--blup", "--batch", "groups.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    expect_plain_screen_and_log(r, dir.path());
    if (run == 1) {
      first_calves = dir.read("RnSoln_calf.dat");
      first_groups = dir.read("RnSoln_group.dat");
    } else {
      EXPECT_EQ(r.out.find("Previous equation ordering found") != std::string::npos, run == 2) << r.out;
      EXPECT_EQ(dir.read("RnSoln_calf.dat"), first_calves);
      EXPECT_EQ(dir.read("RnSoln_group.dat"), first_groups);
    }
    const auto u = solutions_by_code(dir.read("RnSoln_calf.dat"));
    // Each group is listed under its number.
    std::map<long, double> by_group;
    for (const auto& line : numbers_by_line(dir.read("RnSoln_group.dat"))) by_group[as_long(line[1])] = line[3];
    ASSERT_EQ(by_group.size(), 2u) << dir.read("RnSoln_group.dat");
    ASSERT_TRUE(by_group.count(1) && by_group.count(2)) << dir.read("RnSoln_group.dat");
    const std::vector<double> groups = {by_group.at(1), by_group.at(2)};
    ASSERT_EQ(u.size(), static_cast<std::size_t>(na));
    const auto sex = fixed_solutions(dir.read("FixSolutions.out"), "sex");
    ASSERT_EQ(sex.size(), 2u) << dir.read("FixSolutions.out");
    // The program's total genetic values, and the estimable functions.
    std::vector<double> program(static_cast<std::size_t>(na));
    for (int i = 0; i < na; ++i) program[i] = u.at(i + 1) + q[i][0] * groups[0] + q[i][1] * groups[1];
    constexpr double tol = 3e-5;  // six significant digits in the files
    EXPECT_NEAR(groups[1] - groups[0], beta[2], tol);
    EXPECT_NEAR(sex.at(1) - sex.at(2), beta[0] - beta[1], tol);
    for (int i = 0; i < na; ++i) {
      EXPECT_NEAR(program[i] - program[0], ustar[i] - ustar[0], tol) << "animal " << i + 1;
      // Sex plus genetic value, on the scale of the data (the program
      // solves for records taken about their mean).
      EXPECT_NEAR(sex.at(1) + ybar + program[i], beta[0] + ustar[i], tol) << "animal " << i + 1;
    }
  }
}

TEST(WorkedExamples, SingleStepSolutionsAgainstTheDenseEquations) {
  OneThread one;
  TempDir dir;
  copy_example(dir, "single_step");
  const RunResult r = run_tarsil(dir.path(), {"--s1step", "--batch", "single_step.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  expect_plain_screen_and_log(r, dir.path());
  EXPECT_NE(r.out.find("Iterative solution converged"), std::string::npos) << r.out;

  // H-inverse from the pedigree and the genotypes, as the manual says:
  // G = Z Z' / sum 2pq (Z the allele counts less twice their frequency
  // among the genotyped animals), blended 95:5 with A22;
  // H^-1 = A^-1 + [0 0; 0 G^-1 - A22^-1].
  const Matrix a = nrm_matrix(dir.read("single_step.ped"));
  const int na = static_cast<int>(a.size());
  const Rows genos = numbers_by_line(dir.read("genotypes.txt"));
  const int ng = static_cast<int>(genos.size());
  const std::size_t nsnp = genos[0].size() - 1;
  std::vector<double> freq(nsnp, 0.0);
  for (const auto& g : genos)
    for (std::size_t k = 0; k < nsnp; ++k) freq[k] += g[k + 1] / (2.0 * ng);
  double sum2pq = 0.0;
  for (double p : freq) sum2pq += 2.0 * p * (1.0 - p);
  Matrix gm = zeros(ng), a22 = zeros(ng);
  for (int i = 0; i < ng; ++i)
    for (int j = 0; j < ng; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < nsnp; ++k) s += (genos[i][k + 1] - 2.0 * freq[k]) * (genos[j][k + 1] - 2.0 * freq[k]);
      a22[i][j] = a[static_cast<std::size_t>(as_long(genos[i][0]) - 1)][static_cast<std::size_t>(as_long(genos[j][0]) - 1)];
      gm[i][j] = 0.95 * s / sum2pq + 0.05 * a22[i][j];
    }
  Matrix hinv = inverse(a);
  const Matrix gi = inverse(gm), ai = inverse(a22);
  for (int i = 0; i < ng; ++i)
    for (int j = 0; j < ng; ++j)
      hinv[static_cast<std::size_t>(as_long(genos[i][0]) - 1)][static_cast<std::size_t>(as_long(genos[j][0]) - 1)] +=
          gi[i][j] - ai[i][j];
  double logdet_hinv = 0.0;
  inverse(hinv, &logdet_hinv);

  // The example's inverse file holds that matrix (lower triangle by rows,
  // log |H| first), and its codes mark the genotyped animals.
  {
    std::istringstream in(dir.read("animal.gin"));
    double logdet_h = 0.0;
    in >> logdet_h;
    EXPECT_NEAR(logdet_h, -logdet_hinv, 1e-6);
    std::set<std::pair<int, int>> given;
    for (int c, rr; in >> c >> rr;) {
      double x = 0.0;
      in >> x;
      ASSERT_LE(c, rr);
      given.insert({c, rr});
      EXPECT_NEAR(x, hinv[rr - 1][c - 1], 1e-9 * std::max(1.0, std::abs(x))) << c << " " << rr;
    }
    std::size_t nonzero = 0;
    for (int i = 0; i < na; ++i)
      for (int j = 0; j <= i; ++j)
        if (std::abs(hinv[i][j]) > 1e-12) ++nonzero;
    EXPECT_EQ(given.size(), nonzero);
    std::set<long> genotyped;
    for (const auto& g : genos) genotyped.insert(as_long(g[0]));
    for (const auto& c : numbers_by_line(dir.read("animal.codes")))
      EXPECT_EQ(as_long(c[2]), genotyped.count(as_long(c[1])) ? 2 : 1) << as_long(c[1]);
  }

  // The equations: hys, sex and age fixed (a full-rank set of columns),
  // animals with H-inverse times 4 / 3.
  const Rows recs = numbers_by_line(dir.read("single_step.dat"));  // animal hys sex age y
  std::map<long, int> hys, sex;
  for (const auto& rec : recs) {
    hys.emplace(as_long(rec[1]), 0);
    sex.emplace(as_long(rec[2]), 0);
  }
  int p = 0;
  for (auto& [code, col] : hys) col = p++;
  bool first = true;
  for (auto& [code, col] : sex) col = first ? (first = false, -1) : p++;
  const int age_col = p++;
  const int neq = p + na;
  Matrix c = zeros(neq);
  std::vector<double> rhs(static_cast<std::size_t>(neq), 0.0);
  for (const auto& rec : recs) {
    std::vector<std::pair<int, double>> row = {{hys.at(as_long(rec[1])), 1.0}, {age_col, rec[3]},
                                               {p + static_cast<int>(as_long(rec[0])) - 1, 1.0}};
    if (sex.at(as_long(rec[2])) >= 0) row.push_back({sex.at(as_long(rec[2])), 1.0});
    for (const auto& [i, xi] : row) {
      rhs[static_cast<std::size_t>(i)] += xi * rec[4];
      for (const auto& [j, xj] : row) c[i][j] += xi * xj;
    }
  }
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j) c[p + i][p + j] += hinv[i][j] * 4.0 / 3.0;
  const std::vector<double> x = solve(c, rhs);
  const auto sol = solutions_by_code(dir.read("RnSoln_animal.dat"));
  ASSERT_EQ(sol.size(), static_cast<std::size_t>(na));
  for (int i = 0; i < na; ++i) EXPECT_NEAR(sol.at(i + 1), x[static_cast<std::size_t>(p + i)], 1e-4) << "animal " << i + 1;
}

// The equations of the SNP-BLUP example formed densely from its files:
// [X Z W]'[X Z W] / ve + diag(0, I / vg, A^-1 / va), X sex, Z the allele
// counts of genotypes.txt centred by twice their frequency among the
// animals, W (with va above 0) the animals of the records with the
// relationships of the pedigree ped (parents before their offspring); the
// records about their mean, as the program takes them. Solutions and
// inverse in the order sex 1, sex 2, markers, animals by code.
struct SnpBlupDense {
  std::vector<double> x;
  Matrix cinv;
  std::map<long, std::vector<double>> z;  // centred counts by animal
};
SnpBlupDense snp_blup_dense(const TempDir& dir, double vg, double ve, double va = 0.0, const Rows& ped = {},
                            double scale = 1.0) {
  SnpBlupDense d;
  const Rows genos = numbers_by_line(dir.read("genotypes.txt"));  // code, counts
  const Rows recs = numbers_by_line(dir.read("snp_blup.dat"));    // animal snp sex y
  const int n = static_cast<int>(genos.size());
  const int nsnp = static_cast<int>(genos[0].size()) - 1;
  std::vector<double> two_p(static_cast<std::size_t>(nsnp), 0.0);
  for (const auto& g : genos)
    for (int k = 0; k < nsnp; ++k) two_p[static_cast<std::size_t>(k)] += g[static_cast<std::size_t>(k + 1)] / n;
  for (const auto& g : genos) {
    std::vector<double> row;
    for (int k = 0; k < nsnp; ++k)
      row.push_back(scale * (g[static_cast<std::size_t>(k + 1)] - two_p[static_cast<std::size_t>(k)]));
    d.z[as_long(g[0])] = row;
  }
  std::map<long, int> animal;  // code -> position in the pedigree
  for (const auto& p : ped) animal.emplace(as_long(p[0]), static_cast<int>(animal.size()));
  const int na = va > 0.0 ? static_cast<int>(ped.size()) : 0;
  double ybar = 0.0;
  for (const auto& rec : recs) ybar += rec[3] / static_cast<double>(recs.size());
  const int neq = 2 + nsnp + na;
  Matrix c = zeros(neq);
  std::vector<double> rhs(static_cast<std::size_t>(neq), 0.0);
  for (const auto& rec : recs) {
    std::vector<double> w(static_cast<std::size_t>(neq), 0.0);
    w[static_cast<std::size_t>(as_long(rec[2]) - 1)] = 1.0;
    const std::vector<double>& g = d.z.at(as_long(rec[0]));
    for (int k = 0; k < nsnp; ++k) w[static_cast<std::size_t>(2 + k)] = g[static_cast<std::size_t>(k)];
    if (na > 0) w[static_cast<std::size_t>(2 + nsnp + animal.at(as_long(rec[0])))] = 1.0;
    for (int i = 0; i < neq; ++i) {
      rhs[static_cast<std::size_t>(i)] += w[static_cast<std::size_t>(i)] * (rec[3] - ybar) / ve;
      for (int j = 0; j < neq; ++j) c[i][j] += w[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(j)] / ve;
    }
  }
  for (int k = 2; k < 2 + nsnp; ++k) c[k][k] += 1.0 / vg;
  if (na > 0) {
    Matrix a = zeros(na);
    for (int i = 0; i < na; ++i) {
      const auto& p = ped[static_cast<std::size_t>(i)];
      const int s = p[1] > 0 ? animal.at(as_long(p[1])) : -1, m = p[2] > 0 ? animal.at(as_long(p[2])) : -1;
      for (int j = 0; j < i; ++j) a[i][j] = a[j][i] = (s >= 0 ? 0.5 * a[j][s] : 0.0) + (m >= 0 ? 0.5 * a[j][m] : 0.0);
      a[i][i] = 1.0 + (s >= 0 && m >= 0 ? 0.5 * a[s][m] : 0.0);
    }
    const Matrix ainv = inverse(a);
    for (int i = 0; i < na; ++i)
      for (int j = 0; j < na; ++j) c[2 + nsnp + i][2 + nsnp + j] += ainv[i][j] / va;
  }
  d.x = solve(c, rhs);
  d.cinv = inverse(c);
  return d;
}

double solution_tolerance(double v) { return 5e-6 + 1e-5 * std::abs(v); }

// The marker lines of RnSoln_snp.dat (one per marker, column Tr) against
// the dense solutions, standard errors and accuracies; the sex solutions.
void expect_marker_solutions(const TempDir& dir, const SnpBlupDense& d, int nsnp, double vg) {
  const auto lines = words_by_line(dir.read("RnSoln_snp.dat"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(nsnp) + 1);
  for (int k = 1; k <= nsnp; ++k) {
    const auto& w = lines[static_cast<std::size_t>(k)];
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(std::stoi(w[2]), k);
    const double sol = d.x[static_cast<std::size_t>(1 + k)], pev = d.cinv[1 + k][1 + k];
    EXPECT_NEAR(std::stod(w[3]), sol, solution_tolerance(sol)) << "marker " << k;
    EXPECT_NEAR(std::stod(w[4]), std::sqrt(pev), solution_tolerance(std::sqrt(pev))) << "marker " << k;
    EXPECT_NEAR(std::stod(w[5]), std::sqrt(1.0 - pev / vg), 1e-3) << "marker " << k;
  }
  const auto sex = fixed_solutions(dir.read("FixSolutions.out"), "sex");
  ASSERT_EQ(sex.size(), 2u);
  EXPECT_NEAR(sex.at(1), d.x[0], solution_tolerance(d.x[0]));
  EXPECT_NEAR(sex.at(2), d.x[1], solution_tolerance(d.x[1]));
}

// SNP-BLUP as the manual runs it: the marker effects, their standard
// errors and accuracies, and the sex solutions against the dense
// equations; the example's genotype file holds the centred counts, one
// line per animal in ascending order of its code.
TEST(WorkedExamples, SnpBlupMarkerEffectsAgainstTheDenseEquations) {
  TempDir dir;
  copy_example(dir, "snp_blup");
  const RunResult r = run_tarsil(dir.path(), {"--snpb", "--batch", "snp_blup.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  expect_plain_screen_and_log(r, dir.path());
  const double vg = 0.1, ve = 1.0;  // the variances of snp_blup.par
  const SnpBlupDense d = snp_blup_dense(dir, vg, ve);
  {
    const Rows baf = numbers_by_line(dir.read("animal_USR12.baf"));
    ASSERT_EQ(baf.size(), d.z.size());
    std::size_t l = 0;
    for (const auto& [code, row] : d.z) {
      ASSERT_EQ(baf[l].size(), row.size()) << "line " << l + 1;
      for (std::size_t k = 0; k < row.size(); ++k) EXPECT_NEAR(baf[l][k], row[k], 1e-12) << "animal " << code;
      ++l;
    }
  }
  expect_marker_solutions(dir, d, 12, vg);
  // RRCovars_snp.dat: the code and level of the marker effect's one level,
  // then the upper triangle by rows of the markers' block of the inverse.
  std::vector<double> covs;
  for (const auto& row : numbers_by_line(dir.read("RRCovars_snp.dat"))) covs.insert(covs.end(), row.begin(), row.end());
  ASSERT_EQ(covs.size(), 2u + 78u);
  EXPECT_EQ(covs[0], 1.0);
  EXPECT_EQ(covs[1], 1.0);
  std::size_t at = 2;
  for (int k = 0; k < 12; ++k)
    for (int j = k; j < 12; ++j, ++at) {
      const double want = d.cinv[2 + k][2 + j];
      EXPECT_NEAR(covs[at], want, 1e-7 * std::fabs(want) + 1e-12) << "markers " << k + 1 << ", " << j + 1;
    }
}

// Genotypes scaled by 5e99, close to the largest size taken (1e100): the
// marker effects and their standard errors of about 1e-100 are written with
// the E of their three-digit exponents, and equal the dense solutions to
// 1e-5 of their size.
TEST(WorkedExamples, SnpBlupWithGenotypesNearTheLargestSize) {
  constexpr double scale = 5e99;
  TempDir dir;
  copy_example(dir, "snp_blup");
  std::string baf;
  for (const auto& row : numbers_by_line(dir.read("animal_USR12.baf"))) {
    std::ostringstream line;
    line.precision(17);
    for (double g : row) line << " " << g * scale;
    baf += line.str() + "\n";
  }
  dir.write("animal_USR12.baf", baf);
  const RunResult r = run_tarsil(dir.path(), {"--snpb", "--batch", "snp_blup.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const SnpBlupDense d = snp_blup_dense(dir, 0.1, 1.0, 0.0, {}, scale);
  const auto lines = words_by_line(dir.read("RnSoln_snp.dat"));
  ASSERT_EQ(lines.size(), 13u);
  const std::regex three_digits(R"(^-?0?\.\d{6}E-1\d\d$)");
  int with_three = 0;
  for (int k = 1; k <= 12; ++k) {
    const auto& w = lines[static_cast<std::size_t>(k)];
    ASSERT_GE(w.size(), 6u);
    const double sol = d.x[static_cast<std::size_t>(1 + k)], se = std::sqrt(d.cinv[1 + k][1 + k]);
    for (int c : {3, 4}) {
      const std::string& field = w[static_cast<std::size_t>(c)];
      std::size_t used = 0;
      const double v = std::stod(field, &used);
      EXPECT_EQ(used, field.size()) << "marker " << k << ": " << field;
      with_three += std::regex_match(field, three_digits) ? 1 : 0;
      const double want = c == 3 ? sol : se;
      EXPECT_NEAR(v, want, 1e-5 * std::fabs(want)) << "marker " << k << ", column " << c + 1;
    }
  }
  EXPECT_GE(with_three, 12);
}

// With a polygenic effect of the animal (a random regression of order 1,
// basis ONE, NRM) on a pedigree of three columns: the marker effects and
// the animals' solutions against the dense equations.
TEST(WorkedExamples, SnpBlupWithAPolygenicEffect) {
  TempDir dir;
  copy_example(dir, "snp_blup");
  std::string ped;
  for (int i = 101; i <= 140; ++i)
    ped += std::to_string(i) + (i <= 110 ? std::string(" 0 0") : " " + std::to_string(101 + (i * 3) % 5) + " " +
                                                                   std::to_string(106 + (i * 7) % 5)) + "\n";
  dir.write("snp_blup.ped", ped);
  std::string par = dir.read("snp_blup.par");
  par.replace(par.find("END\nANALYSIS RR"), 15, "END\nPEDS snp_blup.ped\nANALYSIS RR");
  par.replace(par.find("RRC animal"), 10, "RAN animal(1,ONE) NRM\nRRC animal");
  par.replace(par.find("VAR residual"), 12, "VAR animal 1\n0.4\nVAR residual");
  dir.write("poly.par", par);
  const RunResult r = run_tarsil(dir.path(), {"--snpb", "--batch", "poly.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const SnpBlupDense d = snp_blup_dense(dir, 0.1, 1.0, 0.4, numbers_by_line(ped));
  expect_marker_solutions(dir, d, 12, 0.1);
  const auto sol = solutions_by_code(dir.read("RnSoln_animal.dat"));
  ASSERT_EQ(sol.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    const double want = d.x[static_cast<std::size_t>(14 + i)];
    EXPECT_NEAR(sol.at(101 + i), want, solution_tolerance(want)) << "animal " << 101 + i;
  }
}

// A marker effect whose markers the data do not give is refused before
// anything is solved, naming the effect, or the genotype file and line.
TEST(WorkedExamples, SnpBlupRefusesMarkersTheDataDoNotGive) {
  const std::string example = read_file(source_path("examples/snp_blup/snp_blup.par"));
  const std::string genotypes = read_file(source_path("examples/snp_blup/animal_USR12.baf"));
  const std::string plain =
      "DATA snp_blup.dat\nanimal 40\nsnp 1\nsex 2\ny\nEND\nANALYSIS UNI\nMODEL\nFIX sex\nRAN animal IDE\n"
      "TRAIT y\nEND MODEL\nVAR animal 1\n0.1\nVAR residual 1\n1.0\nSPECIAL\nMARKER animal 12\nEND\n";
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  std::istringstream lines(genotypes);
  std::vector<std::string> line;
  for (std::string l; std::getline(lines, l);) line.push_back(l + "\n");
  auto joined = [&](std::size_t from, std::size_t to) {
    std::string t;
    for (std::size_t i = from; i < to; ++i) t += line[i];
    return t;
  };
  struct Case {
    const char* name;
    std::string par, baf;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"a plain random effect", plain, genotypes,
       {"Marker effect \"animal\" (SPECIAL line MARKER animal 12): the data give it no genotypes",
        "... it is fitted as an ordinary random effect, one equation per code of its data column"}},
      {"a regression on polynomials", replaced(example, "snp(12,USR)", "snp(12,LEG)"), genotypes,
       {"Marker effect \"snp\" (SPECIAL line MARKER snp 12): the data give it no genotypes",
        "... it is a random regression on functions of the program"}},
      {"another number of markers", replaced(example, "MARKER snp 12", "MARKER snp 10"), genotypes,
       {"Marker effect \"snp\" (SPECIAL line MARKER snp 10): the data give 12 markers, not 10",
        "the genotypes in \"animal_USR12.baf\""}},
      {"a short line", example, joined(0, 2) + replaced(line[2], " -0.625", "") + joined(3, line.size()),
       {"Genotype file \"animal_USR12.baf\", line 3 (value 103 of the control variable): 11 genotypes, not 12"}},
      {"a line too many", example, genotypes + line[0],
       {"Genotype file \"animal_USR12.baf\", line 41: more lines than the 40 values of the control variable"}},
      {"a line too few", example, joined(0, line.size() - 1),
       {"Genotype file \"animal_USR12.baf\", line 39: the file ends after 39 lines of genotypes, short of 1"}},
      // The sums of products of such genotypes would overflow.
      {"a genotype of 1e200", example, joined(0, 1) + replaced(line[1], "0.500", "1e200") + joined(2, line.size()),
       {"Genotype file \"animal_USR12.baf\", line 2 (value 102 of the control variable), item 1: 1e200\n",
        "... a genotype beyond 1e100 in size would overflow the equations: give genotypes of at most 1e100 in size"}},
      {"a genotype of -1.5e100", example, joined(0, 2) + replaced(line[2], "0.900", "-1.5e100") + joined(3, line.size()),
       {"line 3 (value 103 of the control variable), item 2: -1.5e100\n", "a genotype beyond 1e100 in size"}},
  };
  ASSERT_EQ(line.size(), 40u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copy_example(dir, "snp_blup");
    dir.write("snp_blup.par", c.par);
    dir.write("animal_USR12.baf", c.baf);
    const RunResult r = run_tarsil(dir.path(), {"--snpb", "--batch", "snp_blup.par"});
    for (const std::string& s : c.said) EXPECT_TRUE(stopped_with(r, s)) << r.out;
    EXPECT_FALSE(dir.exists("RnSoln_snp.dat"));
    EXPECT_FALSE(dir.exists("RnSoln_animal.dat"));
  }
}

TEST(WorkedExamples, SimulatedRecordsHaveTheMomentsOfTheModel) {
  TempDir dir;
  copy_example(dir, "simulation");
  const RunResult r = run_tarsil(dir.path(), {"--simul10", "--fixseeds", "--batch", "simulation.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  expect_plain_screen_and_log(r, dir.path());
  const double va = 3.0, ve = 4.0;  // the variances of simulation.par
  // The records with a birth weight, their mean and relationships.
  Rows recs;
  double mean = 0.0;
  for (const auto& rec : numbers_by_line(dir.read("gryphon.dat")))
    if (rec[4] != -99.0) recs.push_back(rec);
  for (const auto& rec : recs) mean += rec[4] / static_cast<double>(recs.size());
  const std::vector<double> a = tabular_nrm(read_pedigree(dir.read("gryphon.ped")));
  const int na = static_cast<int>(std::lround(std::sqrt(a.size())));
  auto rel = [&](double i, double j) {
    return a[static_cast<std::size_t>(std::lround(j) - 1) * na + static_cast<std::size_t>(std::lround(i) - 1)];
  };
  const int n = static_cast<int>(recs.size());
  // Pairs of records of a bird and its mother.
  std::map<long, int> record_of;
  for (int i = 0; i < n; ++i) record_of[as_long(recs[i][0])] = i;
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < n; ++i)
    if (auto m = record_of.find(as_long(recs[i][1])); m != record_of.end()) pairs.push_back({i, m->second});
  ASSERT_GT(pairs.size(), 50u);

  // Closed forms for one replicate: T = mean of a_i^2 / (va A_ii) has mean
  // 1 and variance 2/n^2 sum r_ij^2 (r the relationships as correlations);
  // W = sum over pairs of a_i a_m / sum of va A_im has mean 1 and variance
  // sum over pairs of pairs of (A_ik A_ml + A_il A_mk) va^2 / (sum va A_im)^2.
  double var_t = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double rij = rel(recs[i][0], recs[j][0]);
      var_t += 2.0 * rij * rij / (rel(recs[i][0], recs[i][0]) * rel(recs[j][0], recs[j][0]));
    }
  var_t /= static_cast<double>(n) * n;
  double cov_pairs = 0.0, var_w = 0.0;
  for (const auto& [i, m] : pairs) cov_pairs += va * rel(recs[i][0], recs[m][0]);
  for (const auto& [i, m] : pairs)
    for (const auto& [k, l] : pairs)
      var_w += va * va *
               (rel(recs[i][0], recs[k][0]) * rel(recs[m][0], recs[l][0]) +
                rel(recs[i][0], recs[l][0]) * rel(recs[m][0], recs[k][0]));
  var_w /= cov_pairs * cov_pairs;

  const int reps = 10;
  double sum_e = 0.0, sum_e2 = 0.0, sum_t = 0.0, sum_w = 0.0;
  for (int k = 1; k <= reps; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "SimData%03d.dat", k);
    ASSERT_TRUE(dir.exists(name)) << name;
    // The data file's columns, then the residual and the animal value.
    const Rows sim = numbers_by_line(dir.read(name));
    ASSERT_EQ(sim.size(), recs.size()) << name;
    double t = 0.0, w = 0.0;
    for (int i = 0; i < n; ++i) {
      const auto& s = sim[static_cast<std::size_t>(i)];
      ASSERT_EQ(s.size(), 8u);
      ASSERT_EQ(s[0], recs[i][0]);
      EXPECT_NEAR(s[4], mean + s[6] + s[7], 1e-9 * std::abs(mean));
      sum_e += s[6];
      sum_e2 += s[6] * s[6];
      t += s[7] * s[7] / (va * rel(s[0], s[0])) / n;
    }
    for (const auto& [i, m] : pairs) w += sim[static_cast<std::size_t>(i)][7] * sim[static_cast<std::size_t>(m)][7];
    sum_t += t;
    sum_w += w / cov_pairs;
  }
  const double draws = static_cast<double>(reps) * n;
  EXPECT_NEAR(sum_e / draws, 0.0, 4.5 * std::sqrt(ve / draws));
  EXPECT_NEAR(sum_e2 / draws, ve, 4.5 * ve * std::sqrt(2.0 / draws));
  EXPECT_NEAR(sum_t / reps, 1.0, 4.5 * std::sqrt(var_t / reps));
  EXPECT_NEAR(sum_w / reps, 1.0, 4.5 * std::sqrt(var_w / reps));
}

// Every parameter file of examples/ stands in the manual as it stands in
// the folder: a fenced block right after a line that ends with the file's
// name in backticks and a colon.
TEST(WorkedExamples, ManualShowsEachParameterFileAsItIs) {
  std::map<std::string, std::string> shown;
  {
    std::istringstream in(read_file(source_path("doc/MANUAL.md")));
    std::string line, pending;
    while (std::getline(in, line)) {
      const std::string tail = "`:";
      const std::size_t open = line.rfind("`examples/");
      if (open != std::string::npos && line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        pending = line.substr(open + 1, line.size() - tail.size() - open - 1);
        continue;
      }
      if (!pending.empty() && line.rfind("```", 0) == 0) {
        std::string block;
        while (std::getline(in, line) && line.rfind("```", 0) != 0) block += line + "\n";
        EXPECT_EQ(shown.count(pending), 0u) << pending << " shown twice";
        shown[pending] = block;
        pending.clear();
        continue;
      }
      if (!line.empty()) pending.clear();
    }
  }
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source_path("examples")))
    if (entry.is_regular_file() && entry.path().extension() == ".par")
      files.insert("examples/" + std::filesystem::relative(entry.path(), source_path("examples")).string());
  ASSERT_FALSE(files.empty());
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    ASSERT_EQ(shown.count(f), 1u) << "the manual does not show " << f;
    EXPECT_EQ(shown.at(f), read_file(source_path(f)));
  }
  for (const auto& [f, text] : shown) EXPECT_EQ(files.count(f), 1u) << "the manual shows " << f << ", no such file";
}

}  // namespace
}  // namespace tarsil::testing
