// Starting values far from the records: every matrix of the parameter file
// times one factor, as a user gives them who takes the values of another
// unit (kilograms for records in grams, tonnes for records in kilograms).
// From a start far below, the default road reaches the maximum of a good
// start within its own limit of iterates; a start far above is refused,
// naming the VAR lines and the factor. Each value that the messages give
// is formed here from the data files and the starting values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "dense_nrm.h"
#include "example_checks.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"
#include "within_classes.h"

namespace tarsil::testing {
namespace {

// A real as the parameter file takes it.
std::string real(double x) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", x);
  return b;
}

// Lines of a VAR block of order n from the upper triangle of a matrix,
// times f.
std::string var_block(const std::string& head, const std::vector<std::vector<double>>& rows, double f) {
  std::string s = head + "\n";
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) s += (i ? " " : "") + real(r[i] * f);
    s += "\n";
  }
  return s;
}

// The values of one column of the data lines (from 0), the lines whose
// first column is trait (0: every line) and whose value is not missing.
std::string lines_of_trait(const std::string& data, int trait) {
  std::istringstream in(data);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    double t = 0;
    if (trait == 0 || (l >> t && static_cast<int>(t) == trait)) out += line + "\n";
  }
  return out;
}

// The variance of all values of a column (divisor n - 1).
double variance_of(const std::string& data, std::size_t column, const std::string& missing) {
  std::vector<double> y;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    if (w.size() > column && w[column] != missing) y.push_back(std::stod(w[column]));
  }
  double m = 0.0;
  for (double v : y) m += v;
  m /= static_cast<double>(y.size());
  double s = 0.0;
  for (double v : y) s += (v - m) * (v - m);
  return s / static_cast<double>(y.size() - 1);
}

// The mean over the distinct values of the control variable (its range
// taken to [-1, 1]) of phi' K phi, phi the normalised Legendre polynomials
// of orders 0 and 1: the variance a matrix of intercept and slope gives.
double mean_along(const std::vector<double>& values, double k11, double k12, double k22) {
  std::set<double> d(values.begin(), values.end());
  const double lo = *d.begin(), hi = *d.rbegin();
  double sum = 0.0;
  for (double v : d) {
    const double x = -1.0 + 2.0 * (v - lo) / (hi - lo);
    const double p0 = legendre(0, x), p1 = legendre(1, x);
    sum += p0 * p0 * k11 + 2.0 * p0 * p1 * k12 + p1 * p1 * k22;
  }
  return sum / static_cast<double>(d.size());
}

// The gryphon records with one trait a data line: trait, animal, mother,
// birth year, sex, value.
std::string gryphon_trait_lines() {
  std::ostringstream out;
  for (const auto& r : numbers_by_line(read_file(source_path("examples/gryphon.dat")))) {
    for (int t = 1; t <= 2; ++t) {
      if (r[3 + t] == -99) continue;
      out << t << " " << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << " " << real(r[3 + t]) << "\n";
    }
  }
  return out.str();
}

// An analysis whose VAR blocks take a factor: its files, its parameter file
// at factor f, and per trait the variance its good start gives the trait
// (the sum over its matrices; a random regression's the mean along the
// control variable), the variance of its records within the classes of the
// fixed effects (about the trend of its covariables fitted as polynomials,
// where it has them) and the VAR lines that give it.
struct Analysis {
  const char* name;
  std::map<std::string, std::string> files;
  std::string par_name;
  std::function<std::string(double)> par;
  std::vector<std::string> traits;
  std::vector<double> start, within;
  std::vector<std::vector<std::string>> var_lines;
  // The dense REML log L at the values of BestPoint (residual first), where
  // no other test checks the maximum of a good start against it (the tests
  // of the worked examples check that of examples/maternal and
  // examples/testday).
  std::function<double(const std::vector<double>&)> dense = {};
};

std::map<std::string, std::string> example_files(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(source_path("examples/" + folder)))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

// The parameter file of an example with its VAR blocks (from the first VAR
// line to the end) replaced.
std::string with_var_blocks(const std::string& par, const std::string& blocks) {
  return par.substr(0, par.find("\nVAR ") + 1) + blocks;
}

