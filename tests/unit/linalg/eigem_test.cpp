// The eigen decomposition of half-stored symmetric matrices, the generalised
// inverse built on it, and the Gauss-Jordan inverse with pivoting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/stops.h"
#include "dense_reference.h"
#include "linalg/qjroutines.h"

using namespace tarsil;
using dense_reference::Kind;
using dense_reference::Square;

namespace {

struct Eigen {
  base::Vec<double> eig;
  base::Mat<double> vv;
  double es = 0;
  std::int32_t ineg = -1;
};

Eigen decompose(const base::Vec<double>& sig, std::int32_t n, double eigzer = 1e-8,
                std::int32_t ndim = 0) {
  if (ndim == 0) ndim = n;
  Eigen e{base::Vec<double>(n, "eig"), base::Mat<double>(ndim, ndim, "vv")};
  eigem(sig, e.eig, 1e-8, eigzer, e.es, ndim, e.vv, n, e.ineg);
  return e;
}

base::Vec<double> half_of(std::initializer_list<double> v) {
  base::Vec<double> h(static_cast<base::index_t>(v.size()), "sig");
  int k = 0;
  for (double x : v) h(++k) = x;
  return h;
}

}  // namespace

TEST(EigenDecomposition, SmallCases) {
  const double r = 1 / std::sqrt(2.0);
  {
    SCOPED_TRACE("diagonal: unit vectors, largest first, ties in diagonal order");
    const auto sig = half_of({1, 0, 0, 3, 0, 1});  // diag(1, 3, 1)
    const Eigen e = decompose(sig, 3);
    EXPECT_EQ(e.eig(1), 3);
    EXPECT_EQ(e.eig(2), 1);
    EXPECT_EQ(e.eig(3), 1);
    const int unit[3] = {2, 1, 3};
    for (int k = 1; k <= 3; ++k)
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(e.vv(i, k), i == unit[k - 1] ? 1.0 : 0.0);
    EXPECT_EQ(e.es, 5);
    EXPECT_EQ(e.ineg, 0);
  }
  {
    SCOPED_TRACE("equal diagonals: vectors at 45 degrees, the largest element of each positive");
    const Eigen e = decompose(half_of({2, 1, 2}), 2);
    EXPECT_NEAR(e.eig(1), 3, 1e-15);
    EXPECT_NEAR(e.eig(2), 1, 1e-15);
    EXPECT_NEAR(e.vv(1, 1), r, 1e-15);
    EXPECT_NEAR(e.vv(2, 1), r, 1e-15);
    EXPECT_NEAR(e.vv(1, 2), r, 1e-15);
    EXPECT_NEAR(e.vv(2, 2), -r, 1e-15);
    EXPECT_NEAR(e.es, 4, 1e-15);
  }
  {
    SCOPED_TRACE("a diagonal that is not finite in a row of zeros comes back as an eigenvalue");
    const Eigen e = decompose(half_of({2, 0, 0, HUGE_VAL, 0, -1}), 3);
    EXPECT_EQ(e.eig(1), HUGE_VAL);
    EXPECT_EQ(e.eig(2), 2);
    EXPECT_EQ(e.eig(3), -1);
    const int unit[3] = {2, 1, 3};
    for (int k = 1; k <= 3; ++k)
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(e.vv(i, k), i == unit[k - 1] ? 1.0 : 0.0);
    EXPECT_EQ(e.ineg, 1);
  }
  {
    SCOPED_TRACE("order 1");
    const Eigen e = decompose(half_of({-2}), 1);
    EXPECT_EQ(e.eig(1), -2);
    EXPECT_EQ(e.vv(1, 1), 1);
    EXPECT_EQ(e.es, -2);
    EXPECT_EQ(e.ineg, 1);
  }
  {
    SCOPED_TRACE("only the leading block of vv is written; small positive values count");
    base::Mat<double> vv(4, 4, "vv");
    vv.fill(7);
    base::Vec<double> eig(3, "eig");
    double es = 0;
    std::int32_t ineg = 0;
    eigem(half_of({5, 0, 0, 1e-9, 0, -1}), eig, 1e-8, 1e-8, es, 4, vv, 3, ineg);
    EXPECT_EQ(ineg, 2);
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(vv(i, 4), 7);
      EXPECT_EQ(vv(4, i), 7);
    }
  }
}

