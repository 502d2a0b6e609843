#include "input/parfile/marker_memory.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/format.h"
#include "base/memory.h"

namespace tarsil {

MarkerStores marker_stores(std::int64_t q, std::int64_t mrand, std::int64_t residual_classes) {
  const auto square = static_cast<std::uint64_t>(q) * static_cast<std::uint64_t>(q);
  const std::uint64_t unit = 8 * square;
  const auto k = static_cast<std::uint64_t>(std::max<std::int64_t>(mrand, 1));
  const auto classes = static_cast<std::uint64_t>(std::max<std::int64_t>(residual_classes, 1));
  MarkerStores s;
  s.equations = unit;
  // Held from the parameter file on: the starting values (half-stored),
  // the matrices of the random effects, the parameter numbers.
  const std::uint64_t held = (k + 1) * unit / 2 + k * unit + (k + 1) * classes * unit / 2;
  const std::uint64_t at_inverse = 2 * unit + unit / 2 + unit;
  const std::uint64_t at_build = 8 * static_cast<std::uint64_t>(q + 1) * static_cast<std::uint64_t>(q + 1);
  const std::uint64_t at_files = 2 * unit + unit / 2;
  s.covariances = held + std::max({at_inverse, at_build, at_files});
  return s;
}

void check_marker_memory(std::int64_t q, std::int64_t mrand, const std::string& effect, const std::string& where) {
  const MarkerStores s = marker_stores(q, mrand, 1);
  const auto gb = [](std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
    return std::string(text);
  };
  const std::string what = "the marker effect \"" + effect + "\" of " + std::to_string(q) + " coefficients" +
                           (where.empty() ? std::string() : " (" + where + ")");
  if (s.total() >= base::large_block_bytes)
    std::cout << base::list_line("Marker effect \"" + effect + "\" of " + std::to_string(q) + " coefficients" +
                                 (where.empty() ? std::string() : " (" + where + ")") + ": the run holds about " +
                                 gb(s.total()) + ", the dense equations " + gb(s.equations) +
                                 " and the matrices of the order squared " + gb(s.covariances))
              << std::flush;
  base::check_memory_for(s.total(), what + ", the dense equations and the matrices of the order squared (give fewer "
                                           "markers)");
}

}  // namespace tarsil
