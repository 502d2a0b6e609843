// The factorisation driver (log det C and y'Py from the factor, the roads
// of a failed factorisation), the back substitution for the solutions, and
// the two conversions of covariance matrices, on matrices built in the
// test with LAPACK references (tests/unit/linalg/sparse_fixture.h).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../linalg/sparse_fixture.h"
#include "estimation/likelihood/backsolve.h"
#include "estimation/likelihood/covforms.h"
#include "estimation/likelihood/factorise.h"
#include "scratch_dir.h"
#include "state/likelihoods.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/sparse.h"

using namespace tarsil;
using sparse_fixture::Problem;
using sparse_fixture::Spec;
using tarsil::testing::capture;

namespace {

class FactorDriver : public tarsil::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    sparse = SparseBlock{};
    numbers = NumbersBlock{};
    likelihoods = LikelihoodsBlock{};
    solutions = SolutionsBlock{};
    options.supernode = true;
    options.firstlogl = true;
  }
  void TearDown() override {
    sparse = SparseBlock{};
    likelihoods = LikelihoodsBlock{};
    solutions = SolutionsBlock{};
    ScratchDirTest::TearDown();
  }
  // The matrix p in the store with the partition of its structure.
  static void install(const Problem& p) {
    p.install();
    sparse_fixture::set_partition(sparse_fixture::partition_of(p));
  }
  struct Result {
    double detc = -1, ypy = -1;
    bool invalid = false;
    tarsil::testing::Outcome out;
  };
  static Result factorise(bool by_columns = false) {
    Result r;
    r.out = capture([&] { factorise_mmm(r.detc, r.ypy, r.invalid, by_columns); });
    return r;
  }
};

Spec with_tail() { return {120, 0.04, 11, {{80, 40, 0.0}}, true, false}; }

// log det C and y'Py against LAPACK on the dense matrix, by every scheme:
// supernodal, column-wise, column-wise with a dense trailing block.
TEST_F(FactorDriver, LogDeterminantAndWeightedSumOfSquares) {
  const Problem p = sparse_fixture::make_problem(with_tail());
  double logdet = 0, ypy = 0;
  sparse_fixture::logdet_ypy(p, logdet, ypy);
  struct Scheme {
    const char* name;
    bool supernode;
    std::int32_t mmdense;
  };
  for (const Scheme s : {Scheme{"supernodal", true, 0}, Scheme{"supernodal, last block kept", true, 1},
                         Scheme{"column-wise", false, 0}, Scheme{"column-wise, dense block", false, 30}}) {
    SCOPED_TRACE(s.name);
    install(p);
    options.supernode = s.supernode;
    // With supernodes a dense block is the last supernode (--factdp).
    sparse.mmdense = s.supernode && s.mmdense > 0 ? sparse.inode(1) - sparse.inode(2) : s.mmdense;
    const Result r = factorise();
    ASSERT_FALSE(r.out.stopped) << r.out.stop;
    EXPECT_FALSE(r.invalid);
    EXPECT_NEAR(r.detc, logdet, 1e-10 * std::abs(logdet));
    EXPECT_NEAR(r.ypy, ypy, 1e-10 * std::abs(ypy));
  }
  // The matrix of order 1 is only the right-hand-side row.
  Problem one = sparse_fixture::make_problem({1, 0.0, 1, {}, true, false});
  one.dia(1) = 3.0;
  for (bool supernode : {true, false}) {
    install(one);
    options.supernode = supernode;
    sparse.mmdense = 0;
    const Result r = factorise();
    EXPECT_EQ(r.detc, 0.0);
    EXPECT_DOUBLE_EQ(r.ypy, 3.0);
  }
}

// Pivots of the factor at or below the operational zero are left out of
// log det C.
TEST_F(FactorDriver, TinyPivotsLeftOutOfTheLogDeterminant) {
  Problem p = sparse_fixture::make_problem({6, 0.0, 2, {}, false, false});
  const double d[6] = {4.0, 1e-18, 9.0, 1e-16, 2.0, 5.0};
  for (int j = 1; j <= 6; ++j) p.dia(j) = d[j - 1];
  install(p);
  const Result r = factorise();
  ASSERT_FALSE(r.out.stopped) << r.out.stop;
  EXPECT_NEAR(r.detc, std::log(4.0) + std::log(9.0) + std::log(2.0), 1e-14);
  EXPECT_DOUBLE_EQ(r.ypy, 5.0);
}

