// The estimates file of a penalised run (PenEstimates.dat) for one tuning
// factor: each matrix printed with covariances on and below the diagonal
// and correlations above it, against the matrices of the block in
// PenBestPoints.dat (correlations formed here), and the canonical
// eigenvalues against the roots of |G - lambda (G + E)| = 0 worked out here.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"
#include "two_trait_halves.h"

namespace tarsil::testing {
namespace {

// The `count` lines of numbers after the line that starts with `head`.
std::vector<std::vector<double>> after(const std::string& text, const std::string& head, std::size_t count) {
  const std::size_t at = text.find(head);
  if (at == std::string::npos) return {};
  const std::size_t eol = text.find('\n', at);
  auto lines = numbers_by_line(text.substr(eol + 1));
  if (lines.size() > count) lines.resize(count);
  return lines;
}

// The roots of |G - l (G + E)| = 0 of two upper triangles, larger first:
// a l^2 + b l + c0 with P = G + E.
std::vector<double> canonical_roots(const std::vector<double>& e, const std::vector<double>& g) {
  const double p11 = g[0] + e[0], p12 = g[1] + e[1], p22 = g[2] + e[2];
  const double a = p11 * p22 - p12 * p12, bb = -(g[0] * p22 + g[2] * p11 - 2.0 * g[1] * p12),
               c0 = g[0] * g[2] - g[1] * g[1];
  const double root = std::sqrt(bb * bb - 4.0 * a * c0);
  return {(-bb + root) / (2.0 * a), (-bb - root) / (2.0 * a)};
}

TEST(PenalisedOutput, CovariancesCorrelationsAndCanonicalEigenvaluesOfTheFactor) {
  TempDir dir;
  set_up_half(dir, 0, "SPECIAL\nPENALTY CANEIG ORG 1\n4\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "p"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // Head line, then the residual and the animal matrix (upper triangles).
  const auto best = numbers_by_line(dir.read("PenBestPoints.dat"));
  ASSERT_EQ(best.size(), 3u) << dir.read("PenBestPoints.dat");
  ASSERT_EQ(best[1].size(), 3u);
  ASSERT_EQ(best[2].size(), 3u);
  const std::string est = dir.read("PenEstimates.dat");
  const std::vector<double>& e = best[1];
  const std::vector<double>& g = best[2];
  struct Block {
    const char* head;
    const std::vector<double>& m;
  };
  for (const Block& b : {Block{"Estimates of residual covariances & correlations", e},
                         Block{"Estimates for RE  1   \"animal\"", g}}) {
    SCOPED_TRACE(b.head);
    const auto rows = after(est, b.head, 2);
    ASSERT_EQ(rows.size(), 2u) << est;
    ASSERT_EQ(rows[0].size(), 3u) << est;
    ASSERT_EQ(rows[1].size(), 3u) << est;
    const double v1 = b.m[0], c = b.m[1], v2 = b.m[2];
    auto near = [](double got, double want) { EXPECT_NEAR(got, want, 1e-4 * std::fabs(want)); };
    EXPECT_EQ(rows[0][0], 1.0);
    near(rows[0][1], v1);
    near(rows[0][2], c / std::sqrt(v1 * v2));
    EXPECT_EQ(rows[1][0], 2.0);
    near(rows[1][1], c);
    near(rows[1][2], v2);
  }
  const std::vector<double> want = canonical_roots(e, g);
  const auto eig = after(est, "Estimates of canonical eigenvalues", 1);
  ASSERT_EQ(eig.size(), 1u) << est;
  ASSERT_EQ(eig[0].size(), 2u) << est;
  EXPECT_NEAR(eig[0][0], want[0], 2e-6);
  EXPECT_NEAR(eig[0][1], want[1], 2e-6);
}

// Without the canonical decomposition among the parameters (NOC, a
// derivative-free search) the eigenvalues of the estimates are formed from
// their matrices: the screen, PenCanEigvalues.dat and PenEstimates.dat give
// the roots of the matrices of PenBestPoints.dat.
TEST(PenalisedOutput, CanonicalEigenvaluesWithoutTheDecompositionAreThoseOfTheMatrices) {
  TempDir dir;
  set_up_half(dir, 0, "SPECIAL\nPENALTY CANEIG ORG NOC 1\n4\nEND\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "p"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const auto best = numbers_by_line(dir.read("PenBestPoints.dat"));
  ASSERT_EQ(best.size(), 3u) << dir.read("PenBestPoints.dat");
  const std::vector<double> want = canonical_roots(best[1], best[2]);
  const auto record = numbers_by_line(dir.read("PenCanEigvalues.dat"));
  ASSERT_EQ(record.size(), 1u);
  ASSERT_EQ(record[0].size(), 6u) << dir.read("PenCanEigvalues.dat");
  struct Listed {
    const char* where;
    std::vector<double> values;
    double rounding;
  };
  const auto screen = after(r.out, "Estimates of canonical eigenvalues", 1);
  const auto file = after(dir.read("PenEstimates.dat"), "Estimates of canonical eigenvalues", 1);
  ASSERT_EQ(screen.size(), 1u) << r.out;
  ASSERT_EQ(file.size(), 1u);
  for (const Listed& l : {Listed{"screen", screen[0], 2e-6}, Listed{"PenEstimates.dat", file[0], 2e-6},
                          Listed{"PenCanEigvalues.dat", {record[0][4], record[0][5]}, 6e-5}}) {
    SCOPED_TRACE(l.where);
    ASSERT_EQ(l.values.size(), 2u);
    EXPECT_NEAR(l.values[0], want[0], l.rounding);
    EXPECT_NEAR(l.values[1], want[1], l.rounding);
  }
}

}  // namespace
}  // namespace tarsil::testing
