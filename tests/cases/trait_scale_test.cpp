// The example's birth weights with the mother as a second random effect
// (animal model, IDE mother effect), given in kilograms, grams and tonnes:
// the same analysis on every scale. The estimates are the dense REML
// maximum of the data on scale 1 times the square of the factor, log L is
// that of scale 1 less (n - rank X) log(factor), no run says converged
// while the rise to the maximum that the curvature predicts is above the
// limit on the change of log L, and the screen says the same things.
// Then: BLUP after an estimation solves at the point stored, whatever the
// limit of that estimation; and a first line of BestPoint that is not as
// the program writes it is refused, naming the file and the line.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"
#include "gryphon_dense.h"
#include "lcg.h"
#include "run_tarsil.h"
#include "within_classes.h"

namespace tarsil::testing {
namespace {

// The dense references in one thread: a threaded LAPACK on a busy machine
// can take seconds over a matrix of some hundred rows.
struct OneThread {
  const int saved = omp_get_max_threads();
  OneThread() { omp_set_num_threads(1); }
  ~OneThread() { omp_set_num_threads(saved); }
};

// The example's data with birth weight (column 5) made weight(bwt, byear)
// from its value and the birth year (column 3); a missing value stays -99.
std::string edited_data(const std::function<double(double, double)>& weight) {
  std::istringstream in(read_file(source_path("examples/gryphon.dat")));
  std::ostringstream out;
  out.precision(12);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    if (w.size() >= 5 && w[4] != "-99") {
      std::ostringstream v;
      v.precision(12);
      v << weight(std::stod(w[4]), std::stod(w[2]));
      w[4] = v.str();
    }
    for (std::size_t i = 0; i < w.size(); ++i) out << (i ? " " : "") << w[i];
    out << '\n';
  }
  return out.str();
}

// Birth weight times scale.
std::string scaled_data(double scale) {
  return edited_data([scale](double bwt, double) { return bwt * scale; });
}

std::string maternal_par(double animal, double mother, double residual) {
  std::ostringstream p;
  p.precision(12);
  p << "COMMENT birth weight, animal and mother\nDATA gryphon.dat\nanimal\nmother 1000\nbyear 34\nsex 2\nbwt\n"
       "tarsus\nEND\nPEDS gryphon.ped\nANALYSIS UNI\nMODEL\nFIX sex\nFIX byear\nRAN animal NRM\nRAN mother IDE\n"
       "TRAIT bwt -99\nEND MODEL\nVAR animal 1\n"
    << animal << "\nVAR mother 1\n" << mother << "\nVAR ERROR 1\n" << residual << "\n";
  return p.str();
}

void set_up(const TempDir& dir, double scale, double animal, double mother, double residual) {
  dir.write("gryphon.ped", read_file(source_path("examples/gryphon.ped")));
  dir.write("gryphon.dat", scaled_data(scale));
  dir.write("maternal.par", maternal_par(animal, mother, residual));
}

// The model densely: V = va A + vm M + ve I, M(r, s) = 1 for records of
// one mother.
struct MaternalDense {
  GryphonDense base;
  std::vector<double> zaz, mm;  // Z A Z' and M, by columns

  MaternalDense(const std::string& ped, const std::string& dat) : base(ped, dat) {
    std::vector<int> mother;  // per record
    std::istringstream in(dat);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::vector<double> w;
      for (double x; l >> x;) w.push_back(x);
      if (w.size() < 6 || w[4] == -99) continue;
      mother.push_back(static_cast<int>(w[1]));
    }
    zaz = base.v(1.0, 0.0);
    const int n = base.n;
    mm.assign(static_cast<std::size_t>(n) * n, 0.0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        if (mother[static_cast<std::size_t>(i)] == mother[static_cast<std::size_t>(j)])
          mm[static_cast<std::size_t>(j) * n + i] = 1.0;
  }

  std::vector<double> v(const std::vector<double>& theta) const {  // animal, mother, residual
    const int n = base.n;
    std::vector<double> vv(zaz.size());
    for (std::size_t k = 0; k < vv.size(); ++k) vv[k] = theta[0] * zaz[k] + theta[1] * mm[k];
    for (int i = 0; i < n; ++i) vv[static_cast<std::size_t>(i) * n + i] += theta[2];
    return vv;
  }

  double logl(const std::vector<double>& theta) const {
    return -0.5 * reml_minus2logl(v(theta), base.xy, base.n, base.p);
  }

