// Column-wise sparse Cholesky factorisation (left-looking, one linked list of
// waiting columns per row, a dense accumulator row) with an optional dense
// trailing block.
#include "linalg/ggsfct.h"

#include <cmath>
#include <iostream>

#include "base/format.h"
#include "base/stops.h"
#include "linalg/dense_blocks.h"
#include "services/trzroutines.h"
#include "state/sparse.h"

namespace tarsil {

namespace ggsfct_internal {

// Arguments and work arrays of one call of ggsfct.
struct Work {
  std::int32_t ndense;
  std::int32_t n;
  const base::Vec<std::int64_t>& ixvec1;
  base::Vec<double>& xspars;
  const base::Vec<std::int32_t>& ixvec2;
  const base::Vec<std::int32_t>& ixsub;
  base::Vec<double>& dia;
  base::Vec<double> srow{"srow"};          // accumulator of the column in hand, by row
  base::Vec<std::int32_t> link{"link"};    // heads of the lists of waiting columns, and their links
  base::Vec<std::int64_t> first{"first"};  // next value of a waiting column still to be applied
  base::Vec<std::int32_t> jvec{"jvec"};    // rows of one sparse column within the dense block
};

// Tests the modified diagonal d of column j against tol. On success dia(j)
// becomes its square root and r the reciprocal; a value that is not a
// number passes. On failure iflag = j, and the caller says what it means
// for its matrix (nothing is written here).
bool check_pivot(Work& w, std::int32_t j, double d, double tol, std::int32_t& iflag, double& r) {
  if (d < tol) {
    iflag = j;
    return false;
  }
  const double s = std::sqrt(d);
  w.dia(j) = s;
  r = 1.0 / s;
  return true;
}

// Subtracts from the dense block the modifications of the sparse columns
// 1..nsparse: for each such column the symmetric outer product of its values
// in the rows n1..n, columns in ascending order.
void adjust_ttt4(Work& w, std::int32_t nsparse, std::int32_t n1) {
  try {
    w.jvec.allocate(1, w.ndense);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc jvec");
  }
  base::Mat<double>& t = sparse.ttt2;
  for (std::int32_t k = 1; k <= nsparse; ++k) {
    const std::int64_t p0 = w.ixvec1(k), p1 = w.ixvec1(k + 1) - 1;
    if (p1 < p0) continue;
    // Rows ascend, so the values in rows n1..n are the tail of the column.
    const std::int64_t s0 = w.ixvec2(k) - p0;
    std::int64_t p = p1 + 1;
    while (p > p0 && w.ixsub(s0 + p - 1) >= n1) --p;
    std::int32_t nn = 0;
    for (std::int64_t q = p; q <= p1; ++q) {
      ++nn;
      w.jvec(nn) = w.ixsub(s0 + q);
      w.srow(nn) = w.xspars(q);
    }
    for (std::int32_t a = 1; a <= nn; ++a) {
      const double sa = w.srow(a);
      double* col = t.ptr(n1, w.jvec(a));  // col[r - n1] is ttt2(r, jvec(a))
      for (std::int32_t b = a; b <= nn; ++b) col[w.jvec(b) - n1] -= w.srow(b) * sa;
    }
  }
  w.jvec.deallocate();
}

// Factorises the last ndense columns as one dense block once the columns
// before them are final, and writes the factor back into the store. The
// block's factor stays in sparse.ttt2. A block that is not positive
// definite is the failure of the matrix, as a sparse pivot is: iflag gets
// the column whose pivot failed and nothing is written back.
void dense_fact(Work& w, std::int32_t& iflag) {
  const std::int32_t n1 = w.n - w.ndense + 1;
  dense_blocks::hold_ttt2(n1, w.n);
  base::Mat<double>& t = sparse.ttt2;
  for (std::int32_t j = n1; j <= w.n; ++j) {
    t(j, j) = w.dia(j);
    const std::int64_t s0 = w.ixvec2(j) - w.ixvec1(j);
    for (std::int64_t p = w.ixvec1(j); p < w.ixvec1(j + 1); ++p) t(w.ixsub(s0 + p), j) = w.xspars(p);
  }
  adjust_ttt4(w, w.n - w.ndense, n1);
  const int info = dense_blocks::potrf_lower(w.ndense, t.data(), w.ndense, true);
  if (info > 0) {
    iflag = n1 + info - 1;
    return;
  }
  if (info != 0) lapack_rank(info, 6, "GGSFCT", 6, "DPOTRF", false);
  for (std::int32_t j = n1; j <= w.n; ++j) {
    w.dia(j) = t(j, j);
    const std::int64_t s0 = w.ixvec2(j) - w.ixvec1(j);
    for (std::int64_t p = w.ixvec1(j); p < w.ixvec1(j + 1); ++p) w.xspars(p) = t(w.ixsub(s0 + p), j);
  }
}

}  // namespace ggsfct_internal

void ggsfct(std::int32_t ndense, std::int32_t n, const base::Vec<std::int64_t>& ixvec1,
            base::Vec<double>& xspars, const base::Vec<std::int32_t>& ixvec2,
            const base::Vec<std::int32_t>& ixsub, base::Vec<double>& dia, std::int32_t& iflag,
            double tol, bool progress) {
  using namespace ggsfct_internal;
  Work w{ndense, n, ixvec1, xspars, ixvec2, ixsub, dia};
  const std::int32_t len = n < 1 ? 0 : n;
  try {
    w.srow.allocate(1, len);
    w.link.allocate(1, len);
    w.first.allocate(1, len);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc ggsfct");
  }
  iflag = 0;  // link and srow start at zero
  const std::int32_t m = n - ndense;
  static const base::Format progress_line("(a,i12)");
  bool complete = true;
  for (std::int32_t j = 1; j <= m; ++j) {
    if (progress && j % sparse.gsfct_int == 0) std::cout << progress_line(sparse.gsfct_mess, j);
    // Gather the modifications of the earlier columns that wait on row j.
    double s = 0.0;
    std::int32_t k = w.link(j);
    while (k != 0) {
      const std::int32_t newk = w.link(k);
      const std::int64_t kfirst = w.first(k);
      const double ljk = xspars(kfirst);
      s += ljk * ljk;
      const std::int64_t istrt = kfirst + 1, istop = ixvec1(k + 1) - 1;
      if (istop >= istrt) {
        w.first(k) = istrt;
        std::int64_t i = ixvec2(k) + (kfirst - ixvec1(k)) + 1;
        const std::int32_t isub = ixsub(i);
        w.link(k) = w.link(isub);
        w.link(isub) = k;
        for (std::int64_t p = istrt; p <= istop; ++p, ++i) w.srow(ixsub(i)) += xspars(p) * ljk;
      }
      k = newk;
    }
    double r = 0.0;
    if (!check_pivot(w, j, dia(j) - s, tol, iflag, r)) {
      complete = false;
      break;
    }
    // The column itself, and its place on the list of its first row.
    const std::int64_t istrt = ixvec1(j), istop = ixvec1(j + 1) - 1;
    if (istop >= istrt) {
      w.first(j) = istrt;
      std::int64_t i = ixvec2(j);
      const std::int32_t isub = ixsub(i);
      w.link(j) = w.link(isub);
      w.link(isub) = j;
      for (std::int64_t p = istrt; p <= istop; ++p, ++i) {
        const std::int32_t row = ixsub(i);
        xspars(p) = (xspars(p) - w.srow(row)) * r;
        w.srow(row) = 0.0;
      }
    }
  }
  if (complete && ndense >= 1) dense_fact(w, iflag);
}

}  // namespace tarsil
