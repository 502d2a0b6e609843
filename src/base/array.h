// Owning arrays indexed as the formulas write them.
//
// Vec<T> holds elements lo..hi (lo = 1 unless given). Mat<T> holds a matrix
// column by column (a(i, j), leading dimension = number of rows), with row
// and column lower bounds 1 unless given. Both carry a name that appears in
// messages. In the checked build (TARSIL_CHECKED) every access is checked
// against the bounds; a violation reports the array's name, the index and
// the bounds, prints a traceback and stops the run. The release build does
// no checks.
//
// Allocation failures never escape as std::bad_alloc: they stop the run
// with the report of base/memory.h as the stop text (an OutOfMemory stop:
// "Not enough memory for the array "<name>": ...", the limit and what to
// give), and so does an array that the memory of the system cannot hold
// with the large arrays the run holds already. Bound and shape faults
// are InternalFault stops.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "base/memory.h"
#include "base/stops.h"

namespace tarsil::base {

using index_t = std::int64_t;

namespace detail {
[[noreturn]] void vec_bound_error(const std::string& name, index_t i, index_t lo, index_t hi);
[[noreturn]] void mat_bound_error(const std::string& name, index_t i, index_t j, index_t lo1,
                                  index_t hi1, index_t lo2, index_t hi2);
[[noreturn]] void unallocated_error(const std::string& name);
[[noreturn]] void alloc_error(const std::string& name, index_t count, std::size_t elem_bytes);
[[noreturn]] void shape_error(const std::string& name, const char* what);

// Numbers are held in zeroed storage from calloc: the system hands large
// blocks over as zero pages, so memory that is never written is never
// touched, and a block that is filled afterwards is written once, not
// twice. Other element types are value-initialised by new.
template <class T>
inline constexpr bool zero_storage = std::is_arithmetic_v<T> && alignof(T) <= alignof(std::max_align_t);

// Frees a block and gives back the bytes it held among the large blocks of
// the run.
template <class T>
struct ElementsDelete {
  std::uint64_t held = 0;
  void operator()(T* p) const noexcept {
    if (held != 0) release_large_block(held);
    if constexpr (zero_storage<T>) {
      std::free(p);
    } else {
      delete[] p;
    }
  }
};

template <class T>
using Elements = std::unique_ptr<T[], ElementsDelete<T>>;

template <class T>
Elements<T> allocate_elements(index_t n, const std::string& name) {
  if (n < 0) shape_error(name, "negative extent");
  if (n == 0) return nullptr;
  // No object may exceed PTRDIFF_MAX bytes (the bound new[] enforces).
  if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(T)) alloc_error(name, n, sizeof(T));
  // A large block is checked against the memory of the system first.
  const std::uint64_t held =
      static_cast<std::uint64_t>(n) >= large_block_bytes / sizeof(T) ? hold_large_block(n, sizeof(T), name) : 0;
  if constexpr (zero_storage<T>) {
    void* p = std::calloc(static_cast<std::size_t>(n), sizeof(T));
    if (p == nullptr) {
      if (held != 0) release_large_block(held);
      alloc_error(name, n, sizeof(T));
    }
    return Elements<T>(static_cast<T*>(p), ElementsDelete<T>{held});
  } else {
    try {
      return Elements<T>(new T[static_cast<std::size_t>(n)](), ElementsDelete<T>{held});
    } catch (const std::bad_alloc&) {
      if (held != 0) release_large_block(held);
      alloc_error(name, n, sizeof(T));
    } catch (const std::length_error&) {
      if (held != 0) release_large_block(held);
      alloc_error(name, n, sizeof(T));
    }
  }
}
}  // namespace detail

template <class T>
class Vec {
 public:
  Vec() = default;
  explicit Vec(std::string name) : name_(std::move(name)) {}
  // Elements 1..n.
  explicit Vec(index_t n, std::string name = "") : name_(std::move(name)) { allocate(1, n); }
  // Elements lo..hi (empty when hi < lo).
  Vec(index_t lo, index_t hi, std::string name) : name_(std::move(name)) { allocate(lo, hi); }

