// Positions in the one-dimensional layouts of a symmetric matrix.

#include "linalg/dense_address.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "linalg/tile_triangle.h"
#include "services/trzroutines.h"
#include "state/densemme.h"
#include "state/errorlines.h"

namespace tarsil {

namespace {
template <class... A>
std::string free_line(const A&... a) {
  std::string s = base::list_line(a...);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
}  // namespace

std::int64_t ijfprf(std::int64_t i, std::int64_t j, std::int64_t n) {
  const std::int64_t m = std::min(i, j);
  const std::int64_t big = std::max(i, j);
  const std::int64_t k = n / 2;
  if (n % 2 == 0) {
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
  return big + n * (m - 1) - m * (m - 1) / 2;
}

std::int64_t ijdense(std::int64_t i, std::int64_t j, std::int64_t n) {
  const std::string how(base::trim_right(densemme.how_factor));
  std::int64_t pos = 0;
  if (how == "direct" || how == "dpptrf") {
    pos = ijpacked(i, j, n);
  } else if (how == "dpftrf") {
    pos = ijfprf(i, j, n);
  } else if (how == "tiles") {
    pos = i >= 1 && j >= 1 ? tile_triangle::position(std::max(i, j) - 1, std::min(i, j) - 1, n) + 1 : 0;
  } else {
    errorlines.errl.set(1, free_line("Routine \"IJDENSE\": wrong value of \"how_factor\" ", densemme.how_factor));
    write_errlines(1, 1, false);
    stoptarsil();
  }
  const std::int64_t last = how == "tiles" ? tile_triangle::size(n) : n * (n + 1) / 2;
  if (i < 1 || j < 1 || i > n || j > n || pos < 1 || pos > last) {
    errorlines.errl.put(1, "Routine \"IJDENSE\": Error in working out matrix address");
    errorlines.errl.set(2, free_line(" No. of rows =", n));
    errorlines.errl.set(3, free_line(densemme.how_factor, " row", i, " col", j));
    write_errlines(1, 3, false);
    stoptarsil();
  }
  return pos;
}

}  // namespace tarsil
