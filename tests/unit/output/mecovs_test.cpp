// The measurement-error covariance classes of a random-regression analysis
// in the estimates summary: class lines with and without ranges, the
// lower triangle of each class by rows (wrapped by the width options),
// and the sampling errors of the non-zero components numbered by listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "linalg/qjroutines.h"
#include "output/write_estimates.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil::testing {
namespace {

class MeasurementErrorClasses : public ScratchDirTest {
 protected:
  void TearDown() override {
    model = ModelBlock{};
    options = OptionsBlock{};
    residualvars = ResidualvarsBlock{};
    derivs = DerivsBlock{};
    estimates = EstimatesBlock{};
    ScratchDirTest::TearDown();
  }
  // n classes of order q; element (i, j) of class k is k + i / 10 + j / 100,
  // the covariances of class 2 zero; sampling variances from sv.
  static void set(std::int32_t q, std::int32_t n, const std::vector<double>& sv = {}) {
    model.kkfit.allocate(0, 1);
    model.kkfit(0) = q;
    model.rr_resteps = n;
    const std::int32_t nn = q * (q + 1) / 2;
    residualvars.eevec.allocate(nn, n);
    for (std::int32_t k = 1; k <= n; ++k)
      for (std::int32_t i = 1; i <= q; ++i)
        for (std::int32_t j = i; j <= q; ++j)
          residualvars.eevec(ihmssf(i, j, q), k) = (k == 2 && i != j) ? 0.0 : k + i / 10.0 + j / 100.0;
    estimates.covnames.allocate(1, nn * n);
    for (std::int32_t m = 1; m <= nn * n; ++m) estimates.covnames(m) = base::pad("me" + std::to_string(m), 14);
    if (!sv.empty()) {
      options.serrors = true;
      derivs.hess2.allocate(nn * n, nn * n);
      derivs.hess2.fill(0.0);
      for (std::int32_t m = 1; m <= nn * n; ++m) derivs.hess2(m, m) = sv[static_cast<std::size_t>(m - 1)];
    }
  }
  static std::string report() {
    std::ostringstream out;
    estimates_summary::write_mecovs(out, residualvars.eevec, approxai::Inseparable{});
    return out.str();
  }
};

TEST_F(MeasurementErrorClasses, ClassesRangesAndSamplingErrors) {
  // Two traits, three classes: class 2 has zero covariances, so the
  // listing skips positions 5 and 8 ... and numbers on by listing.
  std::vector<double> sv(9, 0.04);
  sv[2] = -0.01;  // position 3: a failed approximation
  sv[3] = 0.0;    // position 4: a zero sampling variance
  set(2, 3, sv);
  model.rr_resvar = "HET";
  model.me_range.allocate(2, 3);
  for (int k = 1; k <= 3; ++k) {
    model.me_range(1, k) = 10 * k - 9;
    model.me_range(2, k) = 10 * k;
  }
  const std::string text = report();
  const auto lines = words_by_line(text);
  std::vector<std::string> raw;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) raw.push_back(l);
  EXPECT_EQ(raw[0], " No. of measurement error variance classes = 3");
  EXPECT_EQ(raw[1], " Class no.   1   Range       1      10");
  EXPECT_EQ(raw[2], " (Co)Variance components");
  EXPECT_EQ(lines[3], (std::vector<std::string>{"1", "1.1100"}));
  EXPECT_EQ(lines[4], (std::vector<std::string>{"2", "1.1200", "1.2200"}));
  EXPECT_EQ(raw[4].substr(0, 6), "   2  ");
  EXPECT_EQ(raw[9], " Class no.   3   Range      21      30");
  EXPECT_EQ(lines[8], (std::vector<std::string>{"2", "0.0000", "2.2200"}));  // a zero is written as any value
  EXPECT_EQ(raw[13], " Covariance components with approximate sampling errors");
  // Positions 1-4 (class 1, class 2's first variance), 6, 7-9.
  const std::vector<std::vector<std::string>> want = {
      {"1", "me1", "1.11000", "0.200000"}, {"2", "me2", "1.12000", "0.200000"},
      {"3", "me3", "1.22000", "-0.100000E-01"}, {"4", "me4", "2.11000", "0.00000"},
      {"5", "me6", "2.22000", "0.200000"},  {"6", "me7", "3.11000", "0.200000"},
      {"7", "me8", "3.12000", "0.200000"},  {"8", "me9", "3.22000", "0.200000"}};
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(lines[14 + k], want[k]) << raw[14 + k];
  EXPECT_EQ(raw.size(), 14 + want.size() + 1);
  EXPECT_EQ(raw.back(), " Negative values for s.e. indicate failed approximation !");

  // Another option: no ranges; no sampling errors: the matrices only.
  model.rr_resvar = "HOM";
  options.serrors = false;
  const std::string plain = report();
  EXPECT_NE(plain.find(" Class no.   2\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("sampling errors"), std::string::npos);
}

TEST_F(MeasurementErrorClasses, LongRowsWrapByTheWidthOptions) {
  set(13, 1);
  struct Case {
    bool wide, wider;
    std::size_t per_line;
  };
  for (const Case& c : {Case{false, false, 6}, Case{true, false, 8}, Case{true, true, 12}}) {
    options.wide_output = c.wide;
    options.wider = c.wider;
    std::vector<std::string> raw;
    std::istringstream in(report());
    for (std::string l; std::getline(in, l);) raw.push_back(l);
    // Row i takes ceil(i / per_line) lines; row 13 follows the first
    // three lines and rows 1 to 12.
    std::size_t at = 3;
    for (std::size_t i = 1; i < 13; ++i) at += (i + c.per_line - 1) / c.per_line;
    const auto words = words_by_line(raw[at])[0];
    ASSERT_EQ(words.size(), 1 + c.per_line) << raw[at];
    EXPECT_EQ(words[0], "13");
    const std::string& next = raw[at + 1];
    EXPECT_EQ(next.substr(0, 6), "      ") << next;  // continued from column 7, no row number
    EXPECT_EQ(words_by_line(next)[0].size(), std::min<std::size_t>(c.per_line, 13 - c.per_line)) << next;
  }
}

// The aic.out record: appended, all integers on the one line.
TEST_F(MeasurementErrorClasses, RunRecordsAppendedToAicOut) {
  numbers.mrand = 3;
  model.kkfit.allocate(0, 3);
  model.krfit.allocate(0, 3);
  model.kkfit.fill(0);
  model.krfit.fill(0);
  model.kkfit(1) = 4;
  model.krfit(1) = 3;
  model.kkfit(2) = model.krfit(2) = 2;
  model.rr_resteps = 5;
  estimates_summary::aic_record(12, -1234.5678, -1250.25, -1301.125);
  estimates_summary::aic_record(13, -1200.0, -1220.0, -1290.0);
  numbers.mrand = 0;
  const std::string text = read_file("aic.out");
  EXPECT_EQ(text,
            "  12       -1234.568       -1250.250       -1301.125  4  2  0  3  2  0  5\n"
            "  13       -1200.000       -1220.000       -1290.000  4  2  0  3  2  0  5\n");
}

}  // namespace
}  // namespace tarsil::testing
