// The BLUP-only road (--blup) on textbook examples: the animal model and
// the sire model at the variances the book assumes. Solutions against the
// printed values, standard errors and accuracies against the diagonal of
// the inverse of the coefficient matrix formed densely here, residuals
// against the data less the fitted values, and the estimates summary of
// the best point with sampling errors by the delta method from a given
// average-information matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "case_models.h"
#include "dense_nrm.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

double mean_gain() {
  double s = 0.0;
  for (const Calf& c : calves()) s += c.gain;
  return s / static_cast<double>(calves().size());
}

// Lines of a file split into blank-separated words.
// The level lines of the fixed effect "sex": solution and standard error by
// level.
std::map<int, std::pair<double, double>> sex_solutions(const std::string& fixsol) {
  std::map<int, std::pair<double, double>> s;
  for (const auto& w : words_by_line(fixsol))
    if (w.size() >= 9 && w[0] == "1" && w[1] == "sex") s[std::stoi(w[3])] = {std::stod(w[4]), std::stod(w[5])};
  return s;
}

struct RandomLine {
  double sol, se, acc;
};
// The solution lines of a random-effect file by original identity.
std::map<int, RandomLine> random_solutions(const std::string& text) {
  std::map<int, RandomLine> s;
  bool first = true;
  for (const auto& w : words_by_line(text)) {
    if (first) {
      first = false;
      continue;  // the column heading
    }
    if (w.size() >= 6) s[std::stoi(w[1])] = {std::stod(w[3]), std::stod(w[4]), std::stod(w[5])};
  }
  return s;
}

RunResult run_blup(const TempDir& dir, bool sire_model) {
  dir.write("data.txt", read_file(source_path("tests/cases/mrode/data.txt")));
  dir.write(sire_model ? "sire.ped" : "animal.ped",
            read_file(source_path(sire_model ? "tests/cases/mrode/sire.ped" : "tests/cases/mrode/animal.ped")));
  dir.write("m.par", textbook_par(sire_model));
  return run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
}

