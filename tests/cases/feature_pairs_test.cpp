// Pairs of features of the manual that the generated sweep does not build
// itself: random regressions with a maternal effect (a joint matrix of the
// direct and maternal regressions) and with an X-linked effect, repeated
// records of two traits in the trait-number layout, with the permanent
// environment as a PEQ effect or as an effect of its own (IDE), and a
// random regression of three traits beside a diagonal matrix on the log
// scale.
// Each is checked against the dense reference at the program's point and
// against the reference's maximum. The pairs this version refuses (a PEQ
// effect in random regressions, also beside residual classes; a joint
// matrix in a random regression of several traits) are refused right
// after the parameter file, naming their lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using F = Feature;

int term_of(const Description& d, const std::string& column) {
  for (std::size_t k = 0; k < d.randoms.size(); ++k)
    if (d.randoms[k].column == column) return static_cast<int>(k);
  return -1;
}

// In a random regression every random effect is a regression: the X-linked
// effect of the generator a constant (order 1), the same model.
Description xlinked_as_regression(Description d) {
  RandomTerm& x = d.randoms.at(static_cast<std::size_t>(term_of(d, "xl")));
  x.rr_order = 1;
  x.basis = Basis::one;
  return d;
}

// The records of two traits on one line, each trait value on a line of its
// own (a missing value gives no line), the lines of an individual by trait.
Description in_trait_lines(Description d) {
  const int animal = d.column("animal");
  std::map<long, std::vector<DataLine>> by_animal;
  std::vector<long> order;
  for (const DataLine& l : d.lines) {
    const long a = static_cast<long>(l.values.at(static_cast<std::size_t>(animal)));
    if (!by_animal.count(a)) order.push_back(a);
    by_animal[a].push_back(l);
  }
  std::vector<DataLine> lines;
  for (long a : order)
    for (int t = 1; t <= d.ntraits; ++t)
      for (const DataLine& l : by_animal[a]) {
        const double y = d.value(l, d.trait_columns.at(static_cast<std::size_t>(t - 1)));
        if (y == static_cast<double>(d.missing.at(static_cast<std::size_t>(t - 1)))) continue;
        DataLine m = l;
        m.trait = t;
        lines.push_back(m);
      }
  d.lines = lines;
  d.traits_on_one_line = false;
  return d;
}

struct PairCase {
  const char* name;
  std::vector<Feature> features;
  Description (*shape)(Description);
  bool trait_lines;  // repeated records in the trait-number layout
  bool in_checked_build;
  unsigned seed = 3;
};

std::ostream& operator<<(std::ostream& o, const PairCase& c) { return o << c.name; }

Description as_generated(Description d) { return d; }

class BuiltPair : public ::testing::TestWithParam<PairCase> {};

// The records of one individual at one time share the temporary part of
// the residual (RPTCOV TSELECT): for the reference of the trait-number
// layout, its residual unit is the individual at each value of the time
// column, as that of a random regression is the individual at each value
// of the control variable.
Description residual_units_by_time(Description d) {
  d.random_regression = true;
  d.control = d.time;
  return d;
}

TEST_P(BuiltPair, AgreesWithTheDenseReference) {
  const PairCase& c = GetParam();
#ifdef TARSIL_CHECKED
  if (!c.in_checked_build) return;  // the checked build runs the quick ones
#endif
  OneThread one;
  const GeneratedCase g = generate(c.features, c.seed);
  const Description d = c.shape(g.description);
  TempDir dir;
  write_case(d, dir.path(), {"FORCE-SE"});
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  ASSERT_TRUE(no_sanitizer_report(r));
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0) << r.err;

  expect_at_reference_maximum(c.trait_lines ? residual_units_by_time(d) : d, dir.path(),
                              [&](Reference& ref, Differences& diffs) {
                                if (c.trait_lines) {
                                  // The reference's units are those of a random regression; the
                                  // program writes no covariances of the levels' rows in a
                                  // multivariate analysis.
                                  std::erase_if(diffs.lines,
                                                [](const std::string& l) { return l.rfind("RRCovars_", 0) == 0; });
                                  return;
                                }
                                compare_estimates(ref, dir.path(), true, diffs);
                                // The variance functions of a joint matrix of two correlated
                                // effects are not written: the files say so in place of their
                                // tables.
                                if (std::any_of(d.matrices.begin(), d.matrices.end(),
                                                [](const CovarianceMatrix& m) { return m.effects.size() == 2; }))
                                  EXPECT_NE(dir.read("RanRegVariances.dat")
                                                .find("Variance functions for correlated random effects not implemented"),
                                            std::string::npos);
                                else
                                  compare_random_regression(ref, dir.path(), true, diffs);
                              });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuiltPair,
    ::testing::Values(PairCase{"regression_maternal", {F::random_regression, F::maternal}, as_generated, false, true},
                      PairCase{"regression_xlinked", {F::random_regression, F::xlinked}, xlinked_as_regression, false, true},
                      PairCase{"two_trait_regression_xlinked", {F::mrr_one_line, F::xlinked}, xlinked_as_regression,
                               false, false},
                      PairCase{"trait_lines_regression_xlinked", {F::mrr_trait_lines, F::xlinked},
                               xlinked_as_regression, false, false},
                      PairCase{"trait_lines_peq", {F::two_traits, F::pe_peq}, in_trait_lines, true, false},
                      PairCase{"trait_lines_pe_ide", {F::two_traits, F::pe_ide}, in_trait_lines, true, false},
                      // A diagonal matrix on the log scale (the litter's) puts every random
                      // effect in the equations of its components. At this start the factor
                      // of the genetic regression of three traits, in its pivoted order, has
                      // a loading at 0 in the rows of a trait whose records then load that
                      // component with 0: its equations hold the component all the same,
                      // for the factor and its derivatives move there.
                      PairCase{"three_trait_regression_log_diagonal", {F::mrr_one_line, F::three_traits, F::litter,
                               F::log_diagonal}, as_generated, false, true, 2}),
    [](const ::testing::TestParamInfo<PairCase>& i) { return std::string(i.param.name); });

