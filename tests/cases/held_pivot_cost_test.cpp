// A random group effect whose REML variance is zero: twelve groups of five
// records whose group means lie closer together than the records within
// groups allow (the mean square between groups below the one within), so
// that the analysis-of-variance estimate of the group variance is negative
// and the REML maximum over variances of at least zero lies at zero, with
// the residual variance the total sum of squares over N - 1. log L there
// is formed densely here (V = s2 I, the overall mean fixed). The built-in
// limit for small pivots (a thousandth of the variance within the classes
// of the fixed effects) would hold the group variance where log L lies
// well below that maximum; the run sets the variance held there to zero,
// without lowering the limit, in every unit of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "lcg.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

constexpr int kGroups = 12, kPerGroup = 5;
constexpr double kCriterion = 5e-4;  // the built-in criterion on the change in log L

// Records of unit 1; their group means drawn a third of the way towards
// the overall mean.
std::vector<double> records() {
  Lcg r{20270101};
  std::vector<double> y;
  for (int g = 0; g < kGroups * kPerGroup; ++g) y.push_back(10.0 + 2.0 * r.normal());
  double all = 0.0;
  for (double v : y) all += v / static_cast<double>(y.size());
  for (int g = 0; g < kGroups; ++g) {
    double mean = 0.0;
    for (int k = 0; k < kPerGroup; ++k) mean += y[static_cast<std::size_t>(g * kPerGroup + k)] / kPerGroup;
    for (int k = 0; k < kPerGroup; ++k) y[static_cast<std::size_t>(g * kPerGroup + k)] -= (mean - all) * 2.0 / 3.0;
  }
  return y;
}

// The mean squares between and within groups.
std::pair<double, double> mean_squares(const std::vector<double>& y) {
  double all = 0.0;
  for (double v : y) all += v / static_cast<double>(y.size());
  double between = 0.0, within = 0.0;
  for (int g = 0; g < kGroups; ++g) {
    double mean = 0.0;
    for (int k = 0; k < kPerGroup; ++k) mean += y[static_cast<std::size_t>(g * kPerGroup + k)] / kPerGroup;
    between += kPerGroup * (mean - all) * (mean - all);
    for (int k = 0; k < kPerGroup; ++k) {
      const double e = y[static_cast<std::size_t>(g * kPerGroup + k)] - mean;
      within += e * e;
    }
  }
  return {between / (kGroups - 1), within / (kGroups * (kPerGroup - 1))};
}

// The REML maximum at a group variance of zero: V = s2 I with s2 the total
// sum of squares over N - 1.
double boundary_maximum(const std::vector<double>& y) {
  const int n = static_cast<int>(y.size());
  double all = 0.0, ss = 0.0;
  for (double v : y) all += v / n;
  for (double v : y) ss += (v - all) * (v - all);
  const double s2 = ss / (n - 1);
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * 2, 1.0);
  for (int i = 0; i < n; ++i) {
    v[static_cast<std::size_t>(i) * n + i] = s2;
    xy[static_cast<std::size_t>(n) + i] = y[static_cast<std::size_t>(i)];
  }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, 1);
}

void write_case(const TempDir& dir, const std::vector<double>& y, double unit) {
  std::ostringstream dat;
  dat.precision(17);
  for (std::size_t i = 0; i < y.size(); ++i) dat << i + 1 << " " << 1 + i / kPerGroup << " 1 " << y[i] * unit << "\n";
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  par << "DATA d.dat\nid\ngrp " << kGroups << "\none 1\ny\nEND\nANALYSIS UNI\nMODEL\nFIX one\nRAN grp IDE\n"
      << "TRAIT y -99\nEND MODEL\nVAR grp 1\n" << 0.5 * unit * unit << "\nVAR residual 1\n" << 3.0 * unit * unit << "\n";
  dir.write("m.par", par.str());
}

double stored_logl(const TempDir& dir) { return numbers_by_line(dir.read("BestPoint")).at(0).at(0); }

// The number after "key" in text (nan when there is none).
double number_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + key.size()));
}

const std::string kCostKey = "Holding it there costs about ";
const std::string kChanged = "the file was changed after it was written";

