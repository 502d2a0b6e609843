// The estimates summary of a full covariance matrix at rank 0, its
// variances and covariance exactly 0: two traits of lots of records whose
// lots' means lie closer together than the records within a lot allow
// (the mean square between lots half that within, in each trait), so that
// the maximum over the semi-definite matrices has no variance between
// lots. A correlation with a variance of 0 has no value: the summary
// writes it as 0, without a sampling error (as RanRegCorrels.dat does), in
// the matrix of correlations and beside the covariance, which it lists as
// it lists the variances at zero. Checked against the dense reference at
// the point, in two units of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;

constexpr int kLots = 20, kPerLot = 5;

// Two traits of kLots lots of kPerLot records, the residuals correlated,
// the lots' effects on each trait scaled so that the mean square between
// lots is half that within; the sexes alike in every lot (1 2 1 2 1), so
// that the fixed effect of sex moves no lot's mean from another's. Every
// record times unit.
Description lots(double unit) {
  Description d;
  d.title = "two traits of lots";
  d.ntraits = 2;
  d.columns = {{"rec", 0}, {"lot", kLots}, {"sex", 2}, {"y1", 0}, {"y2", 0}};
  d.trait_columns = {"y1", "y2"};
  d.missing = {-99, -99};
  d.subject = "rec";
  Lcg rng{20270104};
  // The deviations within each lot (centred in it) and the lots' effects.
  std::vector<std::vector<double>> e(2, std::vector<double>(kLots * kPerLot)), u(2, std::vector<double>(kLots));
  for (int l = 0; l < kLots; ++l) {
    double m1 = 0.0, m2 = 0.0;
    for (int k = 0; k < kPerLot; ++k) {
      const int i = l * kPerLot + k;
      e[0][i] = rng.normal();
      e[1][i] = 0.6 * e[0][i] + 0.8 * rng.normal();
      m1 += e[0][i] / kPerLot;
      m2 += e[1][i] / kPerLot;
    }
    for (int k = 0; k < kPerLot; ++k) {
      e[0][l * kPerLot + k] -= m1;
      e[1][l * kPerLot + k] -= m2;
    }
  }
  for (int t = 0; t < 2; ++t) {
    double mean = 0.0;
    for (double& x : u[t]) mean += (x = rng.normal()) / kLots;
    double ssu = 0.0, ssw = 0.0;
    for (double& x : u[t]) {
      x -= mean;
      ssu += x * x;
    }
    for (double x : e[t]) ssw += x * x;
    // (Mean squares: between lots n ssu c^2 / (s - 1), within ssw / (s (n - 1)).)
    const double c = std::sqrt(0.5 * ssw / (kLots * (kPerLot - 1)) * (kLots - 1) / (kPerLot * ssu));
    for (double& x : u[t]) x *= c;
  }
  for (int l = 0; l < kLots; ++l)
    for (int k = 0; k < kPerLot; ++k) {
      const int i = l * kPerLot + k;
      const int sex = 1 + k % 2;
      const double y1 = 10.0 + 0.7 * (sex - 1) + u[0][l] + e[0][i], y2 = 5.0 - 0.4 * (sex - 1) + u[1][l] + e[1][i];
      d.lines.push_back({0, {double(i + 1), double(l + 1), double(sex), y1 * unit, y2 * unit}});
    }
  d.fixed = {{"sex", "", {}}};
  d.randoms = {{"lot", Structure::identity, {}}};
  const double u2 = unit * unit;
  d.matrices = {{{0}, from_upper(2, {0.5 * u2, 0.1 * u2, 0.5 * u2})}};
  d.residual = {{0, 0, from_upper(2, {1.0 * u2, 0.3 * u2, 1.0 * u2})}};
  d.unit = unit;
  return d;
}

// The lines of the block of random effect "lot" in SumEstimates.out.
std::vector<std::string> lot_block(const std::string& summary) {
  std::vector<std::string> lines;
  const std::size_t at = summary.find("Estimates for RE  1   \"lot\"");
  if (at == std::string::npos) return lines;
  std::istringstream in(summary.substr(at));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line.find("*****") == std::string::npos) lines.push_back(line);
  return lines;
}

// The lots' matrix at rank 0 (every element exactly 0 in BestPoint), from
// the estimation and from --best at its point: the summary lists the
// covariance at 0 beside the variances, its correlation 0 without a
// sampling error, no NaN anywhere (the shares of the eigenvalues of a
// matrix of trace 0 are 0 too), and every number of the summary agrees
// with the dense reference at the point; log L is the dense maximum over
// the semi-definite matrices.
TEST(SummaryVarianceAtZero, CorrelationsWithoutValueAndEveryComponentListed) {
  OneThread one;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE(unit);
    const Description d = lots(unit);
    TempDir dir;
    write_case(d, dir.path());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const std::vector<std::vector<double>> best = numbers_by_line(dir.read("BestPoint"));
    ASSERT_GE(best.size(), 3u);
    ASSERT_EQ(best[2].size(), 3u);
    for (double v : best[2]) {
      EXPECT_EQ(v, 0.0) << dir.read("BestPoint");
    }
    {
      Reference top(d);
      const double dense = top.maximise_semidefinite();
      EXPECT_NEAR(best[0][0], dense, 1e-6 * std::max(1.0, std::abs(dense)));
    }
    for (const bool again : {false, true}) {
      SCOPED_TRACE(again ? "--best" : "the estimation");
      if (again) {
        ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--best", "--batch", "m"})));
      }
      const std::string summary = dir.read("SumEstimates.out");
      ASSERT_NE(summary.find("*** Covariance matrix of \"lot\" estimated at rank 0 of its order 2"), std::string::npos)
          << summary;
      EXPECT_EQ(summary.find("NaN"), std::string::npos) << summary;
      bool listed = false;
      for (const std::string& line : lot_block(summary)) {
        std::istringstream w(line);
        int number = 0;
        std::string covs, letter, row, col, estimate, se, label, corr, more;
        if (!(w >> number >> covs >> letter >> row >> col >> estimate >> se) || covs != "COVS" || row != "1" ||
            col != "2")
          continue;
        listed = true;
        EXPECT_EQ(std::stod(estimate), 0.0) << line;
        EXPECT_EQ(std::stod(se), 0.0) << line;
        ASSERT_TRUE(static_cast<bool>(w >> label >> corr)) << line;
        EXPECT_EQ(label, "corr") << line;
        EXPECT_EQ(std::stod(corr), 0.0) << line;
        EXPECT_FALSE(static_cast<bool>(w >> more)) << line;
      }
      EXPECT_TRUE(listed) << summary;
      ReferenceCheck check;
      check.estimates = true;
      const Differences diffs = check_with_reference(d, dir.path(), check);
      EXPECT_TRUE(diffs.empty()) << diffs.text();
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
