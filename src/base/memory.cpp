#include "base/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/stops.h"

namespace tarsil::base {

namespace {

constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

std::atomic<std::uint64_t> held{0};

std::mutex state_mutex;  // guards what follows
std::vector<SizeOrigin> origins;
std::string pending_report;
std::optional<std::uint64_t> test_available;
std::optional<std::uint64_t> read_available;

// "MemAvailable:  23871880 kB" of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_available() {
  std::ifstream in("/proc/meminfo");
  for (std::string key; in >> key;) {
    std::uint64_t kb = 0;
    std::string unit;
    if (!(in >> kb)) return std::nullopt;
    std::getline(in, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number_in(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;  // "max": no limit
  try {
    return std::stoull(word);
  } catch (...) {
    return std::nullopt;
  }
}

// The room left under the memory limit of the run's control group (the
// unified hierarchy, else the memory controller of the older one).
std::optional<std::uint64_t> cgroup_room() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    std::optional<std::uint64_t> limit, used;
    if (controllers.empty()) {
      limit = number_in("/sys/fs/cgroup" + path + "/memory.max");
      used = number_in("/sys/fs/cgroup" + path + "/memory.current");
    } else if (controllers == "memory" || controllers.find("memory,") == 0 ||
               controllers.find(",memory") != std::string::npos) {
      limit = number_in("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
      used = number_in("/sys/fs/cgroup/memory" + path + "/memory.usage_in_bytes");
    }
    if (limit && *limit < (std::uint64_t{1} << 60)) return *limit > used.value_or(0) ? *limit - used.value_or(0) : 0;
  }
  return std::nullopt;
}

std::uint64_t available_locked() {
  if (test_available) return *test_available;
  if (!read_available) {
    std::uint64_t a = meminfo_available().value_or(no_limit);
    if (const std::optional<std::uint64_t> room = cgroup_room(); room && *room < a) a = *room;
    read_available = a;
  }
  return *read_available;
}

std::string gigabytes(long double bytes) {
  char s[32];
  std::snprintf(s, sizeof s, "%.2Lf GB", bytes / 1073741824.0L);
  return s;
}

// The lines that name the sizes the user set that the array is sized by.
std::string origin_lines_locked(std::int64_t n) {
  std::string lines;
  for (const SizeOrigin& o : origins) {
    if (o.value < 1000000 || o.value < n / 4096) continue;
    const std::string line = "\n ... sized by " + o.where + "\n ... " + o.remedy;
    if (lines.find(line) == std::string::npos) lines += line;  // a size and one derived from it
  }
  if (lines.empty()) lines = "\n ... free memory on this machine or run the analysis on one with more memory";
  return lines;
}

std::string what_is_needed(std::int64_t n, std::size_t elem_bytes, const std::string& name) {
  return " Not enough memory for the array \"" + (name.empty() ? std::string("(unnamed)") : name) + "\": " +
         std::to_string(n) + " elements of " + std::to_string(elem_bytes) + " bytes need " +
         gigabytes(static_cast<long double>(n) * static_cast<long double>(elem_bytes));
}

}  // namespace

std::uint64_t hold_large_block(std::int64_t n, std::size_t elem_bytes, const std::string& name) {
  const long double wanted = static_cast<long double>(n) * static_cast<long double>(elem_bytes);
  if (wanted < static_cast<long double>(large_block_bytes)) return 0;
  const auto bytes = static_cast<std::uint64_t>(wanted);
  std::lock_guard<std::mutex> lock(state_mutex);
  const std::uint64_t available = available_locked();
  const std::uint64_t before = held.load();
  if (available != no_limit && wanted + static_cast<long double>(before) > static_cast<long double>(available)) {
    pending_report = what_is_needed(n, elem_bytes, name) + "\n ... the run holds " + gigabytes(before) +
                     " in other large arrays, and the system had " + gigabytes(available) + " available" +
                     origin_lines_locked(n);
    throw OutOfMemory(pending_report);
  }
  held += bytes;
  return bytes;
}

void release_large_block(std::uint64_t bytes) { held -= bytes; }

std::string refused_allocation_report(std::int64_t n, std::size_t elem_bytes, const std::string& name) {
  std::lock_guard<std::mutex> lock(state_mutex);
  const std::uint64_t available = available_locked();
  pending_report = what_is_needed(n, elem_bytes, name) + "\n ... the system refused them" +
                   (available == no_limit ? std::string() : " (it had " + gigabytes(available) + " available)") +
                   origin_lines_locked(n);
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

std::uint64_t system_memory_available() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return available_locked();
}

std::uint64_t large_blocks_held() { return held.load(); }

void release_pages(double* p, std::int64_t count) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (p == nullptr || count <= 0 || page == 0) return;
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t to = from + static_cast<std::uintptr_t>(count) * sizeof(double);
  const std::uintptr_t first = (from + page - 1) / page * page, last = to / page * page;
  if (last <= first) return;
  // A call that fails leaves the pages as they were, which costs memory
  // but no value.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void set_memory_available_for_tests(std::optional<std::uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(state_mutex);
  test_available = bytes;
}

}  // namespace tarsil::base
