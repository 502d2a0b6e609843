// The pattern of the equations for the ordering: what the driver
// (adjacency.cpp), the blocks of the covariance and relationship matrices
// (adjacency_blocks.cpp) and the stored pattern (adjacency_file.cpp) share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/array.h"
#include "base/records.h"
#include "base/stops.h"
#include "services/trzroutines.h"
#include "state/options.h"

namespace tarsil::adjac {

constexpr std::int32_t block_length = 100000;
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Length of the next record, -2 when the file is damaged or cut short
// there (a stored file that does not fit is rebuilt, not a stop).
std::int64_t record_length(base::RecordReader& in);
bool file_exists(const std::string& name);
// The text of a file-name field without its trailing blanks.
std::string file_name(const std::string& field);

// Allocates v(1..n), reporting a failure (and, with announce, the attempt)
// under name.
template <class T>
void allocate_reported(base::Vec<T>& v, std::int64_t n, std::string_view name, bool announce) {
  reported_alloc(
      name, {n},
      [&] {
        v.deallocate();
        v.allocate(1, n);
      },
      announce);
}

// Free-format line of the progress output with a count at columns 36-49.
std::string count_line(const std::string& text, std::int64_t count);

// Element i of v, or none where v has no element i.
template <class T>
T entry_or(const base::Vec<T>& v, std::int64_t i, T none) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? v(i) : none;
}

// The elements of the first stored pedigree-based inverse read by a thread
// of its own while the data pass runs, and the end of that reading
// (adjacency_blocks.cpp).
void read_ahead();
void end_read_ahead();

// What adjacency.bin holds besides the rows: the header, taken when the
// pattern is complete, and the number of row heads (adjacency_file.cpp).
struct FileHeader {
  std::int32_t h[9] = {};
  std::int64_t key = 0;
  std::int64_t heads = 0;
};
FileHeader file_header();
// Writes adjacency.bin: the header, the right-hand-side marks and the rows
// (start, cols) as linked lists.
void write_pattern_file(const FileHeader& f, std::span<const std::int32_t> marks, const std::vector<std::int64_t>& start,
                        const std::vector<std::int32_t>& cols);

}  // namespace tarsil::adjac
