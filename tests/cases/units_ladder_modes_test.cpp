// The run modes that read no records (draws from a stored point, pooling of
// partial estimates by likelihood and by iterative summation) and penalised
// REML, on the records of the examples in units far from their own: the
// records of trait t times c_t (and every starting value of element (i, j)
// times c_i c_j), each run against the run of the records as given. Every
// run must end with the same exit status and say the same (numbers aside);
// every matrix it writes is that of the records as given times c_i c_j,
// the draws of the same seed too; a log L differs by its exact term, to
// 1e-6 relative. The ladder: every trait times 1e-3, 0.007, 0.02, 37 or
// 4.1e5, and traits 0.02 and 200 apart, and 1 and 1e4 (the pooling runs
// also 0.002 and 200, and 1 and 1e5).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cmath>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

// The factor of each trait: one value for every trait, or one per trait
// (traits past the list keep their units).
struct Units {
  std::string name;
  std::vector<double> c;
  double of(std::size_t t) const { return c.size() == 1 ? c[0] : t < c.size() ? c[t] : 1.0; }
};

void PrintTo(const Units& u, std::ostream* os) { *os << u.name; }

const std::vector<Units> ladder = {{"all_1em3", {1e-3}},     {"all_0_007", {0.007}},
                                   {"all_0_02", {0.02}},      {"all_37", {37.0}},
                                   {"all_4_1e5", {4.1e5}},    {"0_02_and_200", {0.02, 200.0}},
                                   {"1_and_1e4", {1.0, 1e4}}};
const Units as_given{"as_given", {1.0}};

std::string real(double x) {
  std::ostringstream o;
  o.precision(17);
  o << x;
  return o.str();
}

// A line with every number replaced by '#' and the blanks between words
// made one: what a run says, numbers aside.
std::string numbers_aside(const std::string& line) {
  auto at = [&](std::size_t k) { return k < line.size() ? line[k] : '\0'; };
  auto digit = [&](std::size_t k) { return std::isdigit(static_cast<unsigned char>(at(k))) != 0; };
  std::string m;
  for (std::size_t i = 0; i < line.size();) {
    const char before = i > 0 ? line[i - 1] : ' ';
    const bool in_word = std::isalnum(static_cast<unsigned char>(before)) != 0 || before == '_';
    std::size_t j = i;
    if ((at(j) == '-' || at(j) == '+') && (digit(j + 1) || (at(j + 1) == '.' && digit(j + 2)))) ++j;
    if (!in_word && (digit(j) || (at(j) == '.' && digit(j + 1)))) {
      while (digit(j) || at(j) == '.') ++j;
      const char e = at(j);
      if ((e == 'E' || e == 'e' || e == 'D') && (digit(j + 1) || ((at(j + 1) == '-' || at(j + 1) == '+') && digit(j + 2)))) {
        j += 2;
        while (digit(j)) ++j;
      }
      m += '#';
      i = j;
      continue;
    }
    if (line[i] == ' ' && (m.empty() || m.back() == ' ')) {
      ++i;
      continue;
    }
    m += line[i++];
  }
  while (!m.empty() && m.back() == ' ') m.pop_back();
  return m;
}

std::vector<std::string> said(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : trimmed_lines_of(out)) lines.push_back(numbers_aside(line));
  return lines;
}

void expect_same_said(const std::string& run, const std::string& as_given_out, const std::string& out) {
  const std::vector<std::string> a = said(as_given_out), b = said(out);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "(no line)", y = i < b.size() ? b[i] : "(no line)";
    if (x != y) {
      ADD_FAILURE() << run << ": line " << i + 1 << " of the screen differs, numbers aside:\n  records as given: " << x
                    << "\n  in other units:   " << y;
      return;
    }
  }
}

// y against x times f, to 1e-6 of the larger of |x f| and floor.
void expect_scaled(double y, double x, double f, double floor, const std::string& what) {
  EXPECT_NEAR(y, x * f, 1e-6 * std::max(std::abs(x * f), floor)) << what;
}

// The unit of element e of the upper triangles by rows of matrices of
// order q (one after the other), c the factors of the traits.
double triangle_unit(const Units& u, int q, std::size_t e) {
  const std::size_t per = static_cast<std::size_t>(q) * static_cast<std::size_t>(q + 1) / 2;
  std::size_t left = e % per, i = 0;
  while (left >= static_cast<std::size_t>(q) - i) {
    left -= static_cast<std::size_t>(q) - i;
    ++i;
  }
  return u.of(i) * u.of(i + left);
}

