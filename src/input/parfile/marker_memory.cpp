/*
 * Estimates in bytes what the equations of a marker-effects run hold, by markers or by records,
 * and reports or checks the result. Both estimates count 8-byte values and take the triangle's
 * size from the tile code itself, so they follow its layout. The notice compares the two
 * estimates; the check hands a byte count on to the memory service.
 */
#include "input/parfile/marker_memory.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/format.h"
#include "base/memory.h"
#include "linalg/tile_triangle.h"

namespace tarsil {

std::uint64_t marker_road_bytes(std::int64_t neq, std::int64_t nrec) {
  const std::int64_t n = std::max<std::int64_t>(neq, 0);
  const std::int64_t batch = std::clamp<std::int64_t>(nrec, 1, marker_batch_records);
  return 8 * static_cast<std::uint64_t>(tile_triangle::size(n)) +
         8 * static_cast<std::uint64_t>(batch) * static_cast<std::uint64_t>(n + 1);
}

std::uint64_t record_road_bytes(std::int64_t nrec, std::int64_t neq, std::int64_t markers) {
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(nrec, 0));
  const auto e = static_cast<std::uint64_t>(std::max<std::int64_t>(neq, 0));
  // Holding the markers to at most neq keeps the unsigned e - m below from wrapping round.
  const auto m = static_cast<std::uint64_t>(std::clamp<std::int64_t>(markers, 0, neq));
  const std::uint64_t p = e - m;
  // For 10 records, 105 equations and 100 markers, p is 5: 1060 values for the columns, 1000 for
  // the products, 25 for the block and 10000 for the covariance rows, plus the triangle of order
  // 10.
  return 8 * (n * (e + 1) + static_cast<std::uint64_t>(tile_triangle::size(static_cast<std::int64_t>(n))) +
              2 * p * m + p * p + static_cast<std::uint64_t>(std::min<std::int64_t>(marker_covariance_rows, markers)) * m);
}

std::string bytes_said(std::uint64_t bytes) {
  char text[32];
  const double b = static_cast<double>(bytes);
  if (b < 1073741824.0)
    std::snprintf(text, sizeof text, "%.1f MB", b / 1048576.0);
  else
    std::snprintf(text, sizeof text, "%.2f GB", b / 1073741824.0);
  return text;
}

void say_marker_memory(std::int64_t q, const std::string& effect, const std::string& where) {
  // The cost per record is a difference, so parts that do not depend on the records, such as the
  // covariance rows, cancel out.
  const std::uint64_t markers = marker_road_bytes(q);
  // A record's column and its share of the record's covariance matrix,
  // with a single record.
  const std::uint64_t record = record_road_bytes(1, q, q) - record_road_bytes(0, q, q);
  if (markers < base::large_block_bytes) return;
  std::cout << base::list_line("Marker effect \"" + effect + "\" of " + std::to_string(q) + " coefficients" +
                               (where.empty() ? std::string() : " (" + where + ")") + ": its equations take about " +
                               bytes_said(markers) + ", a triangle of the order of the markers, or " +
                               bytes_said(record) + " a record as the equations of the records, where those take less")
            << std::flush;
}

void check_marker_memory(std::uint64_t bytes, const std::string& what) { base::check_memory_for(bytes, what); }

}  // namespace tarsil