  // The generalised least-squares solutions of the fixed effects at theta
  // (the columns of base.fixed).
  std::vector<double> gls(const std::vector<double>& theta) const {
    std::vector<double> vv = v(theta);
    int n = base.n, cols = base.p + 1, info = 0;
    dpotrf_("L", &n, vv.data(), &n, &info, 1);
    EXPECT_EQ(info, 0);
    std::vector<double> vxy = base.xy;
    dpotrs_("L", &n, &cols, vv.data(), &n, vxy.data(), &n, &info, 1);
    const int p = base.p;
    std::vector<double> w(static_cast<std::size_t>(p) * cols);
    for (int j = 0; j < cols; ++j)
      for (int i = 0; i < p; ++i) {
        double s = 0.0;
        for (int r = 0; r < n; ++r)
          s += base.xy[static_cast<std::size_t>(i) * n + r] * vxy[static_cast<std::size_t>(j) * n + r];
        w[static_cast<std::size_t>(j) * p + i] = s;
      }
    std::vector<double> b(w.begin() + static_cast<std::ptrdiff_t>(p) * p, w.end());
    int pp = p, one = 1;
    dpotrf_("L", &pp, w.data(), &pp, &info, 1);
    EXPECT_EQ(info, 0);
    dpotrs_("L", &pp, &one, w.data(), &pp, b.data(), &pp, &info, 1);
    return b;
  }
};

// The rise to the maximum of the quadratic model of f at theta, from its
// gradient and curvature by central differences: 1/2 g' H^-1 g.
double predicted_rise(const std::function<double(const std::vector<double>&)>& f, const std::vector<double>& theta) {
  const CentralDifferences d = central_differences(f, theta, f(theta), 1e-3 * theta[2]);
  std::vector<std::vector<double>> vectors;
  const std::vector<double> lambda = eigen(d.curvature, &vectors);
  double rise = 0.0;
  for (std::size_t k = 0; k < lambda.size(); ++k) {
    EXPECT_GT(lambda[k], 0.0);
    double vg = 0.0;
    for (std::size_t i = 0; i < lambda.size(); ++i) vg += vectors[i][k] * d.gradient[i];
    rise += vg * vg / lambda[k];
  }
  return 0.5 * rise;
}

// The maximum of f by Newton steps from theta, with the gradient and the
// curvature by central differences.
std::vector<double> dense_maximum(const std::function<double(const std::vector<double>&)>& f,
                                  std::vector<double> theta) {
  for (int it = 0; it < 20; ++it) {
    const CentralDifferences d = central_differences(f, theta, f(theta), 1e-4 * theta[2]);
    // Solve H s = g (order 3) by Cholesky.
    std::vector<double> h(9), s = d.gradient;
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) h[static_cast<std::size_t>(j) * 3 + i] = d.curvature[i][j];
    int n = 3, one = 1, info = 0;
    dpotrf_("L", &n, h.data(), &n, &info, 1);
    EXPECT_EQ(info, 0);
    dpotrs_("L", &n, &one, h.data(), &n, s.data(), &n, &info, 1);
    double largest = 0.0;
    for (int i = 0; i < 3; ++i) {
      theta[static_cast<std::size_t>(i)] += s[static_cast<std::size_t>(i)];
      largest = std::max(largest, std::abs(s[static_cast<std::size_t>(i)]) / theta[static_cast<std::size_t>(i)]);
    }
    if (largest < 1e-9) break;
  }
  return theta;
}

// The screen with every number as one sign and blanks as one: what the run
// says, whatever the values.
std::string words_of(const std::string& out) {
  static const std::regex number(R"([-+]?(\d+\.?\d*|\.\d+)([EeDd][-+]?\d+)?)");
  static const std::regex blanks(R"([ \t]+)"), line_ends(R"( +\n)");
  return std::regex_replace(std::regex_replace(std::regex_replace(out, number, "#"), blanks, " "), line_ends, "\n");
}