// Every number of the files' records (lines that start with a number) in
// the other units against those of the records as given times the unit of
// each element.
void expect_matrices(const std::string& what, const std::string& given, const std::string& other, const Units& u,
                     int q, std::size_t skip_lines = 0) {
  auto values = [&](const std::string& text) {
    std::vector<double> v;
    const auto lines = numbers_by_line(text);
    for (std::size_t l = skip_lines; l < lines.size(); ++l) v.insert(v.end(), lines[l].begin(), lines[l].end());
    return v;
  };
  const std::vector<double> a = values(given), b = values(other);
  ASSERT_EQ(a.size(), b.size()) << what;
  ASSERT_FALSE(a.empty()) << what;
  double largest = 0.0;
  for (double x : a) largest = std::max(largest, std::abs(x));
  for (std::size_t e = 0; e < a.size(); ++e) {
    const double f = triangle_unit(u, q, e);
    expect_scaled(b[e], a[e], f, 1e-9 * largest * f, what + ", value " + std::to_string(e + 1));
  }
}

// ---- The records ---------------------------------------------------------------

// The gryphon data with birth weight times c.
std::string gryphon_records(const Units& u) {
  std::istringstream in(read_file(source_path("examples/gryphon.dat")));
  std::ostringstream o;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string s; l >> s;) w.push_back(s);
    if (w.size() >= 5 && w[4] != "-99") w[4] = real(std::stod(w[4]) * u.of(0));
    for (std::size_t k = 0; k < w.size(); ++k) o << (k ? " " : "") << w[k];
    o << "\n";
  }
  return o.str();
}

// The records of the traits 1..ntraits of examples/subsets (trait, animal,
// hys, sex, age, value), each value times its trait's factor.
std::string subsets_records(const Units& u, int ntraits) {
  std::istringstream in(read_file(source_path("examples/subsets/traits3.dat")));
  std::ostringstream o;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    int t = 0;
    std::string animal, hys, sex, age;
    double y = 0.0;
    if (!(l >> t >> animal >> hys >> sex >> age >> y) || t > ntraits) continue;
    o << t << " " << animal << " " << hys << " " << sex << " " << age << " " << real(y * u.of(static_cast<std::size_t>(t - 1)))
      << "\n";
  }
  return o.str();
}

// A VAR block of order q, the upper triangle t by rows times the units.
std::string var_block(const std::string& name, int q, const std::vector<double>& t, const Units& u) {
  std::string s = "VAR " + name + " " + std::to_string(q) + "\n";
  std::size_t e = 0;
  for (int i = 0; i < q; ++i) {
    for (int j = i; j < q; ++j, ++e) s += " " + real(t[e] * triangle_unit(u, q, e));
    s += "\n";
  }
  return s;
}

// Birth weight, its direct genetic and its maternal (dam) variances.
std::string gryphon_par(const Units& u) {
  return "DATA gryphon.dat\nanimal\nmother 1500\nbyear 34\nsex 2\nbwt\ntarsus\nEND\nPEDS gryphon.ped\nANALYSIS UNI\n"
         "MODEL\nFIX sex\nFIX byear\nRAN animal NRM\nRAN mother IDE\nTRAIT bwt -99\nEND MODEL\n" +
         var_block("animal", 1, {2.0}, u) + var_block("mother", 1, {1.0}, u) + var_block("residual", 1, {3.0}, u);
}

// Two traits of examples/subsets, with the SPECIAL block given.
std::string two_traits_par(const Units& u, const std::string& special) {
  return "DATA traits3.dat\nTR1 trait\nanimal\nhys 24\nsex 2\nage\ny1\nTR2 trait\nanimal\nhys 24\nsex 2\nage\ny2\nEND\n"
         "PEDS traits3.ped\nANALYSIS MUV 2\nMODEL\nFIX hys 1 2\nFIX sex 1 2\nCOV age(1) 1 2\nRAN animal NRM 1 2\n"
         "TRAIT y1 1\nTRAIT y2 2\nEND MODEL\n" +
         var_block("animal", 2, {3.0, 2.0, 10.0}, u) + var_block("residual", 2, {4.0, 1.8, 20.0}, u) + special;
}

