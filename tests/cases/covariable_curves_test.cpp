// Fitted covariable curves and the LaTeX rows of the fixed effects, on the
// textbook calves with two made-up covariables: age as a linear polynomial
// about its mean and weight as a Legendre polynomial of order 1. The curve
// rows, the counts and raw means at each rounded covariable value and the
// t-values of the LaTeX rows are checked against the mixed-model equations
// formed and solved densely here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

struct Calf {
  int id, sex, sire, dam;
  double age, wt, gain;
};

// Ages round to 3, 3, 4, 6, 2 (a gap at 5); the largest weight rounds up
// to 40, past the end of the Legendre range.
const std::vector<Calf> kCalves = {{4, 1, 1, 0, 2.5, 30.2, 4.5},
                                   {5, 2, 3, 2, 3.4, 34.8, 2.9},
                                   {6, 2, 1, 2, 3.6, 31.6, 3.9},
                                   {7, 1, 4, 5, 6.2, 39.6, 3.5},
                                   {8, 1, 3, 6, 2.4, 36.4, 5.0}};
constexpr double kWmin = 30.2, kWmax = 39.6;

double legendre1(double w) {
  const double x = std::min(2.0 * (w - kWmin) / (kWmax - kWmin) - 1.0, 1.0);
  return std::sqrt(1.5) * x;
}

std::vector<std::vector<std::string>> words_of(const std::string& text, char sep = ' ') {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The two backslashes that end a LaTeX row.
    if (sep == '&' && line.size() >= 2 && line.substr(line.size() - 2) == "\\\\") line.resize(line.size() - 2);
    for (char& ch : line)
      if (ch == sep) ch = ' ';
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    if (!w.empty()) lines.push_back(w);
  }
  return lines;
}

// The fixed part of a record's design row: columns and values.
struct FixedRow {
  std::vector<int> cols;
  std::vector<double> vals;
};

