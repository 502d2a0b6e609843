// A matrix fitted at reduced rank whose maximum lies at a rank lower still:
// three traits whose genetic matrix is drawn at rank 1, fitted at PC rank
// 2. The estimation ends with the matrix below its fitted rank (the last
// column of its factor at zero), and the runs that take the point of
// BestPoint as it stands take it at that rank: --like1 -c gives the dense
// log L of BestPoint's matrices, and --best reports it with status 0, in
// two units of the records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lower_rank_runs.h"
#include "row_matrix.h"

namespace tarsil::testing {
namespace {

using namespace reference;
using namespace lower_rank;

double logl_only(const TempDir& dir) {
  const auto lines = numbers_by_line(dir.read("LogLikeOnly"));
  return lines.empty() || lines[0].empty() ? -1e300 : lines[0][0];
}

TEST(PcBelowRank, EndsBelowItsFittedRankAndIsTakenThere) {
  OneThread one;
  GeneratedCase g = generate({Feature::three_traits}, 5);
  const std::size_t a = matrix_index(g.description, "animal");
  g.truth[a] = of_loadings({{0.9, 0.6, -0.45}});
  g.description.reduced_rank = true;
  g.description.matrices[a - g.description.residual.size()].rank = 2;
  redraw(g, 5, 1.0);
  for (const std::vector<double>& factor : {std::vector<double>{}, std::vector<double>{1e2, 1e2, 1e2}}) {
    SCOPED_TRACE(factor.empty() ? std::string("records as drawn") : std::string("records times 100"));
    const Description d = in_units(g.description, factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    const RunResult r = run_tarsil(dir.path(), {"--batch", "m"});
    EXPECT_EQ(r.status, 0) << tail(r.out);
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    ASSERT_EQ(rank_of(back_from_units(g.description, p.point, factor)[a]), 1) << tail(r.out);
    EXPECT_NEAR(p.printed, p.logl, 1e-5);
    const std::string best = dir.read("BestPoint");
    const RunResult l = run_tarsil(dir.path(), {"--batch", "--like1", "-c", "m"});
    EXPECT_EQ(l.status, 0) << tail(l.out);
    EXPECT_NEAR(logl_only(dir), p.logl, 1e-5);
    dir.write("BestPoint", best);
    const RunResult b = run_tarsil(dir.path(), {"--batch", "--best", "m"});
    EXPECT_EQ(b.status, 0) << tail(b.out);
    // Its "Maximum log L so far", to six decimals.
    const std::string report = dir.read("BestSoFar.out");
    const std::size_t at = report.find("Maximum log L so far");
    ASSERT_NE(at, std::string::npos) << report;
    const double reported = std::stod(report.substr(report.find('=', at) + 1));
    EXPECT_NEAR(reported, p.logl, 1e-5) << report;
  }
}

}  // namespace
}  // namespace tarsil::testing
