#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/stops.h"

namespace tarsil::base {

namespace {

std::atomic<std::uint64_t> held{0};

std::mutex state_mutex;  // guards what follows
std::vector<SizeOrigin> origins;
std::string pending_report;
std::optional<std::uint64_t> test_available;
std::optional<std::string> test_root;
// The address space kept for the threads (set_address_space_reserve), and
// what the run had mapped and held in large arrays when it was set.
std::uint64_t reserve_bytes = 0, reserve_mapped = 0, reserve_held = 0;

std::string gigabytes(long double bytes) {
  char s[32];
  std::snprintf(s, sizeof s, "%.2Lf GB", bytes / 1073741824.0L);
  return s;
}

// Below the tests' fake tree, or the system's own files.
std::string system_file(const std::string& path) { return test_root.value_or("") + path; }

// What the run holds now: its anonymous resident memory (the arrays; the
// pages of files it maps are the system's cache), and its address space.
struct Usage {
  std::uint64_t resident = 0;
  std::uint64_t mapped = 0;
};

Usage own_usage() {
  std::ifstream in(system_file("/proc/self/statm"));
  std::uint64_t size = 0, resident = 0, shared = 0;
  if (!(in >> size >> resident >> shared)) return {};
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t page = page_size > 0 ? static_cast<std::uint64_t>(page_size) : 4096;
  return {(resident > shared ? resident - shared : 0) * page, size * page};
}

// "MemAvailable:  23871880 kB" of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_available() {
  std::ifstream in(system_file("/proc/meminfo"));
  for (std::string key; in >> key;) {
    std::uint64_t kb = 0;
    std::string unit;
    if (!(in >> kb)) return std::nullopt;
    std::getline(in, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number_of(const std::string& word) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;  // "max": no limit
  try {
    return std::stoull(word);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> number_in(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  return number_of(word);
}

// The value of key in a file of "key value" lines (memory.stat).
std::optional<std::uint64_t> stat_value(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string k, v; in >> k >> v;)
    if (k == key) return number_of(v);
  return std::nullopt;
}

// A limit on the memory the run may hold: with what it holds, at most
// capacity bytes. A control group's limit is shared with the others in the
// group (their usage less the file cache, which the system gives back
// under the limit), the memory available with the rest of the system.
struct MemoryLimit {
  std::uint64_t capacity = 0;
  std::string group;   // the control group, as /proc/self/cgroup names it; empty: the system
  std::uint64_t limit = 0;  // a group's limit
  std::string kind = "limit";  // of a group: "limit", or the older hierarchy's "memory and swap limit"
};

// Limits of a resident size above this are none (the older hierarchy says
// "no limit" with a number near 2^63).
constexpr std::uint64_t no_group_limit = std::uint64_t{1} << 60;

// The limits of the group dir of a hierarchy mounted at mount and of every
// group above it up to the root, from the files max_file (limit) and
// used_file (usage) and the entry cache_key of memory.stat (file cache).
void add_group_limits(std::vector<MemoryLimit>& out, const std::string& mount, std::string dir,
                      const char* max_file, const char* used_file, const char* cache_key, std::uint64_t resident,
                      const char* kind = "limit") {
  for (;;) {
    const std::string path = mount + dir;
    if (const std::optional<std::uint64_t> limit = number_in(path + "/" + max_file); limit && *limit < no_group_limit) {
      const std::uint64_t used = number_in(path + "/" + used_file).value_or(0);
      std::uint64_t cache = stat_value(path + "/memory.stat", cache_key).value_or(0);
      if (std::string(cache_key) == "total_cache" && cache == 0)
        cache = stat_value(path + "/memory.stat", "cache").value_or(0);
      const std::uint64_t own = cache + resident;
      const std::uint64_t others = used > own ? used - own : 0;
      out.push_back({*limit > others ? *limit - others : 0, dir.empty() ? std::string("/") : dir, *limit, kind});
    }
    if (dir.empty() || dir == "/") break;
    dir.erase(dir.rfind('/'));
  }
}

// Every limit of the memory the run may hold: the system's, and those of
// its control groups, of both hierarchies (the unified one on its line
// "0::<group>", the memory controller of the older one on the line that
// names it, with its limit of memory and swap together where the system
// counts swap: that one is the tighter where others in the group have
// pages in swap).
std::vector<MemoryLimit> resident_limits(std::uint64_t resident) {
  std::vector<MemoryLimit> limits;
  if (const std::optional<std::uint64_t> available = meminfo_available())
    limits.push_back({*available + resident, {}, 0});
  std::ifstream in(system_file("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    std::string dir = line.substr(b + 1);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (id == "0" && controllers.empty()) {
      add_group_limits(limits, system_file("/sys/fs/cgroup"), dir, "memory.max", "memory.current", "file", resident);
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      const std::string mount = system_file("/sys/fs/cgroup/memory");
      add_group_limits(limits, mount, dir, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_cache", resident);
      add_group_limits(limits, mount, dir, "memory.memsw.limit_in_bytes", "memory.memsw.usage_in_bytes",
                       "total_cache", resident, "memory and swap limit");
    }
  }
  return limits;
}

// The limits of what the run holds, read once (at the first large array).
std::optional<std::vector<MemoryLimit>> read_limits;

const std::vector<MemoryLimit>& limits_locked(const Usage& now) {
  if (!read_limits) {
    if (test_available)
      read_limits = std::vector<MemoryLimit>{{*test_available + now.resident, {}, 0}};
    else
      read_limits = resident_limits(now.resident);
  }
  return *read_limits;
}

// The address-space limit (the soft one), if the run has one; the tests'
// figures and trees have none.
std::optional<std::uint64_t> address_space_limit() {
  if (test_available || test_root) return std::nullopt;
  struct rlimit r {};
  if (::getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(r.rlim_cur);
}

// How many SizedForTheWorstCase scopes of this thread are open.
thread_local int worst_case_depth = 0;

// The innermost SizedBy scope of this thread.
thread_local const SizedBy* sized_by = nullptr;

// The room that the innermost RoomBeside scope of this thread keeps.
thread_local std::uint64_t beside_bytes = 0;
thread_local std::string beside_what;

std::uint64_t left_of(std::uint64_t capacity, std::uint64_t used) { return capacity > used ? capacity - used : 0; }

// The tightest of the run's limits now: the one that leaves the least
// room, with its line for a report (" ... the run holds ..., and ...").
struct Tightest {
  std::uint64_t room = no_memory_limit;
  // The same for a block sized for the worst case: the smallest of the
  // memory limits whole, beside the room under the address-space limit.
  std::uint64_t bound_room = no_memory_limit;
  std::string bound_line, bound_remedy;
  std::string limit;  // the limit, as MemoryRoom gives it
  std::string line;   // the report line, without its " ... "
  std::string remedy;
};

Tightest tightest_locked() {
  const Usage now = own_usage();
  Tightest t;
  for (const MemoryLimit& m : limits_locked(now)) {
    const std::uint64_t room = left_of(m.capacity, now.resident);
    if (m.capacity < t.bound_room) {
      t.bound_room = m.capacity;
      t.bound_line = m.group.empty() ? "the memory the system had available (" + gigabytes(m.capacity) + ")"
                                     : "the " + m.kind + " of the control group \"" + m.group + "\" of " +
                                           gigabytes(m.limit) + " (" + gigabytes(m.capacity) + " of it for the run)";
      t.bound_remedy = m.group.empty() ? "free memory on this machine or run the analysis on one with more memory"
                                       : "give the run a larger memory limit (of its job or control group), or run "
                                         "the analysis on a machine with more memory";
    }
    if (room >= t.room) continue;
    t.room = room;
    if (m.group.empty()) {
      t.limit = "the memory the system had available";
      t.line = "the run holds " + gigabytes(now.resident) + ", and the system had " + gigabytes(room) + " available";
      t.remedy = "free memory on this machine or run the analysis on one with more memory";
    } else {
      t.limit = "the " + m.kind + " of the control group \"" + m.group + "\" of " + gigabytes(m.limit);
      t.line = "the run holds " + gigabytes(now.resident) + ", and " + t.limit + " leaves " + gigabytes(room);
      t.remedy = "give the run a larger memory limit (of its job or control group), or run the analysis on a "
                 "machine with more memory";
    }
  }
  if (const std::optional<std::uint64_t> as = address_space_limit()) {
    // What was mapped since the reserve was set, beside the large arrays,
    // was taken from it.
    const std::uint64_t grown = left_of(left_of(now.mapped, reserve_mapped), left_of(held.load(), reserve_held));
    const std::uint64_t kept = left_of(reserve_bytes, grown);
    const std::uint64_t room = left_of(*as, now.mapped + kept);
    if (room < t.bound_room) {
      t.bound_room = room;
      t.bound_line = "the " + gigabytes(room) + " that the address-space limit (ulimit -v) of " + gigabytes(*as) +
                     " leaves";
      t.bound_remedy = "raise or lift the address-space limit (ulimit -v)";
    }
    if (room < t.room) {
      t.room = room;
      t.limit = "the address-space limit (ulimit -v) of " + gigabytes(*as);
      t.line = "the run has mapped " + gigabytes(now.mapped) + " of its address space" +
               (kept > 0 ? " and keeps " + gigabytes(kept) + " for the buffers of its threads" : std::string()) +
               ", and " + t.limit + " leaves " + gigabytes(room);
      t.remedy = "raise or lift the address-space limit (ulimit -v), or run with fewer threads (OMP_NUM_THREADS), "
                 "whose buffers take address space";
    }
  }
  return t;
}

}  // namespace

struct SizedByAccess {
  static const std::string& what(const SizedBy& s) { return s.what_; }
  static std::int64_t user_value(const SizedBy& s) { return s.user_value_; }
};

namespace {

// The lines that name the sizes the user set that the array is sized by,
// or what the run worked out that it is sized by.
std::string origin_lines_locked(std::int64_t n, const std::string& remedy) {
  if (sized_by != nullptr) {
    const std::int64_t value = SizedByAccess::user_value(*sized_by);
    for (const SizeOrigin& o : origins)
      if (value > 0 && o.value == value) return "\n ... sized by " + o.where + "\n ... " + o.remedy;
    return "\n ... sized by " + SizedByAccess::what(*sized_by) + "\n ... " + remedy;
  }
  std::string lines;
  for (const SizeOrigin& o : origins) {
    if (o.value < 1000000 || o.value < n / 4096) continue;
    const std::string line = "\n ... sized by " + o.where + "\n ... " + o.remedy;
    if (lines.find(line) == std::string::npos) lines += line;  // a size and one derived from it
  }
  if (lines.empty()) lines = "\n ... " + remedy;
  return lines;
}

std::string what_is_needed(std::int64_t n, std::size_t elem_bytes, const std::string& name) {
  return " Not enough memory for the array \"" + (name.empty() ? std::string("(unnamed)") : name) + "\": " +
         std::to_string(n) + " elements of " + std::to_string(elem_bytes) + " bytes need " +
         gigabytes(static_cast<long double>(n) * static_cast<long double>(elem_bytes));
}

}  // namespace

bool allocator_set_by_environment(const char* const* envp) {
  static constexpr std::string_view variables[] = {"MALLOC_ARENA_MAX=",        "MALLOC_ARENA_TEST=",
                                                   "MALLOC_MMAP_THRESHOLD_=",  "MALLOC_TRIM_THRESHOLD_=",
                                                   "MALLOC_TOP_PAD_=",         "MALLOC_MMAP_MAX_="};
  for (const char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
    const std::string_view text(*e);
    if (text.starts_with("GLIBC_TUNABLES=") && text.find("glibc.malloc.") != std::string_view::npos) return true;
    for (const std::string_view v : variables)
      if (text.starts_with(v)) return true;
  }
  return false;
}

namespace {
// The trim threshold a ProcessAllocator set (lowered by the scopes of
// PoolTopsGoBack), 0 where none did: the library gives no way to read it.
std::atomic<int> trim_threshold{0};
}  // namespace

ProcessAllocator::ProcessAllocator() {
  if (trim_threshold.load() != 0 || allocator_set_by_environment(environ)) return;
  (void)mallopt(M_ARENA_MAX, allocator_pools);
  (void)mallopt(M_MMAP_THRESHOLD, allocator_own_block_bytes);
  (void)mallopt(M_TRIM_THRESHOLD, allocator_top_bytes);
  trim_threshold = allocator_top_bytes;
  on_ = true;
}

ProcessAllocator::~ProcessAllocator() {
  if (!on_) return;
  (void)mallopt(M_MMAP_THRESHOLD, allocator_library_threshold_bytes);
  (void)mallopt(M_TRIM_THRESHOLD, allocator_library_threshold_bytes);
  trim_threshold = 0;
}

int allocator_trim_threshold() { return trim_threshold.load(); }

PoolTopsGoBack::PoolTopsGoBack() : found_(trim_threshold.load()) {
  if (found_ == 0) return;
  (void)mallopt(M_TRIM_THRESHOLD, allocator_scope_top_bytes);
  trim_threshold = allocator_scope_top_bytes;
}

PoolTopsGoBack::~PoolTopsGoBack() {
  if (found_ == 0) return;
  (void)mallopt(M_TRIM_THRESHOLD, found_);
  trim_threshold = found_;
}

void give_back_free_memory() { (void)malloc_trim(0); }

void give_back_own_pool_top() {
  // A block of 256 KB comes from the thread's pool (below the size mapped on
  // its own) and is large enough that its free makes the library weigh the
  // pool's top against the threshold; volatile, so that the pair is made.
  void* volatile block = std::malloc(std::size_t{256} << 10);
  std::free(block);
}

SizedForTheWorstCase::SizedForTheWorstCase() { ++worst_case_depth; }
SizedForTheWorstCase::~SizedForTheWorstCase() { --worst_case_depth; }

SizedBy::SizedBy(std::string what, std::int64_t user_value)
    : outer_(sized_by), what_(std::move(what)), user_value_(user_value) {
  sized_by = this;
}
SizedBy::~SizedBy() { sized_by = outer_; }

RoomBeside::RoomBeside(std::uint64_t bytes, std::string what)
    : outer_bytes_(beside_bytes), outer_what_(std::move(beside_what)) {
  beside_bytes = bytes;
  beside_what = std::move(what);
}
RoomBeside::~RoomBeside() {
  beside_bytes = outer_bytes_;
  beside_what = std::move(outer_what_);
}

std::uint64_t hold_large_block(std::int64_t n, std::size_t elem_bytes, const std::string& name) {
  const long double wanted = static_cast<long double>(n) * static_cast<long double>(elem_bytes);
  if (wanted < static_cast<long double>(large_block_bytes)) return 0;
  const auto bytes = static_cast<std::uint64_t>(std::min<long double>(wanted, 1.8e19L));
  // The memory the threads' allocations have freed and the C library
  // keeps goes back to the system first: the array then takes its place
  // instead of coming on top of it, and the check counts only what the
  // run holds. (Given back only where the array would raise the run's
  // peak, the pools' free memory crept from iterate to iterate beside the
  // adjoints: four traits of 20,000 animals held 726 MiB at 16 threads
  // against 593.)
  give_back_free_memory();
  std::lock_guard<std::mutex> lock(state_mutex);
  const Tightest t = tightest_locked();
  const bool bound = worst_case_depth > 0;
  const std::uint64_t room = bound ? t.bound_room : t.room;
  const long double beside = bound ? 0.0L : static_cast<long double>(beside_bytes);
  if (room != no_memory_limit && wanted + beside > static_cast<long double>(room)) {
    pending_report = what_is_needed(n, elem_bytes, name) +
                     (beside > 0 ? "\n ... and " + gigabytes(beside) + " beside it for " + beside_what : std::string()) +
                     "\n ... " +
                     (bound ? "the array is sized for the worst case, and even so it is larger than " + t.bound_line
                            : t.line) +
                     origin_lines_locked(n, bound ? t.bound_remedy : t.remedy);
    throw OutOfMemory(pending_report);
  }
  held += bytes;
  return bytes;
}

void release_large_block(std::uint64_t bytes) { held -= bytes; }

void check_memory_for(std::uint64_t bytes, const std::string& what) {
  if (bytes == 0) return;
  const auto fits = [&] {
    std::lock_guard<std::mutex> lock(state_mutex);
    const Tightest t = tightest_locked();
    return t.room == no_memory_limit || bytes <= t.room;
  };
  // The memory the C library keeps from freed allocations goes back to
  // the system only when the need would not fit beside it (the stores
  // checked here are checked often, and giving it back costs time).
  if (fits()) return;
  give_back_free_memory();
  std::lock_guard<std::mutex> lock(state_mutex);
  const Tightest t = tightest_locked();
  if (t.room == no_memory_limit || bytes <= t.room) return;
  const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::uint64_t{1} << 62));
  pending_report = " Not enough memory for " + what + ": " + std::to_string(bytes) + " bytes need " +
                   gigabytes(static_cast<long double>(bytes)) + "\n ... " + t.line + origin_lines_locked(n, t.remedy);
  throw OutOfMemory(pending_report);
}

void GrowthCheck::next_step(std::uint64_t bytes) {
  // The bytes beyond those checked before, and a step more: the run writes
  // them after the check.
  const std::uint64_t from = checked_;
  checked_ = (bytes / step + 1) * step;
  check_memory_for(checked_ - from, what_);
}


std::string refused_allocation_report(std::int64_t n, std::size_t elem_bytes, const std::string& name) {
  std::lock_guard<std::mutex> lock(state_mutex);
  const Tightest t = tightest_locked();
  pending_report = what_is_needed(n, elem_bytes, name) + "\n ... the system refused them" +
                   (t.room == no_memory_limit ? std::string() : "\n ... " + t.line) +
                   origin_lines_locked(n, t.room == no_memory_limit
                                              ? std::string("free memory on this machine or run the analysis on one "
                                                            "with more memory")
                                              : t.remedy);
  return pending_report;
}

void note_size_origin(std::int64_t value, std::string where, std::string remedy) {
  std::lock_guard<std::mutex> lock(state_mutex);
  for (SizeOrigin& o : origins)
    if (o.value == value && o.where == where) return;
  origins.push_back({value, std::move(where), std::move(remedy)});
}

std::optional<SizeOrigin> size_origin_of(std::int64_t value) {
  std::lock_guard<std::mutex> lock(state_mutex);
  for (const SizeOrigin& o : origins)
    if (o.value == value) return o;
  return std::nullopt;
}

void clear_size_origins() {
  std::lock_guard<std::mutex> lock(state_mutex);
  origins.clear();
}

std::string take_memory_report() {
  std::lock_guard<std::mutex> lock(state_mutex);
  std::string r;
  r.swap(pending_report);
  return r;
}

void set_address_space_reserve(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(state_mutex);
  reserve_bytes = bytes;
  reserve_mapped = own_usage().mapped;
  reserve_held = held.load();
}

MemoryRoom memory_room() {
  std::lock_guard<std::mutex> lock(state_mutex);
  const Tightest t = tightest_locked();
  return {t.room, t.limit};
}

std::uint64_t large_blocks_held() { return held.load(); }

std::uint64_t resident_peak() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    path = system_file("/proc/self/status");
  }
  std::ifstream in(path);
  for (std::string key; in >> key;) {
    if (key == "VmHWM:") {
      std::uint64_t kb = 0;
      return in >> kb ? kb * 1024 : 0;
    }
    std::getline(in, key);
  }
  return 0;
}

void release_pages(double* p, std::int64_t count) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (p == nullptr || count <= 0 || page == 0) return;
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t to = from + static_cast<std::uintptr_t>(count) * sizeof(double);
  const std::uintptr_t first = (from + page - 1) / page * page, last = to / page * page;
  if (last <= first) return;
  // A call that fails (or that the system rounds) leaves values in the
  // pages, which costs memory but no value: no caller reads them first.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void set_memory_available_for_tests(std::optional<std::uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(state_mutex);
  test_available = bytes;
  read_limits.reset();
}

void set_memory_root_for_tests(std::optional<std::string> root) {
  std::lock_guard<std::mutex> lock(state_mutex);
  test_root = std::move(root);
  read_limits.reset();
}

}  // namespace tarsil::base
