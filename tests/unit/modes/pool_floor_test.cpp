// The pooled estimates as written when a matrix of the best point has
// eigenvalues below the floor of the pooling run: the matrix kept is
// V diag(max(lambda, floor)) V' in standard units (each element over the
// units of its two traits, the square roots of the traits' phenotypic
// variances in the parts), the eigen decomposition formed here by LAPACK; a
// matrix above the floor is kept as it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "linalg/blas_lapack.h"
#include "pool_run_fixture.h"
#include "state/plpool.h"

namespace tarsil::testing {
namespace {

using Matrix = std::vector<std::vector<double>>;

// V diag(max(lambda, floor)) V' of the symmetric matrix a.
Matrix floored(const Matrix& a, double floor) {
  const int n = static_cast<int>(a.size());
  std::vector<double> v(static_cast<std::size_t>(n * n)), w(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i + n * j)] = a[i][j];
  int nn = n, lwork = -1, info = 0;
  double q = 0;
  dsyev_("V", "U", &nn, v.data(), &nn, w.data(), &q, &lwork, &info, 1, 1);
  lwork = static_cast<int>(q);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "U", &nn, v.data(), &nn, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  Matrix b(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int l = 0; l < n; ++l)
        b[i][j] += v[static_cast<std::size_t>(i + n * l)] * std::max(w[static_cast<std::size_t>(l)], floor) *
                   v[static_cast<std::size_t>(j + n * l)];
  return b;
}

TEST(PoolOutput, MatricesBelowTheFloorAreRebuiltFromTheirFlooredEigenvalues) {
  const Matrix e = {{6.0, 2.0, 1.0}, {2.0, 5.0, 1.5}, {1.0, 1.5, 4.0}};
  // Rank one: two eigenvalues at 0.
  const double u[3] = {2.0, 1.0, -0.5};
  Matrix g(3, std::vector<double>(3));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) g[i][j] = u[i] * u[j];
  TempDir dir;
  InFolder in(dir.path());
  const Outcome o = set_up_pool_run(dir, e, e, "", false);
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  // Both matrices of every part are e: the phenotypic variance of trait t
  // is 2 e_tt.
  auto standard = [&](const Matrix& m) {
    Matrix s = m;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) s[i][j] /= std::sqrt(2.0 * e[i][i]) * std::sqrt(2.0 * e[j][j]);
    return s;
  };
  // The best point: residual, then the animal matrix, upper triangles by rows.
  std::ostringstream best;
  best.precision(17);
  best << "-100.0\n";
  for (const Matrix* m : {&e, static_cast<const Matrix*>(&g)}) {
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) best << " " << (*m)[i][j];
    best << "\n";
  }
  dir.write(filenames.partbestfile, best.str());
  const Outcome w = capture([] { part_writestims(0); });
  ASSERT_FALSE(w.stopped) << w.stop << w.out;
  const double floor = plpool.part_small;
  ASSERT_GT(floor, 0.0);
  const Matrix want_e = standard(e), want_g = floored(standard(g), floor);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      EXPECT_NEAR(plpool.zig(i, j, 0, 0), want_e[i - 1][j - 1], 1e-12) << i << " " << j;
      EXPECT_NEAR(plpool.zig(i, j, 1, 0), want_g[i - 1][j - 1], 1e-12) << i << " " << j;
    }
}

}  // namespace
}  // namespace tarsil::testing