// Random symmetric matrices of every kind and order 1..12 against LAPACK.
// The bounds are those the earlier rotations met (an off-diagonal part left
// of norm 1e-6: eigenvalues to its square, eigenvectors to it).
TEST(EigenDecomposition, AgreesWithLapack) {
  const Kind kinds[] = {Kind::positive_definite, Kind::indefinite, Kind::singular,
                        Kind::singular_indefinite};
  for (Kind kind : kinds)
    for (int n = 1; n <= 12; ++n) {
      SCOPED_TRACE(std::string(dense_reference::kind_name(kind)) + " order " + std::to_string(n));
      const auto t = dense_reference::make_matrix(kind, n, 200 + n);
      const base::Vec<double> sig = dense_reference::to_half(t.a);
      const Eigen e = decompose(sig, n, 1e-8, n + 2);
      const std::vector<double> w = dense_reference::lapack_eigen(t.a);  // ascending
      double sum = 0;
      int below = 0;
      for (int k = 1; k <= n; ++k) {
        EXPECT_NEAR(e.eig(k), w[n - k], 1e-10 * 3);
        sum += e.eig(k);
        if (e.eig(k) < 1e-8) ++below;
        if (k > 1) {
          EXPECT_GE(e.eig(k - 1), e.eig(k));
        }
      }
      EXPECT_EQ(e.es, sum);
      EXPECT_EQ(e.ineg, below);
      EXPECT_EQ(below, n - t.rank + t.negative);
      // Orthonormal columns with A v = lambda v.
      for (int k = 1; k <= n; ++k) {
        for (int l = 1; l <= n; ++l) {
          double d = 0;
          for (int i = 1; i <= n; ++i) d += e.vv(i, k) * e.vv(i, l);
          EXPECT_NEAR(d, k == l ? 1.0 : 0.0, 1e-12);
        }
        for (int i = 1; i <= n; ++i) {
          double av = 0;
          for (int j = 1; j <= n; ++j) av += t.a(i - 1, j - 1) * e.vv(j, k);
          EXPECT_NEAR(av, e.eig(k) * e.vv(i, k), 1e-6);
        }
      }
    }
}

// A matrix on another scale (covariances of records in grams or tonnes, the
// operational zero given on their scale) has the eigenvalues of the matrix
// on scale 1 times the factor, to the same relative accuracy.
TEST(EigenDecomposition, FollowsTheScaleOfTheMatrix) {
  for (double factor : {1e-6, 1e-12, 1e6, 1e12}) {
    for (double zero : {1e-8, 1e-8 * factor}) {
      const auto t = dense_reference::make_matrix(Kind::positive_definite, 6, 211);
      dense_reference::Square a = t.a;
      for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 6; ++i) a(i, j) *= factor;
      SCOPED_TRACE("factor " + std::to_string(factor) + " zero " + std::to_string(zero));
      Eigen e{base::Vec<double>(6, "eig"), base::Mat<double>(6, 6, "vv")};
      eigem(dense_reference::to_half(a), e.eig, zero, 1e-8 * factor, e.es, 6, e.vv, 6, e.ineg);
      const std::vector<double> w = dense_reference::lapack_eigen(t.a);
      for (int k = 1; k <= 6; ++k) EXPECT_NEAR(e.eig(k) / factor, w[6 - k], 1e-10 * w[5]);
      EXPECT_EQ(e.ineg, 0);
      for (int k = 1; k <= 6; ++k)
        for (int i = 1; i <= 6; ++i) {
          double av = 0;
          for (int j = 1; j <= 6; ++j) av += t.a(i - 1, j - 1) * e.vv(j, k);
          EXPECT_NEAR(av, e.eig(k) / factor * e.vv(i, k), 1e-6 * w[5]);
        }
    }
  }
}

