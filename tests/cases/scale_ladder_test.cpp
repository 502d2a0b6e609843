// Records on scales far from 1: a generated case whose records (and
// starting values) are multiplied by a power of ten per trait, run through
// an estimation and --blup -c, every number of the result files checked
// against the dense reference at the program's point, and the program's
// point against the reference's own maximum. A user's data on their
// natural scale (grams, tonnes) must get the analysis of the same data on
// scale 1; the sweep of feature combinations covers factors of 1e-3 and
// 1e3, these go further (to the standard deviations that the first scan
// of the data takes without a stop) and give traits of different scales
// together, also where the rows of a matrix are not one per trait (the
// direct and maternal rows of a joint matrix, random-regression
// coefficients): each row takes its own trait's unit. Covariables in units
// far from 1 (a quadratic about its mean, one nested within herds, a
// Legendre curve), alone and beside traits in their own units, get the
// analysis of their values on scale 1: the same rank of the fixed part,
// the coefficients over the powers of their factors, log L shifted by the
// powers' logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference_point.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using F = Feature;

struct LadderCase {
  const char* name;
  std::vector<Feature> features;
  unsigned seed;
  std::vector<double> factors;  // per trait; one for all traits
  const char* option;           // a run option of both runs ("--old": the column factorisation)
  // Covariable columns and the factors of their values.
  std::vector<std::pair<std::string, double>> covariables = {};
};

std::ostream& operator<<(std::ostream& o, const LadderCase& c) { return o << c.name; }

const std::vector<LadderCase> ladder = {
    {"maternal_small", {F::maternal}, 205, {1e-4}, ""},
    {"random_regression_large", {F::random_regression}, 204, {1e6}, ""},
    {"litter_large_column_scheme", {F::litter}, 201, {1e6}, "--old"},
    {"two_traits_apart", {F::two_traits, F::litter}, 202, {1e-4, 1e5}, ""},
    {"grams_beside_scale_one", {F::two_traits}, 206, {1e3, 1.0}, ""},
    {"two_traits_0_02_and_37", {F::two_traits}, 207, {0.02, 37.0}, ""},
    // The same records on the scales of their own and with traits 4 times
    // apart: the analysis is that of any unit.
    {"two_traits_1_1", {F::two_traits}, 207, {1.0, 1.0}, ""},
    {"two_traits_0_5_and_2", {F::two_traits}, 207, {0.5, 2.0}, ""},
    // Rows that are not one row per trait take their own trait's unit: the
    // direct and maternal rows of a joint matrix, the coefficients of each
    // trait's random regression.
    {"maternal_two_traits_0_02_and_200", {F::two_traits, F::maternal}, 208, {0.02, 200.0}, ""},
    {"random_regression_two_traits_1e4_apart", {F::mrr_one_line}, 209, {1e-2, 1e2}, ""},
    // Covariables: the columns of the fixed part are of order 1 whatever
    // the unit of their values.
    {"quadratic_covariable_1em8", {F::poly_cov}, 210, {1.0}, "", {{"age", 1e-8}}},
    {"quadratic_covariable_1e8", {F::poly_cov}, 210, {1.0}, "", {{"age", 1e8}}},
    {"nested_covariable_1em6", {F::nested_cov}, 211, {1.0}, "", {{"len", 1e-6}}},
    {"two_covariables_1e6_apart", {F::poly_cov, F::nested_cov}, 212, {1.0}, "", {{"age", 1e-7}, {"len", 1e-1}}},
    {"covariables_and_traits_apart", {F::two_traits, F::poly_cov, F::legendre_cov}, 213, {1e-2, 1e2}, "",
     {{"age", 1e-6}, {"wt", 1e5}}},
};

