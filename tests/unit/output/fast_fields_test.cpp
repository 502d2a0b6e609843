// The fields that the solution and residual writers put into their lines
// directly against the general formatter, value by value: random values
// over the whole range of magnitudes, the rounding boundaries of the
// notations, zeros of both signs, values too wide for their field; and
// whole solution lines of every layout against the lines of the layouts'
// format texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/fast_fields.h"
#include "output/write_randsolns.h"
#include "scratch_dir.h"
#include "state/model.h"
#include "state/options.h"
#include "state/singlestep.h"
#include "state/solutions.h"

namespace tarsil::testing {
namespace {

// Builds the inputs and runs two comparisons: single fields over a large set of doubles and a few
// integers, then whole solution lines over every combination of the layout switches. Each
// comparison produces the text twice from identical arguments, once by the direct route and once
// by the formatter, and requires equal strings. The line test reads its layout from global state
// blocks, so its fixture resets them before and after the test. The generators have fixed seeds,
// so a failing value comes up again on the next run.
std::vector<double> awkward_values() {
  std::vector<double> v = {0.0, -0.0, 1.0, -1.0, 0.1, 0.09999995, 0.099999949, 0.0999995, 0.09999950000001,
                           999999.4, 999999.5, 999999.6, 99999.95, 9999995.0, 1e6, 1e-1, 123456.5, 0.5e-99,
                           1.5e-100, 9.9999995e99, 1e100, 1e300, -1e300, 1e-300, 5e-324,
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::min(), 0.0005, 0.0015,
                           -0.0004999, 99.9995, 999.9995, 9999.99951, 0.1234565, 2.5, -2.5, 1234567.0, 12345678.9,
                           99999999.9995, 1e7, -1e7, 1e8, 123456789.0, 0.30000000000000004};
  std::mt19937_64 gen(2026);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  // The exponents go down to -320, so some products are subnormal, and stop at 305, so that none
  // overflows to infinity.
  std::uniform_int_distribution<int> expo(-320, 305);
  std::uniform_int_distribution<int> near(-12, 12);
  // Every third value spans the whole exponent range; the others stay within 12 powers of ten of
  // one, where fixed notation matters.
  for (int i = 0; i < 200000; ++i) v.push_back(mant(gen) * std::pow(10.0, i % 3 == 0 ? expo(gen) : near(gen)));
  // Values on a rounding boundary of 6 significant digits.
  for (int i = 0; i < 20000; ++i) {
    // k is a whole number of six digits, 100000 to 999999. Adding 0.5 puts a 5 just after the
    // sixth digit, as in 123456.5; the scaling by a power of ten may then leave the double
    // slightly to either side of the tie.
    const double k = std::floor(std::abs(mant(gen)) * 900000.0) + 100000.0;
    v.push_back((k + 0.5) * std::pow(10.0, near(gen)));
  }
  return v;
}

TEST(FastFields, SameCharactersAsTheFormatter) {
  const base::Format g("(g16.6)"), g15("(g15.5)"), f8("(f8.3)"), f12("(f12.5)");
  int bad = 0;
  for (double x : awkward_values()) {
    std::string a;
    fast_fields::put_g(a, x, 16, 6);
    std::string b = g(x);
    // The formatter's text has one character more at its end than the bare field, which must go
    // before the two are compared.
    b.pop_back();
    // bad goes up only on a mismatch, and all four formats share it, so at most ten differences
    // are printed while the check after the loops still sees the full number.
    if (a != b && ++bad <= 10) ADD_FAILURE() << "g16.6 of " << x << ": \"" << a << "\", formatter \"" << b << "\"";
    // The put functions append to the string, so it has to be emptied before the next field.
    a.clear();
    fast_fields::put_g(a, x, 15, 5);
    b = g15(x);
    b.pop_back();
    if (a != b && ++bad <= 10) ADD_FAILURE() << "g15.5 of " << x << ": \"" << a << "\", formatter \"" << b << "\"";
    a.clear();
    fast_fields::put_f(a, x, 8, 3);
    b = f8(x);
    b.pop_back();
    if (a != b && ++bad <= 10) ADD_FAILURE() << "f8.3 of " << x << ": \"" << a << "\", formatter \"" << b << "\"";
    a.clear();
    fast_fields::put_f(a, x, 12, 5);
    b = f12(x);
    b.pop_back();
    if (a != b && ++bad <= 10) ADD_FAILURE() << "f12.5 of " << x << ": \"" << a << "\", formatter \"" << b << "\"";
  }
  // The values straddle the width of 8: 99999999 and -9999999 just fill it, 100000000 and
  // -10000000 are one character too long. Width 14 holds them all.
  for (long long v : {0LL, 7LL, -7LL, 99999999LL, 100000000LL, -9999999LL, -10000000LL, 2147483647LL, -2147483648LL}) {
    for (int w : {3, 4, 8, 14}) {
      std::string a;
      fast_fields::put_i(a, v, w);
      std::string b = base::Format("(i" + std::to_string(w) + ")")(v);
      b.pop_back();
      EXPECT_EQ(a, b) << "i" << w << " of " << v;
    }
  }
  EXPECT_EQ(bad, 0);
}

class FastSolutionLines : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset();
    model.kovrnd.allocate(1, 1);
    model.diagonal.allocate(1, 1);
    model.diagonal(1) = false;
    model.kkfit.allocate(1, 1);
    model.krfit.allocate(1, 1);
    model.kkfit(1) = model.krfit(1) = 2;
    // Three elements are the packed triangle of a 2 by 2 matrix, 2 * 3 / 2, matching the fit of
    // order 2 set above.
    model.cov.allocate(3, 1);
    model.cov(1, 1) = 8.0;
    model.cov(2, 1) = 1.0;
    model.cov(3, 1) = 2.0;
    solutions.solerrs.allocate(1, 4);
    // Gives -0.3, 0.4, 1.1 and 1.8, so one entry is negative. The bounds 1 to 4 cover the equation
    // numbers other than 0 that the test passes.
    for (int i = 1; i <= 4; ++i) solutions.solerrs(i) = 0.7 * i - 1.0;
  }
  void TearDown() override {
    reset();
    ScratchDirTest::TearDown();
  }
  static void reset() {
    model = ModelBlock{};
    solutions = SolutionsBlock{};
    options = OptionsBlock{};
    singlestep = SinglestepBlock{};
  }
};

