// Kernels of the iterative summation: the repair towards positive
// definiteness, the generalised inverse of a part matrix and the iterative
// summation itself, against hand-worked values and a matrix rebuilt from
// its own subsets.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/stops.h"
#include "modes/itsum/itsumcov.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {
namespace {

base::Mat<double> square(std::int32_t n, const std::vector<double>& rows) {
  base::Mat<double> m(n, n, "m");
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= n; ++j) m(i, j) = rows[static_cast<std::size_t>((i - 1) * n + j - 1)];
  return m;
}

TEST(TweakMatrix, ShiftsTheSmallestEigenvalueOntoTheTarget) {
  numbers.zero = 1e-8;
  struct Case {
    std::int32_t n;
    std::vector<double> in;
    double eigmin;
    bool corr;
    std::vector<double> out;
    std::int32_t nneg;
  };
  const std::vector<Case> cases = {
      // Eigenvalues 2.2 and -0.2: diagonal + 0.205, rescaled: 1.2 / 1.205.
      {2, {1, 1.2, 1.2, 1}, 0.005, true, {1, 1.2 / 1.205, 1.2 / 1.205, 1}, 1},
      // Eigenvalues 3 and -1: diagonal + 1.0001.
      {2, {1, 2, 2, 1}, 1e-4, false, {2.0001, 2, 2, 2.0001}, 1},
      // Positive definite: unchanged.
      {2, {2, 1, 1, 2}, 1e-4, true, {2, 1, 1, 2}, 0},
      {1, {-0.5}, 1e-4, false, {1e-4}, 1},
      {1, {-0.5}, 1e-4, true, {1}, 1},
  };
  for (const Case& c : cases) {
    base::Mat<double> m = square(c.n, c.in);
    std::int32_t nneg = -1;
    tweak_matrix(m, c.eigmin, c.n, c.n, nneg, c.corr);
    EXPECT_EQ(nneg, c.nneg);
    for (std::int32_t i = 1; i <= c.n; ++i)
      for (std::int32_t j = 1; j <= c.n; ++j)
        EXPECT_NEAR(m(i, j), c.out[static_cast<std::size_t>((i - 1) * c.n + j - 1)], 1e-12) << i << " " << j;
  }
  // The repaired correlation of the first case, as worked by hand.
  base::Mat<double> m = square(2, {1, 1.2, 1.2, 1});
  std::int32_t nneg = 0;
  tweak_matrix(m, 0.005, 2, 2, nneg, true);
  EXPECT_NEAR(m(2, 1), 0.995851, 5e-7);
}