  Vec(const Vec& o) : name_(o.name_) {
    allocate(o.lo_, o.hi_);
    std::copy(o.begin(), o.end(), begin());
  }
  Vec& operator=(const Vec& o) {
    if (this != &o) {
      Vec tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Vec(Vec&& o) noexcept { swap(o); }
  Vec& operator=(Vec&& o) noexcept {
    swap(o);
    return *this;
  }
  void swap(Vec& o) noexcept {
    std::swap(name_, o.name_);
    std::swap(data_, o.data_);
    std::swap(lo_, o.lo_);
    std::swap(hi_, o.hi_);
    std::swap(allocated_, o.allocated_);
  }

  void allocate(index_t n) { allocate(1, n); }
  void allocate(index_t lo, index_t hi) {
    index_t n = hi >= lo ? hi - lo + 1 : 0;
    data_ = detail::allocate_elements<T>(n, name_);
    lo_ = lo;
    hi_ = lo + n - 1;
    allocated_ = true;
  }
  // Allocates lo..hi with every element set to v.
  void assign(index_t lo, index_t hi, const T& v) {
    allocate(lo, hi);
    fill(v);
  }
  // Keeps the elements that fit, new elements are value-initialised.
  void resize(index_t hi) {
    Vec tmp(lo_, hi, name_);
    index_t last = std::min(hi, hi_);
    for (index_t i = lo_; i <= last; ++i) tmp.data_[i - lo_] = std::move(data_[i - lo_]);
    swap(tmp);
  }
  void deallocate() {
    data_.reset();
    lo_ = 1;
    hi_ = 0;
    allocated_ = false;
  }

  bool allocated() const { return allocated_; }
  index_t size() const { return hi_ - lo_ + 1; }
  bool empty() const { return size() == 0; }
  index_t lbound() const { return lo_; }
  index_t ubound() const { return hi_; }
  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

  T& operator()(index_t i) {
    check(i);
    return data_[i - lo_];
  }
  const T& operator()(index_t i) const {
    check(i);
    return data_[i - lo_];
  }

  // Raw storage, for BLAS calls and hot inner loops.
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  // Pointer to element i (i may be one past the end).
  T* ptr(index_t i) {
    check_ptr(i);
    return data_.get() + (i - lo_);
  }
  const T* ptr(index_t i) const {
    check_ptr(i);
    return data_.get() + (i - lo_);
  }

  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size(); }
  const T* begin() const { return data_.get(); }
  const T* end() const { return data_.get() + size(); }

  void fill(const T& v) { std::fill(begin(), end(), v); }

 private:
  void check(index_t i) const {
#ifdef TARSIL_CHECKED
    if (!allocated_) detail::unallocated_error(name_);
    if (i < lo_ || i > hi_) detail::vec_bound_error(name_, i, lo_, hi_);
#else
    (void)i;
#endif
  }
  void check_ptr(index_t i) const {
#ifdef TARSIL_CHECKED
    if (!allocated_) detail::unallocated_error(name_);
    if (i < lo_ || i > hi_ + 1) detail::vec_bound_error(name_, i, lo_, hi_);
#else
    (void)i;
#endif
  }

  std::string name_;
  detail::Elements<T> data_;
  index_t lo_ = 1;
  index_t hi_ = 0;
  bool allocated_ = false;
};

template <class T>
class Mat {
 public:
  Mat() = default;
  explicit Mat(std::string name) : name_(std::move(name)) {}
  // Rows 1..m, columns 1..n.
  Mat(index_t m, index_t n, std::string name = "") : name_(std::move(name)) { allocate(1, m, 1, n); }
  // Rows lo1..hi1, columns lo2..hi2.
  Mat(index_t lo1, index_t hi1, index_t lo2, index_t hi2, std::string name)
      : name_(std::move(name)) {
    allocate(lo1, hi1, lo2, hi2);
  }

