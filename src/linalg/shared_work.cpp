#include "linalg/shared_work.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/memory.h"
#include "base/stops.h"
#include "services/trzroutines.h"

namespace tarsil::shared_work {

namespace {

struct SharedWork {
  base::Vec<double> array{"shared work"};
  bool held = false;       // kept for the next evaluation
  std::int64_t dirty = 0;  // leading reals that may hold values other than zero
  std::int64_t taken = 0;  // reals of the last take
};
SharedWork work;

// Allocates v with count reals, through the allocation report under name.
void allocate(base::Vec<double>& v, std::int64_t count, const char* name) {
  const std::int32_t dims[1] = {static_cast<std::int32_t>(std::min<std::int64_t>(count, 2147483647))};
  std::int32_t status = 0;
  try {
    v.allocate(1, count);
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  trz_noalloc(status, name, static_cast<std::int32_t>(std::string(name).size()), 1, dims);
}

void free_array() {
  work.array.deallocate();
  work.dirty = 0;
  work.held = false;
}

// The whole pages of a beyond its first keep reals go back to the system
// and read zero; the reals beyond keep on the pages at either end that stay
// are cleared, so that only the first keep reals may hold values.
void drop_beyond(base::Vec<double>& a, std::int64_t keep) {
  const std::int64_t m = a.size();
  if (keep >= m) return;
  double* const x = a.data();
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(x + keep), to = reinterpret_cast<std::uintptr_t>(x + m);
  const std::uintptr_t first = page > 0 ? (from + page - 1) / page * page : to;
  const std::uintptr_t last = page > 0 ? to / page * page : to;
  if (last > first) {
    base::release_pages(x + keep, m - keep);
    std::fill(x + keep, reinterpret_cast<double*>(first), 0.0);
    std::fill(reinterpret_cast<double*>(last), x + m, 0.0);
  } else {
    std::fill(x + keep, x + m, 0.0);
  }
}

}  // namespace

double* take(std::int64_t count, const char* tag) {
  count = std::max<std::int64_t>(count, 1);
  work.taken = count;
  if (!work.held) return nullptr;
  if (!work.array.allocated() || work.array.size() < count) {
    work.array.deallocate();
    work.dirty = 0;
    allocate(work.array, count, tag);
  }
  work.dirty = std::max(work.dirty, count);
  return work.array.data();
}

Lent lend(base::Vec<double>& v, std::int64_t count, const char* name) {
  count = std::max<std::int64_t>(count, 1);
  const std::int64_t adjoints = count;
  v.deallocate();
  // Room for the next factorisation as well, so that it does not map the
  // array afresh.
  count = std::max(count, work.taken);
  if (work.array.allocated() && work.array.size() >= count) {
    const std::string own = v.name();
    v.swap(work.array);
    v.set_name(own);
    work.array.set_name("shared work");
    std::int64_t dirty = std::min(work.dirty, v.size());
    // What the factorisation took beyond the adjoints is not needed by the
    // sweep: its pages go back, so that the sweep holds no more than fresh
    // adjoints would (the next factorisation takes them again).
    if (v.size() > adjoints) {
      drop_beyond(v, adjoints);
      dirty = std::min(dirty, adjoints);
    }
    return Lent{false, dirty};
  }
  free_array();
  allocate(v, count, name);
  return Lent{true, 0};
}

void give_back(base::Vec<double>& v, std::int64_t keep) {
  work.array.deallocate();
  if (keep <= 0 || !v.allocated()) {
    v.deallocate();
    free_array();
    return;
  }
  const std::string own = v.name();
  work.array.swap(v);
  work.array.set_name("shared work");
  v.deallocate();
  v.set_name(own);
  work.dirty = work.array.size();
  if (keep < work.array.size()) {
    drop_beyond(work.array, keep);
    work.dirty = keep;
  }
  work.held = true;
}

void release() {
  free_array();
  work.taken = 0;
}

std::int64_t size() { return work.array.allocated() ? work.array.size() : 0; }
bool held() { return work.held; }
std::int64_t last_take() { return work.taken; }

}  // namespace tarsil::shared_work