// Univariate: birth weight with direct and maternal genetic effects of one
// joint matrix (examples/maternal).
Analysis maternal() {
  Analysis a{"univariate, direct and maternal", example_files("maternal"), "maternal.par", {}, {"bwt"}, {}, {}, {}};
  const std::string par = a.files.at("maternal.par");
  a.par = [par](double f) {
    return with_var_blocks(par, var_block("VAR animal+mother 2", {{2.0, 0.0}, {1.0}}, f) +
                                    var_block("VAR residual 1", {{3.0}}, f));
  };
  a.start = {2.0 + 1.0 + 3.0};
  a.within = {within_class_variance_of(a.files.at("gryphon.dat"), 4, {2, 3}, "-99")};
  a.var_lines = {{"VAR animal+mother on line", "VAR residual on line"}};
  return a;
}

const char* const dam_par =
    "COMMENT birth weight and tarsus length, a dam effect for birth weight only\n"
    "DATA bd.dat\nTR1 trait\nanimal\nmother 1000\nbyear 34\nsex 2\nbwt\n"
    "TR2 trait\nanimal\nmother 1000\nbyear 34\nsex 2\ntarsus\nEND\n"
    "PEDS gryphon.ped\nANALYSIS MUV 2\nMODEL\nFIX sex 1 2\nFIX byear 1 2\nRAN animal NRM 1 2\nRAN mother IDE 1\n"
    "TRAIT bwt 1\nTRAIT tarsus 2\nEND MODEL\n";

// Bivariate: birth weight and tarsus length one trait a data line, the
// genetic and residual matrices of both, a dam effect of birth weight only.
Analysis dam_effect() {
  Analysis a{"bivariate, a dam effect for one trait", {}, "bd.par", {}, {"bwt", "tarsus"}, {}, {}, {}};
  a.files["gryphon.ped"] = read_file(source_path("examples/gryphon.ped"));
  a.files["bd.dat"] = gryphon_trait_lines();
  a.par = [](double f) {
    return std::string(dam_par) + var_block("VAR animal 2", {{3.0, 1.0}, {10.0}}, f) +
           var_block("VAR mother 1", {{1.0}}, f) + var_block("VAR residual 2", {{4.0, 1.0}, {12.0}}, f);
  };
  a.start = {3.0 + 1.0 + 4.0, 10.0 + 12.0};
  for (int t = 1; t <= 2; ++t)
    a.within.push_back(within_class_variance_of(lines_of_trait(a.files.at("bd.dat"), t), 5, {3, 4}, "-99"));
  a.var_lines = {{"VAR animal on line", "VAR mother on line", "VAR residual on line"},
                 {"VAR animal on line", "VAR residual on line"}};
  // V = G (x) A + a dam's variance between the birth weights of her young
  // + R between the records of one bird; sex and birth year within trait.
  const std::vector<std::vector<double>> recs = numbers_by_line(a.files.at("bd.dat"));
  const std::vector<double> nrm = tabular_nrm(read_pedigree(a.files.at("gryphon.ped")));
  const std::size_t na = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(nrm.size()))));
  Design x(static_cast<int>(recs.size()));
  std::vector<long> sex, year;
  std::vector<double> y;
  for (const auto& r : recs) {
    sex.push_back(1000 * std::lround(r[0]) + std::lround(r[4]));
    year.push_back(1000 * std::lround(r[0]) + std::lround(r[3]));
    y.push_back(r[5]);
  }
  x.add_factor(sex);
  x.add_factor(year);
  a.dense = [recs, nrm, na, x, y](const std::vector<double>& t) {
    const std::vector<std::vector<double>> res = {{t[0], t[1]}, {t[1], t[2]}}, gen = {{t[3], t[4]}, {t[4], t[5]}};
    const int n = static_cast<int>(recs.size());
    std::vector<double> v(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const auto &ri = recs[static_cast<std::size_t>(i)], &rj = recs[static_cast<std::size_t>(j)];
        const std::size_t ti = static_cast<std::size_t>(ri[0] - 1), tj = static_cast<std::size_t>(rj[0] - 1);
        const std::size_t ai = static_cast<std::size_t>(ri[1] - 1), aj = static_cast<std::size_t>(rj[1] - 1);
        v[static_cast<std::size_t>(j) * n + i] = gen[ti][tj] * nrm[aj * na + ai] +
                                                 (ti == 0 && tj == 0 && ri[2] == rj[2] ? t[6] : 0.0) +
                                                 (ri[1] == rj[1] ? res[ti][tj] : 0.0);
      }
    return dense_logl(std::move(v), x, y);
  };
  return a;
}