  Mat(const Mat& o) : name_(o.name_) {
    allocate(o.lo1_, o.hi1_, o.lo2_, o.hi2_);
    std::copy(o.begin(), o.end(), begin());
  }
  Mat& operator=(const Mat& o) {
    if (this != &o) {
      Mat tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Mat(Mat&& o) noexcept { swap(o); }
  Mat& operator=(Mat&& o) noexcept {
    swap(o);
    return *this;
  }
  void swap(Mat& o) noexcept {
    std::swap(name_, o.name_);
    std::swap(data_, o.data_);
    std::swap(lo1_, o.lo1_);
    std::swap(hi1_, o.hi1_);
    std::swap(lo2_, o.lo2_);
    std::swap(hi2_, o.hi2_);
    std::swap(allocated_, o.allocated_);
  }

  void allocate(index_t m, index_t n) { allocate(1, m, 1, n); }
  void allocate(index_t lo1, index_t hi1, index_t lo2, index_t hi2) {
    index_t m = hi1 >= lo1 ? hi1 - lo1 + 1 : 0;
    index_t n = hi2 >= lo2 ? hi2 - lo2 + 1 : 0;
    if (m > 0 && n > INT64_MAX / m) detail::shape_error(name_, "too many elements");
    data_ = detail::allocate_elements<T>(m * n, name_);
    lo1_ = lo1;
    hi1_ = lo1 + m - 1;
    lo2_ = lo2;
    hi2_ = lo2 + n - 1;
    allocated_ = true;
  }
  void assign(index_t m, index_t n, const T& v) {
    allocate(1, m, 1, n);
    fill(v);
  }
  void deallocate() {
    data_.reset();
    lo1_ = lo2_ = 1;
    hi1_ = hi2_ = 0;
    allocated_ = false;
  }

  bool allocated() const { return allocated_; }
  index_t rows() const { return hi1_ - lo1_ + 1; }
  index_t cols() const { return hi2_ - lo2_ + 1; }
  index_t size() const { return rows() * cols(); }
  index_t ld() const { return rows(); }
  index_t lbound(int dim) const { return dim == 1 ? lo1_ : lo2_; }
  index_t ubound(int dim) const { return dim == 1 ? hi1_ : hi2_; }
  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

  T& operator()(index_t i, index_t j) {
    check(i, j);
    return data_[offset(i, j)];
  }
  const T& operator()(index_t i, index_t j) const {
    check(i, j);
    return data_[offset(i, j)];
  }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  // Pointer to element (i, j); the column continues below it.
  T* ptr(index_t i, index_t j) {
    check(i, j);
    return data_.get() + offset(i, j);
  }
  const T* ptr(index_t i, index_t j) const {
    check(i, j);
    return data_.get() + offset(i, j);
  }
  // Pointer to the first element of column j.
  T* col(index_t j) { return ptr(lo1_, j); }
  const T* col(index_t j) const { return ptr(lo1_, j); }

  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size(); }
  const T* begin() const { return data_.get(); }
  const T* end() const { return data_.get() + size(); }

  void fill(const T& v) { std::fill(begin(), end(), v); }

 private:
  index_t offset(index_t i, index_t j) const { return (i - lo1_) + (j - lo2_) * rows(); }
  void check(index_t i, index_t j) const {
#ifdef TARSIL_CHECKED
    if (!allocated_) detail::unallocated_error(name_);
    if (i < lo1_ || i > hi1_ || j < lo2_ || j > hi2_)
      detail::mat_bound_error(name_, i, j, lo1_, hi1_, lo2_, hi2_);
#else
    (void)i;
    (void)j;
#endif
  }

  std::string name_;
  detail::Elements<T> data_;
  index_t lo1_ = 1, hi1_ = 0, lo2_ = 1, hi2_ = 0;
  bool allocated_ = false;
};

// a takes the bounds of b (unallocated when b is); its elements are
// value-initialised when it is allocated anew, kept when it has them
// already.
template <class T>
void shape_like(Vec<T>& a, const Vec<T>& b) {
  if (!b.allocated()) {
    a.deallocate();
    return;
  }
  if (a.allocated() && a.lbound() == b.lbound() && a.ubound() == b.ubound()) return;
  a.deallocate();
  a.allocate(b.lbound(), b.ubound());
}
template <class T>
void shape_like(Mat<T>& a, const Mat<T>& b) {
  if (!b.allocated()) {
    a.deallocate();
    return;
  }
  if (a.allocated() && a.lbound(1) == b.lbound(1) && a.ubound(1) == b.ubound(1) && a.lbound(2) == b.lbound(2) &&
      a.ubound(2) == b.ubound(2))
    return;
  a.deallocate();
  a.allocate(b.lbound(1), b.ubound(1), b.lbound(2), b.ubound(2));
}

}  // namespace tarsil::base