// The trait (from 0) of each row of a covariance matrix of the case: the
// traits of each of its effects in turn (all traits where the effect names
// none), each as many rows as the effect's order of fit.
std::vector<int> row_traits(const Description& d, const CovarianceMatrix& m) {
  std::vector<int> rows;
  for (const int e : m.effects) {
    const RandomTerm& r = d.randoms[static_cast<std::size_t>(e)];
    std::vector<int> traits = r.traits;
    if (traits.empty())
      for (int t = 1; t <= d.ntraits; ++t) traits.push_back(t);
    for (const int t : traits)
      for (int c = 0; c < std::max(1, r.rr_order); ++c) rows.push_back(t - 1);
  }
  return rows;
}

// Multiplies the records of trait t by f_t, and every covariance matrix of
// the point by the factors of the traits of its rows and columns.
void rescale(Description& d, std::vector<Dense>& truth, const std::vector<double>& factors,
             const std::vector<std::pair<std::string, double>>& covariables = {}) {
  for (const auto& [column, f] : covariables) {
    const int c = d.column(column);
    ASSERT_GE(c, 0) << "no column " << column;
    for (DataLine& l : d.lines) l.values[static_cast<std::size_t>(c)] *= f;
  }
  const auto factor = [&](int t) { return factors[factors.size() == 1 ? 0 : static_cast<std::size_t>(t)]; };
  for (DataLine& l : d.lines)
    for (int t = 0; t < d.ntraits; ++t) {
      double& y = l.values[static_cast<std::size_t>(d.column(std::string("y") + std::to_string(t + 1)))];
      if (y != -99) y *= factor(t);
    }
  const auto scale = [&](Dense& m, const std::vector<int>& traits) {
    ASSERT_EQ(static_cast<int>(traits.size()), m.rows) << "a row of the matrix without its trait";
    for (int j = 0; j < m.cols; ++j)
      for (int i = 0; i < m.rows; ++i)
        m(i, j) *= factor(traits[static_cast<std::size_t>(i)]) * factor(traits[static_cast<std::size_t>(j)]);
  };
  std::vector<int> residual_traits;
  for (int t = 0; t < d.ntraits; ++t) residual_traits.push_back(t);
  // The point holds the residual classes, then the random effects' matrices.
  for (auto& c : d.residual) scale(c.value, residual_traits);
  for (auto& m : d.matrices) scale(m.value, row_traits(d, m));
  for (std::size_t k = 0; k < truth.size(); ++k)
    scale(truth[k], k < d.residual.size() ? residual_traits : row_traits(d, d.matrices[k - d.residual.size()]));
}

class ScaleLadder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(ScaleLadder, AgreesWithTheDenseReference) {
  const LadderCase& c = GetParam();
  OneThread one;
  GeneratedCase g = generate(c.features, c.seed);
  rescale(g.description, g.truth, c.factors, c.covariables);
  TempDir dir;
  write_case(g.description, dir.path(), {});
  std::vector<std::string> args{"--batch"};
  if (*c.option) args.push_back(c.option);
  const RunResult r = run_tarsil(dir.path(), [&] {
    auto a = args;
    a.push_back("m");
    return a;
  }());
  ASSERT_TRUE(no_sanitizer_report(r));
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0) << r.err;
  // Every eigenvalue of the summary is written: none overflows its field
  // (those of covariance matrices of 1e12 once became asterisks).
  {
    std::istringstream summary(dir.read("SumEstimates.out"));
    for (std::string line; std::getline(summary, line);)
      if (line.rfind(" Value", 0) == 0 || line.rfind(" Trace", 0) == 0) {
        EXPECT_EQ(line.find('*'), std::string::npos) << line;
      }
  }
  ReferenceCheck o;
  o.truth = &g.truth;
  o.blup_words = args;
  o.blup_words.insert(o.blup_words.end(), {"--blup", "-c", "m"});
  const Differences diffs = check_with_reference(g.description, dir.path(), o);
  EXPECT_TRUE(diffs.empty()) << c.name << "\n" << diffs.text();
}

INSTANTIATE_TEST_SUITE_P(Factors, ScaleLadder, ::testing::ValuesIn(ladder),
                         [](const ::testing::TestParamInfo<LadderCase>& i) { return std::string(i.param.name); });

