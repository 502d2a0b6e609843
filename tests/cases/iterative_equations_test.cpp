// The iterative-solution mode (--solvit): the coefficient matrix it writes
// with --mmeout for the textbook animal model, element by element against
// the mixed-model equations built here (tabular A inverted by LAPACK); and
// the solutions of a penalised spline of age with a covariance structure
// of its coefficients (quadratic B-splines, four coefficients after the
// first function, c ~ N(0, sigma^2 M) with M(i, j) = 1 - |i - j| / n) next
// to a fixed herd effect, against a dense solve of its mixed-model
// equations built here, the bases from a Cox-de Boor recursion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "basis_reference.h"
#include "case_models.h"
#include "dense_nrm.h"
#include "herd_age_records.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

constexpr int kCoef = 4, kHerds = 3;
constexpr double kVs = 2.5, kVe = 1.5;

// Herd 1..3, then the coefficients: the solutions of
// [X'X X'B; B'X B'B + (ve / vs) M^-1] = [X'y; B'y].
std::vector<double> dense_solutions(const std::vector<HerdAgeRecord>& recs) {
  const int n = kHerds + kCoef;
  std::vector<double> c(n * n, 0.0), b(n, 0.0), m(kCoef * kCoef);
  for (const HerdAgeRecord& r : recs) {
    const std::vector<double> all = bspline_row(1, 10, 2, kCoef + 1, r.age);
    std::vector<double> row(n, 0.0);
    row[r.herd - 1] = 1.0;
    for (int k = 0; k < kCoef; ++k) row[kHerds + k] = all[k + 1];
    for (int i = 0; i < n; ++i) {
      b[i] += row[i] * r.y;
      for (int j = 0; j < n; ++j) c[j * n + i] += row[i] * row[j];
    }
  }
  for (int i = 0; i < kCoef; ++i)
    for (int j = 0; j < kCoef; ++j) m[j * kCoef + i] = 1.0 - std::abs(i - j) / static_cast<double>(kCoef);
  int k = kCoef, info = 0, one = 1, nn = n;
  dpotrf_("L", &k, m.data(), &k, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &k, m.data(), &k, &info, 1);
  EXPECT_EQ(info, 0);
  for (int i = 0; i < kCoef; ++i)
    for (int j = 0; j < kCoef; ++j)
      c[(kHerds + j) * n + kHerds + i] += kVe / kVs * m[std::min(i, j) * kCoef + std::max(i, j)];
  dpotrf_("L", &nn, c.data(), &nn, &info, 1);
  EXPECT_EQ(info, 0);
  dpotrs_("L", &nn, &one, c.data(), &nn, b.data(), &nn, &info, 1);
  EXPECT_EQ(info, 0);
  return b;
}

