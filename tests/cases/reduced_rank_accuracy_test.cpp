// Accuracies of a random regression fitted at reduced rank, solved at the
// matrix of the parameter file (--blup): the matrix given is of full rank,
// the equations take its factor of the rank fitted, and every level's
// solutions on the scale of the coefficients (RnSoln_<effect>-tr.dat)
// are measured against that rank-reduced matrix K: sqrt(1 - PEV / (K a)),
// a the level's relationship diagonal. The dense reference at K gives
// PEV and the accuracies.
#include <gtest/gtest.h>

#include <cmath>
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

// The Cholesky factor of m with pivoting (the largest remaining variance
// first; the rows of a random regression share one scale), its columns
// past the rank left out, and the matrix it gives, L L'.
Dense pivoted_rank(const Dense& m, int rank) {
  const int n = m.rows;
  Dense rest = m, k(n, n);
  std::vector<bool> used(static_cast<std::size_t>(n), false);
  for (int c = 0; c < rank; ++c) {
    int p = -1;
    for (int i = 0; i < n; ++i)
      if (!used[static_cast<std::size_t>(i)] && (p < 0 || rest(i, i) > rest(p, p))) p = i;
    used[static_cast<std::size_t>(p)] = true;
    const double d = std::sqrt(rest(p, p));
    std::vector<double> l(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) l[static_cast<std::size_t>(i)] = rest(i, p) / d;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const double x = l[static_cast<std::size_t>(i)] * l[static_cast<std::size_t>(j)];
        k(i, j) += x;
        rest(i, j) -= x;
      }
  }
  return k;
}

TEST(ReducedRankAccuracy, AgainstTheRankReducedMatrix) {
  OneThread one;
  Description d = generate({Feature::random_regression, Feature::reduced_rank}, 4).description;
  // The animal's regression of order 3 at rank 2, its matrix of full rank
  // with a small third coefficient: its rank-2 factor leaves that
  // coefficient a variance far below the one given.
  int matrix = -1;
  for (std::size_t m = 0; m < d.matrices.size(); ++m)
    if (d.matrices[m].rank > 0) matrix = static_cast<int>(m);
  ASSERT_GE(matrix, 0);
  CovarianceMatrix& g = d.matrices[static_cast<std::size_t>(matrix)];
  d.randoms[static_cast<std::size_t>(g.effects[0])].rr_order = 3;
  g.value = from_upper(3, {1.2, 0.3, 0.1, 0.7, 0.05, 0.2});
  g.rank = 2;
  TempDir dir;
  write_case(d, dir.path());
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--blup", "m"});
  ASSERT_TRUE(ended_normally(r)) << r.out;

  Reference ref(d);
  Differences diffs;
  take_zeroed_levels(ref, read_file(dir.path() / "FixSolutions.out"), diffs);
  std::vector<Dense> point = ref.point();
  const std::size_t at = d.residual.size() + static_cast<std::size_t>(matrix);
  const Dense k = pivoted_rank(g.value, 2);
  ASSERT_LT(k(2, 2), 0.5 * g.value(2, 2));  // the case shows the fault
  point[at] = k;
  ref.set_point(point);
  compare_solutions(ref, dir.path(), diffs);
  EXPECT_TRUE(diffs.empty()) << diffs.text();
}

}  // namespace
}  // namespace tarsil::testing
