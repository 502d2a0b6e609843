#include "linalg/shared_work.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/memory.h"
#include "base/stops.h"
#include "services/trzroutines.h"
#include "state/sparse.h"

namespace tarsil::shared_work {

namespace {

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
  sparse.work.array.deallocate();
  sparse.work.held = false;
}

// The whole pages of a beyond its first keep reals go back to the system
// (their values are of no use to anyone: see the head of the header).
void drop_beyond(base::Vec<double>& a, std::int64_t keep) {
  if (keep < a.size()) base::release_pages(a.data() + keep, a.size() - keep);
}

// Moves the array between the shared work and a lent vector, each keeping
// its own name.
void hand_over(base::Vec<double>& from, base::Vec<double>& to) {
  const std::string from_name = from.name(), to_name = to.name();
  to.deallocate();
  to.swap(from);
  to.set_name(to_name);
  from.set_name(from_name);
}

}  // namespace

double* take(std::int64_t count, const char* tag) {
  SparseBlock::SharedWork& work = sparse.work;
  count = std::max<std::int64_t>(count, 1);
  work.taken = count;
  // Lent, the array is the sweep's: the factorisation takes blocks of its
  // own rather than a second array beside it.
  if (!work.held || work.lent) return nullptr;
  if (!work.array.allocated() || work.array.size() < count) {
    work.array.deallocate();
    allocate(work.array, count, tag);
  }
  return work.array.data();
}

Lend::Lend(base::Vec<double>& v, std::int64_t count, const char* name) : v_(v) {
  SparseBlock::SharedWork& work = sparse.work;
  // A second lend would take a second array beside the first (the first
  // lend stays as it is).
  if (work.lent) internal_fault("the work array of the factorisation is lent to a sweep already: a second lend is refused");
  work.lent = true;
  count = std::max<std::int64_t>(count, 1);
  const std::int64_t adjoints = count;
  v.deallocate();
  // Room for the next factorisation as well, so that it does not map the
  // array afresh.
  count = std::max(count, work.taken);
  if (work.array.allocated() && work.array.size() >= count) {
    hand_over(work.array, v);
    // What the factorisation took beyond the adjoints is not needed by the
    // sweep: its pages go back, so that the sweep holds no more than fresh
    // adjoints would (the next factorisation takes them again).
    drop_beyond(v, adjoints);
    return;
  }
  free_array();
  allocate(v, count, name);
  fresh_ = true;
}

Lend::~Lend() {
  if (lent_) give_back(0);
}

void Lend::give_back(std::int64_t keep) {
  SparseBlock::SharedWork& work = sparse.work;
  lent_ = false;
  work.lent = false;
  work.array.deallocate();
  if (keep <= 0 || !v_.allocated()) {
    v_.deallocate();
    free_array();
    return;
  }
  hand_over(v_, work.array);
  drop_beyond(work.array, keep);
  work.held = true;
}

void blocks_done() {
  SparseBlock::SharedWork& work = sparse.work;
  if (work.held && work.array.allocated()) drop_beyond(work.array, std::max<std::int64_t>(sparse.maxlnz, 1));
}

void release() {
  free_array();
  sparse.work.taken = 0;
}

std::int64_t size() { return sparse.work.array.allocated() ? sparse.work.array.size() : 0; }
bool held() { return sparse.work.held; }
std::int64_t last_take() { return sparse.work.taken; }

}  // namespace tarsil::shared_work
