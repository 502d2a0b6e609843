// The memory of the system against the large arrays of a run.
//
// Every array of at least large_block_bytes is checked before it is
// allocated, against every limit the run is under:
//  * the memory of the system: what it had available (MemAvailable) when
//    the run first asked for a large array;
//  * the memory limit of every control group from the run's own up to the
//    root (the unified hierarchy and the memory controller of the older
//    one), less what the others in the group hold (its usage less its file
//    cache and less the run's own share), read at the same time;
//  * the address-space limit (RLIMIT_AS, "ulimit -v"), less what the run
//    has mapped when it asks.
// What the run holds is its resident memory: arrays are handed out as zero
// pages, so the parts of an array sized for the worst case that are never
// written take no memory, and only the new array is counted whole. When the
// run, with the new array, would pass one of the limits, it stops with
// OutOfMemory (status 2) instead of being killed by the system later. The
// report names the array, the memory needed, the limit that refuses (the
// smallest one that the array passes) and the sizes the user set (a run
// option, a line of the parameter file) that the array is sized by.
// Small arrays cost one comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarsil::base {

// Arrays of at least this many bytes are checked and counted.
inline constexpr std::uint64_t large_block_bytes = std::uint64_t{64} << 20;

// How the run holds its memory: through the C library's allocator, with
// three of its settings fixed for the program's process (ProcessAllocator,
// in the program's main only: a library call sets nothing of the process).
//  * At most allocator_pools pools for all the threads. By default the
//    library gives every thread that allocates at once a pool of its own
//    (up to eight per processor), and what a thread frees stays in its own
//    pool, where no other thread takes it: the batches of the team passes,
//    the fronts of the factorisation and the strips and partial sums of the
//    sweep left a run at 16 threads holding a fifth more than at 4 between
//    the passes (the test-day model), growing from iterate to iterate.
//    Shared by the threads, a freed block serves the next request of any.
//    (One pool for all held the test day lower, but cost the million
//    animals system time and wall at 16 threads.)
//  * Blocks of allocator_own_block_bytes or more are mapped on their own,
//    and a pool's free top is given back to the system past
//    allocator_top_bytes: the highest thresholds to which the library
//    itself moves them as blocks are freed, fixed from the start so that
//    a scope may lower the second (PoolTopsGoBack) and restore it. Lower
//    for the whole run (tops given back past 8 MB, blocks of 32 MB or of
//    1 MB mapped on their own) the passes took their pages afresh every
//    time: the million animals took 1.03 and 1.07 - 1.13 of the wall, with
//    more page faults and system time.
// A user who sets the allocator in the environment (GLIBC_TUNABLES with a
// glibc.malloc setting, or one of the library's MALLOC_ variables) keeps
// those settings: the program then sets none, and PoolTopsGoBack does
// nothing.
inline constexpr int allocator_pools = 2;
inline constexpr int allocator_own_block_bytes = 32 << 20;
inline constexpr int allocator_top_bytes = 64 << 20;
// The free top a pool keeps within a PoolTopsGoBack.
inline constexpr int allocator_scope_top_bytes = 8 << 20;
// The library's own thresholds at the start of a process (its defaults),
// which the end of a ProcessAllocator gives back.
inline constexpr int allocator_library_threshold_bytes = 128 << 10;
// Whether the environment envp (a list of "NAME=value" texts ending in a
// null pointer) sets the C library's allocator.
bool allocator_set_by_environment(const char* const* envp);

// For its scope, the allocator of the process as above, unless the
// environment sets it or an outer scope has set it already (the scope then
// sets nothing). At its end the thresholds go back to the library's own
// (the number of pools stays: the library cannot be told to lift it, and
// the pools made stay in any case), and PoolTopsGoBack does nothing again.
// For the program's main: the in-process tests and any other program that
// links the library keep the allocator they found.
class ProcessAllocator {
 public:
  ProcessAllocator();
  ~ProcessAllocator();
  ProcessAllocator(const ProcessAllocator&) = delete;
  ProcessAllocator& operator=(const ProcessAllocator&) = delete;
  // Whether this scope set the allocator.
  bool set() const { return on_; }

 private:
  bool on_ = false;
};