TEST(IterativeSpline, SolutionsOfACoefficientStructureAgainstTheDenseEquations) {
  const std::vector<HerdAgeRecord> recs = herd_age_records();
  TempDir dir;
  std::ostringstream d, p;
  d.precision(12);
  for (std::size_t i = 0; i < recs.size(); ++i) d << i + 1 << " " << recs[i].herd << " " << recs[i].age << " " << recs[i].y << "\n";
  dir.write("ps.dat", d.str());
  p << "DATA ps.dat\nid 90\nherd 3\nage\ny\nEND\nANALYSIS UNI\nMODEL\nFIX herd\nCOV age(4,PSPQ) CAN\n"
    << "TR y\nEND\nVAR age 1\n" << kVs << "\nVAR residual 1\n" << kVe << "\n";
  dir.write("p.par", p.str());
  const RunResult r = run_tarsil(dir.path(), {"--solvit", "--batch", "p.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const std::vector<double> want = dense_solutions(recs);
  // "1  age(4,PSPQ)  k  solution" and "1  herd  code  level  solution ...";
  // the fixed-effect solutions are those of the records less their mean.
  double mean = 0.0;
  for (const HerdAgeRecord& x : recs) mean += x.y / static_cast<double>(recs.size());
  std::vector<double> got(kHerds + kCoef, NAN);
  for (const auto& w : words_by_line(dir.read("FixSolutions.out"))) {
    if (w.size() == 4 && w[0] == "1" && w[1] == "age(4,PSPQ)") got[kHerds + std::stoi(w[2]) - 1] = std::stod(w[3]);
    if (w.size() >= 5 && w[0] == "1" && w[1] == "herd") got[std::stoi(w[3]) - 1] = std::stod(w[4]) + mean;
  }
  for (int i = 0; i < kHerds + kCoef; ++i)
    EXPECT_NEAR(got[i], want[i], 2e-5 * std::max(1.0, std::fabs(want[i]))) << i << "\n" << dir.read("FixSolutions.out");
}

// The textbook model: sex 1, 2 (0, 1), animals 1..8 (2..9); var(calf) 20,
// var(e) 40.
std::vector<double> calf_equations() {
  const auto ped = read_pedigree(read_file(source_path("tests/cases/mrode/animal.ped")));
  const int na = static_cast<int>(ped.size()), n = 2 + na;
  std::vector<double> c(static_cast<std::size_t>(n * n), 0.0), a = tabular_nrm(ped);
  for (const Calf& x : calves()) {
    const int cols[2] = {x.sex - 1, 2 + x.id - 1};
    for (int i : cols)
      for (int j : cols) c[static_cast<std::size_t>(j * n + i)] += 1.0 / 40.0;
  }
  int info = 0, nn = na;
  dpotrf_("L", &nn, a.data(), &nn, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &nn, a.data(), &nn, &info, 1);
  EXPECT_EQ(info, 0);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j)
      c[static_cast<std::size_t>((2 + j) * n + 2 + i)] += a[static_cast<std::size_t>(std::min(i, j) * na + std::max(i, j))] / 20.0;
  return c;
}

TEST(IterativeEquations, CoefficientMatrixFileHoldsEveryElementOfTheLowerTriangle) {
  TempDir dir;
  dir.write("data.txt", read_file(source_path("tests/cases/mrode/data.txt")));
  dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
  dir.write("m.par", textbook_par(false));
  const RunResult r = run_tarsil(dir.path(), {"--solvit", "--mmeout", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // The screen and the log in words (they once held a bare "ieq diff").
  expect_plain_screen_and_log(r, dir.path());
  const std::vector<double> c = calf_equations();
  const int n = 10;
  // Equation number -> place in c, from the effect and level of each line.
  std::map<int, int> at;
  for (const auto& w : words_by_line(dir.read("MMEEqNos+Solns.dat"))) {
    ASSERT_GE(w.size(), 5u);
    at[std::stoi(w[0])] = (w[2] == "sex" ? -1 : 1) + std::stoi(w[4]);
  }
  ASSERT_EQ(at.size(), static_cast<std::size_t>(n)) << dir.read("MMEEqNos+Solns.dat");
  std::map<std::pair<int, int>, double> got;
  for (const auto& w : words_by_line(dir.read("MMECoeffMatrix.dat"))) {
    ASSERT_EQ(w.size(), 3u);
    const int i = at.at(std::stoi(w[0])), j = at.at(std::stoi(w[1]));
    EXPECT_TRUE(got.emplace(std::make_pair(std::max(i, j), std::min(i, j)), std::stod(w[2])).second) << w[0] << " " << w[1];
  }
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) {
      const double want = c[static_cast<std::size_t>(j * n + i)];
      const auto e = got.find({i, j});
      if (std::fabs(want) < 1e-13) {
        EXPECT_TRUE(e == got.end()) << i << " " << j;
      } else {
        ASSERT_TRUE(e != got.end()) << i << " " << j << "\n" << dir.read("MMECoeffMatrix.dat");
        EXPECT_NEAR(e->second, want, 1e-12) << i << " " << j;
      }
    }
}

}  // namespace
}  // namespace tarsil::testing