TEST(TraitScale, KilogramsGramsAndTonnesGiveTheSameAnalysis) {
  OneThread one;
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  const MaternalDense dense(ped, read_file(source_path("examples/gryphon.dat")));
  const auto f = [&](const std::vector<double>& t) { return dense.logl(t); };
  const int rank_x = dense.base.p;  // the columns of X are independent
  const double criterion = 5e-4;    // the built-in limit on the change of log L

  std::vector<double> maximum;
  std::string said;
  for (double scale : {1.0, 1e3, 1e-3, 0.02, 0.007, 37.0}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    TempDir dir;
    const double s2 = scale * scale;
    set_up(dir, scale, 3.0 * s2, 1.0 * s2, 4.0 * s2);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "maternal.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_NE(r.out.find("*** AIREML has converged"), std::string::npos) << r.out;
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    ASSERT_EQ(best.values.size(), 3u) << dir.read("BestPoint");
    // Residual, animal, mother on scale 1.
    const std::vector<double> theta = {best.values[1] / s2, best.values[2] / s2, best.values[0] / s2};
    if (maximum.empty()) maximum = dense_maximum(f, theta);
    const double at_maximum = f(maximum);
    // The point is the maximum within the limit of the run, on every scale.
    const double here = f(theta);
    EXPECT_LT(at_maximum - here, criterion);
    EXPECT_LT(predicted_rise(f, theta), criterion);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(theta[k], maximum[k], 0.01 * maximum[k]) << k;
    // log L of the data on this scale.
    EXPECT_NEAR(best.logl(), here - (dense.base.n - rank_x) * std::log(scale), 1e-4) << best.logl();
    // The same lines on the screen.
    const std::string words = words_of(r.out);
    if (said.empty())
      said = words;
    else
      EXPECT_EQ(words, said);
  }
}

// A variance held at the limit for small pivots is the same fraction of
// the trait's variance within the classes of its fixed effects in any
// unit, powers of ten or not: with --pivot0.2 the mother's variance (whose
// maximum lies below) is held at 0.2 times that variance, formed here from
// the records, the other variances are those of the same point on scale 1,
// log L moves by the exact term, and the screen says the same words.
TEST(TraitScale, HeldVarianceIsTheSameFractionInAnyUnit) {
  OneThread one;
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  const MaternalDense dense(ped, read_file(source_path("examples/gryphon.dat")));
  const int rank_x = dense.base.p;
  // Birth weight (column 5) within sex (4) and birth year (3).
  const double within = within_class_variance_of(read_file(source_path("examples/gryphon.dat")), 4, {3, 2}, "-99");
  std::vector<double> first;
  double first_logl = 0.0;
  std::string said;
  for (double scale : {1.0, 0.02, 37.0, 1e3}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    TempDir dir;
    const double s2 = scale * scale;
    set_up(dir, scale, 3.0 * s2, 1.0 * s2, 4.0 * s2);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--pivot0.2", "maternal.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_NE(r.out.find(" *** Variance held at its lower bound: random effect \"mother\""), std::string::npos) << r.out;
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    ASSERT_EQ(best.values.size(), 3u);
    EXPECT_NEAR(best.values[2] / s2, 0.2 * within, 1e-6 * within);
    const std::vector<double> theta = {best.values[1] / s2, best.values[2] / s2, best.values[0] / s2};
    EXPECT_NEAR(best.logl(), dense.logl(theta) - (dense.base.n - rank_x) * std::log(scale), 1e-4);
    if (first.empty()) {
      first = theta;
      first_logl = dense.logl(theta);
      said = words_of(r.out);
      continue;
    }
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(theta[k], first[k], 1e-3 * first[k]) << k;
    EXPECT_NEAR(dense.logl(theta), first_logl, 5e-4);
    EXPECT_EQ(words_of(r.out), said);
  }
}

// The unit of a trait comes from its records alone. Starting values a
// hundredth of the right size, and a negative starting variance, get in
// grams (or ten-grams) the analysis they get in kilograms: the same lines on
// the screen, the same exit status, and where the run ends normally the
// dense maximum times the square of the factor.
TEST(TraitScale, StartingValuesFarOffLeaveTheScaleToTheRecords) {
  OneThread one;
  const MaternalDense dense(read_file(source_path("examples/gryphon.ped")),
                            read_file(source_path("examples/gryphon.dat")));
  const auto f = [&](const std::vector<double>& t) { return dense.logl(t); };
  std::vector<double> maximum;
  struct Start {
    const char* name;
    double animal, mother, residual;  // on scale 1
    double scale;
  };
  const Start starts[] = {{"a hundredth of the size", 0.03, 0.01, 0.04, 1e3},
                          {"a negative animal variance", -5e-4, 1.0, 4.0, 1e2}};
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    std::string said;
    int status = -1;
    for (double scale : {1.0, start.scale}) {
      SCOPED_TRACE("scale " + std::to_string(scale));
      TempDir dir;
      const double s2 = scale * scale;
      set_up(dir, scale, start.animal * s2, start.mother * s2, start.residual * s2);
      const RunResult r = run_tarsil(dir.path(), {"--batch", "maternal.par"});
      if (said.empty()) {
        said = words_of(r.out);
        status = r.status;
      } else {
        EXPECT_EQ(words_of(r.out), said);
        EXPECT_EQ(r.status, status) << r.out;
      }
      if (!ended_normally(r)) continue;
      const BestPointFile best = read_best_point(dir.read("BestPoint"));
      ASSERT_EQ(best.values.size(), 3u) << dir.read("BestPoint");
      const std::vector<double> theta = {best.values[1] / s2, best.values[2] / s2, best.values[0] / s2};
      if (maximum.empty()) maximum = dense_maximum(f, theta);
      EXPECT_LT(f(maximum) - f(theta), 5e-4);
      for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(theta[k], maximum[k], 0.01 * maximum[k]) << k;
    }
  }
}

