// The matrix of a PEQ permanent environment in its forms: diagonal (DIA),
// estimated on the log scale of its variances (without principal
// components: the effect has no equations; so also beside a joint matrix
// of two correlated effects), on their own scale (--nologd) and in an
// analysis of principal components, each checked against the
// dense reference at the program's point and against the reference's
// maximum; at reduced rank refused with the parameter file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using F = Feature;

struct PeqCase {
  const char* name;
  std::vector<Feature> features;
  std::vector<std::string> options;  // run options before the parameter file
};

class PeqDiagonal : public ::testing::TestWithParam<PeqCase> {};

TEST_P(PeqDiagonal, AgreesWithTheDenseReference) {
  const PeqCase& c = GetParam();
  OneThread one;
  GeneratedCase g = generate(c.features, 11);
  Description& d = g.description;
  for (auto& m : d.matrices)
    if (d.randoms[static_cast<std::size_t>(m.effects[0])].structure == Structure::peq) {
      m.diagonal = true;
      for (int i = 0; i < m.order(); ++i)
        for (int j = 0; j < m.order(); ++j)
          if (i != j) m.value(i, j) = 0.0;
    }
  TempDir dir;
  write_case(d, dir.path(), d.reduced_rank ? std::vector<std::string>{"FORCE-SE"} : std::vector<std::string>{});
  std::vector<std::string> args = {"--batch"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back("m");
  const RunResult r = run_tarsil(dir.path(), args);
  ASSERT_TRUE(no_sanitizer_report(r));
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2500 ? r.out.size() - 2500 : 0) << r.err;
  Reference ref(d);
  Differences diffs;
  const auto zero = take_zeroed_levels(ref, dir.read("FixSolutions.out"), diffs);
  double program_logl = 0.0;
  ASSERT_TRUE(take_best_point(ref, dir.read("BestPoint"), diffs, &program_logl)) << diffs.text();
  const double at_point = ref.logl();
  EXPECT_NEAR(program_logl, at_point, 1e-5 * (1.0 + std::abs(at_point)));
  compare_solutions(ref, dir.path(), diffs);
  EXPECT_TRUE(diffs.empty()) << diffs.text();
  // The run stops when log L rises by less than 5e-4 from one iterate to
  // the next; ten times that. Where it holds variances at the limit for
  // small pivots, its point is the maximum under that limit: the
  // reference's steps in the other parameters, the held ones kept (ten of
  // them decide a rise of ten times the rule), and each held pivot leaving
  // the limit.
  const HeldPoint held = held_point(ref, dir.path(), 10);
  if (held.held) {
    EXPECT_LT(held.promised, 5e-3);
    for (const std::string& l : held.inward) ADD_FAILURE() << l;
    return;
  }
  Reference top(d);
  top.set_zero(zero);
  top.set_point(ref.point());
  EXPECT_LT(top.maximise(40) - at_point, 5e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeqDiagonal,
    ::testing::Values(PeqCase{"log_scale", {F::two_traits, F::pe_peq, F::litter}, {}},
                      // On the natural scale the litter matrix holds the
                      // second trait's variance at the limit as the first
                      // pivot of its order, and the steps in the other
                      // parameters are cut to slivers in that order: the
                      // parameters rebuilt in a new order from each better
                      // point reach the maximum under the limit.
                      PeqCase{"own_scale", {F::two_traits, F::pe_peq, F::litter}, {"--nologd", "--reconst"}},
                      PeqCase{"principal_components", {F::two_traits, F::pe_peq, F::reduced_rank}, {}},
                      // Slow to converge: more iterates than the built-in limit.
                      PeqCase{"beside_a_joint_matrix", {F::two_traits, F::pe_peq, F::maternal}, {"--aireml50"}}),
    [](const ::testing::TestParamInfo<PeqCase>& i) { return std::string(i.param.name); });

TEST(PeqMatrix, ReducedRankIsRefusedWithItsLine) {
  Description d = generate({F::two_traits, F::pe_peq, F::reduced_rank}, 11).description;
  for (auto& m : d.matrices)
    if (d.randoms[static_cast<std::size_t>(m.effects[0])].structure == Structure::peq) m.rank = 1;
  TempDir dir;
  write_case(d, dir.path());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
  EXPECT_TRUE(stopped_with(r, "\"m.par\": a PEQ effect at reduced rank is not available"));
  EXPECT_TRUE(stopped_with(r, "give the rank 2 (its order) on its VAR line"));
  EXPECT_EQ(r.out.find("subjects"), std::string::npos) << "refused before the data are read";
}

// The runs from a stored point read no data, save the census of repeated
// records that a PEQ effect needs to count its parameters (they stopped on
// a crash without it): --best writes the components of the estimation
// again, and --samplecov draws as many as the estimation has.
TEST(PeqMatrix, RunsFromTheStoredPointCountItsParameters) {
  OneThread one;
  const Description d = generate({F::two_traits, F::pe_peq, F::litter}, 11).description;
  TempDir dir;
  write_case(d, dir.path());
  ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m"}).status, 0);
  // The lines of the components and their sampling errors.
  auto components = [](const std::string& summary) {
    std::vector<std::string> lines;
    std::istringstream in(summary);
    for (std::string line; std::getline(in, line);)
      if (line.find(" COVS ") != std::string::npos &&
          (line.find("vrat") != std::string::npos || line.find("corr") != std::string::npos)) lines.push_back(line);
    return lines;
  };
  const std::vector<std::string> estimated = components(dir.read("SumEstimates.out"));
  ASSERT_FALSE(estimated.empty());
  const RunResult best = run_tarsil(dir.path(), {"--batch", "--best", "m"});
  ASSERT_TRUE(no_sanitizer_report(best));
  ASSERT_EQ(best.status, 0) << best.out.substr(best.out.size() > 2500 ? best.out.size() - 2500 : 0) << best.err;
  EXPECT_EQ(components(dir.read("SumEstimates.out")), estimated);
  const RunResult sample = run_tarsil(dir.path(), {"--batch", "--fixseeds", "--samplecov200", "m"});
  ASSERT_TRUE(no_sanitizer_report(sample));
  ASSERT_EQ(sample.status, 0) << sample.out.substr(sample.out.size() > 2500 ? sample.out.size() - 2500 : 0) << sample.err;
  // Each draw holds every component of the stored point (the count on the
  // first line of BestPoint).
  std::istringstream head(dir.read("BestPoint"));
  double logl = 0.0;
  std::size_t count = 0;
  ASSERT_TRUE(head >> logl >> count);
  std::istringstream draws(dir.read("CovSamples_ALL.dat"));
  std::size_t n = 0;
  for (std::string line; std::getline(draws, line); ++n) {
    std::istringstream w(line);
    std::size_t values = 0;
    for (double x; w >> x;) ++values;
    EXPECT_EQ(values, count) << line;
  }
  EXPECT_EQ(n, 200u);
}

}  // namespace
}  // namespace tarsil::testing