// A matrix whose rows lie on scales far apart (an information matrix of
// parameters in the units of the records and of powers of a control
// variable in days or minutes), its largest element from 1 to 1e16: the
// relative decomposition finds the eigenvalues LAPACK finds, to 1e-9 of the
// largest, and A v = lambda v on every scale.
TEST(EigenDecomposition, RelativeDecompositionOfRowsOnScalesFarApart) {
  for (const double top : {1.0, 1e8, 1e16}) {
    for (const double spread : {1.0, 1e4, 1e8}) {
      SCOPED_TRACE("largest scale " + std::to_string(top) + ", spread of the rows " + std::to_string(spread));
      const auto t = dense_reference::make_matrix(Kind::positive_definite, 7, 307);
      dense_reference::Square a = t.a;
      std::vector<double> d(7);
      for (int i = 0; i < 7; ++i) d[static_cast<std::size_t>(i)] = std::sqrt(top) * std::pow(spread, -i / 6.0);
      for (int j = 0; j < 7; ++j)
        for (int i = 0; i < 7; ++i) a(i, j) *= d[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(j)];
      Eigen e{base::Vec<double>(7, "eig"), base::Mat<double>(7, 7, "vv")};
      eigem_relative(dense_reference::to_half(a), e.eig, 1e-8, 1e-8, e.es, 7, e.vv, 7, e.ineg);
      const std::vector<double> w = dense_reference::lapack_eigen(a);
      for (int k = 1; k <= 7; ++k) EXPECT_NEAR(e.eig(k), w[static_cast<std::size_t>(7 - k)], 1e-9 * w[6]);
      for (int k = 1; k <= 7; ++k)
        for (int i = 1; i <= 7; ++i) {
          double av = 0;
          for (int j = 1; j <= 7; ++j) av += a(i - 1, j - 1) * e.vv(j, k);
          EXPECT_NEAR(av, e.eig(k) * e.vv(i, k), 1e-8 * w[6]);
        }
    }
  }
}

