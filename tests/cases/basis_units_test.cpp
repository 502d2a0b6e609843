// Functions of a covariable or of a control variable whose values carry a
// unit of their own: the powers of a random regression (POL), a user's
// basis of a random regression (USR) and a user's functions of a
// covariable. The analysis takes each function over its unit, so that its
// coefficient is of the order of the trait in any unit: every run ends
// normally at the dense reference's maximum for its own records and basis,
// with log L and the solutions of the reference there.
//  - Heights of 14 seed lots at six ages (the shape of a trial of pine heights),
//    a fixed quadratic in age and random regressions of order 2 and 3 on
//    the powers of age, in years, weeks and days: the starting values in
//    days (those in years over the powers of 365) once had the limit for
//    small pivots "fix" a coefficient and then refused the start it made.
//  - Scores of 300 pupils in 20 schools (the shape of a survey of maths
//    achievement), a random intercept and slope on a socio-economic index
//    through a user's basis (1, index times c), c from 1e-6 to 1e6: the
//    slope variance of 1e12 or 1e-12 once stood still at its start, or was
//    held at rank 1, far below the maximum.
//  - The repeated-records example with a user's function of age, the ages
//    times 1e-8 and 1e8 (and the function their values): the values are
//    found as they stand, and the coefficient is kept.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "repeated_records.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// One residual class of variance v.
void residual_of(Description& d, double v) {
  ResidualClass e;
  e.value = from_upper(1, {v});
  d.residual = {e};
}

std::string times(const char* what, double c) {
  std::ostringstream s;
  s << what << " times " << c;
  return s.str();
}

void expect_at_maximum(const Description& d, const std::string& run_name, const char* option = nullptr) {
  SCOPED_TRACE(run_name);
  TempDir dir;
  write_case(d, dir.path());
  std::vector<std::string> words{"--batch", "m"};
  if (option != nullptr) words.insert(words.begin(), option);
  const RunResult r = run_tarsil(dir.path(), words);
  ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
  const Differences diffs = check_with_reference(d, dir.path(), ReferenceCheck{});
  EXPECT_TRUE(diffs.empty()) << diffs.text();
}

// Seed lots 1..14 (two batches of seven) at ages 3 to 25 years, in the
// unit of `unit` years (365: days); a random regression of order `order`
// on the powers of age, started at a matrix given in years.
Description pine_heights(double unit, int order) {
  Lcg g{0x10b1011};
  Description d;
  d.random_regression = true;
  d.columns = {{"seed", 0}, {"batch", 2}, {"age", 0}, {"height", 0}};
  d.trait_columns = {"height"};
  d.missing = {-999999};
  for (int seed = 1; seed <= 14; ++seed) {
    const double u0 = 0.6 * g.normal(), u1 = 0.07 * g.normal(), u2 = 0.003 * g.normal();
    for (const double age : {3.0, 5.0, 10.0, 15.0, 20.0, 25.0})
      d.lines.push_back({0, {static_cast<double>(seed), seed <= 7 ? 1.0 : 2.0, age * unit,
                             1.0 + 2.2 * age - 0.03 * age * age + u0 + u1 * age + u2 * age * age + 0.5 * g.normal()}});
  }
  d.fixed = {{"batch", "", {}}};
  d.covariables = {{"age", 2, Basis::pol, "", {}}};
  d.randoms = {{"seed", Structure::identity, {}, order, Basis::pol}};
  d.control = "age";
  const std::vector<double> years = {0.3, 0.005, 1e-5};
  Dense k(order, order);
  for (int i = 0; i < order; ++i) k(i, i) = years[static_cast<std::size_t>(i)] / std::pow(unit, 2 * i);
  d.matrices = {{{0}, k}};
  residual_of(d, 0.3);
  return d;
}

TEST(BasisUnits, PowersOfTheControlVariableInAnyUnit) {
  OneThread one;
  const struct {
    const char* name;
    double unit;
    int order;
  } runs[] = {{"years", 1.0, 2}, {"weeks", 52.0, 2}, {"days", 365.0, 2}, {"years_order_3", 1.0, 3}, {"days_order_3", 365.0, 3}};
  for (const auto& run : runs) expect_at_maximum(pine_heights(run.unit, run.order), run.name, "--aireml60");
}

// Pupils of 20 schools, their index rounded to tenths; the control variable
// numbers the distinct values of the index, and the user's basis at each
// is (1, index times c).
Description school_scores(double c) {
  Lcg g{0x5c0};
  std::vector<std::vector<double>> rows;  // pupil, school, sector, index, score
  for (int school = 1; school <= 20; ++school) {
    const double a = 1.5 * g.normal(), b = 0.8 * g.normal();
    for (int k = 0; k < 15; ++k) {
      const double index = std::round(10.0 * g.normal()) / 10.0 + 0.05;  // never 0
      rows.push_back({static_cast<double>(rows.size() + 1), static_cast<double>(school), 1.0 + school % 2, index,
                      12.0 + 2.0 * (school % 2) + 2.5 * index + a + b * index + 2.0 * g.normal()});
    }
  }
  std::set<double> distinct;
  for (const auto& r : rows) distinct.insert(r[3]);
  const std::vector<double> values(distinct.begin(), distinct.end());
  Description d;
  d.random_regression = true;
  d.columns = {{"pupil", 0}, {"school", 0}, {"sector", 2}, {"index", 0}, {"code", 0}, {"score", 0}};
  d.trait_columns = {"score"};
  d.missing = {-999999};
  RandomTerm school{"school", Structure::identity, {}, 2, Basis::table};
  for (const auto& r : rows) {
    const auto code = static_cast<double>(std::lower_bound(values.begin(), values.end(), r[3]) - values.begin() + 1);
    d.lines.push_back({0, {r[0], r[1], r[2], r[3], code, r[4]}});
    school.table[code] = {1.0, r[3] * c};
  }
  d.fixed = {{"sector", "", {}}};
  d.covariables = {{"index", 1, Basis::pol, "", {}}};
  d.randoms = {school};
  d.control = "code";
  d.subject = "pupil";
  d.matrices = {{{0}, from_upper(2, {2.0, 0.0, 0.5 / (c * c)})}};
  residual_of(d, 4.0);
  return d;
}

TEST(BasisUnits, UsersBasisOfARandomRegressionInAnyUnit) {
  OneThread one;
  for (const double c : {1e-6, 1.0, 1e6}) expect_at_maximum(school_scores(c), times("index", c));
}

// The first half of the repeated-records example, age times c, with a
// user's function of age: the value itself.
Description repeated_ages(double c) {
  Description d = repeated_records_half([c](const std::vector<double>& v) { return v[4] * c; });
  CovariableTerm age{"age", 1, Basis::table, "", {}};
  for (const DataLine& l : d.lines) age.table[l.values[4]] = {l.values[4]};
  d.covariables = {age};
  return d;
}

TEST(BasisUnits, UsersFunctionOfACovariableInAnyUnit) {
  OneThread one;
  for (const double c : {1e-8, 1e8}) expect_at_maximum(repeated_ages(c), times("ages", c));
}

}  // namespace
}  // namespace tarsil::testing
