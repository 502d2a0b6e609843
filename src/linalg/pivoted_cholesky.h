// The Cholesky factorisation of a small dense symmetric matrix with its
// rows in a pivot order, given or chosen largest remaining diagonal first,
// and the caller's rule for a pivot below its limit: the one factorisation
// of the covariance matrices, their checks and their repairs.
//
// The matrix is reached through at(a, b), a reference to the element of
// rows a and b (the same element as at(b, a)); the factorisation overwrites
// it in place: for the pivots taken, at(order(k), order(k)) becomes the
// diagonal element of the factor at step k and at(order(i), order(k)),
// i > k, the element below it; the rows after the last step hold what is
// left of the matrix given the rows taken. order(k) is a reference to the
// row of step k (1..n).
//
// Columns are formed right-looking, each element updated once per step in
// the order of the steps, so the factor equals, to the bit, the one formed
// column by column with dot products in the same order (the build does not
// contract multiplications and additions).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tarsil {

// Rows in a pivot order, numbered from 1: the natural order or one given.
class RowOrder {
 public:
  explicit RowOrder(std::int32_t n) {
    for (std::int32_t i = 1; i <= n; ++i) rows_.push_back(i);
  }
  explicit RowOrder(std::vector<std::int32_t> rows) : rows_(std::move(rows)) {}
  std::int32_t& operator()(std::int32_t k) { return rows_[static_cast<std::size_t>(k - 1)]; }
  const std::vector<std::int32_t>& rows() const { return rows_; }

 private:
  std::vector<std::int32_t> rows_;
};

// The element accessor of a symmetric matrix m held in its lower triangle.
template <class M>
auto lower_triangle(M& m) {
  return [&m](std::int32_t i, std::int32_t j) -> double& { return i >= j ? m(i, j) : m(j, i); };
}

// Any row may be a pivot.
struct AnyRow {
  bool operator()(std::int32_t) const { return true; }
};

// Factorises steps columns (steps <= n). choose: each step takes the row
// left with the largest diagonal (the first of equals), among the rows
// left that eligible(row) admits when there is one such; else the order
// stands as given. judge(k, row, pivot) decides on each pivot before it is
// taken: the value to take (0: the row of the factor is 0), or none to
// stop before step k. Returns the number of pivots taken.
template <class At, class Order, class Judge, class Eligible = AnyRow>
std::int32_t pivoted_cholesky(At&& at, Order&& order, std::int32_t n, std::int32_t steps, bool choose, Judge&& judge,
                              Eligible&& eligible = Eligible{}) {
  for (std::int32_t k = 1; k <= steps; ++k) {
    if (choose) {
      bool any = false;
      for (std::int32_t i = k; i <= n && !any; ++i) any = eligible(order(i));
      std::int32_t ipiv = 0;
      for (std::int32_t i = k; i <= n; ++i) {
        if (any && !eligible(order(i))) continue;
        if (ipiv == 0 || at(order(i), order(i)) > at(order(ipiv), order(ipiv))) ipiv = i;
      }
      if (ipiv != k) std::swap(order(k), order(ipiv));
    }
    const std::int32_t r = order(k);
    const std::optional<double> pivot = judge(k, r, at(r, r));
    if (!pivot) return k - 1;
    const double l = std::sqrt(*pivot);
    at(r, r) = l;
    if (l == 0.0) {  // a pivot taken as 0: its row of the factor is 0, the rows left stay as they are
      for (std::int32_t i = k + 1; i <= n; ++i) at(r, order(i)) = 0.0;
      continue;
    }
    for (std::int32_t i = k + 1; i <= n; ++i) {
      const std::int32_t ri = order(i);
      double& e = at(r, ri);
      if (e == 0.0) continue;
      e /= l;
      for (std::int32_t j = k + 1; j <= i; ++j) at(ri, order(j)) -= e * at(r, order(j));
    }
  }
  return steps;
}

// What a factorisation does with a pivot below its limit.
enum class SmallPivot {
  stop,   // stops before it
  raise,  // takes the limit in its place
  take,   // takes it as it stands when positive (stops at one of 0 or below)
  zero,   // takes 0: its row of the factor is 0
};

// The judge of a limit and the rule below it; notes the first pivot below
// the limit (a value that is not a number is below every limit).
struct PivotLimit {
  double limit = 0.0;
  SmallPivot below = SmallPivot::stop;
  std::int32_t first_small = 0;  // the step of the first pivot below the limit, 0 when none is
  double small_value = 0.0;      // its value
  std::optional<double> operator()(std::int32_t k, std::int32_t, double pivot) {
    if (pivot >= limit) return pivot;
    if (first_small == 0) {
      first_small = k;
      small_value = pivot;
    }
    switch (below) {
      case SmallPivot::raise:
        return limit;
      case SmallPivot::take:
        if (pivot > 0.0) return pivot;
        return std::nullopt;
      case SmallPivot::zero:
        return 0.0;
      case SmallPivot::stop:
        break;
    }
    return std::nullopt;
  }
};

// The judge that refuses a pivot of 0 or below, or one that is not finite.
inline std::optional<double> positive_finite_pivot(std::int32_t, std::int32_t, double pivot) {
  if (!(pivot > 0.0) || !std::isfinite(pivot)) return std::nullopt;
  return pivot;
}

}  // namespace tarsil
