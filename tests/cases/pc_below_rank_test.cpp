// A matrix fitted at reduced rank whose maximum lies at a rank lower still:
// three traits whose genetic matrix is drawn at rank 1, fitted at PC rank
// 2. The estimation ends with the matrix below its fitted rank (the last
// column of its factor at zero), and the runs that take the point of
// BestPoint as it stands take it at that rank: --like1 -c gives the dense
// log L of BestPoint's matrices, a continuation by each maximiser and
// --blup -c end with status 0 at that point and rank, and --best reports
// it with status 0, in
// two units of the records; the sampling runs draw the matrix at that rank.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "linalg/blas_lapack.h"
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
  const GeneratedCase g = three_traits_pc2(5);
  const std::size_t a = matrix_index(g.description, "animal");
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
    for (const char* road : {"--aireml", "--aireml60,1e-9", "--emalg", "--pxem", "--powell", "--simplex", "--blup"}) {
      SCOPED_TRACE(road);
      dir.write("BestPoint", best);
      const RunResult c = run_tarsil(dir.path(), {"--batch", road, "-c", "m"});
      EXPECT_EQ(c.status, 0) << tail(c.out);
      const Stored q = stored_point(d, dir.path());
      EXPECT_NEAR(q.printed, p.logl, 1e-6) << dir.read("BestPoint");
      EXPECT_NEAR(q.logl, p.logl, 1e-6) << dir.read("BestPoint");
      EXPECT_EQ(rank_of(back_from_units(g.description, q.point, factor)[a]), 1) << dir.read("BestPoint");
    }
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