// A matrix that is not positive definite: the supernodal scheme gives up
// (nothing invalid yet, no held point) and keeps the scheme in force; the
// column scheme, asked for this matrix, then marks the point invalid.
// Neither returns a log determinant of the half-finished factor.
TEST_F(FactorDriver, MatrixNotPositiveDefinite) {
  Spec s = with_tail();
  s.dominance = 0.2;
  const Problem p = sparse_fixture::make_problem(s);
  install(p);
  likelihoods.current.assign(1, 3, 7.0);
  const Result first = factorise();
  ASSERT_FALSE(first.out.stopped) << first.out.stop;
  EXPECT_TRUE(options.switch2old);
  EXPECT_TRUE(options.supernode);
  EXPECT_FALSE(first.invalid);
  EXPECT_EQ(first.detc, 0.0);
  EXPECT_EQ(first.ypy, 0.0);
  for (double c : likelihoods.current) EXPECT_EQ(c, 0.0);
  // Nothing is written: the caller factorises the matrix again by columns,
  // and only that says what it means.
  EXPECT_EQ(first.out.out.find("DPOTRF"), std::string::npos) << first.out.out;
  EXPECT_EQ(first.out.out.find("switching to scheme"), std::string::npos) << first.out.out;

  install(p);
  options.details = true;
  options.switch2old = false;
  const Result second = factorise(true);
  EXPECT_FALSE(options.switch2old);
  EXPECT_TRUE(second.invalid);
  EXPECT_EQ(second.detc, 0.0);
  EXPECT_EQ(second.ypy, 0.0);
  EXPECT_NE(second.out.out.find(" Factorisation of MMM returned invalid flag\n"), std::string::npos) << second.out.out;
  // Where it stopped, for the line of the log that follows a user's message.
  EXPECT_NE(likelihoods.failed_factorisation.find("the factorisation column by column stopped at "), std::string::npos)
      << likelihoods.failed_factorisation;

  // With --mmmpdst after the first evaluation: the two lines and a stop.
  install(p);
  options.mmmposdef = true;
  options.firstlogl = false;
  const Result stop = factorise(true);
  EXPECT_REFUSAL(stop.out, "***** ERROR in sparse matrix factorisation");
  EXPECT_NE(stop.out.out.find(" The mixed-model equations could not be factorised at a point that the estimation tried\n"
                              " ... run option --mmmpdst stops the run there:\n"),
            std::string::npos)
      << stop.out.out;
  EXPECT_NE(stop.out.out.find("      mixed model matrix is not positive definite!!!"), std::string::npos);
  EXPECT_EQ(stop.out.out.find("first likelihood evaluation"), std::string::npos);
}

// A value that is not a number passes the column scheme's pivot test; the
// factor it leaves gives no log determinant: the point is invalid.
TEST_F(FactorDriver, FactorWithValueThatIsNotANumber) {
  Problem p = sparse_fixture::make_problem(with_tail());
  p.xspars(p.ixvec1(5)) = std::numeric_limits<double>::quiet_NaN();
  install(p);
  options.supernode = false;
  const Result r = factorise();
  ASSERT_FALSE(r.out.stopped) << r.out.stop;
  EXPECT_TRUE(r.invalid);
  EXPECT_EQ(r.detc, 0.0);
  EXPECT_EQ(r.ypy, 0.0);
}

// The back substitution: the worked case of two equations, and a larger
// matrix against a dense solve; the factor is left as it was.
TEST_F(FactorDriver, BackSubstitution) {
  // C = (4 2; 2 3), r = (2, 4), y'R^-1y = 10: column 2 shares the tail of
  // column 1's subscripts.
  numbers.nsrow = 3;
  sparse.dia.allocate(1, 3);
  sparse.dia(1) = 2.0;
  sparse.dia(2) = std::sqrt(2.0);
  sparse.dia(3) = std::sqrt(4.5);
  sparse.ixvec1.allocate(1, 4);
  sparse.ixvec1(1) = 1;
  sparse.ixvec1(2) = 3;
  sparse.ixvec1(3) = 4;
  sparse.ixvec1(4) = 4;
  sparse.ixvec2.allocate(1, 4);
  sparse.ixvec2(1) = 1;
  sparse.ixvec2(2) = 2;
  sparse.ixvec2(3) = 3;
  sparse.ixvec2(4) = 3;
  sparse.ixsub.allocate(1, 2);
  sparse.ixsub(1) = 2;
  sparse.ixsub(2) = 3;
  sparse.xspars.allocate(1, 3);
  sparse.xspars(1) = 1.0;
  sparse.xspars(2) = 1.0;
  sparse.xspars(3) = 3.0 / std::sqrt(2.0);
  solutions.solns.assign(0, 3, 99.0);
  mmm_backsolve();
  EXPECT_EQ(solutions.solns(0), 0.0);
  EXPECT_NEAR(solutions.solns(1), -0.25, 1e-15);
  EXPECT_NEAR(solutions.solns(2), 1.5, 1e-15);
  EXPECT_EQ(solutions.solns(3), 0.0);

  // Order 1: nothing but zeros.
  numbers.nsrow = 1;
  solutions.solns.assign(0, 1, 5.0);
  mmm_backsolve();
  EXPECT_EQ(solutions.solns(0), 0.0);
  EXPECT_EQ(solutions.solns(1), 0.0);

  // A larger matrix, factorised by the driver, against LAPACK's solve.
  const Problem p = sparse_fixture::make_problem(with_tail());
  install(p);
  double detc = 0, ypy = 0;
  bool invalid = false;
  factorise_mmm(detc, ypy, invalid);
  const std::vector<double> dia(sparse.dia.begin(), sparse.dia.end()), off(sparse.xspars.begin(), sparse.xspars.end());
  solutions.solns.assign(0, p.n, 0.0);
  mmm_backsolve();
  const int m = p.n - 1, one = 1;
  int info = 0;
  std::vector<double> c(static_cast<std::size_t>(m) * m), x(static_cast<std::size_t>(m));
  for (int j = 0; j < m; ++j) {
    for (int i = 0; i < m; ++i) c[static_cast<std::size_t>(j) * m + i] = p.at(i, j);
    x[static_cast<std::size_t>(j)] = p.at(p.n - 1, j);
  }
  dpotrf_("L", &m, c.data(), &m, &info, 1);
  dpotrs_("L", &m, &one, c.data(), &m, x.data(), &m, &info, 1);
  for (int j = 1; j <= m; ++j) EXPECT_NEAR(solutions.solns(j), x[static_cast<std::size_t>(j - 1)], 1e-10) << j;
  EXPECT_EQ(solutions.solns(p.n), 0.0);
  EXPECT_TRUE(std::equal(dia.begin(), dia.end(), sparse.dia.begin()));
  EXPECT_TRUE(std::equal(off.begin(), off.end(), sparse.xspars.begin()));
}

