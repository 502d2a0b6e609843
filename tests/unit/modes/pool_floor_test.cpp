// The pooled estimates as written when a matrix of the best point has
// eigenvalues below the floor of the pooling run: the matrix kept is
// V diag(max(lambda, floor)) V', the eigen decomposition formed here by
// LAPACK; a matrix above the floor is kept as it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/scratch_dir.h"
#include "input/parfile/readparfile.h"
#include "linalg/blas_lapack.h"
#include "main/runoptions.h"
#include "modes/pooling/pool_internal.h"
#include "state/combinations.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/itsum.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"
#include "state/residualvars.h"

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
  std::ostringstream parts_text;
  for (const std::vector<int>& t : std::vector<std::vector<int>>{{1, 2}, {1, 3}, {3, 2}}) {
    parts_text << "2 " << t[0] << " " << t[1] << "\n";
    for (const Matrix* m : {&e, &e})
      parts_text << (*m)[t[0] - 1][t[0] - 1] << " " << (*m)[t[0] - 1][t[1] - 1] << " " << (*m)[t[1] - 1][t[1] - 1]
                 << "\n";
  }
  dir.write("parts.dat", parts_text.str());
  dir.write("tarsil.par",
            "ANALYSIS MUV 3\nVAR animal 3 NOSTART\nVAR residual 3 NOSTART\nPOOL\nMINPAR\nPSEUPED PHS 10 4\n"
            "DIRADD animal\nSINGLE parts.dat\nEND\n");
  model = ModelBlock{};
  numbers = NumbersBlock{};
  estimates = EstimatesBlock{};
  residualvars = ResidualvarsBlock{};
  derivs = DerivsBlock{};
  itsum = ItsumBlock{};
  combinations = CombinationsBlock{};
  plpool = PlpoolBlock{};
  penalties = PenaltiesBlock{};
  filenames = FilenamesBlock{};
  runopts::set_defaults();
  options = OptionsBlock{};
  options.batchrun = true;
  options.poolcovs = true;
  plpool.part_small = numbers.small;
  const Outcome o = capture([] {
    read_parfile();
    pool_setup();
  });
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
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
  const Matrix want_g = floored(g, floor);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      EXPECT_NEAR(plpool.zig(i, j, 0, 0), e[i - 1][j - 1], 1e-12) << i << " " << j;
      EXPECT_NEAR(plpool.zig(i, j, 1, 0), want_g[i - 1][j - 1], 1e-12) << i << " " << j;
    }
}

}  // namespace
}  // namespace tarsil::testing