TEST_F(FastSolutionLines, EveryLayoutAsItsFormatText) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> e(-8, 9);
  auto value = [&] { return u(gen) * std::pow(10.0, e(gen)); };
  int lines = 0;
  // The switches give 3 * 2 * 2 * 2 * 2 * 3 = 144 combinations, each with 40 lines.
  for (const char* kov : {"NRM", "IDE", "GIN"})
    for (bool errors : {false, true})
      for (bool aom : {false, true})
        for (bool typed : {false, true})
          for (bool principal : {false, true})
            for (int unit : {1, 11, 13}) {
              model.kovrnd(1) = kov;
              solutions.solserrors = errors;
              options.aomran = aom;
              options.principal = principal;
              // A fresh, unallocated vector each round; otherwise the untyped rounds would still
              // see the types of an earlier typed one.
              singlestep.itvec = base::Vec<std::int32_t>{"itvec"};
              if (typed) {
                singlestep.itvec.allocate(1, 50);
                for (int i = 1; i <= 50; ++i) singlestep.itvec(i) = 1 + i % 2;
              }
              solutions.serrpc = std::abs(value());
              for (int k = 0; k < 40; ++k) {
                // Each switch of case has its own period in k, so that wide numbers, negative
                // codes, zero solutions and absent equations meet in varying combinations. For k =
                // 7, the solution is zero, ff is 0.25 and sii is 0.5.
                const int irun = k % 3 == 0 ? 123456789 : 1 + k * 7;
                const int iorig = k % 4 == 0 ? -(k + 12) : 1000 * k;
                const int ieq = k % 5;  // 0: no equation
                const int itr = 1 + k % 2;
                const double sol = k % 7 == 0 ? 0.0 : value(), ff = k % 3 == 1 ? 0.25 : 0.0;
                const double sii = k % 5 == 2 ? 0.5 : 1.0 + ff;  // an X-linked male's diagonal is 1/2
                // The random values are drawn once into locals, because both calls below must
                // receive the same numbers.
                const double gu = value(), tii = value(), stat = value();
                const std::string stars = k % 2 ? "fix" : "   ";
                const std::string fast =
                    randsolns::solution_line(unit, irun, iorig, itr, ieq, 1, sol, ff, sii, gu, tii, stat, stars);
                const std::string ref = randsolns::formatted_solution_line(unit, irun, iorig, itr, ieq, 1, sol, ff,
                                                                           sii, gu, tii, stat, stars);
                ++lines;
                if (fast != ref) {
                  ADD_FAILURE() << kov << " errors " << errors << " aom " << aom << " typed " << typed << " unit "
                                << unit << "\n fast \"" << fast << "\"\n ref  \"" << ref << "\"";
                  // Ends the test at the first differing line, as one faulty layout would
                  // otherwise repeat its message many times.
                  return;
                }
              }
            }
  // Guards against loops that compare next to nothing; a full run counts 144 * 40 = 5760 lines.
  EXPECT_GT(lines, 1000);
  // A value that is not finite takes the formatter.
  solutions.solserrors = false;
  // The loops leave their last settings behind, so the switches for this case are set anew; itvec
  // and principal keep their values from the last round.
  options.aomran = false;
  model.kovrnd(1) = "IDE";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Comparing the texts works here, whereas a NaN compared as a number is unequal even to itself.
  EXPECT_EQ(randsolns::solution_line(1, 1, 5, 1, 1, 1, nan, 0.0, 1.0, 0.0, 0.0, 0.0, "   "),
            randsolns::formatted_solution_line(1, 1, 5, 1, 1, 1, nan, 0.0, 1.0, 0.0, 0.0, 0.0, "   "));
}

}  // namespace
}  // namespace tarsil::testing