// Birth weights in grams with starting values left in kilograms squared,
// a hundredth of the right size (a hundred-millionth of it in grams), or
// any factor from there to the right unit: the run ends at the dense
// maximum from every one. A start whose pivots lie below the limit for
// small pivots takes the fix of a starting value, whichever the form of its
// parameters (the default road, which switches to AI-REML for so few
// parameters, converts the starting values again as such; the elements of
// a matrix that does not pass the eigenvalue zero are repaired as a
// factor's pivots are).
TEST(TraitScale, StartingValuesInAnotherUnitReachTheMaximum) {
  OneThread one;
  const MaternalDense dense(read_file(source_path("examples/gryphon.ped")),
                            read_file(source_path("examples/gryphon.dat")));
  const auto f = [&](const std::vector<double>& t) { return dense.logl(t); };
  std::vector<double> maximum;
  const double grams = 1e3, s2 = grams * grams;
  // The factor on the starting values 0.03, 0.01, 0.04 given in kg^2 (the
  // right size times 1e-2), from none to the unit of the records.
  for (const double factor : {1.0, 10.0, 1e3, 1e4, 1e6, 1e8}) {
    SCOPED_TRACE("factor " + std::to_string(factor));
    TempDir dir;
    set_up(dir, grams, 0.03 * factor, 0.01 * factor, 0.04 * factor);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "maternal.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    ASSERT_EQ(best.values.size(), 3u) << dir.read("BestPoint");
    const std::vector<double> theta = {best.values[1] / s2, best.values[2] / s2, best.values[0] / s2};
    if (maximum.empty()) maximum = dense_maximum(f, theta);
    EXPECT_LT(f(maximum) - f(theta), 5e-4);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(theta[k], maximum[k], 0.01 * maximum[k]) << k;
  }
}

// Birth years far apart: each year's records moved by a hundred times its
// distance from the first year, a move the fixed effect of the year takes
// up whole. The records' standard deviation becomes about 1e3, that within
// the years stays that of the weights: the scale of the trait stays that
// spread, and the run is the one of the weights as they are, to its screen
// and its point.
TEST(TraitScale, YearsFarApartLeaveTheUnitToTheSpreadWithinThem) {
  OneThread one;
  std::string said;
  std::vector<double> point;
  double logl = 0.0;
  for (double apart : {0.0, 100.0}) {
    SCOPED_TRACE("years apart by " + std::to_string(apart));
    TempDir dir;
    set_up(dir, 1.0, 3.0, 1.0, 4.0);
    dir.write("gryphon.dat", edited_data([apart](double bwt, double byear) { return bwt + apart * (byear - 968.0); }));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "maternal.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    // The scale of the trait is its spread within the years and sexes,
    // the same whatever the distance of the years.
    const std::string log = dir.read("TARSIL.log");
    const std::string said_scale = "its standard deviation within classes";
    const std::size_t at = log.find(said_scale);
    ASSERT_NE(at, std::string::npos) << log;
    const double within = within_class_variance_of(dir.read("gryphon.dat"), 4, {3, 2}, "-99");
    EXPECT_NEAR(std::stod(log.substr(at + said_scale.size())), std::sqrt(within), 1e-9 * std::sqrt(within));
    const BestPointFile best = read_best_point(dir.read("BestPoint"));
    if (said.empty()) {
      said = words_of(r.out);
      point = best.values;
      logl = best.logl();
      continue;
    }
    EXPECT_EQ(words_of(r.out), said);
    ASSERT_EQ(best.values.size(), point.size());
    for (std::size_t k = 0; k < point.size(); ++k) EXPECT_NEAR(best.values[k], point[k], 1e-5 * point[k]) << k;
    EXPECT_NEAR(best.logl(), logl, 1e-4);
  }
}

