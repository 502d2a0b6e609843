// Test matrices of known kinds and LAPACK reference results for the dense
// utilities. Plain column-major std::vector storage, 0-based, kept apart
// from the routines under test.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/array.h"
#include "linalg/blas_lapack.h"

namespace dense_reference {

using tarsil::base::Mat;
using tarsil::base::Vec;

// A square matrix, column by column.
struct Square {
  int n = 0;
  std::vector<double> v;
  explicit Square(int order = 0) : n(order), v(static_cast<std::size_t>(order) * order, 0.0) {}
  double& operator()(int i, int j) { return v[static_cast<std::size_t>(j) * n + i]; }  // 0-based
  double operator()(int i, int j) const { return v[static_cast<std::size_t>(j) * n + i]; }
  double max_abs() const {
    double m = 0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
  }
};

inline Square multiply(const Square& a, const Square& b) {
  Square c(a.n);
  for (int j = 0; j < a.n; ++j)
    for (int k = 0; k < a.n; ++k)
      for (int i = 0; i < a.n; ++i) c(i, j) += a(i, k) * b(k, j);
  return c;
}

inline double max_diff(const Square& a, const Square& b) {
  double m = 0;
  for (std::size_t k = 0; k < a.v.size(); ++k) m = std::max(m, std::abs(a.v[k] - b.v[k]));
  return m;
}

// Half storage (upper triangle by rows, 1-based Vec) of a symmetric matrix.
inline Vec<double> to_half(const Square& a) {
  Vec<double> h(static_cast<tarsil::base::index_t>(a.n) * (a.n + 1) / 2, "half");
  int k = 0;
  for (int i = 0; i < a.n; ++i)
    for (int j = i; j < a.n; ++j) h(++k) = a(i, j);
  return h;
}

inline Square from_half(const Vec<double>& h, int n) {
  Square a(n);
  int k = 0;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) a(i, j) = a(j, i) = h(++k);
  return a;
}

inline Mat<double> to_mat(const Square& a, int ndim, const std::string& name = "full") {
  Mat<double> m(ndim, ndim, name);
  for (int j = 0; j < a.n; ++j)
    for (int i = 0; i < a.n; ++i) m(i + 1, j + 1) = a(i, j);
  return m;
}

inline Square from_mat(const Mat<double>& m, int n) {
  Square a(n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) a(i, j) = m(i + 1, j + 1);
  return a;
}

// The kinds of symmetric test matrix, by their eigenvalues.
enum class Kind {
  positive_definite,     // eigenvalues in [0.5, 3]
  indefinite,            // |eigenvalues| in [0.5, 3], about half negative
  singular,              // positive semi-definite, rank about n/2
  singular_indefinite,   // zero, negative and positive eigenvalues
  nearly_positive_definite,  // positive definite but for one eigenvalue of -1e-6
};

inline const char* kind_name(Kind k) {
  switch (k) {
    case Kind::positive_definite: return "positive definite";
    case Kind::indefinite: return "indefinite";
    case Kind::singular: return "singular";
    case Kind::singular_indefinite: return "singular indefinite";
    case Kind::nearly_positive_definite: return "nearly positive definite";
  }
  return "?";
}

struct TestMatrix {
  Square a;
  std::vector<double> eigenvalues;  // as built, unordered
  int rank = 0;                     // number of non-zero eigenvalues
  int negative = 0;                 // number of negative eigenvalues
};

// Q diag(lambda) Q' with Q a random orthogonal matrix (Gram-Schmidt of a
// random matrix, twice for accuracy).
inline Square with_eigenvalues(const std::vector<double>& lambda, std::mt19937_64& rng) {
  const int n = static_cast<int>(lambda.size());
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Square q(n);
  for (double& x : q.v) x = u(rng);
  for (int j = 0; j < n; ++j)
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = 0; k < j; ++k) {
        double d = 0;
        for (int i = 0; i < n; ++i) d += q(i, k) * q(i, j);
        for (int i = 0; i < n; ++i) q(i, j) -= d * q(i, k);
      }
      double s = 0;
      for (int i = 0; i < n; ++i) s += q(i, j) * q(i, j);
      s = std::sqrt(s);
      for (int i = 0; i < n; ++i) q(i, j) /= s;
    }
  Square a(n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i <= j; ++i) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += q(i, k) * lambda[k] * q(j, k);
      a(i, j) = a(j, i) = s;
    }
  return a;
}

inline TestMatrix make_matrix(Kind kind, int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> mag(0.5, 3.0);
  std::vector<double> lambda(n);
  for (int k = 0; k < n; ++k) {
    double x = mag(rng);
    switch (kind) {
      case Kind::positive_definite: break;
      case Kind::indefinite: x = k % 2 == 1 ? -x : x; break;
      case Kind::singular: x = k < (n + 1) / 2 ? x : 0.0; break;
      case Kind::singular_indefinite: x = k % 3 == 0 ? 0.0 : (k % 3 == 1 ? -x : x); break;
      case Kind::nearly_positive_definite: x = k == n - 1 ? -1e-6 : x; break;
    }
    lambda[k] = x;
  }
  TestMatrix t;
  t.eigenvalues = lambda;
  t.a = with_eigenvalues(lambda, rng);
  for (double x : lambda) {
    if (x != 0.0) ++t.rank;
    if (x < 0.0) ++t.negative;
  }
  return t;
}

// The library runs its kernels on as many OpenMP threads as this thread
// may start; on these tiny matrices one is much faster, above all on a busy
// machine.
inline void single_threaded_lapack() { omp_set_num_threads(1); }

// LAPACK: inverse by LU, and the log of the absolute determinant.
inline Square lapack_inverse(const Square& a) {
  single_threaded_lapack();
  Square b = a;
  int n = a.n, info = 0, lwork = std::max(1, 64 * a.n);
  std::vector<int> ipiv(std::max(1, n));
  std::vector<double> work(lwork);
  dgetrf_(&n, &n, b.v.data(), &n, ipiv.data(), &info);
  if (info != 0) return Square(0);
  dgetri_(&n, b.v.data(), &n, ipiv.data(), work.data(), &lwork, &info);
  return b;
}

inline double lapack_logdet(const Square& a) {
  single_threaded_lapack();
  Square b = a;
  int n = a.n, info = 0;
  std::vector<int> ipiv(std::max(1, n));
  dgetrf_(&n, &n, b.v.data(), &n, ipiv.data(), &info);
  double s = 0;
  for (int i = 0; i < n; ++i) s += std::log(std::abs(b(i, i)));
  return s;
}

// LAPACK: eigenvalues, ascending, and eigenvectors as columns.
inline std::vector<double> lapack_eigen(const Square& a, Square* vectors = nullptr) {
  single_threaded_lapack();
  Square b = a;
  int n = a.n, info = 0, lwork = std::max(1, 64 * a.n);
  std::vector<double> w(n), work(lwork);
  dsyev_("V", "U", &n, b.v.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  if (vectors) *vectors = b;
  return w;
}

}  // namespace dense_reference