TEST(EigenDecomposition, FailuresStopTheRun) {
  struct Case {
    const char* what;
    base::Vec<double> sig;
    std::int32_t n;
    std::string stop, lines;
  };
  Case cases[] = {
      {"order 0", base::Vec<double>(0, "sig"), 0, "exit \"TARSIL\"", " eigem : n = 0\n"},
      {"off-diagonal not a number", half_of({1, std::nan(""), 2}), 2, "numerical problems",
       " eigenvalue decomposition failed \n"
       " The eigenvalues of a symmetric matrix of order 2 cannot be found: it holds a value that is not a "
       "finite number. Check the starting values and the records for values far out of range.\n"},
      {"infinite diagonal in a row with another element", half_of({1, 0.5, HUGE_VAL}), 2, "numerical problems",
       " eigenvalue decomposition failed \n"
       " The eigenvalues of a symmetric matrix of order 2 cannot be found: it holds a value that is not a "
       "finite number. Check the starting values and the records for values far out of range.\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Vec<double> eig(2, "eig");
    base::Mat<double> vv(2, 2, "vv");
    double es = 0;
    std::int32_t ineg = 0;
    testing::internal::CaptureStdout();
    std::string stop = "(no stop)";
    try {
      eigem(c.sig, eig, 1e-8, 1e-8, es, 2, vv, c.n, ineg);
    } catch (const ProgrammedStop& s) {
      stop = s.text();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines);
    EXPECT_EQ(stop, c.stop);
  }
}

TEST(GeneralisedInverse, SmallCases) {
  {
    SCOPED_TRACE("all ones: rank 1, every element 0.25");
    auto sig = half_of({1, 1, 1});
    base::Vec<double> eig(2, "eig");
    double logdet = 0;
    std::int32_t rank = 0;
    testing::internal::CaptureStdout();
    ginverse(sig, eig, logdet, 1e-8, rank, 2, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rank, 1);
    EXPECT_NEAR(logdet, std::log(2.0), 1e-14);
    for (int k = 1; k <= 3; ++k) EXPECT_NEAR(sig(k), 0.25, 1e-14);
    EXPECT_EQ(out.rfind(" \"ginverse\" : rank, det = 2 1 0.69314718055994", 0), 0u) << out;
    // The second line gives the eigenvalues, 2 and 0, to rounding.
    const std::size_t line = out.find('\n');
    ASSERT_EQ(out.compare(line, 7, "\n eigs "), 0) << out;
    std::istringstream eigs(out.substr(line + 7));
    double e1 = -1, e2 = -1;
    eigs >> e1 >> e2;
    EXPECT_NEAR(e1, 2, 1e-15);
    EXPECT_NEAR(e2, 0, 1e-15);
  }
  {
    SCOPED_TRACE("an eigenvalue between zero and 1.01 zero is dropped");
    auto sig = half_of({1, 0, 1.005e-8});
    base::Vec<double> eig(2, "eig");
    double logdet = 0;
    std::int32_t rank = 0;
    ginverse(sig, eig, logdet, 1e-8, rank, 2, false);
    EXPECT_EQ(rank, 1);
    EXPECT_EQ(sig(1), 1);
    EXPECT_EQ(sig(2), 0);
    EXPECT_EQ(sig(3), 0);
  }
  {
    SCOPED_TRACE("zero matrix");
    auto sig = half_of({0, 0, 0, 0, 0, 0});
    base::Vec<double> eig(3, "eig");
    double logdet = 1;
    std::int32_t rank = 1;
    ginverse(sig, eig, logdet, 1e-8, rank, 3, false);
    EXPECT_EQ(rank, 0);
    EXPECT_EQ(logdet, 0);
    for (double x : sig) EXPECT_EQ(x, 0);
  }
}

// Against the eigen decomposition of LAPACK: G is the sum of v v' / lambda
// over the eigenvalues kept, so A G A = A for a positive semi-definite A.
// The eigenvectors carry the decomposition's accuracy of 1e-12 of the
// largest element, and G that divided by the smallest eigenvalue kept (0.5
// at least).
TEST(GeneralisedInverse, AgreesWithLapack) {
  const Kind kinds[] = {Kind::positive_definite, Kind::singular, Kind::indefinite,
                        Kind::singular_indefinite};
  for (Kind kind : kinds)
    for (int n = 1; n <= 12; ++n) {
      SCOPED_TRACE(std::string(dense_reference::kind_name(kind)) + " order " + std::to_string(n));
      const auto t = dense_reference::make_matrix(kind, n, 300 + n);
      base::Vec<double> sig = dense_reference::to_half(t.a);
      base::Vec<double> eig(n, "eig");
      double logdet = 0;
      std::int32_t rank = 0;
      ginverse(sig, eig, logdet, 1e-8, rank, n, false);
      const Square g = dense_reference::from_half(sig, n);

      Square v;
      const std::vector<double> w = dense_reference::lapack_eigen(t.a, &v);
      Square ref(n);
      double ref_logdet = 0;
      int kept = 0;
      for (int k = 0; k < n; ++k) {
        if (w[k] < 1.01e-8) continue;
        ++kept;
        ref_logdet += std::log(w[k]);
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i) ref(i, j) += v(i, k) * v(j, k) / w[k];
      }
      EXPECT_EQ(rank, kept);
      EXPECT_EQ(rank, t.rank - t.negative);
      EXPECT_NEAR(logdet, ref_logdet, 1e-10);
      EXPECT_LT(dense_reference::max_diff(g, ref), 1e-9);
      if (t.negative == 0) {
        const Square aga = dense_reference::multiply(dense_reference::multiply(t.a, g), t.a);
        EXPECT_LE(dense_reference::max_diff(aga, t.a), 1e-9);
      }
    }
}