TEST(HeldPivotCost, ZeroVarianceReachedWithinTheCriterionInEveryUnit) {
  OneThread one;
  const std::vector<double> y = records();
  const auto [between, within] = mean_squares(y);
  ASSERT_LT(between, within);  // the maximum lies at a group variance of zero
  for (const double unit : {1.0, 1e-3, 1e4}) {
    SCOPED_TRACE(unit);
    std::vector<double> scaled = y;
    for (double& v : scaled) v *= unit;
    const double maximum = boundary_maximum(scaled);
    for (const char* road : {"--aireml", "--batch"}) {
      SCOPED_TRACE(road);
      TempDir dir;
      write_case(dir, y, unit);
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out;
      const double logl = stored_logl(dir);
      EXPECT_LE(logl, maximum + 1e-6);
      EXPECT_GE(logl, maximum - kCriterion);
      // Where the variance ends held at the lower limit, what holding it
      // costs is said, and lies within the criterion.
      if (r.out.find(kCostKey) != std::string::npos) {
        EXPECT_LE(number_after(r.out, kCostKey), kCriterion) << r.out;
      }
      // The variance held at the limit goes to zero, the limit where it was:
      // the matrix at rank 0.
      EXPECT_EQ(r.out.find("AI-REML goes on with the limit"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("*** Covariance matrix of \"grp\" estimated at rank 0 of its order 1"), std::string::npos)
          << r.out;

      // A continuation starts at the stored point and does not fall below it;
      // another run in the folder keeps the file's point.
      const RunResult c = run_tarsil(dir.path(), {"--batch", "--aireml", "-c", "m.par"});
      ASSERT_TRUE(ended_normally(c)) << c.out;
      EXPECT_EQ(c.out.find(kChanged), std::string::npos) << c.out;
      EXPECT_EQ(c.out.find("Automatic fix"), std::string::npos) << c.out;
      EXPECT_GE(stored_logl(dir), logl - 1e-7);
      const RunResult again = run_tarsil(dir.path(), {"--batch", road, "m.par"});
      ASSERT_TRUE(ended_normally(again)) << again.out;
      EXPECT_EQ(again.out.find(kChanged), std::string::npos) << again.out;
      EXPECT_GE(stored_logl(dir), logl - 1e-7);
    }
  }
}

// The limit given as a run option stays: the variance is held there, the
// note gives what that costs, and the cost said is that of the dense
// maximum against log L at the held point (to the first order of the
// slope, within a fifth), on every road (the derivative-free searches once
// said no cost), in units 1 and 1000 (log L shifted by -(N - 1) ln 1000).
TEST(HeldPivotCost, GivenLimitIsKeptAndItsCostSaid) {
  OneThread one;
  const std::vector<double> y = records();
  struct Road {
    const char* option;
    double unit;
  };
  for (const Road& road : {Road{"--aireml", 1.0}, Road{"--powell", 1e3}, Road{"--simplex", 1.0}}) {
    SCOPED_TRACE(std::string(road.option) + " in unit " + std::to_string(road.unit));
    const double maximum = boundary_maximum(y) - static_cast<double>(y.size() - 1) * std::log(road.unit);
    TempDir dir;
    write_case(dir, y, road.unit);
    const RunResult r = run_tarsil(dir.path(), {"--batch", road.option, "--pivot0.001", "m.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_EQ(r.out.find("AI-REML goes on with the limit"), std::string::npos) << r.out;
    const double logl = stored_logl(dir);
    const double lost = maximum - logl;
    EXPECT_GT(lost, kCriterion);  // the limit of a thousandth costs more than the criterion here
    const double cost = number_after(r.out, kCostKey);
    EXPECT_NEAR(cost, lost, 0.2 * lost) << r.out;
  }
}

// One run of the one-way model with trait t's records times units[t]
// (one trait, or two traits, the second with group effects of its own),
// and what a run in another unit must repeat.
struct LadderRun {
  int status = -1;
  int iterates = 0, lowered = 0, held_lines = 0;
  double logl = 0.0;
  std::vector<double> values;  // BestPoint after its log L
  std::string out;
};

int count_of(const std::string& text, const std::string& key) {
  int n = 0;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
  return n;
}

LadderRun ladder_run(const TempDir& dir, const std::vector<double>& units, const std::vector<std::string>& options) {
  const std::vector<double> y = records();
  // The second trait: the records in the other order, with group effects
  // of its own (its group variance well inside the limit, so that the
  // order of the rows of the group's matrix is no tie).
  std::vector<double> y2 = y;
  std::reverse(y2.begin(), y2.end());
  for (std::size_t i = 0; i < y2.size(); ++i) y2[i] += 3.0 * static_cast<double>(static_cast<int>(i / kPerGroup) % 3 - 1);
  std::ostringstream dat;
  dat.precision(17);
  for (std::size_t i = 0; i < y.size(); ++i) {
    dat << i + 1 << " " << 1 + i / kPerGroup << " 1 " << y[i] * units[0];
    if (units.size() > 1) dat << " " << y2[i] * units[1];
    dat << "\n";
  }
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  if (units.size() == 1) {
    write_case(dir, y, units[0]);
  } else {
    const double a = units[0], b = units[1];
    par << "DATA d.dat\nid\ngrp " << kGroups << "\none 1\ny1\ny2\nEND\nANALYSIS MUV 2\nMODEL EQ\nSUBJ id\nFIX one\n"
        << "RAN grp IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR grp 2\n" << 0.5 * a * a << " "
        << 0.1 * a * b << "\n" << 6.0 * b * b << "\nVAR residual 2\n" << 3.0 * a * a << " " << 0.3 * a * b << "\n"
        << 3.0 * b * b << "\n";
    dir.write("m.par", par.str());
  }
  std::vector<std::string> args = options;
  args.insert(args.end(), {"--batch", "m.par"});
  const RunResult r = run_tarsil(dir.path(), args);
  LadderRun l;
  l.status = r.status;
  l.out = r.out;
  l.lowered = count_of(r.out, "AI-REML goes on with the limit");
  l.held_lines = count_of(r.out, "*** Variance held at its lower bound");
  std::istringstream it(dir.read("Iterates"));
  for (std::string line; std::getline(it, line);) l.iterates += line.rfind("AI ", 0) == 0 ? 1 : 0;
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  EXPECT_FALSE(lines.empty()) << r.out;
  if (lines.empty()) return l;
  l.logl = lines.at(0).at(0);
  for (std::size_t k = 1; k < lines.size(); ++k) l.values.insert(l.values.end(), lines[k].begin(), lines[k].end());
  return l;
}

// The pivots held at the limit, set to zero, and the continuation from a
// point with a row at zero are the same analysis in any unit: each
// trait's records times 0.007 or 37, or a second trait 1e4 apart, give the
// unit-1 run's status, iterates, lowerings and held pivots, log L shifted
// by -(N - 1) ln u for each trait of unit u, and the matrices scaled by the
// units of their rows.
TEST(HeldPivotCost, ZeroedPivotsAndContinuationAreTheSameInEveryUnit) {
  OneThread one;
  const double records_less_rank = kGroups * kPerGroup - 1;
  for (const std::vector<std::vector<double>>& ladder :
       {std::vector<std::vector<double>>{{1.0}, {0.007}, {37.0}}, {{1.0, 1.0}, {1.0, 1e4}, {0.007, 37.0}}}) {
    std::vector<LadderRun> runs, continued;
    for (const std::vector<double>& units : ladder) {
      TempDir dir;
      runs.push_back(ladder_run(dir, units, {}));
      continued.push_back(ladder_run(dir, units, {"-c"}));
    }
    for (std::size_t u = 0; u < ladder.size(); ++u) {
      const std::vector<double>& units = ladder[u];
      SCOPED_TRACE(units.size() == 1 ? std::to_string(units[0]) : std::to_string(units[0]) + ", " + std::to_string(units[1]));
      double shift = 0.0;
      for (double f : units) shift -= records_less_rank * std::log(f);
      for (const auto* set : {&runs, &continued}) {
        const LadderRun& one_run = (*set)[0];
        const LadderRun& here = (*set)[u];
        EXPECT_EQ(here.status, 0) << here.out;
        EXPECT_EQ(here.status, one_run.status);
        EXPECT_EQ(here.iterates, one_run.iterates) << here.out;
        EXPECT_EQ(here.lowered, one_run.lowered) << here.out;
        EXPECT_EQ(here.held_lines, one_run.held_lines) << here.out;
        EXPECT_EQ(count_of(here.out, " estimated at rank "), count_of(one_run.out, " estimated at rank ")) << here.out;
        // A stored pivot below the built-in limit is judged in standard
        // units: the continuation lowers the limit in every unit as at 1.
        EXPECT_EQ(count_of(here.out, "The limit for small pivots is lowered to"),
                  count_of(one_run.out, "The limit for small pivots is lowered to"))
            << here.out;
        EXPECT_EQ(count_of(here.out, kChanged), 0) << here.out;
        EXPECT_NEAR(here.logl, one_run.logl + shift, 1e-6);
        ASSERT_EQ(here.values.size(), one_run.values.size());
        // Upper triangles by rows of the group's matrix, then the residual's.
        const std::size_t q = units.size();
        std::size_t k = 0;
        for (int m = 0; m < 2; ++m)
          for (std::size_t i = 0; i < q; ++i)
            for (std::size_t j = i; j < q; ++j, ++k) {
              const double scale = units[i] * units[j];
              EXPECT_NEAR(here.values[k] / scale, one_run.values[k], 1e-5 * (1.0 + std::abs(one_run.values[k]))) << k;
            }
      }
    }
    // The runs set the variance at zero without lowering the limit; the
    // continuations start with it there.
    EXPECT_EQ(runs[0].lowered, 0) << runs[0].out;
    EXPECT_NE(runs[0].out.find(" estimated at rank "), std::string::npos) << runs[0].out;
    EXPECT_NE(continued[0].out.find(" estimated at rank "), std::string::npos) << continued[0].out;
  }
}

}  // namespace
}  // namespace tarsil::testing
