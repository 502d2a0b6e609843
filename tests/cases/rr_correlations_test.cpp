// The correlations of a random-regression analysis between levels of the
// control variable (RanRegCorrels.dat): for every selected level and every
// level, the correlation of the animal effect and the phenotypic
// correlation, against phi(a)' K phi(b) / sqrt(...) worked out here from
// the estimates in BestPoint (Legendre polynomials of order 2 for the
// animal, homogeneous residual, which links no two levels).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"
#include "test_day_records.h"

namespace tarsil::testing {
namespace {

void write_model(const TempDir& dir) {
  write_test_day_records(dir, {777, 300, -0.4, 3, false});
  dir.write("td.par",
            "DATA td.dat\nanimal\nherd 3\ndim 300\ny\nEND\nPEDS td.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
            "RAN animal(2,LEG) NRM\nRRC dim\nTR y\nEND\nVAR animal 2\n2.0 -0.2 0.5\nVAR residual 1 HOM\n2.0\n");
}

TEST(RandomRegressionCorrelations, EveryPairOfLevelsOfTheAnimalAndThePhenotype) {
  TempDir dir;
  write_model(dir);
  const RunResult run = run_tarsil(dir.path(), {"--batch", "td.par"});
  ASSERT_TRUE(ended_normally(run)) << run.out;
  // BestPoint: log L line, residual variance, animal k11 k12 k22.
  const auto best = numbers_by_line(dir.read("BestPoint"));
  ASSERT_GE(best.size(), 3u);
  const double e = best[1][0];
  ASSERT_EQ(best[2].size(), 3u);
  const double k11 = best[2][0], k12 = best[2][1], k22 = best[2][2];
  auto animal = [&](int a, int b) {
    const std::vector<double> p = legendre(kDays[a - 1]), q = legendre(kDays[b - 1]);
    return p[0] * q[0] * k11 + (p[0] * q[1] + p[1] * q[0]) * k12 + p[1] * q[1] * k22;
  };
  // Blocks: a heading with the selected level, the names, then a row for
  // every level: level, value, animal correlation and its error,
  // phenotypic correlation and its error.
  std::istringstream in(dir.read("RanRegCorrels.dat"));
  int level = 0, rows = 0;
  std::map<int, int> seen;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::vector<std::string> words;
    for (std::string s; w >> s;) words.push_back(s);
    if (words.size() > 6 && words[0] == "Correlations") {
      level = std::stoi(words[words.size() - 3]);
      continue;
    }
    if (words.size() != 6 || level == 0) continue;
    const int i = std::stoi(words[0]);
    SCOPED_TRACE("level " + std::to_string(level) + " with " + std::to_string(i));
    ASSERT_GE(i, 1);
    ASSERT_LE(i, 6);
    EXPECT_EQ(std::stoi(words[1]), kDays[i - 1]);
    const double ra = animal(level, i) / std::sqrt(animal(level, level) * animal(i, i));
    const double rp = i == level ? 1.0
                                 : animal(level, i) / std::sqrt((animal(level, level) + e) * (animal(i, i) + e));
    EXPECT_NEAR(std::stod(words[2]), ra, 6e-4);
    EXPECT_NEAR(std::stod(words[4]), rp, 6e-4);
    ++seen[level];
    ++rows;
  }
  EXPECT_EQ(rows, 36);
  for (int l = 1; l <= 6; ++l) EXPECT_EQ(seen[l], 6) << l;
}

}  // namespace
}  // namespace tarsil::testing
