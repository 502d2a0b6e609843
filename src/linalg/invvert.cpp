// In-place inverse of a square matrix by Gauss-Jordan exchange steps with
// row pivoting.
#include <cmath>

#include "linalg/dense_support.h"
#include "linalg/qjroutines.h"

namespace tarsil {

void invvert(base::Mat<double>& a, std::int32_t ndim, std::int32_t n, bool& singular, std::int32_t* singular_column) {
  constexpr double threshold = 1e-12;  // absolute, whatever the run's operational zero
  singular = false;
  if (singular_column) *singular_column = 0;
  dense_support::check_full(a, ndim, n);
  base::Vec<std::int32_t> r(n, "invvert exchanges");
  for (std::int32_t i = 1; i <= n; ++i) r(i) = i;

  for (std::int32_t j = 1; j <= n; ++j) {
    double x = std::abs(a(j, j));
    std::int32_t m = j;
    for (std::int32_t k = j + 1; k <= n; ++k)
      if (std::abs(a(k, j)) > x) {
        x = std::abs(a(k, j));
        m = k;
      }
    if (x < threshold) {
      // The caller says in words which equations are singular: column j
      // depends on the columns before it.
      singular = true;
      if (singular_column) *singular_column = j;
      return;
    }
    if (m > j) {
      for (std::int32_t l = 1; l <= n; ++l) std::swap(a(j, l), a(m, l));
      std::swap(r(j), r(m));
    }
    const double z = 1.0 / a(j, j);
    for (std::int32_t l = 1; l <= n; ++l) a(l, j) *= z;
    a(j, j) = z;
    for (std::int32_t p = 1; p <= n; ++p) {
      if (p == j) continue;
      const double ajp = a(j, p);
      for (std::int32_t k = 1; k <= n; ++k)
        if (k != j) a(k, p) -= a(k, j) * ajp;
      a(j, p) = -ajp * z;
    }
  }

  // Undo the row exchanges on the columns of the result.
  base::Vec<double> row(n, "invvert row");
  for (std::int32_t d = 1; d <= n; ++d) {
    for (std::int32_t p = 1; p <= n; ++p) row(r(p)) = a(d, p);
    for (std::int32_t p = 1; p <= n; ++p) a(d, p) = row(p);
  }
}

}  // namespace tarsil