// The sampling runs at that point, on the covariance scale (--samplecov)
// and on the parameter scale (--sample), draw the genetic matrix at the
// rank the estimation reached: every draw is l l', its last column of the
// factor held at exactly 0 (both drew it at the pivot limit, a matrix of
// rank 2, and said "at rank 2 of 3"), the summary says "at rank 1 of 3"
// and counts no draw that is not semi-definite; and the column l (on its
// natural scale, of the sign nearer the point's) has the mean of the point
// and the covariances of its block of (J' AI J)^-1, within five of their
// standard errors: AI the dense reference's average information in the
// components at the point, J the derivatives of the components in the
// chart of the residual's components and l. In two units of the records.
TEST(PcBelowRank, DrawsStayAtTheRankItReached) {
  OneThread one;
  const GeneratedCase g = three_traits_pc2(5);
  const std::size_t a = matrix_index(g.description, "animal");
  constexpr int kDraws = 4000;
  for (const std::vector<double>& factor : {std::vector<double>{}, std::vector<double>{1e2, 1e2, 1e2}}) {
    SCOPED_TRACE(factor.empty() ? std::string("records as drawn") : std::string("records times 100"));
    const Description d = in_units(g.description, factor);
    TempDir dir;
    write_case(d, dir.path(), {});
    ASSERT_EQ(run_tarsil(dir.path(), {"--batch", "m"}).status, 0);
    const Stored p = stored_point(d, dir.path());
    ASSERT_TRUE(p.ok) << dir.read("BestPoint");
    ASSERT_EQ(rank_of(back_from_units(g.description, p.point, factor)[a]), 1);
    Reference ref(d);
    ref.set_zero(p.zero);
    ref.set_point(p.point);
    const auto& comps = ref.components();
    const auto ai = ref.average_information();
    // The chart: the components of the residual, then l, the column of the
    // factor whose pivot is the largest variance.
    const Dense& g0 = p.point[a];
    int k = 0;
    for (int i = 1; i < 3; ++i)
      if (g0(i, i) > g0(k, k)) k = i;
    std::vector<double> l0(3);
    for (int i = 0; i < 3; ++i) l0[static_cast<std::size_t>(i)] = g0(i, k) / std::sqrt(g0(k, k));
    std::size_t nf = 0;
    for (const auto& c : comps) nf += c.matrix != static_cast<int>(a) ? 1 : 0;
    const std::size_t n = nf + 3;
    std::vector<std::vector<double>> jac(comps.size(), std::vector<double>(n, 0.0));
    std::size_t f = 0;
    for (std::size_t c = 0; c < comps.size(); ++c) {
      if (comps[c].matrix != static_cast<int>(a)) {
        jac[c][f++] = 1.0;
        continue;
      }
      const int r = comps[c].row, s = comps[c].col;
      // d(l_r l_s) / d l_t.
      jac[c][nf + static_cast<std::size_t>(r)] += l0[static_cast<std::size_t>(s)];
      jac[c][nf + static_cast<std::size_t>(s)] += l0[static_cast<std::size_t>(r)];
    }
    std::vector<double> m(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t x = 0; x < comps.size(); ++x)
          for (std::size_t y = 0; y < comps.size(); ++y) m[j * n + i] += jac[x][i] * ai[x][y] * jac[y][j];
    int nn = static_cast<int>(n), info = 0;
    dpotrf_("L", &nn, m.data(), &nn, &info, 1);
    ASSERT_EQ(info, 0);
    dpotri_("L", &nn, m.data(), &nn, &info, 1);
    auto sigma = [&](std::size_t i, std::size_t j) { return m[std::min(i, j) * n + std::max(i, j)]; };
    // The columns of the draws that hold the genetic matrix (ListofCovs:
    // "COVS A i j").
    std::vector<std::pair<std::size_t, std::pair<int, int>>> genetic;
    std::size_t column = 0;
    for (const auto& [number, text] : read_list_of_covs(dir.read("ListofCovs"))) {
      std::istringstream in(text);
      std::string covs, letter;
      int i = 0, j = 0;
      in >> covs >> letter >> i >> j;
      if (letter == "T") continue;
      if (letter == "A") genetic.push_back({column, {i - 1, j - 1}});
      ++column;
    }
    ASSERT_EQ(genetic.size(), 6u);
    for (const char* option : {"--samplecov", "--sample"}) {
      SCOPED_TRACE(option);
      const RunResult r = run_tarsil(dir.path(), {option + std::to_string(kDraws), "--fixseeds", "--batch", "m"});
      ASSERT_EQ(r.status, 0) << tail(r.out);
      const auto draws = numbers_by_line(dir.read("CovSamples_ALL.dat"));
      ASSERT_EQ(draws.size(), static_cast<std::size_t>(kDraws));
      std::vector<double> sum(3, 0.0), cross(9, 0.0);
      double worst = 0.0;  // the largest |g_ij^2 - g_ii g_jj| over g_ii g_jj
      for (const auto& draw : draws) {
        ASSERT_EQ(draw.size(), column);
        Dense gd(3, 3);
        for (const auto& [col, at] : genetic) gd(at.first, at.second) = gd(at.second, at.first) = draw[col];
        for (int i = 0; i < 3; ++i)
          for (int j = i + 1; j < 3; ++j)
            worst = std::max(worst, std::abs(gd(i, j) * gd(i, j) - gd(i, i) * gd(j, j)) / (gd(i, i) * gd(j, j)));
        ASSERT_GT(gd(k, k), 0.0);
        std::vector<double> l(3);
        double along = 0.0;
        for (int i = 0; i < 3; ++i) {
          l[static_cast<std::size_t>(i)] = gd(i, k) / std::sqrt(gd(k, k));
          along += l[static_cast<std::size_t>(i)] * l0[static_cast<std::size_t>(i)];
        }
        for (int i = 0; i < 3; ++i) {
          const double xi = (along < 0.0 ? -1.0 : 1.0) * l[static_cast<std::size_t>(i)] - l0[static_cast<std::size_t>(i)];
          sum[static_cast<std::size_t>(i)] += xi;
          for (int j = 0; j < 3; ++j) {
            const double xj = (along < 0.0 ? -1.0 : 1.0) * l[static_cast<std::size_t>(j)] - l0[static_cast<std::size_t>(j)];
            cross[static_cast<std::size_t>(3 * j + i)] += xi * xj;
          }
        }
      }
      EXPECT_LT(worst, 1e-9) << "a draw of the genetic matrix is not of rank 1";
      const double nd = kDraws;
      for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("element " + std::to_string(i) + " of l");
        const std::size_t ci = nf + i;
        EXPECT_NEAR(sum[i] / nd, 0.0, 5.0 * std::sqrt(sigma(ci, ci) / nd));
        for (std::size_t j = 0; j < 3; ++j) {
          const std::size_t cj = nf + j;
          EXPECT_NEAR(cross[3 * j + i] / nd, sigma(ci, cj),
                      5.0 * std::sqrt((sigma(ci, ci) * sigma(cj, cj) + sigma(ci, cj) * sigma(ci, cj)) / nd))
              << j;
        }
      }
      const std::string summary = dir.read("SumSampleAI.out");
      EXPECT_NE(summary.find(" No. of samples not positive semi-definite = 0 of " + std::to_string(kDraws) +
                             "  \"animal\", drawn from its factor at rank 1 of 3"),
                std::string::npos)
          << summary;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
