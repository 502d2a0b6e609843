// Positions in the one-dimensional layouts of a symmetric matrix.

#include "linalg/dense_address.h"

#include <algorithm>
#include <string>

#include "base/stops.h"
#include "base/text.h"
#include "linalg/tile_triangle.h"

namespace tarsil {

// Each function orders the pair into column m and row big of the lower triangle, so (i, j) and (j,
// i) share one position; ijdense picks the formula by layout name and alone checks ranges.
std::int64_t ijfprf(std::int64_t i, std::int64_t j, std::int64_t n) {
  const std::int64_t m = std::min(i, j);
  const std::int64_t big = std::max(i, j);
  const std::int64_t k = n / 2;
  if (n % 2 == 0) {
    // Columns up to k sit one row down, below the transposed trailing triangle: for n = 6, (1, 1)
    // is at 2 and (4, 4) at 1.
    if (m <= k) return (m - 1) * (n + 1) + big + 1;
    return (big - k - 1) * (n + 1) + m - k;
  }
  const std::int64_t h = k + 1;
  if (m <= h) return (m - 1) * n + big;
  return (big - h) * n + m - h;
}

std::int64_t ijpacked(std::int64_t i, std::int64_t j, std::int64_t n) {
  const std::int64_t m = std::min(i, j);
  const std::int64_t big = std::max(i, j);
  // For n = 4, (3, 2) gives 3 + 4 - 1 = 6.
  return big + n * (m - 1) - m * (m - 1) / 2;
}

std::int64_t ijdense(std::int64_t i, std::int64_t j, std::int64_t n, std::string_view layout) {
  const std::string how(base::trim_right(layout));
  std::int64_t pos = 0;
  if (how == "direct" || how == "dpptrf") {
    pos = ijpacked(i, j, n);
  } else if (how == "dpftrf") {
    pos = ijfprf(i, j, n);
  } else if (how == "tiles") {
    // An index below 1 yields 0, which the check below rejects.
    pos = i >= 1 && j >= 1 ? tile_triangle::position(std::max(i, j) - 1, std::min(i, j) - 1, n) + 1 : 0;
  } else {
    internal_fault("dense equations: no layout \"" + how + "\" for the address of an element");
  }
  const std::int64_t last = how == "tiles" ? tile_triangle::size(n) : n * (n + 1) / 2;
  // The position alone is not enough: packed with n = 4, (5, 1) gives 5, the place of (2, 2).
  if (i < 1 || j < 1 || i > n || j > n || pos < 1 || pos > last)
    internal_fault("dense equations: element (" + std::to_string(i) + ", " + std::to_string(j) +
                   ") is outside the matrix of " + std::to_string(n) + " rows (" + how + ")");
  return pos;
}

}  // namespace tarsil