// Random regression: test-day records, intercept and slope of the animal
// and of its permanent environment on days in milk (examples/testday).
Analysis testday() {
  Analysis a{"random regression", example_files("testday"), "testday.par", {}, {"y"}, {}, {}, {}};
  const std::string par = a.files.at("testday.par");
  a.par = [par](double f) {
    return with_var_blocks(par, var_block("VAR animal 2", {{2.0, 0.2}, {0.5}}, f) +
                                    var_block("VAR pe 2", {{1.5, 0.1}, {0.4}}, f) +
                                    var_block("VAR residual 1 HOM", {{3.0}}, f));
  };
  std::vector<double> dim;
  for (const auto& r : numbers_by_line(a.files.at("testday.dat"))) dim.push_back(r[4]);
  a.start = {mean_along(dim, 2.0 + 1.5, 0.2 + 0.1, 0.5 + 0.4) + 3.0};
  // (About the lactation curve, the Legendre polynomials of orders 1 to 3
  // of days in milk, within the classes of hys and of sex.)
  std::vector<double> y;
  std::vector<std::vector<long>> classes(2);
  for (const auto& r : numbers_by_line(a.files.at("testday.dat"))) {
    y.push_back(r[5]);
    classes[0].push_back(static_cast<long>(r[2]));
    classes[1].push_back(static_cast<long>(r[3]));
  }
  a.within = {within_class_variance_about_trend(y, classes, {dim}, {3})};
  a.var_lines = {{"VAR residual on line", "VAR animal on line", "VAR pe on line"}};
  return a;
}

std::vector<Analysis> analyses() { return {maternal(), dam_effect(), testday()}; }

RunResult run_at(const Analysis& a, const TempDir& dir, double f, const std::vector<std::string>& options = {}) {
  for (const auto& [name, text] : a.files)
    if (name != a.par_name) dir.write(name, text);
  dir.write(a.par_name, a.par(f));
  std::vector<std::string> words{"--batch"};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(a.par_name);
  return run_tarsil(dir.path(), words);
}

std::string tail_of(const std::string& s) { return s.substr(s.size() > 4000 ? s.size() - 4000 : 0); }

// The screen with the lines that the message width wrapped joined again,
// each run of blanks one blank.
std::string unwrapped(std::string s) {
  for (std::size_t at; (at = s.find("\n    ")) != std::string::npos;) s.replace(at, 5, " ");
  for (std::size_t at; (at = s.find("  ")) != std::string::npos;) s.erase(at, 1);
  return s;
}


// The numbers of the line of s that holds text, after text, in their order
// (empty where no line holds it).
std::vector<double> numbers_after(const std::string& s, const std::string& text) {
  std::vector<double> v;
  const auto at = s.find(text);
  if (at == std::string::npos) return v;
  const auto end = s.find('\n', at);
  return numbers_in(s.substr(at + text.size(), end == std::string::npos ? std::string::npos : end - at - text.size()));
}

