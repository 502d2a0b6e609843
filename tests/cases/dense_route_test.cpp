// Estimation on the dense equations (--dense): the estimates, log L, the
// solutions with their standard errors (the inverse of the coefficient
// matrix at the estimates, not at the start of the last iterate) and the
// residuals against the dense reference, and the solutions of --dense
// --blup -c at the same point; the models whose estimation the dense
// equations do not carry are refused before the data are read.
#include <gtest/gtest.h>

#include <algorithm>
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

// The first trait of a generated case alone: its records, and the first
// row and column of every matrix.
Description first_trait(Description d) {
  std::vector<DataLine> lines;
  for (const DataLine& l : d.lines)
    if (d.value(l, d.trait_columns[0]) != static_cast<double>(d.missing[0])) lines.push_back(l);
  d.lines = lines;
  d.ntraits = 1;
  d.trait_columns.resize(1);
  d.missing.resize(1);
  auto first = [](const Dense& m) {
    Dense f(1, 1);
    f(0, 0) = m(0, 0);
    return f;
  };
  for (auto& m : d.matrices) m.value = first(m.value);
  for (auto& r : d.residual) r.value = first(r.value);
  d.time.clear();
  return d;
}

struct DenseCase {
  const char* name;
  std::vector<Feature> features;
  bool one_trait;  // the first trait alone (repeated records of one trait need no pairing)
  bool in_checked_build;
  bool peq_first = false;  // the PEQ effect's VAR line before those of the other random effects
};

// The matrix of the PEQ effect given first, so that the PEQ effect is
// random effect 1 while its parameters stand with the residual's, before
// those of the effects with equations; the subject is then named, as it is
// no longer the first effect's.
Description peq_matrix_first(Description d) {
  std::stable_partition(d.matrices.begin(), d.matrices.end(), [&](const CovarianceMatrix& m) {
    return m.effects.size() == 1 && d.randoms.at(static_cast<std::size_t>(m.effects[0])).structure == Structure::peq;
  });
  if (d.subject.empty()) d.subject = "animal";
  return d;
}

std::ostream& operator<<(std::ostream& o, const DenseCase& c) { return o << c.name; }

class DenseRoute : public ::testing::TestWithParam<DenseCase> {};

TEST_P(DenseRoute, AgreesWithTheDenseReference) {
  const DenseCase& c = GetParam();
#ifdef TARSIL_CHECKED
  if (!c.in_checked_build) return;  // the checked build runs the quick ones
#endif
  OneThread one;
  Description d = generate(c.features, 5).description;
  if (c.one_trait) d = first_trait(d);
  if (c.peq_first) d = peq_matrix_first(d);
  TempDir dir;
  write_case(d, dir.path());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--dense", "m"});
  ASSERT_TRUE(no_sanitizer_report(r));
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0) << r.err;
  expect_at_reference_maximum(d, dir.path(), [&](Reference& ref, Differences& diffs) {
    compare_estimates(ref, dir.path(), true, diffs);
  });
  // The same point solved by --blup -c.
  const RunResult b = run_tarsil(dir.path(), {"--batch", "--dense", "--blup", "-c", "m"});
  ASSERT_EQ(b.status, 0) << b.out.substr(b.out.size() > 2500 ? b.out.size() - 2500 : 0);
  Reference ref(d);
  Differences diffs;
  take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
  double l = 0.0;
  ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &l)) << diffs.text();
  compare_solutions(ref, dir.path(), diffs);
  EXPECT_TRUE(diffs.empty()) << "--dense --blup -c:\n" << diffs.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, DenseRoute,
                         ::testing::Values(DenseCase{"two_traits_litter", {F::two_traits, F::litter}, false, true},
                                           DenseCase{"trait_lines", {F::trait_lines, F::litter}, false, false},
                                           DenseCase{"peq_of_one_trait", {F::two_traits, F::pe_peq}, true, false},
                                           // The sire model has fewer equations than the progeny have
                                           // permanent environments.
                                           DenseCase{"sire_model_peq", {F::sire_model, F::pe_peq}, true, true},
                                           DenseCase{"peq_given_first", {F::two_traits, F::pe_peq}, true, true, true}),
                         [](const ::testing::TestParamInfo<DenseCase>& i) { return std::string(i.param.name); });

// What the dense equations do not estimate: refused with the feature and
// what to run instead, before the data are read.
TEST(DenseRoute, RefusesWhatItCannotEstimateBeforeTheData) {
  OneThread one;
  struct Refused {
    std::vector<Feature> features;
    std::string said;
  };
  for (const Refused& c : {Refused{{F::random_regression}, "do not estimate a random regression model (ANALYSIS RR or MRR)"},
                           Refused{{F::two_traits, F::pe_peq}, "do not estimate records paired by time (RPTCOV TSELECT)"}}) {
    TempDir dir;
    write_case(generate(c.features, 5).description, dir.path());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--dense", "m"});
    EXPECT_TRUE(stopped_with(r, "Run option --dense: the dense equations " + c.said + " of \"m.par\""));
    EXPECT_TRUE(stopped_with(r, "estimate without --dense (the sparse equations), or solve at the given covariances"));
    EXPECT_EQ(r.out.find("subjects"), std::string::npos) << "refused before the data are read";
    // Solving at the given covariances is what the dense equations do.
    EXPECT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "--dense", "--blup", "m"})));
  }
}

}  // namespace
}  // namespace tarsil::testing