TEST_F(FactorDriver, CovarianceConversions) {
  base::Mat<double> x(2, 2, "x"), v(2, 2, "v");
  x(1, 1) = 2;
  x(2, 1) = 1;
  x(2, 2) = 3;
  varpar2var("Cholesky", 2, x, v);
  EXPECT_EQ(v(1, 1), 4);
  EXPECT_EQ(v(1, 2), 2);
  EXPECT_EQ(v(2, 1), 2);
  EXPECT_EQ(v(2, 2), 10);
  x(1, 2) = 7;  // asymmetric: copied as it stands
  varpar2var("Original", 2, x, v);
  EXPECT_EQ(v(1, 2), 7);
  EXPECT_EQ(v(2, 1), 1);
  varpar2var("CanonDec", 2, base::Mat<double>(2, 2, "other"), v);
  EXPECT_EQ(v(1, 2), 7);
  // The same matrix as source and result.
  varpar2var("Variance", 2, v, v);
  EXPECT_EQ(v(1, 1), 4 + 49);

  // Correlations from the lower triangle; the leading block only.
  base::Mat<double> c(3, 3, "c");
  c(1, 1) = 4;
  c(1, 2) = 99;
  c(2, 1) = 2;
  c(2, 2) = 9;
  c(3, 3) = 5;
  c(3, 1) = 8;
  cov2cor(c, 1e-8, 2, 3);
  EXPECT_EQ(c(1, 1), 1);
  EXPECT_NEAR(c(1, 2), 1.0 / 3.0, 1e-15);
  EXPECT_NEAR(c(2, 1), 1.0 / 3.0, 1e-15);
  EXPECT_EQ(c(3, 3), 5);
  EXPECT_EQ(c(3, 1), 8);
  base::Mat<double> one(1, 1, "one");
  one(1, 1) = 6;
  cov2cor(one, 1e-8, 1, 1);
  EXPECT_EQ(one(1, 1), 1);
  // Two negative variances give a positive product: converted.
  base::Mat<double> neg(2, 2, "neg");
  neg(1, 1) = -4;
  neg(2, 2) = -1;
  neg(2, 1) = 1;
  cov2cor(neg, 1e-8, 2, 2);
  EXPECT_EQ(neg(2, 1), 0.5);
  // A product below the tolerance relative to the scale of the matrix (its
  // largest variance squared) stops the run.
  for (double v2 : {0.0, -1.0, 1e-9}) {
    base::Mat<double> z(2, 2, "z");
    z(1, 1) = 1.0;
    z(2, 2) = v2;
    const auto r = capture([&] { cov2cor(z, 1e-8, 2, 2); });
    EXPECT_REFUSAL(r, "\"COV2COR\": Error calculating correlation matrix");
    EXPECT_NE(r.out.find("Variance zero or negative? 1 2"), std::string::npos) << r.out;
  }
  // Variances of 1e-5 in the units of the traits are valid.
  base::Mat<double> small(2, 2, "small");
  small(1, 1) = 1e-5;
  small(2, 2) = 1e-5;
  small(2, 1) = 5e-6;
  const auto ok = capture([&] { cov2cor(small, 1e-8, 2, 2); });
  ASSERT_FALSE(ok.stopped) << ok.stop;
  EXPECT_NEAR(small(2, 1), 0.5, 1e-15);
}

}  // namespace
