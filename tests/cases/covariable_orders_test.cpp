// A covariable fitted to a higher order than its distinct values allow:
// four values fitted as x(4) (powers and Legendre polynomials), and a regression within herds, herd*w(2),
// where one herd's records hold two values of w. Beside the herds and
// sexes (which hold the constant of the model), the highest power is a
// combination of the lower ones and the constant: the analysis is that of
// the covariable fitted to the order its values allow (x(3); w(1) in that
// herd), so the coefficient that falls is the power, not a level of a fixed
// effect that the elimination meets after the covariables. Each run, with
// the covariables as given and times 1e6, against the dense reference with
// its own choice of the dependent columns (the fixed effects first, the
// powers in their order): the columns set to zero, log L at the program's
// point, the solutions and the point the reference's maximum; and the
// screen names the covariable and the order its values allow, in lines
// of at most 120 characters.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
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

// 240 records of 24 sires in 4 herds: x takes the values 1 to 4, w two
// values in herd 3 and five in the others; both times unit.
Description sires_in_herds(double unit) {
  Description d;
  d.columns = {{"sire", 24}, {"herd", 4}, {"sex", 2}, {"x", 0}, {"w", 0}, {"y", 0}};
  d.trait_columns = {"y"};
  d.missing = {-99};
  Lcg g{0x0dd5};
  std::vector<double> sire(25);
  for (double& s : sire) s = 0.7 * g.normal();
  for (int i = 0; i < 240; ++i) {
    const int s = 1 + i / 10, herd = 1 + (3 * i + s) % 4, sex = 1 + (i / 3) % 2;
    const double x = 1 + i % 4, w = herd == 3 ? 1 + i % 2 : 1 + (i / 2) % 5;
    const double y = 10 + 0.4 * herd + 0.6 * sex + 0.3 * x - 0.2 * w + sire[static_cast<std::size_t>(s)] + g.normal();
    d.lines.push_back({0, {double(s), double(herd), double(sex), x * unit, w * unit, y}});
  }
  d.fixed = {{"herd", "", {}}, {"sex", "", {}}};
  d.randoms = {{"sire", Structure::identity, {}}};
  d.matrices = {{{0}, from_upper(1, {0.5})}};
  ResidualClass e;
  e.value = from_upper(1, {1.0});
  d.residual = {e};
  return d;
}

struct Case {
  const char* name;
  CovariableTerm term;
  std::vector<std::string> screen;
};

TEST(CovariableOrders, APowerTheValuesCannotCarryIsTheCoefficientSetToZero) {
  OneThread one;
  const Case cases[] = {
      {"x(4) of four values",
       {"x", 4, Basis::pol, "", {}},
       {" The values of covariable \"x(4)\" of trait 1 allow an order of fit of 3 at most (4 distinct values):",
        "   its coefficient of order 4 is set to zero, marked ** in \"FixSolutions.out\" (x(3) fits the same model)"}},
      {"x(4,LEG) of four values",
       {"x", 4, Basis::leg, "", {}},
       {" The values of covariable \"x(4,LEG)\" of trait 1 allow an order of fit of 3 at most (4 distinct values):",
        "   its coefficient of order 4 is set to zero, marked ** in \"FixSolutions.out\" (x(3,LEG) fits the same model)"}},
      {"herd*w(2), two values in herd 3",
       {"w", 2, Basis::pol, "herd", {}},
       {" The values of covariable \"herd*w(2)\" of trait 1 allow a lower order of fit in 1 of the 4 levels of \"herd\"",
        "   (the first: code 3, 2 distinct values, order 1 at most): the orders beyond are set to zero there (**)"}},
  };
  for (const Case& c : cases)
    for (const double unit : {1.0, 1e6}) {
      SCOPED_TRACE(std::string(c.name) + ", unit " + std::to_string(unit));
      Description d = sires_in_herds(unit);
      d.covariables = {c.term};
      TempDir dir;
      write_case(d, dir.path());
      const RunResult run = run_tarsil(dir.path(), {"--batch", "m"});
      ASSERT_TRUE(ended_normally(run)) << run.out;
      expect_on_screen_and_in_log(run, dir.path(), c.screen);
      for (const std::string& line : trimmed_lines_of(run.out)) EXPECT_LE(line.size(), 120u) << line;
      EXPECT_EQ(run.out.find("depends on those before it"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("CAUTION"), std::string::npos) << run.out;

      // The first level of sex set to zero, as the rule of the manual does
      // (every fixed effect's but the first's, without a mean), and the
      // reference's own choice among the rest: the columns of the fixed
      // effects first, then the powers in their order, each kept where it
      // adds to the rank.
      Reference own(d);
      own.set_zero({{1, "sex 1"}});
      std::set<std::pair<int, std::string>> dependent;
      for (const FixedColumn& f : own.fixed_columns())
        if (!f.kept) dependent.insert({f.trait, f.effect + " " + f.code + (f.nest.empty() ? "" : " " + f.nest)});
      const std::vector<std::pair<int, std::string>> zeroed = zeroed_levels(dir.read("FixSolutions.out"));
      const std::set<std::pair<int, std::string>> set_to_zero(zeroed.begin(), zeroed.end());
      EXPECT_EQ(set_to_zero, dependent);
      Differences diffs;
      double program_logl = 0;
      ASSERT_TRUE(take_best_point(own, dir.read("BestPoint"), diffs, &program_logl)) << diffs.text();
      EXPECT_NEAR(program_logl, own.logl(), 1e-4);

      const Differences all = check_with_reference(d, dir.path(), ReferenceCheck{});
      EXPECT_TRUE(all.empty()) << all.text();
    }
}

}  // namespace
}  // namespace tarsil::testing
