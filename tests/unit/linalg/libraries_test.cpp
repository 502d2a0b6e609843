// The external libraries are linked and answer: LAPACK's Cholesky and AMD's
// ordering on tiny matrices with known results.
#include <gtest/gtest.h>
#include <suitesparse/amd.h>

#include <cmath>
#include <vector>

#include "linalg/blas_lapack.h"

TEST(Libraries, LapackCholeskyOfSmallMatrix) {
  // A = L L' with L = [2 0 0; 1 3 0; 0.5 -1 1].
  double a[9] = {4, 2, 1, 2, 10, -2.5, 1, -2.5, 2.25};
  int n = 3, info = -1;
  dpotrf_("L", &n, a, &n, &info, 1);
  ASSERT_EQ(info, 0);
  EXPECT_NEAR(a[0], 2.0, 1e-14);
  EXPECT_NEAR(a[1], 1.0, 1e-14);
  EXPECT_NEAR(a[2], 0.5, 1e-14);
  EXPECT_NEAR(a[4], 3.0, 1e-14);
  EXPECT_NEAR(a[5], -1.0, 1e-14);
  EXPECT_NEAR(a[8], 1.0, 1e-14);

  double b[4] = {1, 2, 2, 1};  // indefinite
  int two = 2;
  dpotrf_("L", &two, b, &two, &info, 1);
  EXPECT_EQ(info, 2);
}

TEST(Libraries, AmdOrdersArrowMatrixWithHubLast) {
  // Arrow matrix: node 0 is joined to all others. Eliminating it first would
  // fill the whole matrix, so AMD must put it last.
  const int n = 6;
  std::vector<int> ap = {0};
  std::vector<int> ai;
  for (int j = 0; j < n; ++j) {
    if (j == 0) {
      for (int i = 0; i < n; ++i) ai.push_back(i);
    } else {
      ai.push_back(0);
      ai.push_back(j);
    }
    ap.push_back(static_cast<int>(ai.size()));
  }
  std::vector<int> perm(n);
  double control[AMD_CONTROL], info[AMD_INFO];
  amd_defaults(control);
  int status = amd_order(n, ap.data(), ai.data(), perm.data(), control, info);
  ASSERT_EQ(status, AMD_OK);
  EXPECT_EQ(perm[n - 1], 0);
  EXPECT_EQ(info[AMD_LNZ], n - 1);  // no fill beyond the arrow
}