// Records beyond those the first scan takes whole (30,000 of them, a herd
// effect of 6,000 classes, the noise growing along the file): the unit of
// the trait is the standard deviation within classes by the manual's rule
// (the first 4,096 records and every 64th after them, in the first 4,096
// classes of each effect), formed here from the records.
TEST(TraitScale, UnitOfManyRecordsIsThatOfTheRecordsTheScanTakes) {
  TempDir dir;
  Lcg rng{20240611};
  std::vector<double> herd_effect(6000);
  for (double& h : herd_effect) h = 3.0 * rng.normal();
  std::ostringstream data;
  data.precision(12);
  for (int i = 0; i < 30000; ++i) {
    const int herd = 1 + static_cast<int>(rng.uniform() * 6000.0) % 6000, sex = 1 + i % 2;
    const double y = 10.0 + herd_effect[static_cast<std::size_t>(herd - 1)] + 0.5 * sex + (1.0 + i / 10000.0) * rng.normal();
    data << 1 + i / 3 << " " << herd << " " << sex << " " << y << "\n";
  }
  dir.write("d.dat", data.str());
  dir.write("m.par",
            "DATA d.dat\nanimal 10000\nherd 6000\nsex 2\ny\nEND\nANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\n"
            "RAN animal IDE\nTRAIT y\nEND MODEL\nVAR animal 1\n1.0\nVAR residual 1\n2.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--setup", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const std::string log = dir.read("TARSIL.log");
  const std::string said_scale = "its standard deviation within classes";
  const std::size_t at = log.find(said_scale);
  ASSERT_NE(at, std::string::npos) << log;
  const double within = within_class_variance_of(dir.read("d.dat"), 3, {1, 2}, "-99");
  EXPECT_NEAR(std::stod(log.substr(at + said_scale.size())), std::sqrt(within), 1e-9 * std::sqrt(within));
}

// Birth weights in units of 40 kg (a standard deviation of 0.06): the
// mother's variance at the maximum (about 7e-4) lies above the limit for
// small pivots, a thousandth of the trait's variance within the classes of
// its fixed effects, and the default run reaches it. A limit given above it
// (--pivot0.2, a pivot of 0.2 times that variance) holds it there and says
// so on the screen, in the log and in the estimates summary, with the
// limit that frees it; an estimation under that limit reaches the maximum,
// and BLUP after it solves at the point stored.
TEST(TraitScale, BlupAfterAnEstimationSolvesAtTheStoredPoint) {
  OneThread one;
  TempDir dir;
  set_up(dir, 1.0 / 40.0, 0.002, 0.0015, 0.0025);
  // The variance of the records within the classes of the fixed effects
  // (sex, byear), formed here.
  const double within = within_class_variance_of(dir.read("gryphon.dat"), 4, {3, 2}, "-99");
  {
    const RunResult plain = run_tarsil(dir.path(), {"--batch", "maternal.par"});
    ASSERT_TRUE(ended_normally(plain)) << plain.out;
    EXPECT_EQ(plain.out.find("lower bound"), std::string::npos) << plain.out;
    EXPECT_LT(read_best_point(dir.read("BestPoint")).values[2], 1e-3);
    std::filesystem::remove(dir.path() / "BestPoint");
  }
  const RunResult held = run_tarsil(dir.path(), {"--batch", "--pivot0.2", "maternal.par"});
  ASSERT_TRUE(ended_normally(held)) << held.out;
  const std::vector<std::string> lines = {
      " *** Variance held at its lower bound: random effect \"mother\", pivot 1 of its Cholesky factor",
      "     The bound is the limit for \"small\" pivots, 2.0e-01 times the variance of the trait",
      "     within the classes of its fixed effects (a pivot of "};
  const std::string log = dir.read("TARSIL.log"), sum_file = dir.read("SumEstimates.out");
  for (const auto& line : lines) {
    EXPECT_NE(held.out.find(line), std::string::npos) << line << "\n" << held.out;
    EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(sum_file.find(line), std::string::npos) << line;
  }
  EXPECT_NEAR(read_best_point(dir.read("BestPoint")).values[2], 0.2 * within, 1e-6 * within);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(held.out, m, std::regex(R"(Run option --pivot<value> moves it: try (--pivot[-+0-9.eE]+))")))
      << held.out;
  const std::string suggested = m[1];
  EXPECT_NE(sum_file.find("try " + suggested), std::string::npos);
  std::filesystem::remove(dir.path() / "BestPoint");  // start afresh from the parameter file

  // On the natural scale (--nologd) the limit is the same quantity: the
  // factor's diagonal stops at the square root of 0.2 times the standard
  // deviation within classes, a variance of 0.2 times the variance, and
  // the note says so in the same words.
  {
    const RunResult natural = run_tarsil(dir.path(), {"--batch", "--nologd", "--pivot0.2", "maternal.par"});
    ASSERT_TRUE(ended_normally(natural)) << natural.out;
    for (const auto& line : lines) EXPECT_NE(natural.out.find(line), std::string::npos) << line << "\n" << natural.out;
    const std::size_t at = natural.out.find(lines[2]);
    ASSERT_NE(at, std::string::npos) << natural.out;
    EXPECT_NEAR(std::stod(natural.out.substr(at + lines[2].size())), 0.2 * within, 1e-3 * within);
    EXPECT_NEAR(read_best_point(dir.read("BestPoint")).values[2], 0.2 * within, 1e-6 * within);
    std::filesystem::remove(dir.path() / "BestPoint");
  }

  const RunResult est = run_tarsil(dir.path(), {"--batch", suggested, "maternal.par"});
  ASSERT_TRUE(ended_normally(est)) << est.out;
  EXPECT_EQ(est.out.find("lower bound"), std::string::npos) << est.out;
  const BestPointFile best = read_best_point(dir.read("BestPoint"));
  ASSERT_EQ(best.values.size(), 3u);
  ASSERT_LT(best.values[2], 1e-3);  // the mother's variance
  const RunResult blup = run_tarsil(dir.path(), {"--batch", "--blup", "-c", "maternal.par"});
  ASSERT_TRUE(ended_normally(blup)) << blup.out;
  EXPECT_EQ(blup.out.find("Automatic fix"), std::string::npos) << blup.out;
  EXPECT_EQ(blup.out.find("automatic fix"), std::string::npos) << blup.out;

  const MaternalDense dense(dir.read("gryphon.ped"), dir.read("gryphon.dat"));
  // The estimation reached the maximum.
  const std::vector<double> theta = {best.values[1], best.values[2], best.values[0]};
  EXPECT_LT(predicted_rise([&](const std::vector<double>& t) { return dense.logl(t); }, theta), 5e-4);
  const std::vector<double> b = dense.gls(theta);
  // The contrasts of the fixed effects in FixSolutions.out: sex 1 - sex 2,
  // and each birth year less the first (whose level the program sets to 0).
  std::map<std::pair<std::string, long>, double> program;
  std::istringstream in(dir.read("FixSolutions.out"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    if (w.size() >= 5 && w[0].find_first_not_of("0123456789") == std::string::npos &&
        (w[1] == "sex" || w[1] == "byear"))
      program[{w[1], std::stol(w[2])}] = std::stod(w[4]);
  }
  constexpr double tol = 2e-6;  // six significant digits of solutions of about 0.1
  ASSERT_TRUE(program.count({"sex", 1}) && program.count({"sex", 2}));
  EXPECT_NEAR(program.at({"sex", 1}) - program.at({"sex", 2}), b[0] - b[1], tol);
  for (std::size_t k = 2; k < dense.base.fixed.size(); ++k) {
    const auto& [effect, code] = dense.base.fixed[k];
    ASSERT_TRUE(program.count({effect, code})) << code;
    EXPECT_NEAR(program.at({effect, code}), b[k], tol) << "birth year " << code;
  }
}

// The bivariate example with birth weight in grams or in tonnes and tarsus
// as it stands: every covariance and its sampling error is that of the
// data in kilograms times the factors of its two traits (1000^2, 1000 and
// 1 in grams), and the run says nothing of parameters it cannot tell
// apart.
TEST(TraitScale, TwoTraitsInDifferentUnitsGiveTheSameSamplingErrors) {
  OneThread one;
  struct Covariance {
    int i, j;
    double value, se;
  };
  auto run = [](double factor) {
    TempDir dir;
    dir.write("gryphon.ped", read_file(source_path("examples/bivariate/gryphon.ped")));
    dir.write("gryphon.dat", scaled_data(factor));
    std::string par = read_file(source_path("examples/bivariate/bivariate.par"));
    std::ostringstream g, e;
    g.precision(12);
    e.precision(12);
    g << "VAR animal 2\n" << 3.0 * factor * factor << " " << 1.0 * factor << "\n10.0";
    e << "VAR residual 2\n" << 4.0 * factor * factor << " " << 1.0 * factor << "\n12.0";
    par.replace(par.find("VAR animal 2\n3.0 1.0\n10.0"), std::string("VAR animal 2\n3.0 1.0\n10.0").size(), g.str());
    par.replace(par.find("VAR residual 2\n4.0 1.0\n12.0"), std::string("VAR residual 2\n4.0 1.0\n12.0").size(), e.str());
    dir.write("b.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "b.par"});
    EXPECT_TRUE(ended_normally(r)) << r.out;
    EXPECT_EQ(r.out.find("cannot tell"), std::string::npos) << r.out;
    std::vector<Covariance> c;
    std::istringstream in(dir.read("SumEstimates.out"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::string k, word, matrix;
      Covariance x{};
      if (l >> k >> word >> matrix >> x.i >> x.j >> x.value >> x.se && word == "COVS") c.push_back(x);
    }
    return c;
  };
  const std::vector<Covariance> kilograms = run(1.0);
  ASSERT_EQ(kilograms.size(), 9u);  // residual, animal and phenotypic
  for (double factor : {1e3, 1e-3}) {
    SCOPED_TRACE(factor);
    const std::vector<Covariance> other = run(factor);
    ASSERT_EQ(other.size(), kilograms.size());
    for (std::size_t k = 0; k < other.size(); ++k) {
      const Covariance& a = kilograms[k];
      const double unit = (a.i == 1 ? factor : 1.0) * (a.j == 1 ? factor : 1.0);
      EXPECT_NEAR(other[k].value, a.value * unit, 1e-3 * std::abs(a.value * unit)) << k;
      EXPECT_GT(other[k].se, 0.0) << k;
      EXPECT_NEAR(other[k].se, a.se * unit, 2e-3 * a.se * unit) << k;
    }
  }
}

// Line 1 of BestPoint edited: a word after the key of the data, a count of
// equations that is not a whole number, and units of the traits that are
// not one number above 0 for the one trait. A continuation refuses the
// file, naming it and the line, instead of taking the point.
TEST(TraitScale, FirstLineOfTheStoredPointIsReadAsWritten) {
  TempDir dir;
  set_up(dir, 1.0, 3.0, 1.0, 4.0);
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "maternal.par"})));
  const std::string stored = dir.read("BestPoint");
  const std::string first = stored.substr(0, stored.find('\n'));
  std::istringstream l(first);
  std::vector<std::string> w;
  for (std::string x; l >> x;) w.push_back(x);
  ASSERT_EQ(w.size(), 10u) << first;
  ASSERT_EQ(w[8], "units") << first;
  const std::string head = " " + w[0] + " " + w[1] + " " + w[2] + " " + w[3] + " model " + w[5] + " data " + w[7];
  struct Edit {
    std::string line, said;
  };
  const std::vector<Edit> edits = {
      {head + " extra", "File \"BestPoint\", line 1: a word after the key of the data, \"extra\""},
      {" " + w[0] + " " + w[1] + " " + w[2] + ".5 " + w[3] + " model " + w[5] + " data " + w[7],
       "File \"BestPoint\", line 1: the number of equations, \"" + w[2] + ".5\", is not a whole number"},
      {head + " units -" + w[9], "File \"BestPoint\", line 1: the unit \"-" + w[9] + "\" after the word \"units\" is not a number above 0"},
      {first + " 2.5", "File \"BestPoint\", line 1: 2 numbers after the word \"units\", where the analysis has 1 trait"}};
  for (const Edit& e : edits) {
    dir.write("BestPoint", e.line + stored.substr(stored.find('\n')));
    const RunResult r = run_tarsil(dir.path(), {"--batch", "-c", "maternal.par"});
    EXPECT_EQ(r.status, 1) << e.line << "\n" << r.out;
    EXPECT_NE(r.out.find(e.said), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("BestPoint").substr(0, e.line.size()), e.line);  // left as it was
  }
}

}  // namespace
}  // namespace tarsil::testing
