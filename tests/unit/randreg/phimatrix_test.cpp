// Basis-function matrices of random regressions for given levels of the
// control variable: powers, Legendre polynomials, identity and constant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/stops.h"
#include "randreg/legendre.h"
#include "services/trzroutines.h"
#include "randreg/phimatrix.h"
#include "scratch_dir.h"
#include "state/legpolynomials.h"
#include "state/options.h"

namespace tarsil::testing {
namespace {

// Marker for entries an evaluator must leave alone. No expected value in these tests equals it, so
// a stray write, even of 0 or 1, differs from it.
constexpr double untouched = -99.0;

// Both state blocks are global, so SetUp resets them before each test. No Legendre table carries
// over: a test that evaluates Legendre functions first calls setup_legendre itself, while powers,
// identity and constant run without one.
class PhiBasis : public ::testing::Test {
 protected:
  void SetUp() override {
    legpolynomials = LegpolynomialsBlock{};
    options = OptionsBlock{};
    close_trzlog();
  }
  void TearDown() override { legpolynomials = LegpolynomialsBlock{}; }

  // A matrix larger than needed, filled with a marker, so that writes
  // outside the matrix's own block show.
  static base::Mat<double> blank(int rows = 8, int cols = 8) {
    base::Mat<double> phi(rows, cols, "phi");
    phi.fill(untouched);
    return phi;
  }
  // Checks the whole matrix, not just the wanted block: with 3 rows of 4 wanted in an 8 by 8
  // matrix, 12 entries are compared with want and the other 52 with the marker. The width comes
  // from want[0], so want needs at least one row and all its rows must be equally long.
  static void expect_block(const base::Mat<double>& phi, const std::vector<std::vector<double>>& want) {
    const int nlev = static_cast<int>(want.size());
    const int n = static_cast<int>(want[0].size());
    for (int i = 1; i <= phi.rows(); ++i) {
      for (int j = 1; j <= phi.cols(); ++j) {
        const double w = (i <= nlev && j <= n) ? want[i - 1][j - 1] : untouched;
        EXPECT_NEAR(phi(i, j), w, 1e-14) << "level " << i << ", function " << j;
      }
    }
  }
  struct Stop {
    std::string text, out;
  };
  // Runs body and keeps the text of a ProgrammedStop along with the captured standard output. If
  // body returns normally the text stays empty, so comparing it with a non-empty stop text also
  // fails when no stop happens.
  static Stop stop_of(const std::function<void()>& body) {
    Stop s;
    ::testing::internal::CaptureStdout();
    try {
      body();
    } catch (const ProgrammedStop& e) {
      s.text = e.text();
    }
    s.out = ::testing::internal::GetCapturedStdout();
    return s;
  }
};

// Factors sqrt((2k + 1) / 2) for k = 0 to 3, which give the Legendre polynomial of degree k a unit
// integral of its square over -1 to 1.
const double r0 = std::sqrt(0.5), r1 = std::sqrt(1.5), r2 = std::sqrt(2.5), r3 = std::sqrt(3.5);

TEST_F(PhiBasis, LegendreOnUnequallySpacedLevels) {
  // Levels 1, 2 and 10 map by value to -1, -7/9 and 1, worked by hand:
  // P2(-7/9) = (3 * 49/81 - 1) / 2 = 11/27, P3(-7/9) = (5 (-343/729) + 1701/729) / 2 = -7/729.
  setup_legendre(6);
  // The unequal spacing tells scaling by value from scaling by position: the middle of three
  // positions would map to 0, not to -7/9.
  const std::vector<std::int32_t> ages = {1, 2, 10};
  auto phi = blank();
  phibasis::evaluate(phibasis::code_legendre, 0, 1, 4, ages, phi);
  expect_block(phi, {{r0, -r1, r2, -r3},
                     {r0, -7.0 / 9.0 * r1, 11.0 / 27.0 * r2, -7.0 / 729.0 * r3},
                     {r0, r1, r2, r3}});
}

TEST_F(PhiBasis, LegendreOnEquallySpacedAgesAndSmallOrders) {
  setup_legendre(3);
  const std::vector<std::int32_t> ages = {20, 30, 40, 50, 60};  // x = -1, -1/2, 0, 1/2, 1
  auto phi = blank();
  phibasis::legendre(1, 3, ages, phi);
  // At x = -1/2 and 1/2, P2 = (3/4 - 1) / 2 = -1/8; at x = 0 it is -1/2.
  expect_block(phi, {{r0, -r1, r2},
                     {r0, -0.5 * r1, -0.125 * r2},
                     {r0, 0.0, -0.5 * r2},
                     {r0, 0.5 * r1, -0.125 * r2},
                     {r0, r1, r2}});

  // Order of fit 1: the constant sqrt(1/2); two levels: the two ends.
  auto one = blank();
  phibasis::legendre(1, 1, ages, one);
  expect_block(one, {{r0}, {r0}, {r0}, {r0}, {r0}});
  auto two = blank();
  phibasis::legendre(2, 2, std::vector<std::int32_t>{-5, 7}, two);
  expect_block(two, {{r0, -r1}, {r0, r1}});
}

TEST_F(PhiBasis, LegendreEdgesOfTheLevelList) {
  setup_legendre(3);
  // No levels: nothing to evaluate.
  auto none = blank();
  phibasis::legendre(1, 3, std::vector<std::int32_t>{}, none);
  // Checked directly because expect_block reads want[0] and cannot take an empty list.
  EXPECT_EQ(none(1, 1), untouched);
  // A single level: the constant is defined, higher functions are not.
  auto single = blank();
  // One level has a range of zero, so it cannot be scaled to -1 to 1; the constant function does
  // not depend on that scaling.
  phibasis::legendre(1, 1, std::vector<std::int32_t>{42}, single);
  expect_block(single, {{r0}});
  EXPECT_REFUSAL(capture([] {
                   auto phi = blank();
                   phibasis::legendre(3, 2, std::vector<std::int32_t>{42}, phi);
                 }),
                 " phi mat: Legendre polynomials need more than one level of the control variable\n");
  // Without a table large enough the evaluation stops.
  setup_legendre(2);
  // An order of fit of 3 needs a table set up for 3, as in the tests above; this one was set up
  // for 2.
  EXPECT_EQ(stop_of([] {
              auto phi = blank();
              phibasis::legendre(1, 3, std::vector<std::int32_t>{1, 2}, phi);
            }).text,
            "legendre");
}

TEST_F(PhiBasis, PowersOfTheRawValue) {
  auto phi = blank();
  phibasis::evaluate(phibasis::code_powers, 0, 1, 4, std::vector<std::int32_t>{-2, 0, 3, 365}, phi);
  // Column j holds the level to the power j - 1, so level 0 gives 1 in the first column. For 365
  // cubed the tolerance of 1e-14 is far below the spacing of doubles, which makes the comparison
  // exact.
  expect_block(phi, {{1, -2, 4, -8}, {1, 0, 0, 0}, {1, 3, 9, 27}, {1, 365, 133225, 48627125}});
  auto one = blank();
  phibasis::powers(1, std::vector<std::int32_t>{5, 9}, one);
  expect_block(one, {{1}, {1}});
}

TEST_F(PhiBasis, IdentityAndConstant) {
  const std::vector<std::int32_t> ages = {3, 6, 9, 12};
  auto square = blank();
  phibasis::evaluate(phibasis::code_identity, 0, 2, 4, ages, square);
  auto wide = blank();
  phibasis::identity(2, 6, ages, wide);
  // Off the diagonal the marker is expected, not zero: identity writes only the ones, so a caller
  // that needs zeros must clear the matrix beforehand.
  std::vector<std::vector<double>> eye(4, std::vector<double>(4, untouched));
  for (int i = 0; i < 4; ++i) eye[i][i] = 1.0;
  expect_block(square, eye);
  expect_block(wide, eye);  // columns 5 and 6 are left as the caller set them

  EXPECT_REFUSAL(capture([&] {
                   auto phi = blank();
                   phibasis::identity(2, 3, ages, phi);
                 }),
                 "An identity basis takes an order of fit of at least the values of its control variable in the data, 4, "
                 "not 3");

  auto ones = blank();
  phibasis::evaluate(phibasis::code_constant, 0, 1, 2, ages, ones);
  // Unlike the identity, the constant basis fills each column of the order of fit, here both.
  expect_block(ones, {{1, 1}, {1, 1}, {1, 1}, {1, 1}});
}

TEST_F(PhiBasis, BasisCodesOutsideTheTableStop) {
  const std::vector<std::int32_t> ages = {1, 2};
  // Levels, degree and order of fit stay fixed, so the code alone decides which stop is reached.
  auto run = [&](std::int32_t code) {
    return stop_of([&] {
             auto phi = blank();
             phibasis::evaluate(code, 1, 1, 2, ages, phi);
           })
        .text;
  };
  // This code has a stop text of its own, apart from the general one for the codes below.
  EXPECT_EQ(run(phibasis::code_tpf), "tpf splines not yet");
  for (std::int32_t code : {-2, 5, 6, 7, 10}) EXPECT_EQ(run(code), "error phi") << code;
}

}  // namespace
}  // namespace tarsil::testing
