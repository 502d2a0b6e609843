// The factorisation of the dense equations: a positive definite matrix is
// factorised and solved in each storage scheme; one whose leading minor is
// not positive definite makes the point invalid (a step to cut), in place
// of a stop that leaves no results; a store of fewer rows than the
// equations is said in words, before LAPACK would refuse its arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "estimation/likelihood/cfactor.h"
#include "base/stops.h"
#include "linalg/dense_address.h"
#include "state/densemme.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/sparse.h"

using namespace tarsil;

namespace {

struct DenseCase {
  const char* how;
  std::vector<double> lower;  // the matrix, its lower triangle by columns
  bool positive_definite;
};

class DenseFactorStore : public ::testing::Test {
 protected:
  void TearDown() override {
    densemme = DensemmeBlock{};
    solutions = SolutionsBlock{};
    sparse = SparseBlock{};
    numbers = NumbersBlock{};
  }
};

class DenseFactor : public DenseFactorStore, public ::testing::WithParamInterface<DenseCase> {};

TEST_P(DenseFactor, FactorisesOrGivesUpThePoint) {
  const DenseCase& c = GetParam();
  const int n = 3;
  numbers.nsrow = n;
  options.fudge_diags = false;
  densemme.how_factor = c.how;
  densemme.zhzfull.allocate(n, n);
  densemme.zdense.allocate(n * (n + 1) / 2);
  std::size_t at = 0;
  double a[3][3] = {};
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= n; ++i) {
      a[i - 1][j - 1] = a[j - 1][i - 1] = c.lower[at++];
      densemme.zhzfull(i, j) = a[i - 1][j - 1];
      if (std::string(c.how) != "dpotrf") densemme.zdense(ijdense(i, j, n, c.how)) = a[i - 1][j - 1];
    }
  sparse.xrhs.allocate(n);
  const double rhs[3] = {1.0, 2.0, 3.0};
  for (int i = 1; i <= n; ++i) sparse.xrhs(i) = rhs[i - 1];
  solutions.solns.allocate(0, n);
  const bool ok = cfactor::factor_dense(true);
  EXPECT_EQ(ok, c.positive_definite);
  if (!ok) return;
  // The solutions satisfy the equations.
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += a[i][j] * solutions.solns(j + 1);
    EXPECT_NEAR(s, rhs[i], 1e-12);
  }
}

// [[4 2 0] [2 3 1] [0 1 2]] is positive definite; [[1 2 0] [2 3 1] [0 1 2]]
// has a leading minor of order 2 of -1.
INSTANTIATE_TEST_SUITE_P(
    Schemes, DenseFactor,
    ::testing::Values(DenseCase{"dpotrf", {4, 2, 0, 3, 1, 2}, true}, DenseCase{"dpotrf", {1, 2, 0, 3, 1, 2}, false},
                      DenseCase{"dpptrf", {4, 2, 0, 3, 1, 2}, true}, DenseCase{"dpptrf", {1, 2, 0, 3, 1, 2}, false},
                      DenseCase{"dpftrf", {4, 2, 0, 3, 1, 2}, true}, DenseCase{"dpftrf", {1, 2, 0, 3, 1, 2}, false}),
    [](const ::testing::TestParamInfo<DenseCase>& i) {
      return std::string(i.param.how) + (i.param.positive_definite ? "_positive_definite" : "_not_positive_definite");
    });

// Equations of four rows in a store of three (a store set up for other
// equations): an internal fault whose text names both sizes, no solution
// written, in place of a LAPACK error code.
TEST_F(DenseFactorStore, StoreOfFewerRowsThanTheEquationsIsSaidInWords) {
  numbers.nsrow = 4;
  options.fudge_diags = false;
  densemme.how_factor = "dpotrf";
  densemme.zhzfull.allocate(3, 3);
  for (int i = 1; i <= 3; ++i) densemme.zhzfull(i, i) = 1.0;
  sparse.xrhs.allocate(4);
  solutions.solns.allocate(0, 4);
  solutions.solns.fill(0.0);
  try {
    (void)cfactor::factor_dense(true);
    ADD_FAILURE() << "no stop";
  } catch (const InternalFault& f) {
    EXPECT_EQ(f.text(), "The dense mixed model equations have 4 rows, their store 3: the store was not set up for the "
                        "equations of this point");
  }
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(solutions.solns(i), 0.0);
}

}  // namespace