// The n lines of s from the one that holds text on (empty where none does).
std::string lines_from(const std::string& s, const std::string& text, int n) {
  auto at = s.find(text);
  if (at == std::string::npos) return "";
  at = s.rfind('\n', at);
  at = at == std::string::npos ? 0 : at + 1;
  std::size_t end = at;
  for (int k = 0; k < n && end != std::string::npos; ++k) end = s.find('\n', end + 1);
  return s.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Whether x agrees with a number printed to four digits.
::testing::AssertionResult four_digits_of(double printed, double x) {
  if (std::abs(printed - x) <= 6e-4 * std::abs(x)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "printed " << printed << " for " << x;
}

// What the run says of a trait: the three lines from the one that holds
// head on, after head.
std::string said_of_trait(const std::string& screen, const std::string& head) {
  const std::string lines = lines_from(screen, head, 3);
  const auto at = lines.find(head);
  return at == std::string::npos ? "" : lines.substr(at + head.size());
}

// The first line of the message about trait t.
std::string trait_head(const Analysis& a, std::size_t t) {
  return "The starting values give trait " + std::to_string(t + 1) + " \"" + a.traits[t] + "\" a variance of ";
}

TEST(FarStarts, StartsFarBelowReachTheMaximumOfAGoodStart) {
  OneThread one;
  for (const Analysis& a : analyses()) {
    SCOPED_TRACE(a.name);
    TempDir good_dir;
    const RunResult good = run_at(a, good_dir, 1.0);
    ASSERT_TRUE(ended_normally(good)) << tail_of(good.out);
    // A good start is taken as it stands.
    EXPECT_EQ(good.out.find("times as large in its rows and columns"), std::string::npos) << good.out;
    const double maximum = read_best_point(good_dir.read("BestPoint")).logl();
    for (const double f : {1e-8, 1e-6, 1e-2}) {
      SCOPED_TRACE(f);
      TempDir dir;
      const RunResult r = run_at(a, dir, f);
      // Converged within the built-in limit of iterates, at the maximum.
      ASSERT_TRUE(ended_normally(r)) << tail_of(r.out);
      EXPECT_NE(r.out.find("AIREML has converged"), std::string::npos) << tail_of(r.out);
      const BestPointFile best = read_best_point(dir.read("BestPoint"));
      EXPECT_NEAR(best.logl(), maximum, 5e-4);
      // Once, the point against the dense log L: its value there, and
      // moving any parameter either way lowers it.
      if (a.dense && f == 1e-6) {
        std::vector<double> steps;
        for (std::size_t k = 0; k < best.values.size(); ++k) {
          // (The covariances 1 and 4: a twentieth of the root of the
          // product of their variances.)
          const bool covariance = k == 1 || k == 4;
          steps.push_back(0.05 * (covariance ? std::sqrt(best.values[k - 1] * best.values[k + 1]) : best.values[k]));
        }
        expect_maximum(a.dense, best.values, best.logl(), steps,
                       {"residual 1,1", "residual 1,2", "residual 2,2", "animal 1,1", "animal 1,2", "animal 2,2",
                        "mother"});
      }
      // Each trait's variance, its ratio to that of the records and the
      // factor the values are taken times, and the VAR lines.
      const std::string screen = unwrapped(r.out);
      for (std::size_t t = 0; t < a.traits.size(); ++t) {
        // The variance, its ratio to that of the records, the latter and
        // the factor the values are taken times.
        const std::string said = said_of_trait(screen, trait_head(a, t));
        const std::vector<double> v = numbers_in(said);
        ASSERT_GE(v.size(), 4u) << tail_of(screen);
        const double p = f * a.start[t], w = a.within[t];
        EXPECT_TRUE(four_digits_of(v[0], p)) << said;
        EXPECT_TRUE(four_digits_of(v[1], p / w)) << said;
        EXPECT_TRUE(four_digits_of(v[2], w)) << said;
        EXPECT_TRUE(four_digits_of(v[3], w / p)) << said;
        EXPECT_NE(said.find("in its rows and columns before the first iterate, correlations kept"), std::string::npos) << said;
        for (const std::string& var : a.var_lines[t]) EXPECT_NE(said.find(var), std::string::npos) << var << "\n" << said;
      }
    }
  }
}

TEST(FarStarts, StartsFarAboveAreRefusedNamingTheFactor) {
  OneThread one;
  for (const Analysis& a : analyses())
    for (const double f : {1e2, 1e3}) {
      SCOPED_TRACE(std::string(a.name) + " times " + std::to_string(f));
      TempDir dir;
      const RunResult r = run_at(a, dir, f);
      ASSERT_TRUE(stopped_with(r, "these starting values were refused")) << tail_of(r.out);
      const std::string screen = unwrapped(r.out);
      for (std::size_t t = 0; t < a.traits.size(); ++t) {
        // The variance, its ratio to that of the records, the latter and
        // the factor to divide by.
        const std::string said = said_of_trait(screen, trait_head(a, t));
        const std::vector<double> v = numbers_in(said);
        ASSERT_GE(v.size(), 4u) << tail_of(screen);
        const double p = f * a.start[t], w = a.within[t];
        EXPECT_TRUE(four_digits_of(v[0], p)) << said;
        EXPECT_TRUE(four_digits_of(v[1], p / w)) << said;
        EXPECT_TRUE(four_digits_of(v[2], w)) << said;
        EXPECT_TRUE(four_digits_of(v[3], p / w)) << said;
        EXPECT_NE(said.find("values of another unit than the records?"), std::string::npos) << said;
        EXPECT_NE(said.find("Then divide them by about"), std::string::npos) << said;
        for (const std::string& var : a.var_lines[t]) EXPECT_NE(said.find(var), std::string::npos) << var << "\n" << said;
      }
    }
}

// A variance of 2^31 in a place where the check of starting values once
// did not look: the second effect of a joint matrix, an effect fitted for
// one trait of two, the coefficients of a random regression (through their
// basis). Refused as more than 5 times the raw variance of the row's own
// trait, like any other.
TEST(FarStarts, HugeStartsInEveryRowAreRefused) {
  OneThread one;
  const double huge = 2147483648.0;
  const std::string gryphon = read_file(source_path("examples/gryphon.dat"));
  std::vector<double> dim;
  const std::string testday_data = read_file(source_path("examples/testday/testday.dat"));
  for (const auto& r : numbers_by_line(testday_data)) dim.push_back(r[4]);
  struct Case {
    Analysis a;
    std::string from, to;  // in the VAR blocks at factor 1
    std::string first;     // the message's first line
    double value, raw;     // the starting variance and the raw variance of its trait
  };
  Analysis m = maternal(), d = dam_effect(), t = testday();
  const std::vector<Case> cases = {
      {m, "VAR animal+mother 2\n2 0\n1\n", "VAR animal+mother 2\n2 0\n" + real(huge) + "\n",
       "of the variance of trait 1 \"bwt\" (parameter file, \"VAR animal+mother\", row 2)", huge,
       variance_of(gryphon, 4, "-99")},
      {d, "VAR mother 1\n1\n", "VAR mother 1\n" + real(huge) + "\n",
       "of the variance of trait 1 \"bwt\" (parameter file, \"VAR mother\")", huge, variance_of(gryphon, 4, "-99")},
      {t, "VAR animal 2\n2 0.20000000000000001\n", "VAR animal 2\n" + real(huge) + " 0.20000000000000001\n",
       "Starting values of the coefficients of \"animal\" for trait 1 \"y\" (parameter file, \"VAR animal\")",
       mean_along(dim, huge, 0.2, 0.5), variance_of(testday_data, 5, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.name);
    Analysis a = c.a;
    const auto base = a.par;
    a.par = [base, c](double f) {
      std::string p = base(f);
      const auto at = p.find(c.from);
      return at == std::string::npos ? p : p.replace(at, c.from.size(), c.to);
    };
    ASSERT_NE(a.par(1.0).find(c.to), std::string::npos) << a.par(1.0);
    TempDir dir;
    const RunResult r = run_at(a, dir, 1.0);
    ASSERT_TRUE(stopped_with(r, "this starting value was refused")) << tail_of(r.out);
    const std::string screen = unwrapped(r.out);
    EXPECT_NE(screen.find(c.first), std::string::npos) << tail_of(screen);
    // The value (a random regression's the mean along the control
    // variable), its ratio to the raw variance and the raw variance.
    const std::vector<double> said = numbers_in(lines_from(screen, c.first, 2));
    for (const double x : {c.value, c.value / c.raw, c.raw}) {
      bool found = false;
      for (const double y : said) found = found || four_digits_of(y, x);
      EXPECT_TRUE(found) << x << " in\n" << lines_from(screen, c.first, 2);
    }
  }
}

// Traits whose units lie 1e5 apart (birth weights times 100, tarsus
// lengths times 0.001), the genetic variance of the smaller trait started
// far beyond its scale under --dare: the first evaluation fails, and the
// report names that variance against the raw variance of its own trait
// (against the larger trait's it would look of the right size).
TEST(FarStarts, AStartBeyondItsTraitIsNamedAgainstThatTrait) {
  OneThread one;
  TempDir dir;
  std::ostringstream data;
  for (const auto& r : numbers_by_line(read_file(source_path("examples/gryphon.dat"))))
    data << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << " " << (r[4] == -99 ? "-99" : real(r[4] * 100.0)) << " "
         << (r[5] == -99 ? "-99" : real(r[5] * 1e-3)) << "\n";
  dir.write("gryphon.dat", data.str());
  dir.write("gryphon.ped", read_file(source_path("examples/gryphon.ped")));
  const std::string par = read_file(source_path("examples/bivariate/bivariate.par"));
  dir.write("bivariate.par", with_var_blocks(par, "VAR animal 2\n3e4 0\n1e12\nVAR residual 2\n4e4 0\n1.2e-5\n"));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--dare", "bivariate.par"});
  ASSERT_TRUE(stopped_with(r, "The mixed-model equations could not be factorised at the starting values of \"bivariate.par\"")) << tail_of(r.out);
  const std::string screen = unwrapped(r.out);
  const std::string head = "The starting variance 1e+12 of \"animal\" (row 2) is far beyond the scale of its trait 2 \"tarsus\"";
  const std::vector<double> raw = numbers_after(screen, head + " (raw variance ");
  ASSERT_EQ(raw.size(), 1u) << tail_of(screen);
  EXPECT_NEAR(raw[0], variance_of(data.str(), 5, "-99"), 1e-5 * raw[0]);
  // The genetic variance of the larger trait is of its scale.
  EXPECT_EQ(screen.find("of \"animal\" (row 1)"), std::string::npos) << tail_of(screen);
}

}  // namespace
}  // namespace tarsil::testing
