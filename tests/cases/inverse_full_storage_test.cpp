// The matrix-inversion mode in full storage on a positive definite matrix
// with every element non-zero, of odd and of even order (the two layouts
// of rectangular full packed storage): each inversion option writes the
// upper triangle of the inverse that LAPACK gives here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "linalg/blas_lapack.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// a(i, j) = 1 / (1 + |i - j|) + n on the diagonal: full, positive definite.
std::vector<double> full_matrix(int n) {
  std::vector<double> a(static_cast<std::size_t>(n * n));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(j * n + i)] = 1.0 / (1.0 + std::abs(i - j)) + (i == j ? n : 0.0) + 0.1 * (i + j);
  return a;
}

TEST(InverseFullStorage, EveryOptionGivesTheLapackInverse) {
  for (const int n : {5, 6}) {
    const std::vector<double> a = full_matrix(n);
    // The file gives each element once, from either triangle.
    std::string file;
    char buf[96];
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        const bool upper = (i + j) % 2 == 0;
        std::snprintf(buf, sizeof buf, "%d %d %.17g\n", upper ? j + 1 : i + 1, upper ? i + 1 : j + 1,
                      a[static_cast<std::size_t>(j * n + i)]);
        file += buf;
      }
    std::vector<double> z = a;
    int info = 0;
    dpotrf_("L", &n, z.data(), &n, &info, 1);
    ASSERT_EQ(info, 0);
    dpotri_("L", &n, z.data(), &n, &info, 1);
    ASSERT_EQ(info, 0);
    for (const char* option : {"--inv", "--invrev", "--invlap", "--inveig"}) {
      SCOPED_TRACE(std::string(option) + " order " + std::to_string(n));
      TempDir dir;
      dir.write("m.dat", file);
      const RunResult r = run_tarsil(dir.path(), {"--batch", option, "m.dat"});
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      std::map<std::pair<int, int>, double> got;
      for (const auto& w : words_by_line(dir.read("m.dat.inv"))) {
        ASSERT_EQ(w.size(), 3u);
        got[{std::stoi(w[0]), std::stoi(w[1])}] = std::stod(w[2]);
      }
      ASSERT_EQ(got.size(), static_cast<std::size_t>(n * (n + 1) / 2)) << dir.read("m.dat.inv");
      for (int i = 1; i <= n; ++i)
        for (int j = i; j <= n; ++j) {
          ASSERT_TRUE(got.count({i, j})) << i << " " << j;
          const double want = z[static_cast<std::size_t>((i - 1) * n + j - 1)];
          EXPECT_NEAR(got.at({i, j}), want, 1e-10 * (1.0 + std::fabs(want))) << i << " " << j;
        }
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
