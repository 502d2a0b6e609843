// The solution files of a genetic matrix fitted at rank 2 of 3
// (examples/reduced_rank): RnSoln_animal.dat holds per animal the two
// coefficients c of the factor L of G (G = L L', L the Cholesky factor with
// pivoting, largest remaining variance in the square of its trait's scale
// first, its columns past the rank
// left out), RnSoln_animal-tr.dat the breeding values L c. The
// principal-component scores Lambda^-1/2 E' L c are a rotation Q c of the
// coefficients (Q orthogonal), not the coefficients themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "example_checks.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using Sym = std::vector<std::vector<double>>;

// Solutions by (animal, column of Tr) from a solution file.
std::map<std::pair<long, int>, double> solutions(const std::string& text) {
  std::map<std::pair<long, int>, double> s;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream l(line);
    long run = 0, id = 0;
    int tr = 0;
    double x = 0.0;
    if (l >> run >> id >> tr >> x) s[{id, tr}] = x;
  }
  return s;
}

TEST(ReducedRankSolutions, ComponentsAreTheCoefficientsOfThePivotedFactor) {
  TempDir dir;
  copy_example(dir, "reduced_rank");
  const RunResult run = run_tarsil(dir.path(), {"--batch", "reduced_rank.par"});
  ASSERT_TRUE(ended_normally(run)) << run.out;
  const BestPointFile best = read_best_point(dir.read("BestPoint"));
  std::size_t at = 6;
  const Sym g = take_matrix(best.values, at, 3);

  const std::vector<double> scale = logged_trait_scales(dir.read("TARSIL.log"), 3);
  // Cholesky factor with pivoting, two columns: the largest remaining
  // variance in the square of its trait's scale first.
  Sym l(3, std::vector<double>(2, 0.0)), rest = g;
  std::vector<bool> used(3, false);
  auto relative = [&](int i) { return rest[i][i] / (scale[i] * scale[i]); };
  for (int k = 0; k < 2; ++k) {
    int p = -1;
    for (int i = 0; i < 3; ++i)
      if (!used[i] && (p < 0 || relative(i) > relative(p))) p = i;
    used[p] = true;
    const double d = std::sqrt(rest[p][p]);
    for (int i = 0; i < 3; ++i) l[i][k] = used[i] && i != p ? 0.0 : rest[i][p] / d;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rest[i][j] -= l[i][k] * l[j][k];
  }
  // The scores' rotation Q = Lambda^-1/2 E' L of the two leading
  // eigenvalues and eigenvectors.
  Sym e;
  const std::vector<double> ev = eigen(g, &e);
  Sym q(2, std::vector<double>(2, 0.0));
  for (int a = 0; a < 2; ++a)
    for (int k = 0; k < 2; ++k) {
      for (int i = 0; i < 3; ++i) q[a][k] += e[i][2 - a] * l[i][k];
      q[a][k] /= std::sqrt(ev[static_cast<std::size_t>(2 - a)]);
    }
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      EXPECT_NEAR(q[a][0] * q[b][0] + q[a][1] * q[b][1], a == b ? 1.0 : 0.0, 1e-9);

  const auto comp = solutions(dir.read("RnSoln_animal.dat"));
  const auto tr = solutions(dir.read("RnSoln_animal-tr.dat"));
  ASSERT_EQ(comp.size(), 2u * 317);
  ASSERT_EQ(tr.size(), 3u * 317);
  double largest_turn = 0.0;
  for (const auto& [key, c1] : comp) {
    if (key.second != 1) continue;
    const double c2 = comp.at({key.first, 2});
    for (int t = 0; t < 3; ++t) {
      const double u = l[t][0] * c1 + l[t][1] * c2;
      // Six significant digits in every printed number.
      const double digits = 1e-5 * (std::abs(l[t][0] * c1) + std::abs(l[t][1] * c2) + std::abs(u));
      EXPECT_NEAR(tr.at({key.first, t + 1}), u, digits) << "animal " << key.first;
    }
    for (int a = 0; a < 2; ++a) {
      const double score = q[a][0] * c1 + q[a][1] * c2;
      largest_turn = std::max(largest_turn, std::abs(score - (a == 0 ? c1 : c2)));
    }
  }
  // The scores differ from the coefficients: the factor is not the one of
  // the eigenvectors.
  EXPECT_GT(largest_turn, 0.05);
}

}  // namespace
}  // namespace tarsil::testing
