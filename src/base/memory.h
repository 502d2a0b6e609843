// The memory of the system against the large arrays of a run.
//
// Every array of at least large_block_bytes is checked before it is
// allocated: when the large arrays the run holds, with the new one, need
// more than the memory the system had available when the run first asked
// for a large array (the lesser of MemAvailable and the room left under the
// run's control-group limit, read once), the run stops with OutOfMemory
// (status 2) instead of being killed by the system later. The report names
// the array, the memory needed and available, and the sizes the user set
// (a run option, a line of the parameter file) that the array is sized by.
// Small arrays cost one comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarsil::base {

// Arrays of at least this many bytes are checked and counted.
inline constexpr std::uint64_t large_block_bytes = std::uint64_t{64} << 20;

// Before a block of n elements of elem_bytes each, named name: 0 for a
// small block; for a large one its bytes, counted as held from now on
// (release_large_block gives them back). A large block that the memory of
// the system cannot hold with the large blocks already held throws
// OutOfMemory with the report (which take_memory_report also gives).
std::uint64_t hold_large_block(std::int64_t n, std::size_t elem_bytes, const std::string& name);
void release_large_block(std::uint64_t bytes);

// The report of a block of n elements that the system refused to allocate;
// it is kept for take_memory_report.
std::string refused_allocation_report(std::int64_t n, std::size_t elem_bytes, const std::string& name);

// A size set by the user: its value (a count of elements or levels), where
// it was set ("run option "--choozhz0"", a line of the parameter file) and
// what to give instead (each a line of a message, without its " ... "). A failed large allocation names every size noted
// of at least 1,000,000 that is not below 1/4096 of the array's elements.
struct SizeOrigin {
  std::int64_t value = 0;
  std::string where;
  std::string remedy;
};
void note_size_origin(std::int64_t value, std::string where, std::string remedy);
// The origin noted for exactly this value, if any, so that a size derived
// from it (a count with a margin) can be noted with the same origin.
std::optional<SizeOrigin> size_origin_of(std::int64_t value);
void clear_size_origins();

// The report of the last failed allocation, lines of at most about 110
// characters, each beginning with a blank; cleared once taken (by the
// allocation report, or by the main frame when nothing showed it).
std::string take_memory_report();

// Bytes the system had available for the run (read at the first call; no
// limit when it cannot be read), and bytes held in large blocks now.
std::uint64_t system_memory_available();
std::uint64_t large_blocks_held();

// Gives the whole pages within the count reals at p back to the system
// (the reals at either end that share a page with other data are kept).
// The values there are lost: nothing may read them before writing them
// again (a page written again takes memory again). For blocks whose values
// are no longer needed before the block is freed or filled afresh, so that
// a large block stops holding memory as soon as its parts are done with.
void release_pages(double* p, std::int64_t count);

// Tests replace the memory of the system by a figure of their own (none:
// read it from the system again).
void set_memory_available_for_tests(std::optional<std::uint64_t> bytes);

}  // namespace tarsil::base