// -sum_t (n_t - r_t) log c_t, n_t the records of trait t, r_t the rank of
// its fixed part (hys, sex and age within the trait): the exact term of
// the REML log L of the two traits in the other units.
double two_traits_logl_term(const Units& u) {
  double term = 0.0;
  for (int t = 1; t <= 2; ++t) {
    std::vector<long> hys, sex;
    std::vector<double> age;
    std::istringstream in(subsets_records(as_given, 2));
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      int tr = 0;
      long animal = 0, h = 0, s = 0;
      double a = 0.0, y = 0.0;
      l >> tr >> animal >> h >> s >> a >> y;
      if (tr != t) continue;
      hys.push_back(h);
      sex.push_back(s);
      age.push_back(a);
    }
    Design x(static_cast<int>(hys.size()));
    x.add_factor(hys);
    x.add_factor(sex);
    x.add(age);
    term -= static_cast<double>(x.rows() - x.columns()) * std::log(u.of(static_cast<std::size_t>(t - 1)));
  }
  return term;
}

// ---- Runs ------------------------------------------------------------------------

// What the runs of one case left: the exit status and the screen of each
// run, and the files read after them.
struct Runs {
  std::map<std::string, RunResult> run;
  std::map<std::string, std::string> file;
};

// The runs of a case in units u, the runs of the records as given made once.
class LadderCase {
 public:
  virtual ~LadderCase() = default;
  virtual Runs runs(const Units& u) const = 0;
  const Runs& given() const {
    if (!given_) given_ = std::make_unique<Runs>(runs(as_given));
    return *given_;
  }

 private:
  mutable std::unique_ptr<Runs> given_;
};

// The runs of both sets of records end alike and say the same.
void expect_same_runs(const Runs& given, const Runs& other) {
  for (const auto& [name, r] : given.run) {
    SCOPED_TRACE(name);
    ASSERT_EQ(other.run.count(name), 1u);
    const RunResult& o = other.run.at(name);
    EXPECT_TRUE(no_sanitizer_report(o));
    EXPECT_EQ(o.status, r.status) << o.out.substr(o.out.size() > 2500 ? o.out.size() - 2500 : 0);
    expect_same_said(name, r.out, o.out);
  }
}

// ---- Draws from a stored point -----------------------------------------------------

// An estimation, then --best, --sample and --samplecov from its point (the
// last two with the same seed). Draws of the covariances are those of the records as given times
// the units; draws of the parameters (the elements of the Cholesky factors
// in the pivot orders of AvInfoParms) the same, a diagonal element on the
// log scale plus the log of its row's unit.
struct Sampling : LadderCase {
  bool gryphon;  // else two traits of examples/subsets
  explicit Sampling(bool g) : gryphon(g) {}
  int order() const { return gryphon ? 1 : 2; }
  Runs runs(const Units& u) const override {
    TempDir dir;
    if (gryphon) {
      dir.write("gryphon.dat", gryphon_records(u));
      dir.write("gryphon.ped", read_file(source_path("examples/gryphon.ped")));
      dir.write("m.par", gryphon_par(u));
    } else {
      dir.write("traits3.dat", subsets_records(u, 2));
      dir.write("traits3.ped", read_file(source_path("examples/subsets/traits3.ped")));
      dir.write("m.par", two_traits_par(u, ""));
    }
    Runs r;
    r.run["estimation"] = run_tarsil(dir.path(), {"--batch", "m.par"});
    r.run["--best"] = run_tarsil(dir.path(), {"--batch", "--best", "m.par"});
    r.file["BestPoint"] = dir.read("BestPoint");
    r.file["AvInfoParms"] = dir.read("AvInfoParms");
    for (const char* mode : {"--sample300", "--samplecov300"}) {
      r.run[mode] = run_tarsil(dir.path(), {"--batch", "--fixseeds", mode, "m.par"});
      r.file[std::string(mode) + " CovSamples_ALL.dat"] = dir.read("CovSamples_ALL.dat");
      r.file[std::string(mode) + " SumSampleAI.out"] = dir.read("SumSampleAI.out");
    }
    r.file["ParSamples.dat"] = dir.read("ParSamples.dat");
    return r;
  }
};

