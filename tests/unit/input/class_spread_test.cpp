// The spread of records within the classes of a fixed effect: the pooled
// variance against the textbook sums, and the records and classes it keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "input/data/class_spread.h"

namespace tarsil::testing {
namespace {

// Pooled within-class variance of (class, value) pairs: the sum of squared
// deviations from each class mean over the records less the classes.
double pooled(const std::vector<std::pair<std::uint64_t, double>>& records) {
  std::map<std::uint64_t, std::vector<double>> classes;
  for (const auto& [k, x] : records) classes[k].push_back(x);
  double ss = 0.0, df = 0.0;
  for (const auto& [k, xs] : classes) {
    double mean = 0.0;
    for (double x : xs) mean += x / static_cast<double>(xs.size());
    for (double x : xs) ss += (x - mean) * (x - mean);
    df += static_cast<double>(xs.size()) - 1.0;
  }
  return ss / df;
}

TEST(ClassSpread, PooledVarianceWithinClassesFarApart) {
  // Three herds whose means lie 1e6 apart, values within each spread by
  // about 1: the pooled variance is that of the values within the herds,
  // to the digits of the values, whatever the herds' means.
  std::vector<std::pair<std::uint64_t, double>> records;
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t herd = static_cast<std::uint64_t>(i % 3) + 1;
    records.push_back({herd, 1e6 * static_cast<double>(herd) + std::sin(0.7 * i) + 0.1 * (i % 7)});
  }
  ClassSpread c;
  std::uint64_t n = 0;
  for (const auto& [k, x] : records)
    if (ClassSpread::takes(++n)) c.add(k, x);
  EXPECT_EQ(c.degrees_of_freedom(), 297.0);
  EXPECT_NEAR(c.pooled_variance(), pooled(records), 1e-9 * pooled(records));
}

TEST(ClassSpread, NoClassOfTwoRecordsGivesNone) {
  ClassSpread c;
  for (std::uint64_t k = 1; k <= 50; ++k) c.add(k, static_cast<double>(k * k));
  EXPECT_EQ(c.degrees_of_freedom(), 0.0);
  EXPECT_EQ(c.pooled_variance(), 0.0);
}

TEST(ClassSpread, KeepsTheFirstRecordsThenEverySixtyFourthAndTheFirstClasses) {
  // Which records of a trait come in does not follow their values.
  for (std::uint64_t nth : {1u, 2u, 4096u}) EXPECT_TRUE(ClassSpread::takes(nth)) << nth;
  EXPECT_FALSE(ClassSpread::takes(4097));
  EXPECT_TRUE(ClassSpread::takes(65 * 64));
  std::int64_t taken = 0;
  for (std::uint64_t nth = 1; nth <= 100000; ++nth) taken += ClassSpread::takes(nth) ? 1 : 0;
  EXPECT_EQ(taken, 4096 + (100000 / 64 - 4096 / 64));
  // Classes met after the first 4096 pass by: 5000 classes of two records
  // each leave 4096 classes, 8192 records.
  ClassSpread c;
  std::vector<std::pair<std::uint64_t, double>> kept;
  for (std::uint64_t k = 1; k <= 5000; ++k)
    for (int r = 0; r < 2; ++r) {
      const double x = static_cast<double>(k % 13) + r;
      c.add(k * 1000003, x);
      if (k <= 4096) kept.push_back({k, x});
    }
  EXPECT_EQ(c.degrees_of_freedom(), 4096.0);
  EXPECT_NEAR(c.pooled_variance(), pooled(kept), 1e-12);
}

}  // namespace
}  // namespace tarsil::testing
