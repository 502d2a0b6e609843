// The reader of a subset analysis's estimates file at its edges: the two
// triangles of a block may differ by 1e-6 of the scale of the element (the
// largest of the two values and the geometric mean of the two variances),
// not more; the blocks are numbered 0, 1, 2, ... in order, and a header
// numbered otherwise is refused on its line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modes/itsum/estimates_file.h"
#include "scratch_dir.h"
#include "state/numbers.h"

namespace tarsil::testing {
namespace {

class EstimatesFileEdges : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    numbers.zero = 1e-10;
    numbers.eigzer = 1e-8;
  }
};

// Two traits, a residual block and random-effect blocks numbered as given:
// lines 1 and 2 the names and codes, then per block a header and two rows.
// The residual's (1, 2) element is 1 in row 1 and 1 + d in row 2, its
// variances 4 and 9: the scale of the element is 6.
std::string file_with(const std::vector<int>& numbers, double d) {
  char residual[128];
  std::snprintf(residual, sizeof residual, "4 1\n%.17g 9\n", 1.0 + d);
  std::string s = "2 y1 y2\n1 2\n";
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    s += std::to_string(numbers[k]) + " 2 " + (k == 0 ? "residual" : "effect" + std::to_string(k)) + "\n";
    s += k == 0 ? residual : "2 0.5\n0.5 3\n";
  }
  s += "\n100 100\n100 100 100\n";
  for (std::size_t k = 1; k < numbers.size(); ++k) s += (k == 1 ? "" : " ") + std::string("10");
  s += "\n";
  return s;
}

TEST_F(EstimatesFileEdges, TrianglesMayDifferByTheRoundingOfAWriterOnly) {
  const double edge = 1e-6 * 6.0;
  {
    dir_.write("e.dat", file_with({0, 1}, 0.99 * edge));
    SubsetEstimatesFile f;
    const Outcome r = capture([&] { f = read_subset_estimates("e.dat", 2, "POOL"); });
    ASSERT_FALSE(r.stopped) << r.out;
    ASSERT_EQ(f.blocks.size(), 2u);
    // Taken as the mean of both triangles.
    EXPECT_DOUBLE_EQ(f.blocks[0].hh[1], 1.0 + 0.495 * edge);
    EXPECT_DOUBLE_EQ(f.blocks[0].hh[2], 1.0 + 0.495 * edge);
  }
  dir_.write("e.dat", file_with({0, 1}, 1.01 * edge));
  const Outcome r = capture([&] { read_subset_estimates("e.dat", 2, "POOL"); });
  EXPECT_REFUSAL(r, "POOL: estimates file \"e.dat\", line 5:");  // row 2 of the residual
  EXPECT_REFUSAL(r, "covariance of traits 1 and 2");
}

TEST_F(EstimatesFileEdges, BlockHeadersNumberedOtherwiseAreRefusedOnTheirLine) {
  const struct {
    const char* what;
    std::vector<int> numbers;
    int line, number, expected;
  } cases[] = {
      {"the residual numbered 1", {1, 2, 3}, 3, 1, 0},
      {"a random effect numbered 0", {0, 0, 2}, 6, 0, 1},
      {"repeated", {0, 1, 1}, 9, 1, 2},
      {"skipped", {0, 2, 3}, 6, 2, 1},
      {"descending", {0, 2, 1}, 6, 2, 1},
      {"descending after the first", {0, 1, 0}, 9, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("e.dat", file_with(c.numbers, 0.0));
    const Outcome r = capture([&] { read_subset_estimates("e.dat", 2, "ITSUM"); });
    EXPECT_REFUSAL(r, "ITSUM: estimates file \"e.dat\", line " + std::to_string(c.line) + ":");
    EXPECT_REFUSAL(r, "block number " + std::to_string(c.number) + " where " + std::to_string(c.expected) +
                          " is expected");
  }
  // Numbered in order, the file is read.
  dir_.write("e.dat", file_with({0, 1, 2}, 0.0));
  SubsetEstimatesFile f;
  const Outcome r = capture([&] { f = read_subset_estimates("e.dat", 2, "ITSUM"); });
  ASSERT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(f.blocks.size(), 3u);
}

// The eigenvalues of a matrix of estimates in standard units: those of its
// correlations, 1 - r and 1 + r for two traits (r the correlation), in any
// units of the traits. The residual matrix of traits 1e5 apart
// [[1847303, 0.837], [0.837, 5.45e-05]] (r = 0.0834) is positive definite;
// a correlation of 1.0005 is not semi-definite in units 1 or 1e5 apart;
// a row of zeros (a trait without the effect) leaves a semi-definite
// matrix.
TEST(StandardEigenvalues, ThoseOfTheCorrelations) {
  numbers.zero = 1e-8;
  numbers.eigzer = 1e-6;
  struct Case {
    const char* what;
    double v1, c, v2;
    bool definite, semi_definite;
  };
  const double far = 1e5 * 1e5;
  const Case cases[] = {
      {"traits 1e5 apart", 1847303.0, 0.837, 5.45e-05, true, true},
      {"correlation 1.0005", 4.0, 1.0005 * 6.0, 9.0, false, false},
      {"correlation 1.0005, traits 1e5 apart", 4.0 * far, 1.0005 * 6.0, 9.0 / far, false, false},
      {"correlation 1", 4.0 * far, 6.0, 9.0 / far, false, true},
      {"a row of zeros", 4.0, 0.0, 0.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Vec<double> half(3, "half");
    half(1) = c.v1;
    half(2) = c.c;
    half(3) = c.v2;
    const StandardEigenvalues e = standard_eigenvalues(half, 2);
    const double r = c.v2 > 0.0 ? c.c / std::sqrt(c.v1 * c.v2) : 0.0;
    if (c.v2 > 0.0) {
      EXPECT_NEAR(e.smallest, 1.0 - std::abs(r), 1e-12);
      EXPECT_NEAR(e.largest, 1.0 + std::abs(r), 1e-12);
    } else {
      EXPECT_EQ(e.smallest, 0.0);
      EXPECT_NEAR(e.largest, 1.0, 1e-15);
    }
    EXPECT_EQ(e.positive(true), c.definite);
    EXPECT_EQ(e.positive(false), c.semi_definite);
  }
}

}  // namespace
}  // namespace tarsil::testing
