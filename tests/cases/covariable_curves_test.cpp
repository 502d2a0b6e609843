// Fitted covariable curves and the LaTeX rows of the fixed effects, on the
// textbook calves with two made-up covariables: age as a linear polynomial
// about its mean and weight as a Legendre polynomial of order 1. The curve
// rows, the counts and raw means at each rounded covariable value and the
// t-values of the LaTeX rows are checked against the mixed-model equations
// formed and solved densely here; a covariable of many values in units far
// apart against the dense reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "lcg.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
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

  // The files are named after the covariables as the model lists them,
  // one row at each distinct value (five of each, fewer than 101): the
  // value as it stands, the fitted value there, one record and its gain.
  const auto age = words_of(dir.read("Curve_age(1).dat"));
  ASSERT_EQ(age.size(), 5u) << dir.read("Curve_age(1).dat");
  std::vector<Calf> by_age = kCalves, by_wt = kCalves;
  std::sort(by_age.begin(), by_age.end(), [](const Calf& a, const Calf& b) { return a.age < b.age; });
  std::sort(by_wt.begin(), by_wt.end(), [](const Calf& a, const Calf& b) { return a.wt < b.wt; });
  for (std::size_t k = 0; k < age.size(); ++k) {
    const Calf& x = by_age[k];
    EXPECT_NEAR(std::stod(age[k][0]), x.age, 1e-7) << "row " << k;
    EXPECT_NEAR(std::stod(age[k][1]), ybar + sol[2] * (x.age - abar), 1e-6) << "age " << x.age;
    EXPECT_EQ(std::stoi(age[k][2]), 1) << "age " << x.age;
    EXPECT_NEAR(std::stod(age[k][3]), x.gain, 1e-5) << "age " << x.age;
  }
  // Weight: at its largest value the scaled value is 1.
  const auto wt = words_of(dir.read("Curve_weight(1,LEG).dat"));
  ASSERT_EQ(wt.size(), 5u) << dir.read("Curve_weight(1,LEG).dat");
  for (std::size_t k = 0; k < wt.size(); ++k) {
    const Calf& x = by_wt[k];
    EXPECT_NEAR(std::stod(wt[k][0]), x.wt, 1e-6) << "row " << k;
    EXPECT_NEAR(std::stod(wt[k][1]), ybar + sol[3] * legendre1(x.wt), 1e-6) << "weight " << x.wt;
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

// Age nested within sex: one row per sex and distinct age of the level,
// the level's own trait mean plus its slope about the level's mean age.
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

  double n[2] = {0, 0}, ybar[2] = {0, 0}, xbar[2] = {0, 0};
  for (const Calf& x : kCalves) {
    const int s = x.sex - 1;
    n[s] += 1.0;
    ybar[s] += x.gain;
    xbar[s] += x.age;
  }
  const auto rows = words_of(dir.read("Curve_sex*age(1).dat"));
  std::size_t k = 0;
  for (int s = 0; s < 2; ++s) {
    std::vector<Calf> level;
    for (const Calf& x : kCalves)
      if (x.sex == s + 1) level.push_back(x);
    std::sort(level.begin(), level.end(), [](const Calf& a, const Calf& b) { return a.age < b.age; });
    for (const Calf& x : level) {
      ASSERT_LT(k, rows.size()) << dir.read("Curve_sex*age(1).dat");
      const auto& w = rows[k++];
      ASSERT_EQ(w.size(), 5u);
      EXPECT_EQ(std::stoi(w[0]), s + 1);
      EXPECT_NEAR(std::stod(w[1]), x.age, 1e-7);
      const double y = ybar[s] / n[s] + sol[static_cast<std::size_t>(2 + s)] * (x.age - xbar[s] / n[s]);
      EXPECT_NEAR(std::stod(w[2]), y, 1e-6 * std::max(1.0, std::fabs(y))) << "sex " << s + 1 << " age " << x.age;
      EXPECT_EQ(std::stoi(w[3]), 1);
      EXPECT_NEAR(std::stod(w[4]), x.gain, 1e-5);
    }
  }
  EXPECT_EQ(k, rows.size());
}

// A covariable of many values (a socio-economic index of 3 decimals, 300
// pupils in 20 schools and 3 herds of scores: FIX herd, COV ses(2), RAN
// school IDE) in units far apart and one that is no power of ten: its
// curve is written at 101 points from its smallest value to its largest,
// the values in its unit, each with the records nearest to it, so that the
// file is the same in every unit but for the values themselves. Each run
// against the dense reference (its fitted curve, counts and raw means at
// those points, and its log L and solutions).
TEST(CovariableCurves, TheSamePointsInEveryUnitOfTheCovariable) {
  OneThread one;
  Lcg g{0xc0ffee};
  std::vector<std::vector<double>> lines;  // pupil, school, herd, ses, score
  for (int school = 1; school <= 20; ++school) {
    const double effect = 0.5 * g.normal();
    for (int k = 0; k < 15; ++k) {
      const double ses = std::round(1000.0 * g.normal()) / 1000.0;
      const int herd = 1 + (school + k) % 3;
      lines.push_back({static_cast<double>(lines.size() + 1), static_cast<double>(school), static_cast<double>(herd), ses,
                       12.0 + herd + 2.0 * ses - 0.3 * ses * ses + effect + g.normal()});
    }
  }
  for (const double unit : {1e-6, 1e4, 37.0}) {
    SCOPED_TRACE("ses times " + std::to_string(unit));
    reference::Description d;
    d.columns = {{"pupil", 0}, {"school", 0}, {"herd", 3}, {"ses", 0}, {"score", 0}};
    d.trait_columns = {"score"};
    d.missing = {-999999};
    for (std::vector<double> l : lines) {
      l[3] *= unit;
      d.lines.push_back({0, l});
    }
    d.fixed = {{"herd", "", {}}};
    d.covariables = {{"ses", 2, reference::Basis::pol, "", {}}};
    d.randoms = {{"school", reference::Structure::identity, {}}};
    d.matrices = {{{0}, reference::from_upper(1, {0.3})}};
    reference::ResidualClass e;
    e.value = reference::from_upper(1, {1.0});
    d.residual = {e};
    TempDir dir;
    reference::write_case(d, dir.path());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0);
    EXPECT_EQ(words_of(dir.read("Curve_ses(2).dat")).size(), 101u);
    ReferenceCheck o;
    o.more = [&](reference::Reference& ref, reference::Differences& diffs) {
      reference::compare_covariable_curves(ref, dir.path(), diffs);
    };
    const reference::Differences diffs = check_with_reference(d, dir.path(), o);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
  }
}

}  // namespace
}  // namespace tarsil::testing