TEST(ItsumGenInv, InvertsThePivotedBlockAndClearsTheRest) {
  struct Case {
    std::vector<double> in, out;
  };
  const std::vector<Case> cases = {
      {{2, 0, 0, 0}, {0.5, 0, 0, 0}},
      {{1, 1, 1, 1}, {1, 0, 0, 0}},
      {{4, 2, 2, 3}, {0.375, -0.25, -0.25, 0.5}},
      {{-2, 0, 0, 4}, {-0.5, 0, 0, 0.25}},
      {{0, 1, 1, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    base::Mat<double> m = square(2, c.in);
    itsum_gen_inv(m, 2);
    for (std::int32_t i = 1; i <= 2; ++i)
      for (std::int32_t j = 1; j <= 2; ++j)
        EXPECT_NEAR(m(i, j), c.out[static_cast<std::size_t>((i - 1) * 2 + j - 1)], 1e-14);
  }
}

PartMatrix part(std::vector<std::int32_t> traits, std::vector<double> tri, double weight) {
  PartMatrix p;
  p.nk = static_cast<std::int32_t>(traits.size());
  p.traits.assign(1, 0);
  p.traits.insert(p.traits.end(), traits.begin(), traits.end());
  p.tri.assign(1, 0.0);
  p.tri.insert(p.tri.end(), tri.begin(), tri.end());
  p.weight = weight;
  return p;
}

TEST(IterSumpart, WeightedMeanOfTwoVariances) {
  numbers.zero = 1e-8;
  options.verbose = false;
  // Values 2 and 4 with weights 1 and 3: the weighted mean 3.5, reached in
  // the first iterate and confirmed in the second.
  const std::vector<PartMatrix> parts = {part({1}, {2.0}, 1.0), part({1}, {4.0}, 3.0)};
  base::Vec<std::int32_t> jq(1, "jq");
  jq(1) = 1;
  base::Mat<double> v(1, 1, "v");
  v(1, 1) = 3.0;
  base::Mat<bool> mm0(1, 1, "mm0");
  mm0.fill(false);
  std::int32_t iters = 0;
  EXPECT_TRUE(iter_sumpart(1, 1, parts, 100000, jq, 1e-8, v, mm0, iters));
  EXPECT_NEAR(v(1, 1), 3.5, 1e-14);
  EXPECT_EQ(iters, 2);
  // Stopped at the limit before the test is met: not converged, the count
  // one beyond the limit, the matrix of the last iterate.
  v(1, 1) = 3.0;
  EXPECT_FALSE(iter_sumpart(1, 1, parts, 1, jq, 1e-8, v, mm0, iters));
  EXPECT_EQ(iters, 2);
  EXPECT_NEAR(v(1, 1), 3.5, 1e-14);
}

TEST(IterSumpart, SubsetsOfOneMatrixGiveThatMatrixBack) {
  numbers.zero = 1e-8;
  options.verbose = false;
  // A positive definite 4 x 4 matrix, every pair of its traits as a part
  // matrix, the start the diagonal alone (far from the answer, so the
  // iterates are run to a tight limit).
  const std::int32_t n = 4;
  const std::vector<double> full = {4.0, 1.2, -0.8, 0.6,  //
                                    1.2, 3.0, 0.9,  -0.4,  //
                                    -0.8, 0.9, 2.5, 0.7,   //
                                    0.6, -0.4, 0.7, 1.8};
  auto at = [&](std::int32_t i, std::int32_t j) { return full[static_cast<std::size_t>((i - 1) * n + j - 1)]; };
  std::vector<PartMatrix> parts;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i + 1; j <= n; ++j)
      parts.push_back(part({j, i}, {at(j, j), at(j, i), at(i, i)}, 1.0 + 0.5 * i));
  base::Vec<std::int32_t> jq(n, "jq");
  for (std::int32_t i = 1; i <= n; ++i) jq(i) = i;
  base::Mat<double> v(n, n, "v");
  v.fill(0.0);
  for (std::int32_t i = 1; i <= n; ++i) v(i, i) = at(i, i);
  base::Mat<bool> mm0(n, n, "mm0");
  mm0.fill(false);
  std::int32_t iters = 0;
  ASSERT_TRUE(iter_sumpart(n, n, parts, 100000, jq, 1e-20, v, mm0, iters));
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= n; ++j) EXPECT_NEAR(v(i, j), at(i, j), 2e-3) << i << " " << j;
}

TEST(IterSumpart, WeightsSummingToZeroAreRefused) {
  const std::vector<PartMatrix> parts = {part({1}, {2.0}, 1.0), part({1}, {4.0}, -1.0)};
  base::Vec<std::int32_t> jq(1, "jq");
  jq(1) = 1;
  base::Mat<double> v(1, 1, "v");
  v(1, 1) = 3.0;
  base::Mat<bool> mm0(1, 1, "mm0");
  mm0.fill(false);
  std::int32_t iters = 0;
  EXPECT_THROW(iter_sumpart(1, 1, parts, 10, jq, 1e-8, v, mm0, iters), ProgrammedStop);
}

TEST(LatexText, EscapesSpecialCharacters) {
  EXPECT_EQ(latex_text("EstimSubSet1_3.dat"), "EstimSubSet1\\_3.dat");
  EXPECT_EQ(latex_text("a&b%c#d$e{f}g"), "a\\&b\\%c\\#d\\$e\\{f\\}g");
  EXPECT_EQ(latex_text("x~y^z\\"), "x\\textasciitilde{}y\\textasciicircum{}z\\textbackslash{}");
}

}  // namespace
}  // namespace tarsil
