// Owning three-index arrays, a(i, j, k), first index fastest, every index
// from 1; bound-checked in the checked build like Vec and Mat.
#pragma once

#include <string>

#include "base/array.h"

namespace tarsil::base {

template <class T>
class Arr3 {
 public:
  Arr3() = default;
  explicit Arr3(std::string name) : v_(std::move(name)) {}

  // Extents n1 x n2 x n3 (an extent below 0 counts as 0), value-initialised.
  void allocate(index_t n1, index_t n2, index_t n3) {
    n1_ = n1 > 0 ? n1 : 0;
    n2_ = n2 > 0 ? n2 : 0;
    n3_ = n3 > 0 ? n3 : 0;
    v_.allocate(1, n1_ * n2_ * n3_);
  }
  void deallocate() {
    v_.deallocate();
    n1_ = n2_ = n3_ = 0;
  }
  bool allocated() const { return v_.allocated(); }
  index_t extent(int dim) const { return dim == 1 ? n1_ : dim == 2 ? n2_ : n3_; }
  const std::string& name() const { return v_.name(); }
  void fill(const T& x) { v_.fill(x); }

  T& operator()(index_t i, index_t j, index_t k) {
    check(i, j, k);
    return v_.data()[offset(i, j, k)];
  }
  const T& operator()(index_t i, index_t j, index_t k) const {
    check(i, j, k);
    return v_.data()[offset(i, j, k)];
  }
  // Elements (1.., j, k): one list of the first index.
  T* col(index_t j, index_t k) {
    check(1, j, k);
    return v_.data() + offset(1, j, k);
  }
  const T* col(index_t j, index_t k) const {
    check(1, j, k);
    return v_.data() + offset(1, j, k);
  }

 private:
  index_t offset(index_t i, index_t j, index_t k) const {
    return (i - 1) + n1_ * ((j - 1) + n2_ * (k - 1));
  }
  void check(index_t i, index_t j, index_t k) const {
#ifdef TARSIL_CHECKED
    if (!v_.allocated()) detail::unallocated_error(v_.name());
    if (i < 1 || i > (n1_ > 0 ? n1_ : 1) || j < 1 || j > n2_ || k < 1 || k > n3_)
      detail::vec_bound_error(v_.name() + " (" + std::to_string(i) + "," + std::to_string(j) +
                                  "," + std::to_string(k) + ")",
                              offset(i, j, k) + 1, 1, n1_ * n2_ * n3_);
#else
    (void)i;
    (void)j;
    (void)k;
#endif
  }

  Vec<T> v_;
  index_t n1_ = 0, n2_ = 0, n3_ = 0;
};

}  // namespace tarsil::base