// The trim threshold the process now runs with where a ProcessAllocator
// set it (a scope lowering it included), 0 where the allocator is the
// library's own or the environment's.
int allocator_trim_threshold();

// For its scope, a pool whose free top passes allocator_scope_top_bytes
// gives it back to the system as blocks are freed; the threshold it found
// is restored at its end (so that scopes nest). For the frees of the work
// blocks of a team's threads: they go back to the pool of the threads,
// whose free top give_back_free_memory does not reach (the library trims
// the top of its first pool only), and would stay resident beside the
// passes that follow (on the one-trait test day at 16 threads, the sweep's
// strips and partial sums kept 20 - 25 MB of the peak). Does nothing where
// no ProcessAllocator set the allocator (the environment's, or the
// library's own in a program that did not set it). One thread at a time
// (the thread that ends a team's pass).
class PoolTopsGoBack {
 public:
  PoolTopsGoBack();
  ~PoolTopsGoBack();
  PoolTopsGoBack(const PoolTopsGoBack&) = delete;
  PoolTopsGoBack& operator=(const PoolTopsGoBack&) = delete;

 private:
  int found_ = 0;
};

// Returns the free pages of the C library's pools to the system: before
// each check of a large array (hold_large_block), so that the array takes
// their place and the check counts only what the run holds. Not before the
// sweeps of the iterates as such: pages given back there are taken from
// the system again by the next pass.
void give_back_free_memory();

// Gives back the free top of the pool the calling thread takes its blocks
// from, within a PoolTopsGoBack, where it passes that scope's threshold:
// each thread of a team calls it, so that the tops of the pools other than
// the first, which give_back_free_memory does not reach, go back before a
// large block is taken beside them (the library looks at a pool's top only
// as a block of that pool is freed: this frees one of its own). Where no
// ProcessAllocator set the allocator, the top goes or stays as the
// library's own thresholds say.
void give_back_own_pool_top();

// What each thread of a team holds beside the large arrays while the
// passes of an evaluation run (its buffers, and what the C library keeps
// for it between passes): the memory checks that look ahead to the
// evaluations leave this much per thread. On the million-animal case at
// 4 threads an iterate took up to 80 MB beside the factor and its adjoints
// (with the pages of the program's own files), 12 - 30 MB a thread.
inline constexpr std::uint64_t thread_work_bytes = std::uint64_t{24} << 20;

// Within its scope, the large arrays that the thread allocates are sized
// for the worst case (a capacity of a list, a bound on the levels of an
// effect or on the subscripts of a factor), and the run uses what it
// writes of them: such an array is counted by what the run holds as it is
// written (at the checks that follow), not whole, and refused only when it
// is larger than all the memory the run may hold. Its address space counts
// whole.
class SizedForTheWorstCase {
 public:
  SizedForTheWorstCase();
  ~SizedForTheWorstCase();
  SizedForTheWorstCase(const SizedForTheWorstCase&) = delete;
  SizedForTheWorstCase& operator=(const SizedForTheWorstCase&) = delete;
};

// Within its scope, the large arrays that the thread allocates are sized by
// what the run worked out (the factor of the equations, say), named by
// what, not by a size the user set: a report names that, or the size the
// user set of the value user_value where the run took it from one.
class SizedBy {
 public:
  explicit SizedBy(std::string what, std::int64_t user_value = 0);
  ~SizedBy();
  SizedBy(const SizedBy&) = delete;
  SizedBy& operator=(const SizedBy&) = delete;

 private:
  const SizedBy* outer_;
  std::string what_;
  std::int64_t user_value_;
  friend struct SizedByAccess;
};

// Within its scope, the large arrays that the thread allocates must fit
// with bytes more beside them, memory that the run takes while it holds
// them and that no check counts (the work of a team of threads, named by
// what); the report of one refused names it.
class RoomBeside {
 public:
  RoomBeside(std::uint64_t bytes, std::string what);
  ~RoomBeside();
  RoomBeside(const RoomBeside&) = delete;
  RoomBeside& operator=(const RoomBeside&) = delete;

 private:
  std::uint64_t outer_bytes_;
  std::string outer_what_;
};