// One case of two traits in many pairs of units, factors among them that
// are no power of ten and traits far apart: every run takes the path of the
// records on one scale, the same pivot order of each factor (which follows
// the variances in the squares of their traits' scales), the same number of
// AI-REML iterates within two, and the same exit status; the components
// are those of scale 1 times the factors of their rows and columns.
TEST(ScaleLadderPath, TwoTraitsInAnyUnitsTakeOnePath) {
  OneThread one;
  struct Run {
    int status = -1;
    int iterates = 0;
    std::vector<std::string> orders;  // the records of AvInfoParms after its elements
    std::vector<double> components;   // BestPoint, divided by the factors
  };
  auto run = [](const std::vector<double>& factors) {
    GeneratedCase g = generate({F::two_traits}, 207);
    rescale(g.description, g.truth, factors);
    TempDir dir;
    write_case(g.description, dir.path(), {});
    Run out;
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    out.status = r.status;
    std::istringstream iterates(dir.read("Iterates"));
    for (std::string line; std::getline(iterates, line);)
      if (line.rfind("AI", 0) == 0) ++out.iterates;
    std::istringstream avinfo(dir.read("AvInfoParms"));
    bool after_blank = false;
    for (std::string line; std::getline(avinfo, line);) {
      if (line.find_first_not_of(' ') == std::string::npos)
        after_blank = true;
      else if (after_blank)
        out.orders.push_back(line);
    }
    std::istringstream best(dir.read("BestPoint"));
    std::string head;
    std::getline(best, head);
    // Upper triangles of 2 x 2 matrices, residual first: (1,1), (1,2), (2,2).
    const double per_place[3] = {factors[0] * factors[0], factors[0] * factors[1], factors[1] * factors[1]};
    int k = 0;
    for (double x; best >> x; ++k) out.components.push_back(x / per_place[k % 3]);
    return out;
  };
  const Run base = run({1.0, 1.0});
  ASSERT_EQ(base.status, 0);
  ASSERT_FALSE(base.orders.empty());
  ASSERT_FALSE(base.components.empty());
  for (const std::vector<double>& f : std::vector<std::vector<double>>{
           {0.5, 2.0}, {0.02, 37.0}, {37.0, 0.02}, {0.007, 1.0}, {1e3, 1e-3}, {1e-3, 1e4}}) {
    SCOPED_TRACE("factors " + std::to_string(f[0]) + ", " + std::to_string(f[1]));
    const Run r = run(f);
    EXPECT_EQ(r.status, base.status);
    EXPECT_NEAR(r.iterates, base.iterates, 2);
    EXPECT_EQ(r.orders, base.orders);
    ASSERT_EQ(r.components.size(), base.components.size());
    for (std::size_t i = 0; i < r.components.size(); ++i)
      EXPECT_NEAR(r.components[i], base.components[i], 2e-3 * std::abs(base.components[i]) + 1e-6) << "component " << i;
  }
}