// Dense mixed-model equations of the animal model: the numerator
// relationship matrix by the tabular method, C = [X'X Z'X'; Z'X Z'Z +
// A^-1 (40/20)] / 40 and its right-hand sides; returns the solutions
// (sex 1, sex 2, animals 1..8) and the diagonal of C^-1.
void dense_animal_model(std::vector<double>& sol, std::vector<double>& pev) {
  const auto p = read_pedigree(read_file(source_path("tests/cases/mrode/animal.ped")));
  const int na = static_cast<int>(p.size());
  std::vector<double> amat = tabular_nrm(p);
  auto A = [&](int i, int j) -> double& { return amat[static_cast<std::size_t>(j * na + i)]; };
  int info = 0;
  dpotrf_("L", &na, amat.data(), &na, &info, 1);
  ASSERT_EQ(info, 0);
  dpotri_("L", &na, amat.data(), &na, &info, 1);
  ASSERT_EQ(info, 0);
  const int n = 2 + na;
  std::vector<double> c(static_cast<std::size_t>(n * n), 0.0), rhs(static_cast<std::size_t>(n), 0.0);
  auto C = [&](int i, int j) -> double& { return c[static_cast<std::size_t>(j * n + i)]; };
  for (const Calf& x : calves()) {
    const int cols[2] = {x.sex - 1, 2 + x.id - 1};
    for (int a : cols) {
      rhs[static_cast<std::size_t>(a)] += x.gain / 40.0;
      for (int b : cols) C(a, b) += 1.0 / 40.0;
    }
  }
  for (int i = 0; i < na; ++i)
    for (int j = 0; j <= i; ++j) C(2 + i, 2 + j) += A(i, j) / 20.0;  // lower triangle of A^-1
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) C(i, j) = C(j, i);
  dpotrf_("L", &n, c.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  sol = rhs;
  const int one = 1;
  dpotrs_("L", &n, &one, c.data(), &n, sol.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  dpotri_("L", &n, c.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  pev.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) pev[static_cast<std::size_t>(i)] = C(i, i);
}

TEST(BlupOnly, AnimalModelSolutionsStandardErrorsAndAccuracies) {
  TempDir dir;
  const RunResult r = run_blup(dir, false);
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_NE(r.out.find("   1  calf                       8 equations,       0 of them zero"), std::string::npos) << r.out;

  // The printed solutions (observations are centred on their mean, which
  // the sex solutions then leave out).
  const auto sex = sex_solutions(dir.read("FixSolutions.out"));
  ASSERT_EQ(sex.size(), 2u) << dir.read("FixSolutions.out");
  const double xbar = mean_gain();
  EXPECT_NEAR(sex.at(1).first + xbar, 4.35850233, 1e-5);
  EXPECT_NEAR(sex.at(2).first + xbar, 3.40443010, 1e-5);
  const double book[8] = {0.09844458, -0.01877010, -0.04108420, -0.00866312,
                          -0.18573210, 0.17687209, -0.24945855, 0.18261469};
  const auto calf = random_solutions(dir.read("RnSoln_calf.dat"));
  ASSERT_EQ(calf.size(), 8u);
  for (int i = 1; i <= 8; ++i) EXPECT_NEAR(calf.at(i).sol, book[i - 1], 1e-6) << "animal " << i;

  // Standard errors and accuracies against the dense inverse.
  std::vector<double> sol, pev;
  dense_animal_model(sol, pev);
  for (int s = 1; s <= 2; ++s) {
    EXPECT_NEAR(sex.at(s).first + xbar, sol[static_cast<std::size_t>(s - 1)], 1e-5);
    EXPECT_NEAR(sex.at(s).second, std::sqrt(pev[static_cast<std::size_t>(s - 1)]), 1e-5);
  }
  for (int i = 1; i <= 8; ++i) {
    const double v = pev[static_cast<std::size_t>(1 + i)];
    EXPECT_NEAR(calf.at(i).sol, sol[static_cast<std::size_t>(1 + i)], 1e-6);
    EXPECT_NEAR(calf.at(i).se, std::sqrt(v), 1e-5) << "animal " << i;
    EXPECT_NEAR(calf.at(i).acc, std::sqrt(1.0 - v / 20.0), 6e-4) << "animal " << i;  // three decimals
  }

  // Residuals: observation, fitted value and residual of every record, in
  // data order; their sum of squares on the screen and in SumEstimates.out.
  const auto res = words_by_line(dir.read("Residuals.dat"));
  ASSERT_EQ(res.size(), 6u);
  EXPECT_EQ(res[0], (std::vector<std::string>{"Residual", "Y-hat", "Observation"}));
  double ss = 0.0;
  const auto data = calves();
  for (std::size_t k = 0; k < data.size(); ++k) {
    const Calf& x = data[k];
    const double fit = sol[static_cast<std::size_t>(x.sex - 1)] + sol[static_cast<std::size_t>(1 + x.id)];
    EXPECT_NEAR(std::stod(res[k + 1][0]), x.gain - fit, 1e-5);
    EXPECT_NEAR(std::stod(res[k + 1][1]), fit, 1e-5);
    EXPECT_NEAR(std::stod(res[k + 1][2]), x.gain, 1e-9);
    ss += (x.gain - fit) * (x.gain - fit);
  }
  const auto sum = words_by_line(dir.read("SumEstimates.out"));
  ASSERT_EQ(sum.size(), 1u);
  ASSERT_EQ(sum[0].size(), 3u);
  EXPECT_EQ(sum[0][0] + " " + sum[0][1], "SS residuals");
  EXPECT_NEAR(std::stod(sum[0][2]), ss, 1e-5 * ss);
}

// Levels treated as fixed (PSEUDOFIX): animals 1 (and 2) of the textbook
// pedigree stand for unknown-parent groups. The dense equations hold the
// other animals with their group parents unknown in A and the groups
// through the proportions Q of each animal's genes from them,
// [A^-1, -A^-1 Q; -Q'A^-1, Q'A^-1 Q] / var(calf), without a variance of
// their own. The prediction error variance of an animal whose value holds
// a group part exceeds var(calf): its accuracy is 0, never below; a level
// treated as fixed shows 0; every other accuracy is sqrt(1 - PEV /
// var(calf)), the standard error sqrt(PEV).
TEST(BlupOnly, AccuraciesOfLevelsTreatedAsFixedAndOfTheirDescendants) {
  const auto ped = read_pedigree(read_file(source_path("tests/cases/mrode/animal.ped")));
  const int na = static_cast<int>(ped.size());
  for (const std::vector<int>& groups : {std::vector<int>{1, 2}, std::vector<int>{1}}) {
    SCOPED_TRACE("groups " + std::to_string(groups.size()));
    auto is_group = [&](int id) { return std::find(groups.begin(), groups.end(), id) != groups.end(); };
    // The animals in pedigree order, renumbered, with group parents unknown;
    // Q by level.
    std::vector<int> animal_of(static_cast<std::size_t>(na) + 1, 0), level_of;
    std::vector<std::array<int, 3>> animals;
    std::vector<std::vector<double>> q(static_cast<std::size_t>(na) + 1, std::vector<double>(groups.size(), 0.0));
    for (const auto& p : ped) {
      if (is_group(p[0])) continue;
      std::array<int, 3> x = {static_cast<int>(animals.size()) + 1, 0, 0};
      for (int k = 1; k <= 2; ++k) {
        const int par = p[static_cast<std::size_t>(k)];
        if (par == 0) continue;
        if (is_group(par)) {
          q[static_cast<std::size_t>(p[0])][static_cast<std::size_t>(std::find(groups.begin(), groups.end(), par) - groups.begin())] += 0.5;
        } else {
          x[static_cast<std::size_t>(k)] = animal_of[static_cast<std::size_t>(par)];
          for (std::size_t g = 0; g < groups.size(); ++g) q[static_cast<std::size_t>(p[0])][g] += 0.5 * q[static_cast<std::size_t>(par)][g];
        }
      }
      animals.push_back(x);
      animal_of[static_cast<std::size_t>(p[0])] = x[0];
      level_of.push_back(p[0]);
    }
    const int nn = static_cast<int>(animals.size());
    std::vector<double> a = tabular_nrm(animals), ai = a;
    int info = 0;
    dpotrf_("L", &nn, ai.data(), &nn, &info, 1);
    ASSERT_EQ(info, 0);
    dpotri_("L", &nn, ai.data(), &nn, &info, 1);
    ASSERT_EQ(info, 0);
    auto Ai = [&](int i, int j) { return i >= j ? ai[static_cast<std::size_t>(j * nn + i)] : ai[static_cast<std::size_t>(i * nn + j)]; };
    // Equations: sex 1, 2, then the levels 1..8 by their identity.
    const int n = 2 + na;
    std::vector<double> c(static_cast<std::size_t>(n * n), 0.0);
    auto C = [&](int i, int j) -> double& { return c[static_cast<std::size_t>(j * n + i)]; };
    for (const Calf& x : calves()) {
      const int cols[2] = {x.sex - 1, 2 + x.id - 1};
      for (int u : cols)
        for (int v : cols) C(u, v) += 1.0 / 40.0;
    }
    // The relationship part over all levels: animal i (identity level_of)
    // and group g (identity groups[g]).
    std::vector<std::vector<double>> w(static_cast<std::size_t>(na), std::vector<double>(static_cast<std::size_t>(na), 0.0));
    for (int i = 0; i < nn; ++i)
      for (int j = 0; j < nn; ++j) {
        const int li = level_of[static_cast<std::size_t>(i)] - 1, lj = level_of[static_cast<std::size_t>(j)] - 1;
        const double v = Ai(i, j);
        w[static_cast<std::size_t>(li)][static_cast<std::size_t>(lj)] += v;
        for (std::size_t g = 0; g < groups.size(); ++g) {
          const int lg = groups[g] - 1;
          const double t = v * q[static_cast<std::size_t>(lj + 1)][g];
          w[static_cast<std::size_t>(li)][static_cast<std::size_t>(lg)] -= t;
          w[static_cast<std::size_t>(lg)][static_cast<std::size_t>(li)] -= t;
          for (std::size_t h = 0; h < groups.size(); ++h)
            w[static_cast<std::size_t>(groups[h] - 1)][static_cast<std::size_t>(lg)] += q[static_cast<std::size_t>(li + 1)][h] * t;
        }
      }
    for (int i = 0; i < na; ++i)
      for (int j = 0; j < na; ++j) C(2 + i, 2 + j) += w[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] / 20.0;
    dpotrf_("L", &n, c.data(), &n, &info, 1);
    ASSERT_EQ(info, 0);
    dpotri_("L", &n, c.data(), &n, &info, 1);
    ASSERT_EQ(info, 0);

    TempDir dir;
    dir.write("data.txt", read_file(source_path("tests/cases/mrode/data.txt")));
    dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
    std::string pf = "PSEUDOFIX\n";
    for (int g : groups) pf += "calf " + std::to_string(g) + "\n";
    dir.write("m.par", textbook_par(false) + pf + "END\n");
    const RunResult r = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const auto calf = random_solutions(dir.read("RnSoln_calf.dat"));
    ASSERT_EQ(calf.size(), static_cast<std::size_t>(na));
    int beyond = 0;
    for (int id = 1; id <= na; ++id) {
      SCOPED_TRACE("level " + std::to_string(id));
      const double pev = C(2 + id - 1, 2 + id - 1);
      const double f = is_group(id) ? 0.0 : a[static_cast<std::size_t>((animal_of[static_cast<std::size_t>(id)] - 1) * (nn + 1))] - 1.0;
      const double r2 = 1.0 - pev / ((1.0 + f) * 20.0);
      beyond += !is_group(id) && r2 < 0.0;
      EXPECT_NEAR(calf.at(id).se, std::sqrt(pev), 1e-5 * std::sqrt(pev));
      EXPECT_GE(calf.at(id).acc, 0.0);
      EXPECT_LE(calf.at(id).acc, 1.0);
      EXPECT_NEAR(calf.at(id).acc, is_group(id) || r2 <= 0.0 ? 0.0 : std::sqrt(r2), 6e-4);
    }
    EXPECT_GT(beyond, 0);  // the case the rule is for
  }
}

TEST(BlupOnly, SireModelSolutions) {
  TempDir dir;
  const RunResult r = run_blup(dir, true);
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const auto sex = sex_solutions(dir.read("FixSolutions.out"));
  ASSERT_EQ(sex.size(), 2u);
  const double xbar = mean_gain();
  EXPECT_NEAR(sex.at(1).first + xbar, 4.33567107, 1e-5);
  EXPECT_NEAR(sex.at(2).first + xbar, 3.38198579, 1e-5);
  const auto sire = random_solutions(dir.read("RnSoln_sire.dat"));
  ASSERT_EQ(sire.size(), 3u);
  EXPECT_NEAR(sire.at(1).sol, 0.02200220, 1e-6);
  EXPECT_NEAR(sire.at(3).sol, 0.01402640, 1e-6);
  EXPECT_NEAR(sire.at(4).sol, -0.04304180, 1e-6);
}

// The summary of a best point with sampling errors from a given
// average-information matrix of the two components (--readai): the
// heritability and its sampling error by the delta method, worked out here.
TEST(EstimatesSummary, HeritabilityAndItsSamplingErrorFromTheInformationMatrix) {
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  // A best point at residual 4.2 and genetic 2.9.
  dir.write("BestPoint", "  -1110.5  2  1084\n 4.2\n 2.9\n");
  // AI of (residual, genetic): [[61 -23] [-23 32]].
  dir.write("AvInfoCovs", " -1110.5 2\n 1 1 61.0\n 1 2 -23.0\n 2 2 32.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--best", "--readai", "--tex", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const std::string text = dir.read("BestSoFar.out");

  const double det = 61.0 * 32.0 - 23.0 * 23.0;
  const double ve = 32.0 / det, va = 61.0 / det, cae = 23.0 / det;  // inverse of the AI
  const double e = 4.2, a = 2.9, p = a + e;
  const double vp = ve + va + 2.0 * cae, cap = va + cae;
  const double h2 = a / p;
  const double se_h2 = std::sqrt((va * p * p + vp * a * a - 2.0 * a * p * cap) / (p * p * p * p));
  const double e2 = e / p;
  const double cep = ve + cae;
  const double se_e2 = std::sqrt((ve * p * p + vp * e * e - 2.0 * e * p * cep) / (p * p * p * p));

  // The listed lines: position, name (three words), estimate, sampling
  // error, "vrat", the ratio and its sampling error.
  std::map<int, std::vector<std::string>> listed;
  for (const auto& w : words_by_line(text))
    if (w.size() == 10 && w[1] == "COVS" && w[7] == "vrat") listed[std::stoi(w[0])] = w;
  ASSERT_EQ(listed.size(), 2u) << text;
  const auto& res = listed.at(1);
  EXPECT_NEAR(std::stod(res[5]), e, 1e-9);
  EXPECT_NEAR(std::stod(res[6]), std::sqrt(ve), 1e-5 * std::sqrt(ve));
  EXPECT_NEAR(std::stod(res[8]), e2, 5e-4);
  EXPECT_NEAR(std::stod(res[9]), se_e2, 5e-4);
  const auto& gen = listed.at(2);
  EXPECT_NEAR(std::stod(gen[5]), a, 1e-9);
  EXPECT_NEAR(std::stod(gen[6]), std::sqrt(va), 1e-5 * std::sqrt(va));
  EXPECT_NEAR(std::stod(gen[8]), h2, 5e-4);
  EXPECT_NEAR(std::stod(gen[9]), se_h2, 5e-4);
  // The phenotypic variance, a linear function of the components.
  bool phen = false;
  for (const auto& w : words_by_line(text))
    if (w.size() == 7 && w[0] == "3" && w[1] == "COVS") {
      phen = true;
      EXPECT_NEAR(std::stod(w[5]), p, 1e-9);
      EXPECT_NEAR(std::stod(w[6]), std::sqrt(vp), 1e-5 * std::sqrt(vp));
    }
  EXPECT_TRUE(phen) << text;
  EXPECT_EQ(text.find("Negative values"), std::string::npos);

  // The LaTeX row: trait, records, mean, standard deviation, the genetic,
  // residual and phenotypic variances, the sampling error of the last, then
  // the heritability with its sampling error.
  std::string row = dir.read("ests.tex");
  ASSERT_GE(row.size(), 3u);
  EXPECT_EQ(row.substr(row.size() - 3), "\\\\\n");
  std::vector<std::string> cells;
  for (std::size_t from = 0;;) {
    const std::size_t at = row.find('&', from);
    cells.push_back(row.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  ASSERT_EQ(cells.size(), 10u) << row;
  EXPECT_EQ(cells[0].substr(0, 3), "bwt");
  // A best point is reported without reading the data: no count of
  // records, mean or deviation, and their cells stay empty.
  for (std::size_t c = 1; c <= 3; ++c) EXPECT_EQ(cells[c].find_first_not_of(' '), std::string::npos) << row;
  EXPECT_NEAR(std::stod(cells[4]), a, 1e-9);
  EXPECT_NEAR(std::stod(cells[5]), e, 1e-9);
  EXPECT_NEAR(std::stod(cells[6]), p, 1e-9);
  EXPECT_NEAR(std::stod(cells[7]), std::sqrt(vp), 1e-5);
  EXPECT_NEAR(std::stod(cells[8]), h2, 5e-4);
  EXPECT_NEAR(std::stod(cells[9]), se_h2, 5e-4);
  EXPECT_FALSE(dir.exists("LogL4Quapprox.dat"));  // no scanned parameter in this model
}

}  // namespace
}  // namespace tarsil::testing