// The permanent environment of a generated random regression (its own
// constant, pe(1,ONE)) given the option PEQ.
Description with_peq(Description d) {
  d.randoms.at(static_cast<std::size_t>(term_of(d, "pe"))).structure = Structure::peq;
  return d;
}

// A maternal regression beside the direct one, the two in one joint matrix
// (the dam's code is that of the animal: the parameter file is refused
// before the data are read).
Description with_joint_matrix(Description d) {
  const int animal = term_of(d, "animal");
  d.columns.push_back({"mother", 0});
  for (DataLine& l : d.lines) l.values.push_back(l.values.at(static_cast<std::size_t>(d.column("animal"))));
  RandomTerm m = d.randoms.at(static_cast<std::size_t>(animal));
  m.column = "mother";
  d.randoms.push_back(m);
  for (auto it = d.matrices.begin(); it != d.matrices.end(); ++it)
    if (it->effects == std::vector<int>{animal}) {
      const int q = it->order();
      CovarianceMatrix j = *it;
      j.effects = {animal, static_cast<int>(d.randoms.size()) - 1};
      j.value = Dense(2 * q, 2 * q);
      for (int i = 0; i < 2 * q; ++i) j.value(i, i) = 1.0;
      *it = j;
      break;
    }
  return d;
}

// The joint matrix of the same pair, of the order the mapping of the model
// asks of it in a random regression of several traits (the coefficients
// of one trait of each effect), which the iterative solvers read past.
Description with_joint_matrix_of_one_traits_rows(Description d) {
  d = with_joint_matrix(d);
  const RandomTerm& a = d.randoms.at(static_cast<std::size_t>(term_of(d, "animal")));
  for (CovarianceMatrix& m : d.matrices)
    if (m.effects.size() == 2) {
      m.value = Dense(2 * a.rr_order, 2 * a.rr_order);
      for (int i = 0; i < 2 * a.rr_order; ++i) m.value(i, i) = 1.0;
    }
  return d;
}

struct RefusedCase {
  const char* name;
  std::vector<Feature> features;
  Description (*shape)(Description);
  std::vector<std::string> said;
  std::vector<std::string> run_options = {};  // before the parameter file's name
};

std::ostream& operator<<(std::ostream& o, const RefusedCase& c) { return o << c.name; }

class RefusedPair : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPair, IsRefusedAfterTheParameterFile) {
  const RefusedCase& c = GetParam();
  const Description d = c.shape(generate(c.features, 3).description);
  TempDir dir;
  write_case(d, dir.path());
  std::vector<std::string> args = {"--batch"};
  args.insert(args.end(), c.run_options.begin(), c.run_options.end());
  args.push_back("m");
  const RunResult r = run_tarsil(dir.path(), args);
  for (const std::string& text : c.said) EXPECT_TRUE(stopped_with(r, text)) << r.out << r.err;
  EXPECT_EQ(r.out.find("has not been implemented"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("subjects"), std::string::npos) << "refused before the data are read";
  EXPECT_FALSE(dir.exists("BestPoint"));
}

const std::string peq_refused = "\"m.par\": PEQ is not available in random regression analyses";
const std::string peq_hint = "(for example RAN pe(1,ONE) IDE),";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPair,
    ::testing::Values(
        RefusedCase{"peq_in_a_regression", {F::random_regression}, with_peq,
                    {peq_refused, "RAN pe on line 20 of \"m.par\" gives the covariance option PEQ, the ANALYSIS line (line 15) a random regression",
                     peq_hint}},
        RefusedCase{"peq_beside_residual_classes", {F::random_regression, F::residual_classes}, with_peq,
                    {peq_refused, "beside residual classes (HET of VAR residual on line 29 of \"m.par\")", peq_hint}},
        RefusedCase{"peq_in_two_traits_on_one_line", {F::mrr_one_line}, with_peq, {peq_refused, peq_hint}},
        RefusedCase{"peq_in_two_traits_in_trait_lines", {F::mrr_trait_lines}, with_peq, {peq_refused, peq_hint}},
        RefusedCase{"joint_matrix_in_two_traits_on_one_line", {F::mrr_one_line}, with_joint_matrix,
                    {"\"m.par\": a joint matrix of two effects is not available in MRR",
                     "joins \"animal\" and \"mother\" in a random regression of 2 traits",
                     "give each effect a matrix of its own (VAR animal and VAR mother), or analyse one trait (ANALYSIS RR)"}},
        RefusedCase{"joint_matrix_in_two_traits_in_trait_lines", {F::mrr_trait_lines}, with_joint_matrix,
                    {"\"m.par\": a joint matrix of two effects is not available in MRR"}},
        // The iterative solvers too (they stopped on an internal error of
        // the recoding, status 3, after reading the pedigree).
        RefusedCase{"joint_matrix_in_two_traits_under_the_iterative_solvers", {F::mrr_one_line},
                    with_joint_matrix_of_one_traits_rows,
                    {"\"m.par\": a joint matrix of two effects is not available in MRR",
                     "give each effect a matrix of its own (VAR animal and VAR mother), or analyse one trait (ANALYSIS RR)"},
                    {"--solvit"}}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarsil::testing