// The sampling errors of the parameters of the maximisation (the inverse of
// the average-information matrix, its small eigenvalues bounded from below)
// for records of variance 1e12: those of a matrix of order 1 (a standard
// deviation) are se(variance) / (2 sd), se(variance) from the reference's
// average information at the program's point.
TEST(ScaleLadderErrors, SamplingErrorsOfTheParametersFollowTheScale) {
  OneThread one;
  GeneratedCase g = generate({F::random_regression}, 204);
  rescale(g.description, g.truth, {1e6});
  TempDir dir;
  write_case(g.description, dir.path(), {"FORCE-SE"});
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_TRUE(no_sanitizer_report(r));
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0) << r.err;
  Reference ref(g.description);
  Differences diffs;
  take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
  double logl = 0.0;
  ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &logl)) << diffs.text();
  const std::vector<Dense> point = ref.point();
  const std::vector<double> se = ref.sampling_errors();
  const auto& comps = ref.components();
  const int classes = static_cast<int>(g.description.residual.size());
  // The table: number, kind, matrix letter (Z the residual, A, B, ... the
  // random effects), places, estimate, sampling error.
  std::istringstream in(dir.read("SumEstimates.out"));
  std::string line;
  while (std::getline(in, line) && line.find("Parameter estimates with approx. sampling errors") == std::string::npos) {
  }
  int checked = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() < 5 || w[0].find_first_not_of("0123456789") != std::string::npos) break;
    const int matrix = w[2] == "Z" ? 0 : classes + (w[2][0] - 'A');
    ASSERT_GE(matrix, 0);
    ASSERT_LT(matrix, static_cast<int>(point.size())) << line;
    if (point[static_cast<std::size_t>(matrix)].rows != 1) continue;
    std::vector<Printed> numbers;
    for (std::size_t k = 3; k < w.size(); ++k)
      if (const Printed p = printed(w[k]); p.ok) numbers.push_back(p);
    ASSERT_GE(numbers.size(), 2u) << line;
    const Printed estimate = numbers[numbers.size() - 2], error = numbers.back();
    const double var = point[static_cast<std::size_t>(matrix)](0, 0);
    std::size_t c = 0;
    while (c < comps.size() && comps[c].matrix != matrix) ++c;
    ASSERT_LT(c, comps.size()) << line;
    // The parameter is the standard deviation, or its logarithm.
    const bool log_scale = agrees(estimate, 0.5 * std::log(var), 1e-5);
    ASSERT_TRUE(log_scale || agrees(estimate, std::sqrt(var), 1e-5)) << line << " for the variance " << var;
    const double expected = log_scale ? se[c] / (2.0 * var) : se[c] / (2.0 * std::sqrt(var));
    EXPECT_TRUE(agrees(error, expected, 1e-5)) << line << "\n  sampling error " << expected;
    ++checked;
  }
  EXPECT_GE(checked, 2);
}

// Functions of the estimates (SE+) of records of order 1e-3, variances of
// order 1e-6: a ratio of two variances and a correlation, whose
// denominator is the product of two variances (of order 1e-12), against
// the same functions of the matrices in BestPoint.
TEST(ScaleLadderErrors, FunctionsOfTheEstimatesFollowTheScale) {
  OneThread one;
  const GeneratedCase g = generate({F::litter, F::small_scale}, 7);
  TempDir dir;
  write_case(g.description, dir.path(), {});
  // Components: 1 the residual, 2 the animal's, 3 the litter's variance, 4
  // their sum.
  dir.write("m.par", dir.read("m.par") + "SE+\nVRA h2 2 4\nCOR r23 2 2 3\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_TRUE(no_sanitizer_report(r));
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0) << r.err;
  const BestPoint b = read_best_point(dir.read("BestPoint"));
  ASSERT_TRUE(b.ok && b.matrices.size() == 3u) << dir.read("BestPoint");
  const double ve = b.matrices[0][0], va = b.matrices[1][0], vl = b.matrices[2][0];
  ASSERT_GT(ve, 0.0);
  ASSERT_LT(va, 1e-4);
  std::istringstream in(dir.read("SumEstimates.out"));
  std::string line;
  std::vector<std::pair<std::string, double>> found;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() >= 4 && (w.back() == "vrat" || w.back() == "corr")) found.emplace_back(w[1], std::stod(w[2]));
  }
  const std::vector<std::pair<std::string, double>> want = {{"h2", va / (ve + va + vl)},
                                                            {"r23", va / std::sqrt(va * vl)}};
  ASSERT_EQ(found.size(), want.size()) << dir.read("SumEstimates.out") << r.out;
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(found[k].first, want[k].first);
    EXPECT_NEAR(found[k].second, want[k].second, 1e-5 * want[k].second) << found[k].first;
  }
}

}  // namespace
}  // namespace tarsil::testing