// Dense equations: nfix fixed columns given by row(calf), then animals
// 1..8; sigma_a^2 = 20, sigma_e^2 = 40. Solutions and the diagonal of the
// inverse.
template <class Row>
void dense(std::vector<double>& sol, std::vector<double>& pev, int nfix, Row row) {
  const auto p = read_pedigree(read_file(source_path("tests/cases/mrode/animal.ped")));
  const int na = static_cast<int>(p.size());
  std::vector<double> amat = tabular_nrm(p);
  auto A = [&](int i, int j) -> double& { return amat[static_cast<std::size_t>(j * na + i)]; };
  int info = 0;
  dpotrf_("L", &na, amat.data(), &na, &info, 1);
  ASSERT_EQ(info, 0);
  dpotri_("L", &na, amat.data(), &na, &info, 1);
  ASSERT_EQ(info, 0);
  const int n = nfix + na;
  std::vector<double> c(static_cast<std::size_t>(n * n), 0.0), rhs(static_cast<std::size_t>(n), 0.0);
  auto C = [&](int i, int j) -> double& { return c[static_cast<std::size_t>(j * n + i)]; };
  for (const Calf& x : kCalves) {
    FixedRow r = row(x);
    r.cols.push_back(nfix + x.id - 1);
    r.vals.push_back(1.0);
    for (std::size_t a = 0; a < r.cols.size(); ++a) {
      rhs[static_cast<std::size_t>(r.cols[a])] += r.vals[a] * x.gain / 40.0;
      for (std::size_t b = 0; b < r.cols.size(); ++b) C(r.cols[a], r.cols[b]) += r.vals[a] * r.vals[b] / 40.0;
    }
  }
  for (int i = 0; i < na; ++i)
    for (int j = 0; j <= i; ++j) C(nfix + i, nfix + j) += A(i, j) / 20.0;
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

const char* stars(double t) {
  const double a = std::fabs(t);
  return a > 3.2905 ? "***" : a > 2.5758 ? "**" : a > 1.96 ? "*" : "";
}

TEST(CovariableCurves, FittedCurvesCountsAndLatexRowsAgainstDenseEquations) {
  TempDir dir;
  std::ostringstream data;
  for (const Calf& x : kCalves)
    data << x.id << ' ' << x.sex << ' ' << x.sire << ' ' << x.dam << ' ' << x.age << ' ' << x.wt << ' ' << x.gain
         << '\n';
  dir.write("data.txt", data.str());
  dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
  dir.write("m.par",
            "DATA data.txt\ncalf\nsex 2\nsire\ndam\nage\nweight\ngain\nEND\nPEDS animal.ped\nANALYSIS UNI\n"
            "MODEL\nFIX sex\nCOV age(1)\nCOV weight(1,LEG)\nRAN calf NRM\nTRAIT gain -99\nEND MODEL\n"
            "VAR calf 1\n20.0\nVAR residual 1\n40.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--blup", "--tex", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;

  double ybar = 0.0, abar = 0.0;
  for (const Calf& x : kCalves) {
    ybar += x.gain / 5.0;
    abar += x.age / 5.0;
  }
  // Sex 1, sex 2, age about its mean, the Legendre value of weight.
  std::vector<double> sol, pev;
  dense(sol, pev, 4, [&](const Calf& x) {
    return FixedRow{{x.sex - 1, 2, 3}, {1.0, x.age - abar, legendre1(x.wt)}};
  });

  // The files are named after the covariables as the model lists them.
  // Age: rows at 2..6 (the ends 1 and 7 have no records), the gap at 5 with
  // count 0 and mean 0; raw means by rounded age.
  std::map<int, std::pair<int, double>> raw;
  for (const Calf& x : kCalves) {
    auto& e = raw[static_cast<int>(std::lround(x.age))];
    e.second = (e.second * e.first + x.gain) / (e.first + 1);
    ++e.first;
  }
  const auto age = words_of(dir.read("Curve_age(1).dat"));
  ASSERT_EQ(age.size(), 5u) << dir.read("Curve_age(1).dat");
  for (std::size_t k = 0; k < age.size(); ++k) {
    const int v = std::stoi(age[k][0]);
    EXPECT_EQ(v, static_cast<int>(k) + 2);
    EXPECT_NEAR(std::stod(age[k][1]), ybar + sol[2] * (v - abar), 1e-6) << "age " << v;
    EXPECT_EQ(std::stoi(age[k][2]), raw.count(v) ? raw[v].first : 0) << "age " << v;
    EXPECT_NEAR(std::stod(age[k][3]), raw.count(v) ? raw[v].second : 0.0, 1e-5) << "age " << v;
  }
  // Weight: rows 30..40 (ends 29 and 41 have no records); at 40 the scaled
  // value is held at 1, at 30 it lies below -1 and is used as it is.
  const auto wt = words_of(dir.read("Curve_weight(1,LEG).dat"));
  ASSERT_EQ(wt.size(), 11u) << dir.read("Curve_weight(1,LEG).dat");
  for (std::size_t k = 0; k < wt.size(); ++k) {
    const int v = std::stoi(wt[k][0]);
    EXPECT_EQ(v, static_cast<int>(k) + 30);
    EXPECT_NEAR(std::stod(wt[k][1]), ybar + sol[3] * legendre1(v), 1e-6) << "weight " << v;
  }

  // covar.tex: a commented heading per covariable, then its row: name,
  // empty code cell, order, solution, standard error, t-value, stars.
  const auto cov = words_of(dir.read("covar.tex"), '&');
  ASSERT_EQ(cov.size(), 4u) << dir.read("covar.tex");
  EXPECT_EQ(cov[0][0], "%Covariable");
  for (int i = 0; i < 2; ++i) {
    const auto& w = cov[static_cast<std::size_t>(2 * i + 1)];
    ASSERT_GE(w.size(), 5u);
    EXPECT_EQ(w[0], i == 0 ? "age(1)" : "weight(1,LEG)");  // the names as the model lists them
    EXPECT_EQ(w[1], "1");
    const double s = sol[static_cast<std::size_t>(2 + i)], se = std::sqrt(pev[static_cast<std::size_t>(2 + i)]);
    EXPECT_NEAR(std::stod(w[2]), s, 1e-3 * std::fabs(s));
    EXPECT_NEAR(std::stod(w[3]), se, 1e-3 * se);
    EXPECT_NEAR(std::stod(w[4]), s / se, 0.006);
    EXPECT_EQ(w.size() == 6 ? w[5] : std::string(), stars(s / se));
  }
  // fixed.tex: the trait title, the heading, and one row per sex level with
  // the solution (of the data taken about their mean) over its standard
  // error.
  const std::string ctext = dir.read("covar.tex");
  EXPECT_EQ(ctext.substr(ctext.size() - 3), "\\\\\n");
  const std::string ftext = dir.read("fixed.tex");
  EXPECT_EQ(ftext.substr(ftext.size() - 3), "\\\\\n");
  const auto fix = words_of(ftext, '&');
  ASSERT_EQ(fix.size(), 4u) << ftext;
  EXPECT_EQ(fix[0][0], "%Fixed");
  EXPECT_EQ(fix[1][0], "%Effect");
  for (int s = 1; s <= 2; ++s) {
    const auto& w = fix[static_cast<std::size_t>(s + 1)];
    ASSERT_GE(w.size(), 9u) << ftext;
    EXPECT_EQ(w[0], "sex");
    EXPECT_EQ(std::stoi(w[2]), s);
    const double se = std::sqrt(pev[static_cast<std::size_t>(s - 1)]);
    const double t = (sol[static_cast<std::size_t>(s - 1)] - ybar) / se;
    EXPECT_NEAR(std::stod(w[4]), se, 1e-3 * se);
    EXPECT_NEAR(std::stod(w[8]), t, 0.006);
    EXPECT_EQ(w.size() == 10 ? w[9] : std::string(), stars(t));
  }
}

// Age nested within sex: one row per sex and age value, the level's own
// trait mean plus its slope about the level's mean age; both end values are
// written for a level with records, also where no record has them.
TEST(CovariableCurves, NestedPolynomialCurvesPerLevel) {
  TempDir dir;
  std::ostringstream data;
  for (const Calf& x : kCalves)
    data << x.id << ' ' << x.sex << ' ' << x.sire << ' ' << x.dam << ' ' << x.age << ' ' << x.gain << '\n';
  dir.write("data.txt", data.str());
  dir.write("animal.ped", read_file(source_path("tests/cases/mrode/animal.ped")));
  dir.write("m.par",
            "DATA data.txt\ncalf\nsex 2\nsire\ndam\nage\ngain\nEND\nPEDS animal.ped\nANALYSIS UNI\n"
            "MODEL\nFIX sex\nCOV sex*age(1)\nRAN calf NRM\nTRAIT gain -99\nEND MODEL\n"
            "VAR calf 1\n20.0\nVAR residual 1\n40.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--blup", "--batch", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  std::vector<double> sol, pev;
  dense(sol, pev, 4, [](const Calf& x) { return FixedRow{{x.sex - 1, 1 + x.sex}, {1.0, x.age}}; });

  double n[2] = {0, 0}, ybar[2] = {0, 0}, xbar[2] = {0, 0}, lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
  for (const Calf& x : kCalves) {
    const int s = x.sex - 1;
    n[s] += 1.0;
    ybar[s] += x.gain;
    xbar[s] += x.age;
    lo[s] = std::min(lo[s], x.age);
    hi[s] = std::max(hi[s], x.age);
  }
  const auto rows = words_of(dir.read("Curve_sex*age(1).dat"));
  std::size_t k = 0;
  for (int s = 0; s < 2; ++s) {
    for (long v = std::lround(lo[s]) - 1; v <= std::lround(hi[s]) + 1; ++v, ++k) {
      ASSERT_LT(k, rows.size()) << dir.read("Curve_sex*age(1).dat");
      const auto& w = rows[k];
      ASSERT_EQ(w.size(), 5u);
      EXPECT_EQ(std::stoi(w[0]), s + 1);
      EXPECT_EQ(std::stol(w[1]), v);
      const double y = ybar[s] / n[s] + sol[static_cast<std::size_t>(2 + s)] * (v - xbar[s] / n[s]);
      EXPECT_NEAR(std::stod(w[2]), y, 1e-6 * std::max(1.0, std::fabs(y))) << "sex " << s + 1 << " age " << v;
      int count = 0;
      for (const Calf& x : kCalves) count += x.sex == s + 1 && std::lround(x.age) == v;
      EXPECT_EQ(std::stoi(w[3]), count);
    }
  }
  EXPECT_EQ(k, rows.size());
}

}  // namespace
}  // namespace tarsil::testing
