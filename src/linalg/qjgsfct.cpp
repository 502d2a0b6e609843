// The column factorisation in three further loop orders: right-looking,
// left-looking over every earlier column, and left-looking with a resume
// position for every earlier column. None keeps a dense block; each reports
// a failed pivot with one line and returns the failing column.
#include <cmath>
#include <iostream>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "linalg/ggsfct.h"
#include "state/options.h"
#include "state/sparse.h"

namespace tarsil {

namespace qjgsfct_internal {

template <class T>
void take(base::Vec<T>& v, std::int32_t n) {
  try {
    v.allocate(1, n < 1 ? 0 : n);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc mygsfct");
  }
}

// The pivot test of the three routines: true when d passes (a value that
// is not a number passes), otherwise the failure line and iflag = j.
bool pivot_passes(std::int32_t j, double d, double tol, std::int32_t& iflag) {
  if (d < tol) {
    std::cout << base::list_line("QJGSFCT invalid pivot - at row", j, d);
    iflag = j;
    return false;
  }
  return true;
}

void progress(std::int32_t j) {
  static const base::Format line("(a,i12)");
  if (options.verbose && j % sparse.gsfct_int == 0) std::cout << line(sparse.gsfct_mess, j);
}

}  // namespace qjgsfct_internal

void qjgsfct(std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
             const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub,
             base::Vec<double>& dia, std::int32_t& iflag, double tol) {
  using namespace qjgsfct_internal;
  base::Vec<std::int32_t> icol("icol");
  base::Vec<double> srow("srow");
  take(icol, n);
  take(srow, n);
  iflag = 0;
  for (std::int32_t j = 1; j <= n; ++j) {
    progress(j);
    double d = dia(j);
    if (!pivot_passes(j, d, tol, iflag)) break;
    d = std::sqrt(d);
    dia(j) = d;
    // Scale the column and keep its rows and values.
    std::int32_t m = 0;
    std::int64_t s = ixvec2(j);
    for (std::int64_t v = ixvec1(j); v < ixvec1(j + 1); ++v, ++s) {
      ++m;
      icol(m) = ixsub(s);
      srow(m) = xspars(v) / d;
      xspars(v) = srow(m);
    }
    // Subtract the column's products from the later columns at once.
    for (std::int32_t k = 1; k <= m; ++k) {
      const std::int32_t i = icol(k);
      const double t = srow(k);
      dia(i) = dia(i) + (-t) * t;
      if (k == m) continue;
      std::int32_t q = k + 1;
      std::int64_t si = ixvec2(i);
      for (std::int64_t v = ixvec1(i); v < ixvec1(i + 1); ++v, ++si) {
        if (ixsub(si) != icol(q)) continue;
        xspars(v) = xspars(v) + (-t) * srow(q);
        if (++q > m) break;
      }
    }
  }
}

void qjgsfct_left(std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
                  const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub,
                  base::Vec<double>& dia, std::int32_t& iflag, double tol) {
  using namespace qjgsfct_internal;
  base::Vec<std::int32_t> jvec("jvec");
  base::Vec<double> srow("srow");
  take(jvec, n);
  take(srow, n);
  iflag = 0;
  std::int32_t marked = 0;  // the column whose rows jvec holds (0 none)
  std::vector<std::int32_t> with_values;  // the finished columns that have stored values, in order
  for (std::int32_t j = 1; j <= n; ++j) {
    progress(j);
    double s = 0.0;
    std::int32_t m = 0;
    if (ixvec1(j + 1) > ixvec1(j)) {
      // jvec holds only the places of this column's rows: the marks of the
      // previous column are taken away row by row.
      if (marked > 0) {
        std::int64_t sm = ixvec2(marked);
        for (std::int64_t v = ixvec1(marked); v < ixvec1(marked + 1); ++v, ++sm) jvec(ixsub(sm)) = 0;
      }
      std::int64_t sj = ixvec2(j);
      for (std::int64_t v = ixvec1(j); v < ixvec1(j + 1); ++v, ++sj) {
        ++m;
        jvec(ixsub(sj)) = m;
        srow(m) = xspars(v);
      }
      marked = j;
    }
    for (const std::int32_t i : with_values) {
      double t = 0.0;
      std::int64_t si = ixvec2(i);
      for (std::int64_t v = ixvec1(i); v < ixvec1(i + 1); ++v, ++si) {
        const std::int32_t r = ixsub(si);
        if (r == j) {
          t = xspars(v);
          s += t * t;
        } else if (r > j) {
          if (t == 0.0) break;
          // A row that the column does not hold has no place to take the
          // product (only possible when the structure lacks fill).
          const std::int32_t place = jvec(r);
          if (place > 0) srow(place) -= t * xspars(v);
        }
      }
    }
    double d = dia(j) - s;
    if (!pivot_passes(j, d, tol, iflag)) break;
    d = std::sqrt(d);
    dia(j) = d;
    std::int32_t k = 0;
    for (std::int64_t v = ixvec1(j); v < ixvec1(j + 1); ++v) xspars(v) = srow(++k) / d;
    if (m > 0) with_values.push_back(j);
  }
}

void qjgsfct_left2(std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
                   const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub,
                   base::Vec<double>& dia, std::int32_t& iflag, double tol) {
  using namespace qjgsfct_internal;
  base::Vec<double> srow("srow");
  base::Vec<std::int64_t> jvec("jvec");
  base::Vec<std::int64_t> kvec("kvec");
  base::Vec<std::int32_t> touched("touched");  // rows of srow that the column in hand has used
  base::Vec<std::int32_t> mark("mark");        // mark(r) = j once row r is in that list
  take(srow, n);
  take(jvec, n);
  take(kvec, n);
  take(touched, n);
  take(mark, n);
  std::vector<std::int32_t> active;  // finished columns with values still to apply, in order
  iflag = 0;
  for (std::int32_t j = 1; j <= n; ++j) {
    if (options.verbose && j % 20000 == 0) std::cout << base::list_line("Factorise MMM", j);
    double s = 0.0;
    std::int32_t ntouched = 0;
    // The earlier columns with values still to apply, in order; a column
    // whose resume position has passed its last value leaves the list.
    std::size_t kept = 0;
    for (std::size_t a = 0; a < active.size(); ++a) {
      const std::int32_t i = active[a];
      const std::int64_t last = ixvec1(i + 1) - 1;
      if (jvec(i) > last) continue;
      active[kept++] = i;
      if (ixsub(kvec(i)) > j) continue;
      double t = 0.0;
      std::int64_t si = kvec(i);
      for (std::int64_t v = jvec(i); v <= last; ++v, ++si) {
        const std::int32_t r = ixsub(si);
        if (r < j) continue;
        if (r == j) {
          jvec(i) = v + 1;
          kvec(i) = si + 1;
          t = xspars(v);
          if (t == 0.0) break;
          s += t * t;
        } else {
          if (t == 0.0) {
            jvec(i) = v;
            kvec(i) = si;
            break;
          }
          // srow starts each column at zero: only the rows touched for the
          // previous column are cleared, not the whole range j..n.
          if (mark(r) != j) {
            mark(r) = j;
            touched(++ntouched) = r;
          }
          srow(r) += t * xspars(v);
        }
      }
    }
    active.resize(kept);
    double d = dia(j) - s;
    if (!pivot_passes(j, d, tol, iflag)) break;
    d = std::sqrt(d);
    dia(j) = d;
    if (ixvec1(j + 1) > ixvec1(j)) {
      active.push_back(j);
      jvec(j) = ixvec1(j);
      kvec(j) = ixvec2(j);
      std::int64_t sj = ixvec2(j);
      for (std::int64_t v = ixvec1(j); v < ixvec1(j + 1); ++v, ++sj) xspars(v) = (xspars(v) - srow(ixsub(sj))) / d;
    }
    for (std::int32_t q = 1; q <= ntouched; ++q) srow(touched(q)) = 0.0;
  }
}

}  // namespace tarsil
