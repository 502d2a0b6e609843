// The dense store of the coefficient matrix: the symmetric matrix in the
// lower triangle (with the diagonal) of densemme.zhzfull, element (i, j) at
// row max(i, j), column min(i, j), the strict upper triangle copy space; or,
// in a marker-effects run, the lower triangle by tile columns in
// densemme.zdense (densemme.how_factor "tiles", linalg/tile_triangle.h).

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "base/format.h"
#include "equations/dense/dense_equations.h"
#include "linalg/tile_triangle.h"
#include "services/trzroutines.h"
#include "state/densemme.h"
#include "state/numbers.h"
#include "state/sparse.h"

namespace tarsil {

namespace {

bool tiled() { return densemme.how_factor == "tiles"; }

// Element (i, j), i >= j, of the tiled store (1-based equation numbers).
double& tiled_element(std::int32_t i, std::int32_t j) {
  return densemme.zdense(tile_triangle::position(i - 1, j - 1, numbers.nsrow) + densemme.zdense.lbound());
}

}  // namespace

double get4_densemme(std::int32_t i, std::int32_t j, std::int32_t) {
  if (i == 0 || j == 0) return 0.0;
  if (tiled()) return tiled_element(std::max(i, j), std::min(i, j));
  return densemme.zhzfull(std::max(i, j), std::min(i, j));
}

void add2_densemme(std::int32_t i, std::int32_t j, double v) {
  if (i <= 0 || j <= 0) {
    ScreenAndLog() << base::list_line("add2_denseme", i, j, v) << std::flush;
    stoptarsil();
  }
  if (tiled()) {
    tiled_element(std::max(i, j), std::min(i, j)) += v;
    return;
  }
  densemme.zhzfull(std::max(i, j), std::min(i, j)) += v;
}

std::int64_t densemme_nonzeros() {
  if (tiled()) {
    const std::int64_t n = numbers.nsrow;
    std::int64_t count = 0;
    for (std::int32_t j = 1; j <= n; ++j)
      for (std::int32_t i = j; i <= n; ++i)
        if (tiled_element(i, j) != 0.0) ++count;
    return count;
  }
  const base::Mat<double>& z = densemme.zhzfull;
  if (!z.allocated()) return 0;
  const std::int64_t n = numbers.nsrow;
  std::int64_t count = 0;
  for (std::int64_t c = 1; c <= n; ++c) {
    const double* col = z.ptr(c, c);
    for (std::int64_t r = 0; r <= n - c; ++r)
      if (col[r] != 0.0) ++count;
  }
  return count;
}

void init_densemme(std::int32_t k) {
  if (tiled() && densemme.zdense.allocated()) densemme.zdense.fill(0.0);
  base::Mat<double>& z = densemme.zhzfull;
  const std::int64_t n = numbers.nsrow;
  if (z.allocated()) {
    if (k < 1) {
      z.fill(0.0);
    } else {
      for (std::int64_t c = 1; c <= n; ++c) std::fill(z.ptr(c, c), z.ptr(c, c) + (n - c + 1), 0.0);
    }
  }
  if (sparse.xrhs.allocated()) sparse.xrhs.fill(0.0);
  if (numbers.lim1 > 0 && sparse.xhx.allocated()) sparse.xhx.fill(0.0);
}

void zhz_low2upp(bool to_upper) {
  base::Mat<double>& z = densemme.zhzfull;
  const std::int32_t n = numbers.nsrow;
  for (std::int32_t r = 1; r <= n; ++r) densemme.zhzdia(r) = z(r, r);
  // Blocks of columns, so that both triangles are walked near each other.
  constexpr std::int32_t nb = 64;
  for (std::int32_t c0 = 1; c0 <= n; c0 += nb) {
    const std::int32_t c1 = std::min(n, c0 + nb - 1);
    for (std::int32_t r0 = c0; r0 <= n; r0 += nb) {
      const std::int32_t r1 = std::min(n, r0 + nb - 1);
      for (std::int32_t c = c0; c <= c1; ++c)
        for (std::int32_t r = std::max(r0, c + 1); r <= r1; ++r) {
          if (to_upper)
            z(c, r) = z(r, c);
          else
            z(r, c) = z(c, r);
        }
    }
  }
}

}  // namespace tarsil