// A covariance matrix near rank deficiency (two pivots of its factor held
// at the limit for small pivots: eigenvalues 1.07 down to 6.2e-4), on the
// scales of traits in other units: its inverse is the inverse, G G^-1 = I
// to a part in 1e10 of the ratio of its extreme eigenvalues, on every
// scale alike.
TEST(GeneralisedInverse, NearRankDeficiencyOnAnyScale) {
  const double v[10] = {0.7773513564463809,    0.4649675551620163,   0.07880590385489919, -0.0037297550449791605,
                        0.3069523541347928,    0.030165377830560763, -0.039220996507585044, 0.020799646507293514,
                        0.022587706733059685,  0.04963077773714863};
  for (double factor : {1e-4, 0.02, 1.0, 37.0, 1e4}) {
    SCOPED_TRACE("factor " + std::to_string(factor));
    base::Vec<double> sig(10, "sig");
    for (int k = 1; k <= 10; ++k) sig(k) = v[k - 1] * factor;
    const Square a = dense_reference::from_half(sig, 4);
    base::Vec<double> eig(4, "eig");
    double logdet = 0;
    std::int32_t rank = 0;
    ginverse(sig, eig, logdet, 1e-8 * factor * factor, rank, 4, false);
    EXPECT_EQ(rank, 4);
    const Square i = dense_reference::multiply(a, dense_reference::from_half(sig, 4));
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(i(r, c), r == c ? 1.0 : 0.0, 1e-10 * 1.07 / 6.2e-4) << r << " " << c;
  }
}

TEST(PivotedInverse, SmallCases) {
  auto mat2 = [](double a11, double a12, double a21, double a22) {
    base::Mat<double> a(2, 2, "a");
    a(1, 1) = a11, a(1, 2) = a12, a(2, 1) = a21, a(2, 2) = a22;
    return a;
  };
  bool singular = true;
  {
    auto a = mat2(4, 2, 2, 3);
    invvert(a, 2, 2, singular);
    EXPECT_FALSE(singular);
    EXPECT_NEAR(a(1, 1), 0.375, 1e-15);
    EXPECT_NEAR(a(1, 2), -0.25, 1e-15);
    EXPECT_NEAR(a(2, 1), -0.25, 1e-15);
    EXPECT_NEAR(a(2, 2), 0.5, 1e-15);
  }
  {
    auto a = mat2(0, 1, 1, 0);  // exchanges rows; its own inverse
    invvert(a, 2, 2, singular);
    EXPECT_FALSE(singular);
    EXPECT_EQ(a(1, 1), 0);
    EXPECT_EQ(a(1, 2), 1);
    EXPECT_EQ(a(2, 1), 1);
    EXPECT_EQ(a(2, 2), 0);
  }
  {
    // Column 2 is twice column 1: singular there, nothing written (the
    // caller says in words which equations are singular).
    auto a = mat2(1, 2, 2, 4);
    std::int32_t column = -1;
    testing::internal::CaptureStdout();
    invvert(a, 2, 2, singular, &column);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(singular);
    EXPECT_EQ(column, 2);
  }
  {
    auto a = mat2(0, 1, 0, 1);  // column 1 zero
    std::int32_t column = -1;
    invvert(a, 2, 2, singular, &column);
    EXPECT_TRUE(singular);
    EXPECT_EQ(column, 1);
  }
  {
    base::Mat<double> a(1, 1, "a");
    a(1, 1) = 3;
    invvert(a, 1, 0, singular);
    EXPECT_FALSE(singular);
    EXPECT_EQ(a(1, 1), 3);
  }
}

// Random matrices, symmetric and not, against LAPACK's LU inverse; rows and
// columns beyond n keep their values.
TEST(PivotedInverse, AgreesWithLapack) {
  for (int n = 1; n <= 12; ++n)
    for (bool symmetric : {true, false}) {
      SCOPED_TRACE(std::string(symmetric ? "symmetric" : "general") + " order " + std::to_string(n));
      Square s = dense_reference::make_matrix(Kind::indefinite, n, 400 + n).a;
      if (!symmetric)
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i) s(i, j) += 0.3 * std::cos(1.0 + 2 * i - j);
      const int ndim = n + 1;
      base::Mat<double> a = dense_reference::to_mat(s, ndim);
      for (int k = 1; k <= ndim; ++k) a(k, ndim) = a(ndim, k) = 11;
      bool singular = true;
      invvert(a, ndim, n, singular);
      ASSERT_FALSE(singular);
      const Square inv = dense_reference::lapack_inverse(s);
      EXPECT_LT(dense_reference::max_diff(dense_reference::from_mat(a, n), inv), 1e-10 * inv.max_abs());
      for (int k = 1; k <= ndim; ++k) EXPECT_TRUE(a(k, ndim) == 11 && a(ndim, k) == 11);
    }
}

