// A penalised estimation (PENALTY COVARIANCE animal PHENV) of a random
// regression of two traits whose residual holds its covariances at zero
// under SPECIAL MECOVS0, each class's variances alone its parameters: the
// penalty takes the parameters of the random effects after those
// variances. Checked against the dense reference (its residual diagonal,
// the same model) in two units of the records: factor 0 at the REML
// maximum, the target of its estimates, factor 2 at the maximum of the
// penalised log L, and every number of the penalised results files; the
// solutions at the last point by --blup -c. (The penalty and its
// derivatives had counted the residual's parameters as a whole matrix's,
// and read the genetic matrix one parameter on: factor 2 ended unconverged,
// status 4, below the penalised maximum.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lower_rank_runs.h"
#include "penalised_reference.h"
#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "two_trait_regressions.h"

namespace tarsil::testing {
namespace {

using namespace reference;

TEST(PenalisedRegressionsUnderMecovs0, ReachThePenalisedMaximumOfTheDenseReference) {
  OneThread one;
  GeneratedCase g = two_trait_regressions({from_upper(2, {0.3, 0.0, 0.8}),
                                           from_upper(4, {1.0, 0.1, 0.2, 0.0, 0.5, 0.0, 0.1, 1.0, 0.1, 0.5}),
                                           from_upper(4, {1.0, 0.1, 0.2, 0.0, 0.5, 0.0, 0.1, 1.0, 0.1, 0.5})},
                                          2);
  g.description.mecovs0 = true;
  g.description.residual[0].diagonal = true;
  g.description.residual[0].value(0, 1) = g.description.residual[0].value(1, 0) = 0.0;
  for (const double unit : {0.007, 37.0}) {
    SCOPED_TRACE("records times " + std::to_string(unit));
    const Description d = lower_rank::in_units(g.description, {unit, unit});
    std::vector<Dense> truth = g.truth;
    for (Dense& x : truth)
      for (double& v : x.a) v *= unit * unit;
    TempDir dir;
    write_case(d, dir.path(), {"PENALTY COVARIANCE animal PHENV 2", "0 2"});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    ASSERT_EQ(r.status, 0) << lower_rank::tail(r.out);
    Differences diffs;
    write_case(d, dir.path(), {});
    blup_at_point(d, dir.path(), {"--batch", "--blup", "-c", "m"}, false, diffs);
    PenalisedCheck p;
    p.factor = 2;
    p.truth = &truth;
    for (const std::string& l : check_penalised_with_reference(d, dir.path(), p).lines) diffs.lines.push_back(l);
    EXPECT_TRUE(diffs.empty()) << diffs.text();
  }
}

}  // namespace
}  // namespace tarsil::testing