// The unit of each parameter of the factors (residual, then the random
// effects) and whether it is a log-scale diagonal, from the records of
// AvInfoParms after its elements: "Variance T  1  2" (word, logs, order).
struct ParameterUnits {
  std::vector<double> unit;
  std::vector<bool> logs;
};
ParameterUnits parameter_units(const std::string& avinfo, const Units& u, int q) {
  ParameterUnits p;
  std::istringstream in(avinfo);
  bool after_blank = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(' ') == std::string::npos) {
      after_blank = true;
      continue;
    }
    if (!after_blank) continue;
    std::istringstream l(line);
    std::string word, log;
    l >> word >> log;
    std::vector<int> order;
    for (int r; l >> r;) order.push_back(r);
    EXPECT_GE(static_cast<int>(order.size()), q) << line;
    if (static_cast<int>(order.size()) < q) return p;
    for (int a = 0; a < q; ++a)
      for (int b = a; b < q; ++b) {
        p.unit.push_back(u.of(static_cast<std::size_t>(order[static_cast<std::size_t>(b)] - 1)));
        p.logs.push_back(a == b && log == "T");
      }
  }
  return p;
}

class SamplingInAnyUnits : public ::testing::TestWithParam<Units> {};

void check_sampling(const Sampling& s, const Units& u) {
  OneThread one;
  const Runs& given = s.given();
  ASSERT_EQ(given.run.at("estimation").status, 0) << given.run.at("estimation").out;
  ASSERT_EQ(given.run.at("--sample300").status, 0) << given.run.at("--sample300").out;
  const Runs other = s.runs(u);
  expect_same_runs(given, other);
  expect_matrices("BestPoint", given.file.at("BestPoint"), other.file.at("BestPoint"), u, s.order(), 1);
  for (const char* mode : {"--sample300", "--samplecov300"}) {
    const std::string f = std::string(mode) + " CovSamples_ALL.dat";
    expect_matrices(f, given.file.at(f), other.file.at(f), u, s.order());
  }
  // The parameters drawn.
  const ParameterUnits p = parameter_units(given.file.at("AvInfoParms"), u, s.order());
  const auto a = numbers_by_line(given.file.at("ParSamples.dat")), b = numbers_by_line(other.file.at("ParSamples.dat"));
  ASSERT_EQ(a.size(), 300u);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t d = 0; d < a.size(); ++d) {
    ASSERT_EQ(a[d].size(), p.unit.size());
    ASSERT_EQ(b[d].size(), p.unit.size());
    for (std::size_t k = 0; k < p.unit.size(); ++k) {
      const double want = p.logs[k] ? a[d][k] + std::log(p.unit[k]) : a[d][k] * p.unit[k];
      EXPECT_NEAR(b[d][k], want, 1e-6 * std::max(std::abs(want), p.logs[k] ? 1.0 : p.unit[k]))
          << "draw " << d + 1 << ", parameter " << k + 1;
    }
  }
  // The covariance scale of the summaries: estimate and mean of the draws
  // times the unit, the two variances times its square, their relative
  // difference the same (as printed, to 7 and 1 digits).
  for (const char* mode : {"--sample300", "--samplecov300"}) {
    const std::string f = std::string(mode) + " SumSampleAI.out";
    auto rows = [](const std::string& text) {
      std::vector<std::vector<double>> out;
      std::istringstream in(text.substr(text.find("\"Covariance\" scale")));
      for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string kind, m, i, j;
        if (!(l >> kind >> m >> i >> j) || kind != "COVS") continue;
        std::vector<double> v;
        for (double x; l >> x;) v.push_back(x);
        out.push_back(v);
      }
      return out;
    };
    const auto ra = rows(given.file.at(f)), rb = rows(other.file.at(f));
    // Three matrices of one trait, or two of two.
    ASSERT_EQ(ra.size(), s.gryphon ? 3u : 6u) << given.file.at(f);
    ASSERT_EQ(ra.size(), rb.size()) << other.file.at(f);
    for (std::size_t e = 0; e < ra.size(); ++e) {
      ASSERT_EQ(ra[e].size(), 6u);
      ASSERT_EQ(rb[e].size(), 6u);
      const double c = triangle_unit(u, s.order(), e);
      for (int k : {1, 2}) EXPECT_NEAR(rb[e][k], ra[e][k] * c, 2e-6 * std::abs(ra[e][k] * c)) << f << " row " << e + 1;
      for (int k : {3, 4}) EXPECT_NEAR(rb[e][k], ra[e][k] * c * c, 2e-6 * std::abs(ra[e][k] * c * c)) << f << " row " << e + 1;
      EXPECT_NEAR(rb[e][5], ra[e][5], 0.1) << f << " row " << e + 1;
    }
  }
}