// Symmetric matrices whose elements span sixteen powers of ten (D B D, B
// positive definite or of half rank, D from 1e-4 to 1e4: covariances of
// traits in units 1e4 apart), and matrices of one scale far from 1 (the
// average information of records x 1e-4 in the units of the traits), of
// orders 2..12, both forms of the decomposition. A backward stable
// decomposition finds every eigenvalue to a few n units of rounding of the
// largest element (taken here as 1e-13 n), whatever their spread: on one
// scale s^2 they are those B was built with times s^2; on every scale they
// agree with LAPACK's on the full matrix, and A v = lambda v with
// orthonormal columns (to 1e-12), the decomposition's own backward error.
TEST(EigenDecomposition, WideRangeMatricesAreDecomposedToTheRoundingOfTheirElements) {
  struct Scale {
    const char* what;
    double low, high;  // D runs from low to high, evenly in logarithm
  };
  const Scale scales[] = {{"elements 1e-8 .. 1e8", 1e-4, 1e4},   {"elements 1e-16 .. 1", 1e-8, 1.0},
                          {"elements 1 .. 1e16", 1.0, 1e8},      {"all near 1e16", 1e8, 1e8},
                          {"all near 1e20", 1e10, 1e10},         {"all near 1e-16", 1e-8, 1e-8}};
  for (bool relative : {false, true})
    for (Kind kind : {Kind::positive_definite, Kind::singular})
      for (const Scale& sc : scales)
        for (int n = 2; n <= 12; ++n) {
          SCOPED_TRACE(std::string(relative ? "relative " : "") + dense_reference::kind_name(kind) + ", " + sc.what +
                       ", order " + std::to_string(n));
          const auto t = dense_reference::make_matrix(kind, n, 500 + n);
          Square a = t.a;
          std::vector<double> d(n);
          for (int i = 0; i < n; ++i) d[i] = sc.low * std::pow(sc.high / sc.low, i / double(n - 1));
          double largest = 0;
          for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
              a(i, j) *= d[i] * d[j];
              largest = std::max(largest, std::abs(a(i, j)));
            }
          Eigen e{base::Vec<double>(n, "eig"), base::Mat<double>(n, n, "vv")};
          std::string stop = "(none)";
          testing::internal::CaptureStdout();
          try {
            if (relative)
              eigem_relative(dense_reference::to_half(a), e.eig, 1e-8, 1e-6, e.es, n, e.vv, n, e.ineg);
            else
              eigem(dense_reference::to_half(a), e.eig, 1e-8, 1e-6, e.es, n, e.vv, n, e.ineg);
          } catch (const ProgrammedStop& s) {
            stop = s.text();
          }
          testing::internal::GetCapturedStdout();
          EXPECT_EQ(stop, "(none)");
          if (stop != "(none)") continue;
          const double tol = 1e-13 * n * largest;
          const std::vector<double> w = dense_reference::lapack_eigen(a);
          std::vector<double> built = t.eigenvalues;
          std::sort(built.begin(), built.end());
          for (int k = 1; k <= n; ++k) {
            EXPECT_NEAR(e.eig(k), w[n - k], tol) << k;
            if (sc.low == sc.high) {
              EXPECT_NEAR(e.eig(k), built[n - k] * sc.low * sc.low, tol) << k;
            }
          }
          for (int k = 1; k <= n; ++k) {
            for (int l = 1; l <= n; ++l) {
              double s = 0;
              for (int i = 1; i <= n; ++i) s += e.vv(i, k) * e.vv(i, l);
              EXPECT_NEAR(s, k == l ? 1.0 : 0.0, 1e-12) << k << " " << l;
            }
            for (int i = 1; i <= n; ++i) {
              double av = 0;
              for (int j = 1; j <= n; ++j) av += a(i - 1, j - 1) * e.vv(j, k);
              EXPECT_NEAR(av, e.eig(k) * e.vv(i, k), tol) << k << " " << i;
            }
          }
        }
}

