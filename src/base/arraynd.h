// Owning arrays of N indices, a(i, j, k, l), first index fastest, each
// index with its own lower bound; bound-checked in the checked build like
// Vec and Mat. Allocation failures stop the run with "alloc <name>".
#pragma once

#include <array>
#include <string>

#include "base/array.h"

namespace tarsil::base {

template <class T, int N>
class ArrayND {
 public:
  ArrayND() = default;
  explicit ArrayND(std::string name) : v_(std::move(name)) {}

  // Index d runs from lo[d] to hi[d] (empty when hi[d] < lo[d]); the
  // elements are value-initialised.
  void allocate(const std::array<index_t, N>& lo, const std::array<index_t, N>& hi) {
    index_t total = 1;
    for (int d = 0; d < N; ++d) {
      lo_[d] = lo[d];
      ext_[d] = hi[d] >= lo[d] ? hi[d] - lo[d] + 1 : 0;
      total *= ext_[d];
    }
    v_.allocate(1, total);
  }
  void deallocate() {
    v_.deallocate();
    ext_.fill(0);
  }
  bool allocated() const { return v_.allocated(); }
  index_t lbound(int dim) const { return lo_[dim - 1]; }
  index_t ubound(int dim) const { return lo_[dim - 1] + ext_[dim - 1] - 1; }
  index_t size() const { return v_.allocated() ? v_.size() : 0; }
  const std::string& name() const { return v_.name(); }
  void fill(const T& x) { v_.fill(x); }
  T* data() { return v_.data(); }

  template <class... I>
  T& operator()(I... i) {
    static_assert(sizeof...(I) == N, "wrong number of indices");
    return v_.data()[offset({static_cast<index_t>(i)...})];
  }
  template <class... I>
  const T& operator()(I... i) const {
    static_assert(sizeof...(I) == N, "wrong number of indices");
    return v_.data()[offset({static_cast<index_t>(i)...})];
  }

 private:
  index_t offset(const std::array<index_t, N>& idx) const {
#ifdef TARSIL_CHECKED
    if (!v_.allocated()) detail::unallocated_error(v_.name());
    for (int d = 0; d < N; ++d) {
      if (idx[d] < lo_[d] || idx[d] >= lo_[d] + ext_[d]) {
        std::string where = v_.name() + " (";
        for (int e = 0; e < N; ++e) where += (e ? "," : "") + std::to_string(idx[e]);
        detail::vec_bound_error(where + ") index " + std::to_string(d + 1), idx[d], lo_[d],
                                lo_[d] + ext_[d] - 1);
      }
    }
#endif
    index_t off = 0;
    for (int d = N - 1; d >= 0; --d) off = off * ext_[d] + (idx[d] - lo_[d]);
    return off;
  }

  Vec<T> v_;
  std::array<index_t, N> lo_{}, ext_{};
};

}  // namespace tarsil::base