// Before a block of n elements of elem_bytes each, named name: 0 for a
// small block; for a large one its bytes, counted as held from now on
// (release_large_block gives them back). A large block that would take the
// run past one of its limits (above) throws OutOfMemory with the report
// (which take_memory_report also gives).
std::uint64_t hold_large_block(std::int64_t n, std::size_t elem_bytes, const std::string& name);
void release_large_block(std::uint64_t bytes);

// Before the run takes bytes more in pieces that no array check sees whole
// (a store that grows as it is filled, records laid out in memory, a list
// sized for the worst case as it is written), named by what: a need that
// would take the run past one of its limits (the room of hold_large_block,
// with what the run holds now) throws OutOfMemory with a report as
// hold_large_block's, "Not enough memory for <what>: ... need ...". Counts
// nothing as held.
void check_memory_for(std::uint64_t bytes, const std::string& what);

// The checks of a store filled piece by piece: reach(bytes) as it comes to
// hold bytes in all; each time that passes the bytes checked so far, room
// for them and a step of 64 MB beyond is checked (check_memory_for, named
// by what) before the run writes them. A check costs a reading of the
// run's memory once every 64 MB, one comparison in between.
class GrowthCheck {
 public:
  static constexpr std::uint64_t step = large_block_bytes;
  explicit GrowthCheck(std::string what) : what_(std::move(what)) {}
  void reach(std::uint64_t bytes) {
    if (bytes > checked_) next_step(bytes);
  }
  void set_what(std::string what) { what_ = std::move(what); }

 private:
  void next_step(std::uint64_t bytes);
  std::string what_;
  std::uint64_t checked_ = 0;
};

// The report of a block of n elements that the system refused to allocate
// (naming the limit it passes, if one is known); it is kept for
// take_memory_report.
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

// The room the run has left now: the bytes it may still take before it
// passes the smallest of its limits (see above; the limits are read at the
// first call if no large array has read them), and the limit itself for a
// message, for example
//   the limit of the control group "/batch/job12" of 4.00 GB
//   the address-space limit (ulimit -v) of 3.00 GB
//   the memory the system had available (21.40 GB)
// An unknown limit gives no_memory_limit bytes.
inline constexpr std::uint64_t no_memory_limit = ~std::uint64_t{0};
struct MemoryRoom {
  std::uint64_t bytes = no_memory_limit;
  std::string limit;
};
MemoryRoom memory_room();

// Address space that the run will take beside its arrays (the buffers and
// stacks of threads that have not started yet): kept out of reach of the
// arrays under an address-space limit, less what the run has mapped beside
// its large arrays since the call.
void set_address_space_reserve(std::uint64_t bytes);

// Bytes held in large blocks now (their whole sizes, written or not).
std::uint64_t large_blocks_held();

// The most the run has held resident so far (VmHWM of /proc/self/status),
// in bytes; 0 when the system does not say.
std::uint64_t resident_peak();

// Gives the whole pages within the count reals at p back to the system
// (the reals at either end that share a page with other data are kept).
// For blocks whose values are no longer needed before the block is freed
// or filled afresh, so that a large block stops holding memory as soon as
// its parts are done with (a page written again takes memory again).
// The values there are lost, and nothing is promised of what the pages
// read afterwards: nothing may read them before writing them again. They
// read zero where the system took them back, but the call may leave any
// of them as they were: the system refuses locked pages, and takes the
// huge pages of a mapping that the C library makes under the user's
// allocator settings (GLIBC_TUNABLES=glibc.malloc.hugetlb=2) back only
// whole, reporting success for the rest. A failure costs memory, never a
// value, so it is not reported.
void release_pages(double* p, std::int64_t count);

// Tests replace the memory of the system by a figure of their own: the run
// may grow by bytes beyond what it held at the first reading after the
// call, with no other limit (none: read the system again).
void set_memory_available_for_tests(std::optional<std::uint64_t> bytes);
// Tests read the files of the system below a folder of their own, a fake
// tree: <root>/proc/meminfo, <root>/proc/self/cgroup, <root>/proc/self/statm
// and the control groups under <root>/sys/fs/cgroup (none: the system's).
void set_memory_root_for_tests(std::optional<std::string> root);

}  // namespace tarsil::base