TEST_P(SamplingInAnyUnits, TwoTraits) {
  static const Sampling s(false);
  check_sampling(s, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ladder, SamplingInAnyUnits, ::testing::ValuesIn(ladder),
                         [](const ::testing::TestParamInfo<Units>& i) { return i.param.name; });

// Birth weight alone: the rungs of one factor.
class SamplingOneTraitInAnyUnits : public ::testing::TestWithParam<Units> {};

TEST_P(SamplingOneTraitInAnyUnits, GryphonBirthWeight) {
  static const Sampling s(true);
  check_sampling(s, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ladder, SamplingOneTraitInAnyUnits,
                         ::testing::ValuesIn(std::vector<Units>(ladder.begin(), ladder.end() - 1)),
                         [](const ::testing::TestParamInfo<Units>& i) { return i.param.name; });

// ---- Penalised REML -----------------------------------------------------------------

// Two traits of examples/subsets under a penalty over a list of tuning
// factors. The best point of each factor is that of the records as given
// times the units; its log L differs by the exact term of the records, and
// the penalised one also by that of the penalty: a penalty of the form
// tau/2 x 1/q x [tr(S^-1 T) + (tau + q + 1)/tau log|S|] on a matrix S of
// order q = 2 (T in the same units) moves by (tau + 3)/2 x log|C| (C the
// units), one on canonical eigenvalues not at all.
struct Penalised : LadderCase {
  bool covariance;  // PENALTY COVARIANCE animal PHENV, else PENALTY CANEIG
  std::vector<double> factors;
  explicit Penalised(bool cov) : covariance(cov), factors(cov ? std::vector<double>{0, 5, 50} : std::vector<double>{0, 10}) {}
  std::string special() const {
    std::string s = covariance ? "SPECIAL\nPENALTY COVARIANCE animal PHENV 3\n" : "SPECIAL\nPENALTY CANEIG ORG 2\n";
    for (double f : factors) s += real(f) + " ";
    return s + "\nEND\n";
  }
  Runs runs(const Units& u) const override {
    TempDir dir;
    dir.write("traits3.dat", subsets_records(u, 2));
    dir.write("traits3.ped", read_file(source_path("examples/subsets/traits3.ped")));
    dir.write("p.par", two_traits_par(u, special()));
    Runs r;
    r.run["penalised"] = run_tarsil(dir.path(), {"--batch", "p.par"});
    for (double f : factors) {
      char tau[32];
      std::snprintf(tau, sizeof tau, "%.3f", f);
      r.file[tau] = dir.read(std::string("BestPoint.tau=") + tau);
    }
    r.file["AvInfoCovs"] = dir.read("AvInfoCovs");
    r.file["PenCanEigvalues.dat"] = dir.read("PenCanEigvalues.dat");
    if (covariance) {
      r.file["PenTargetMatrix"] = dir.read("PenTargetMatrix");
      // A continuation of the last factor from its stored point, which
      // keeps the target of the series.
      r.run["-c target"] = run_tarsil(dir.path(), {"-c", "--batch", "p.par"});
      r.file["-c PenTargetMatrix"] = dir.read("PenTargetMatrix");
    }
    return r;
  }
};

struct PenaltyRung {
  bool covariance;
  Units units;
};
void PrintTo(const PenaltyRung& r, std::ostream* os) { *os << (r.covariance ? "covariance " : "caneig ") << r.units.name; }

class PenalisedInAnyUnits : public ::testing::TestWithParam<PenaltyRung> {};

TEST_P(PenalisedInAnyUnits, MatchesTheRecordsAsGiven) {
  OneThread one;
  static const Penalised covariance(true), caneig(false);
  const Penalised& p = GetParam().covariance ? covariance : caneig;
  const Units& u = GetParam().units;
  const Runs& given = p.given();
  ASSERT_EQ(given.run.at("penalised").status, 0) << given.run.at("penalised").out;
  const Runs other = p.runs(u);
  expect_same_runs(given, other);
  const double data_term = two_traits_logl_term(u);
  const double log_units = std::log(u.of(0)) + std::log(u.of(1));
  for (double f : p.factors) {
    char tau[32];
    std::snprintf(tau, sizeof tau, "%.3f", f);
    SCOPED_TRACE(std::string("factor ") + tau);
    expect_matrices("best point", given.file.at(tau), other.file.at(tau), u, 2, 1);
    const auto ha = numbers_by_line(given.file.at(tau)).at(0), hb = numbers_by_line(other.file.at(tau)).at(0);
    ASSERT_EQ(ha.size(), 3u);
    ASSERT_EQ(hb.size(), 3u);
    // Factor, penalised log L, log L.
    const double penalty_term = p.covariance && f > 0.0 ? -(f + 3.0) / 2.0 * log_units : 0.0;
    EXPECT_NEAR(hb[2], ha[2] + data_term, 1e-6 * std::abs(ha[2]));
    EXPECT_NEAR(hb[1], ha[1] + data_term + penalty_term, 1e-6 * std::abs(ha[1]));
  }
  // The canonical eigenvalues of every factor (printed to 4 decimals).
  const auto ea = numbers_by_line(given.file.at("PenCanEigvalues.dat")),
             eb = numbers_by_line(other.file.at("PenCanEigvalues.dat"));
  ASSERT_EQ(ea.size(), eb.size());
  for (std::size_t l = 0; l < ea.size(); ++l) {
    ASSERT_EQ(ea[l].size(), eb[l].size());
    for (std::size_t k = 4; k < ea[l].size(); ++k) EXPECT_NEAR(eb[l][k], ea[l][k], 1e-4) << "line " << l + 1;
  }
  if (p.covariance) {
    expect_matrices("PenTargetMatrix", given.file.at("PenTargetMatrix"), other.file.at("PenTargetMatrix"), u, 2);
    expect_matrices("PenTargetMatrix of -c", given.file.at("-c PenTargetMatrix"), other.file.at("-c PenTargetMatrix"), u, 2);
  } else {
    // The information on the covariance components (residual, then
    // animal) of the last factor: that of the records as given over the
    // units of its two components, under the same penalised log L.
    const auto ia = numbers_by_line(given.file.at("AvInfoCovs")), ib = numbers_by_line(other.file.at("AvInfoCovs"));
    ASSERT_EQ(ia.size(), 22u) << given.file.at("AvInfoCovs");
    ASSERT_EQ(ib.size(), ia.size()) << other.file.at("AvInfoCovs");
    EXPECT_NEAR(ib[0][0], ia[0][0] + data_term, 1e-6 * std::abs(ia[0][0]));
    std::map<int, double> diag;
    for (std::size_t l = 1; l < ia.size(); ++l)
      if (ia[l].size() == 3 && ia[l][0] == ia[l][1]) diag[static_cast<int>(ia[l][0])] = ia[l][2];
    for (std::size_t l = 1; l < ia.size(); ++l) {
      ASSERT_EQ(ia[l].size(), 3u);
      ASSERT_EQ(ib[l].size(), 3u);
      const int a = static_cast<int>(ia[l][0]), b = static_cast<int>(ia[l][1]);
      EXPECT_EQ(static_cast<int>(ib[l][0]), a);
      EXPECT_EQ(static_cast<int>(ib[l][1]), b);
      const double ua = triangle_unit(u, 2, static_cast<std::size_t>(a - 1)), ub = triangle_unit(u, 2, static_cast<std::size_t>(b - 1));
      const double scale = std::sqrt(std::abs(diag.at(a) * diag.at(b))) / (ua * ub);
      EXPECT_NEAR(ib[l][2], ia[l][2] / (ua * ub), 1e-6 * scale) << "element " << a << " " << b;
    }
  }
}

std::vector<PenaltyRung> penalty_rungs() {
  std::vector<PenaltyRung> r;
  for (bool cov : {true, false})
    for (const Units& u : ladder) r.push_back({cov, u});
  return r;
}

INSTANTIATE_TEST_SUITE_P(Ladder, PenalisedInAnyUnits, ::testing::ValuesIn(penalty_rungs()),
                         [](const ::testing::TestParamInfo<PenaltyRung>& i) {
                           return std::string(i.param.covariance ? "covariance_phenv_" : "caneig_") + i.param.units.name;
                         });

// ---- Pooling of partial estimates ------------------------------------------------------

// The three traits of examples/subsets (traits 0.02, 200 and 1 apart on
// the last rung): the analyses of the pairs, then the pooled matrices of
// the iterative summation (PDMatrix.dat) and of the pooling likelihood
// (PoolBestPoint), those of the records as given times the units. The
// pooling log L, -1/2 sum over the pairs p of 2 x (df_w + df_b) x (log|V|
// + tr(V^-1 M)) on the half-sib design of pool.par (10 sires of 4 progeny:
// df_w = 30, df_b = 9), moves by -(30 + 9) x 2 x sum over p of log|C_p|.
struct Pooling : LadderCase {
  Runs runs(const Units& u) const override {
    TempDir dir;
    copy_example(dir, "subsets");
    dir.write("traits3.dat", subsets_records(u, 3));
    std::string par = dir.read("subsets.par");
    par = par.substr(0, par.find("VAR animal 3"));
    dir.write("subsets.par", par + var_block("animal", 3, {3.0, 2.0, 0.5, 10.0, 1.5, 1.0}, u) +
                                 var_block("residual", 3, {4.0, 1.8, 0.6, 20.0, 1.3, 2.0}, u));
    Runs r;
    r.run["--subset2"] = run_tarsil(dir.path(), {"--subset2", "--batch", "subsets.par"});
    for (const char* pair : {"biv_01+02.par", "biv_01+03.par", "biv_02+03.par"}) {
      const RunResult e = run_tarsil(dir.path(), {"--batch", pair});
      EXPECT_EQ(e.status, 0) << pair << "\n" << e.out;
    }
    r.run["--itsum"] = run_tarsil(dir.path(), {"--itsum", "--batch", "subsets.par"});
    r.file["PDMatrix.dat"] = dir.read("PDMatrix.dat");
    r.run["--pool"] = run_tarsil(dir.path(), {"--pool", "--batch", "pool.par"});
    r.file["PoolBestPoint"] = dir.read("PoolBestPoint");
    return r;
  }
};

class PoolingInAnyUnits : public ::testing::TestWithParam<Units> {};

TEST_P(PoolingInAnyUnits, MatchesTheRecordsAsGiven) {
  OneThread one;
  static const Pooling p;
  Units u = GetParam();
  if (u.c.size() > 1) u.c.push_back(1.0);
  const Runs& given = p.given();
  ASSERT_EQ(given.run.at("--pool").status, 0) << given.run.at("--pool").out;
  const Runs other = p.runs(u);
  expect_same_runs(given, other);
  // PDMatrix.dat: VAR lines, then one value a line.
  expect_matrices("PDMatrix.dat", given.file.at("PDMatrix.dat"), other.file.at("PDMatrix.dat"), u, 3);
  expect_matrices("PoolBestPoint", given.file.at("PoolBestPoint"), other.file.at("PoolBestPoint"), u, 3, 1);
  double term = 0.0;
  for (const auto& pair : std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 2}})
    term += -(30.0 + 9.0) * 2.0 *
            (std::log(u.of(static_cast<std::size_t>(pair.first))) + std::log(u.of(static_cast<std::size_t>(pair.second))));
  const double la = numbers_by_line(given.file.at("PoolBestPoint")).at(0).at(0);
  const double lb = numbers_by_line(other.file.at("PoolBestPoint")).at(0).at(0);
  EXPECT_NEAR(lb, la + term, 1e-6 * std::abs(la));
}

// The ladder, and pairs of traits 1e5 apart, whose partial estimates are
// judged in standard units as those of traits in units of their own.
std::vector<Units> pooling_ladder() {
  std::vector<Units> rungs = ladder;
  rungs.push_back({"0_002_and_200", {0.002, 200.0}});
  rungs.push_back({"1_and_1e5", {1.0, 1e5}});
  return rungs;
}

INSTANTIATE_TEST_SUITE_P(Ladder, PoolingInAnyUnits, ::testing::ValuesIn(pooling_ladder()),
                         [](const ::testing::TestParamInfo<Units>& i) { return i.param.name; });

}  // namespace
}  // namespace tarsil::testing
