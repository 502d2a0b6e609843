// SNP-BLUP of 2,000 markers on 60 genotyped animals, in-process, made to
// take each road (the equations of the markers, the equations of the
// records): everything the run writes against the closed form of the model
// through V = vg Z Z' + ve I (tests/support/marker_model.h): the marker
// effects with their standard errors and accuracies, every prediction
// error covariance of the markers, the sex solutions with their standard
// errors, the residuals and their sum of squares. A marker-effects run
// writes no log L.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../equations/reset_state.h"
#include "main/tarsil.h"
#include "marker_model.h"
#include "modes/snp/snp_blup.h"
#include "scratch_dir.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using snpblup_internal::Road;

// The program run in-process on snp.par in the working folder, made to
// take road.
Outcome run_markers(Road road) {
  reset_all_state();
  snpblup_internal::road_for_tests = road;
  std::vector<std::string> args = {"tarsil", "--snpb", "--batch", "snp.par"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  const Outcome run = capture([&] { tarsil_program(static_cast<int>(argv.size()), argv.data()); });
  snpblup_internal::road_for_tests = Road::chosen;
  return run;
}

// Every number of a text file in its order (the words that are numbers).
std::vector<double> numbers_of(const std::string& text) {
  std::vector<double> v;
  const char* p = text.c_str();
  char* end = nullptr;
  while (*p != '\0') {
    const double x = std::strtod(p, &end);
    if (end == p) {
      ++p;
      continue;
    }
    v.push_back(x);
    p = end;
  }
  return v;
}

class BothRoads : public ScratchDirTest, public ::testing::WithParamInterface<Road> {};

TEST_P(BothRoads, EverythingTheRunWritesAgainstTheClosedForm) {
  const int m = 2000, n = 60;
  const double vg = 0.01, ve = 1.0;
  const MarkerData d = write_markers(".", m, n, vg, ve);
  const Outcome run = run_markers(GetParam());
  ASSERT_TRUE(run.normal_end) << run.stop << run.out.substr(run.out.size() > 3000 ? run.out.size() - 3000 : 0);
  const std::string said = GetParam() == Road::markers ? "2002 equations, 2000 of them the markers of the marker "
                                                         "effect \"snp\" (RAN snp on line 10 of \"snp.par\"); in a triangle"
                                                       : "(RAN snp on line 10 of \"snp.par\"); solved by the equations "
                                                         "of its 60 records";
  EXPECT_NE(as_one_line(run.out).find(said), std::string::npos) << run.out.substr(0, 3000);
  const MarkerClosedForm c = marker_closed_form(d, vg, ve);

  // The marker effects (six significant digits), their standard errors and
  // accuracies.
  const auto lines = words_by_line(read_file("RnSoln_snp.dat"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(m) + 1);
  for (int k = 0; k < m; ++k) {
    const auto& w = lines[static_cast<std::size_t>(k) + 1];
    ASSERT_GE(w.size(), 6u);
    ASSERT_EQ(std::stoi(w[2]), k + 1);
    const double g = c.g[static_cast<std::size_t>(k)], se = std::sqrt(c.pev[static_cast<std::size_t>(k)]);
    EXPECT_NEAR(std::stod(w[3]), g, 5e-6 * std::abs(g) + 1e-9) << "marker " << k + 1;
    EXPECT_NEAR(std::stod(w[4]), se, 5e-6 * se) << "marker " << k + 1;
    EXPECT_NEAR(std::stod(w[5]), std::sqrt(1.0 - se * se / vg), 1e-3) << "marker " << k + 1;
  }

  // Every prediction error covariance: one record, the upper triangle by
  // rows after the code and the level (eight significant digits).
  const std::vector<double> cov = numbers_of(read_file("RRCovars_snp.dat"));
  ASSERT_EQ(cov.size(), static_cast<std::size_t>(m) * (m + 1) / 2 + 2);
  EXPECT_EQ(cov[0], 1.0);
  EXPECT_EQ(cov[1], 1.0);
  std::size_t at = 2;
  int wrong = 0;
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k, ++at) {
      const double want = c.pev_cov(j, k);
      if (std::abs(cov[at] - want) > 5e-8 * std::abs(want) + 1e-12 * vg && ++wrong <= 5)
        ADD_FAILURE() << "covariance of markers " << j + 1 << " and " << k + 1 << ": " << cov[at] << " against " << want;
    }
  EXPECT_EQ(wrong, 0);

  // The sex solutions and their standard errors.
  int sexes = 0;
  for (const auto& w : words_by_line(read_file("FixSolutions.out")))
    if (w.size() >= 6 && w[1] == "sex" && w[0] == "1" && (w[2] == "1" || w[2] == "2")) {
      const std::size_t s = static_cast<std::size_t>(std::stoi(w[2]) - 1);
      EXPECT_NEAR(std::stod(w[4]), c.beta[s], 5e-6 * std::abs(c.beta[s]) + 1e-6) << "sex " << w[2];
      EXPECT_NEAR(std::stod(w[5]), c.beta_se[s], 5e-6 * c.beta_se[s]) << "sex " << w[2];
      ++sexes;
    }
  EXPECT_EQ(sexes, 2);

  // The residuals of the records (a line each after the heading), and their
  // sum of squares.
  const auto residuals = numbers_by_line(read_file("Residuals.dat"));
  ASSERT_EQ(residuals.size(), static_cast<std::size_t>(n));
  double ss = 0.0;
  for (int a = 0; a < n; ++a) {
    const double e = c.residual[static_cast<std::size_t>(a)];
    ss += e * e;
    const auto& r = residuals[static_cast<std::size_t>(a)];
    ASSERT_EQ(r.size(), 3u);
    EXPECT_NEAR(r[0], e, 5e-6 * std::abs(e) + 1e-6) << "record " << a + 1;
    EXPECT_NEAR(r[2], d.y[static_cast<std::size_t>(a)], 1e-4) << "record " << a + 1;
  }
  const std::string summary = read_file("SumEstimates.out");
  const std::size_t ss_at = summary.find("SS residuals");
  ASSERT_NE(ss_at, std::string::npos) << summary;
  EXPECT_NEAR(std::stod(summary.substr(ss_at + 12)), ss, 5e-6 * ss) << summary;
  EXPECT_EQ(summary.find("log L"), std::string::npos) << summary;
}

// Every seventh marker given a variance of 0, the others one of three:
// on either road the effects of those markers are 0 with no error, and
// the rest, their prediction error covariances and the sex solutions those
// of the closed form with D holding the zeros (the model without those
// markers), in two units of the records.
TEST_P(BothRoads, MarkersOfVarianceZeroHaveTheEffectZero) {
  const int m = 300, n = 60;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE(unit);
    MarkerData d = write_markers(".", m, n, 0.01, 1.0);
    std::vector<double> var(static_cast<std::size_t>(m));
    for (int k = 0; k < m; ++k) var[static_cast<std::size_t>(k)] = k % 7 == 3 ? 0.0 : 0.01 * (1 + k % 3) * unit * unit;
    std::ostringstream dat;
    dat.precision(17);
    for (int a = 0; a < n; ++a) {
      double& y = d.y[static_cast<std::size_t>(a)];
      y *= unit;
      dat << 101 + a << " 1 " << d.sex[static_cast<std::size_t>(a)] << " " << y << "\n";
    }
    std::ofstream("snp.dat") << dat.str();
    std::ofstream("snp.par") << marker_parfile(var, n, unit * unit);
    const Outcome run = run_markers(GetParam());
    ASSERT_TRUE(run.normal_end) << run.stop << run.out.substr(run.out.size() > 3000 ? run.out.size() - 3000 : 0);
    const MarkerClosedForm c = marker_closed_form(d, var, unit * unit);
    const auto lines = words_by_line(read_file("RnSoln_snp.dat"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(m) + 1);
    for (int k = 0; k < m; ++k) {
      const auto& w = lines[static_cast<std::size_t>(k) + 1];
      ASSERT_GE(w.size(), 6u);
      ASSERT_EQ(std::stoi(w[2]), k + 1);
      const double g = c.g[static_cast<std::size_t>(k)], se = std::sqrt(c.pev[static_cast<std::size_t>(k)]);
      if (var[static_cast<std::size_t>(k)] == 0.0) {
        EXPECT_EQ(std::stod(w[3]), 0.0) << "marker " << k + 1;
        EXPECT_EQ(std::stod(w[4]), 0.0) << "marker " << k + 1;
        EXPECT_EQ(std::stod(w[5]), 0.0) << "marker " << k + 1;  // the accuracy
        continue;
      }
      EXPECT_NEAR(std::stod(w[3]), g, 5e-6 * std::abs(g) + 1e-9 * unit) << "marker " << k + 1;
      EXPECT_NEAR(std::stod(w[4]), se, 5e-6 * se) << "marker " << k + 1;
    }
    const std::vector<double> cov = numbers_of(read_file("RRCovars_snp.dat"));
    ASSERT_EQ(cov.size(), static_cast<std::size_t>(m) * (m + 1) / 2 + 2);
    std::size_t at = 2;
    int wrong = 0;
    for (int j = 0; j < m; ++j)
      for (int k = j; k < m; ++k, ++at) {
        const double want = c.pev_cov(j, k);
        if (std::abs(cov[at] - want) > 5e-8 * std::abs(want) + 1e-12 * unit * unit && ++wrong <= 5)
          ADD_FAILURE() << "covariance of markers " << j + 1 << " and " << k + 1 << ": " << cov[at] << " against " << want;
      }
    EXPECT_EQ(wrong, 0);
    int sexes = 0;
    for (const auto& w : words_by_line(read_file("FixSolutions.out")))
      if (w.size() >= 6 && w[1] == "sex" && w[0] == "1" && (w[2] == "1" || w[2] == "2")) {
        const std::size_t s = static_cast<std::size_t>(std::stoi(w[2]) - 1);
        EXPECT_NEAR(std::stod(w[4]), c.beta[s], 5e-6 * std::abs(c.beta[s]) + 1e-6 * unit) << "sex " << w[2];
        ++sexes;
      }
    EXPECT_EQ(sexes, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, BothRoads, ::testing::Values(Road::markers, Road::records),
                         [](const ::testing::TestParamInfo<Road>& i) {
                           return i.param == Road::markers ? std::string("markers") : std::string("records");
                         });

}  // namespace
}  // namespace tarsil::testing
