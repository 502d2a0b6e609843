#include "base/array.h"

#include <sstream>

#include "base/trace.h"

namespace tarsil::base::detail {

namespace {
std::string shown(const std::string& name) { return name.empty() ? std::string("(unnamed)") : name; }
}  // namespace

void vec_bound_error(const std::string& name, index_t i, index_t lo, index_t hi) {
  std::ostringstream m;
  m << "Array bound violated: " << shown(name) << "(" << i << ") outside bounds " << lo << ":" << hi;
  fatal_with_trace(m.str());
}

void mat_bound_error(const std::string& name, index_t i, index_t j, index_t lo1, index_t hi1,
                     index_t lo2, index_t hi2) {
  std::ostringstream m;
  m << "Array bound violated: " << shown(name) << "(" << i << "," << j << ") outside bounds " << lo1
    << ":" << hi1 << "," << lo2 << ":" << hi2;
  fatal_with_trace(m.str());
}

void unallocated_error(const std::string& name) {
  fatal_with_trace("Array not allocated: " + shown(name));
}

void alloc_error(const std::string& name, index_t count, std::size_t elem_bytes) {
  // The stop text is the report itself, in words: that the memory ran out
  // for the array (its name, elements and bytes), the limit where one is
  // known, and what to give (the sizes the user set that it is sized by).
  // A caller that knows what the array holds says so after it.
  throw OutOfMemory(refused_allocation_report(count, elem_bytes, name));
}

void shape_error(const std::string& name, const char* what) {
  fatal_with_trace("Array " + shown(name) + ": " + what);
}

}  // namespace tarsil::base::detail