// Matrices of order 2 against the closed form (a + c) / 2 +- sqrt(((a - c)
// / 2)^2 + b^2), in long double: elements far from 1 and far apart, of
// equal diagonals (a rotation by 45 degrees), and angles just off and far
// off 45 degrees; the vector of the larger value is (b, lambda1 - a) made
// of length 1, its largest element positive (formed without cancelling).
TEST(EigenDecomposition, OrderTwoAgreesWithTheClosedForm) {
  struct Case {
    double a, b, c;
  };
  const Case cases[] = {{1e16, 1e16, 3e16},   {3e16, 1e16, 1e16},   {1e20, 5e19, 1e20},  {2e14, 1e14, 2.5e14},
                        {1e-16, 3e-17, 4e-16}, {1e8, 1.0, 1e-8},     {1e-8, 1e-9, 1e8},   {5e15, 4e15, 1e16},
                        {1.0, 1e-9, 1.0 + 1e-7}, {1e18, 1e12, 1e18 + 1e9}};
  for (const Case& cs : cases)
    for (bool relative : {false, true}) {
      SCOPED_TRACE(std::to_string(cs.a) + " " + std::to_string(cs.b) + " " + std::to_string(cs.c) +
                   (relative ? " relative" : ""));
      const long double a = cs.a, b = cs.b, c = cs.c;
      const long double mid = (a + c) / 2, r = std::sqrt((a - c) * (a - c) / 4 + b * b);
      const long double l1 = mid + r, l2 = (a * c - b * b) / l1;  // the smaller from the determinant
      // (b, l1 - a), or (l1 - c, b), whichever difference does not cancel.
      const long double h = (a - c) / 2;
      long double v1 = h >= 0 ? h + r : b, v2 = h >= 0 ? b : r - h;
      if (std::abs(v2) > std::abs(v1) ? v2 < 0 : v1 < 0) v1 = -v1, v2 = -v2;
      const long double len = std::sqrt(v1 * v1 + v2 * v2);
      Eigen e{base::Vec<double>(2, "eig"), base::Mat<double>(2, 2, "vv")};
      std::string stop = "(none)";
      testing::internal::CaptureStdout();
      try {
        if (relative)
          eigem_relative(half_of({cs.a, cs.b, cs.c}), e.eig, 1e-8, 1e-6, e.es, 2, e.vv, 2, e.ineg);
        else
          eigem(half_of({cs.a, cs.b, cs.c}), e.eig, 1e-8, 1e-6, e.es, 2, e.vv, 2, e.ineg);
      } catch (const ProgrammedStop& s) {
        stop = s.text();
      }
      testing::internal::GetCapturedStdout();
      ASSERT_EQ(stop, "(none)");
      const double size = std::max({std::abs(cs.a), std::abs(cs.b), std::abs(cs.c)});
      EXPECT_NEAR(e.eig(1), static_cast<double>(l1), 1e-15 * size);
      EXPECT_NEAR(e.eig(2), static_cast<double>(l2), 1e-15 * size);
      EXPECT_NEAR(e.vv(1, 1), static_cast<double>(v1 / len), 1e-14);
      EXPECT_NEAR(e.vv(2, 1), static_cast<double>(v2 / len), 1e-14);
      // The second vector is orthogonal to the first, its largest element positive.
      EXPECT_NEAR(std::abs(e.vv(1, 2)), std::abs(e.vv(2, 1)), 1e-14);
      EXPECT_NEAR(e.vv(1, 1) * e.vv(1, 2) + e.vv(2, 1) * e.vv(2, 2), 0.0, 1e-14);
      EXPECT_GT(std::abs(e.vv(1, 2)) >= std::abs(e.vv(2, 2)) ? e.vv(1, 2) : e.vv(2, 2), 0.0);
    }
}
