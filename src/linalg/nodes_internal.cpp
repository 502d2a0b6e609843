/*
 * Validates the sparse factor's arrays and supernode partition before raw pointers are used on
 * them, and supplies work buffers. A caller first takes a Store from view, then hands it to
 * check_partition, whose extents can size the buffers. The Store borrows the arrays' memory, so it
 * is valid only while they are neither reallocated nor freed. Structural failures all end in
 * refuse, which does not return.
 */
#include "linalg/nodes_internal.h"

#include <algorithm>
#include <new>
#include <string>

#include "base/format.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"

namespace tarsil::nodes_internal {

namespace {
// The first line says in words what could not be done and why, the
// second its figures, the last where the program found it (a fault of the
// program, not of the input).
[[noreturn]] void refuse(const char* routine, const std::string& what, const std::string& detail) {
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, "The factor of the equations could not be formed: " + what);
  errl.set(2, detail);
  errl.set(3, std::string(" ... a fault of the program, found by the factorisation (") + routine + ")");
  write_errlines(1, 3, true);
  throw ProgrammedStop("exit");  // not reached: write_errlines has stopped the run
}
}  // namespace

// For n below 1 the result has null pointers and no array is examined.
Store view(const char* routine, std::int32_t n, const base::Vec<std::int64_t>& ixvec1, base::Vec<double>& xspars,
           const base::Vec<std::int32_t>& ixvec2, const base::Vec<std::int32_t>& ixsub, base::Vec<double>& dia) {
  Store s;
  s.n = n;
  if (n < 1) return s;
  bool fits = ixvec1.allocated() && ixvec1.lbound() == 1 && ixvec1.size() >= n + 1 && ixvec2.allocated() &&
              ixvec2.lbound() == 1 && ixvec2.size() >= n && dia.allocated() && dia.lbound() == 1 && dia.size() >= n &&
              ixsub.lbound() == 1 && xspars.lbound() == 1;
  // Tested only after the allocation and size checks pass, because it reads ixvec1(1) and ixvec1(n
  // + 1). The latter minus 1 is the position of the last stored value.
  if (fits) fits = ixvec1(1) == 1 && ixvec1(n + 1) - 1 <= xspars.size();
  if (!fits)
    refuse(routine, "its store does not hold the equations", base::list_line("... order of the equations =", n));
  s.v1 = ixvec1.data();
  s.v2 = ixvec2.data();
  s.sub = ixsub.data();
  s.x = xspars.data();
  s.d = dia.data();
  return s;
}

Extents check_partition(const char* routine, const Store& s, std::int32_t nnode, const base::Vec<std::int32_t>& inode) {
  Extents e;
  if (nnode < 1) return e;
  bool fits = inode.allocated() && inode.lbound() == 1 && inode.size() >= static_cast<base::index_t>(nnode) + 1 &&
              inode(1) == s.n && inode(nnode + 1) == 0;
  std::int32_t bad = 0;
  for (std::int32_t k = 1; fits && k <= nnode; ++k) {
    // Supernodes are numbered from the last columns down: with inode = 5, 3, 0, supernode 1 covers
    // columns 4..5 and supernode 2 covers 1..3.
    const std::int32_t j2 = inode(k), j1 = inode(k + 1) + 1;
    // Requires inode to fall strictly without going below 0. Starting from inode(1) = n, this
    // keeps every column used below within 1..n.
    if (j1 > j2 || j1 < 1) {
      fits = false;
      bad = k;
      break;
    }
    for (std::int32_t j = j1; j < j2; ++j) {
      // Rows ascend and exceed j, so j2 - j of them running from j + 1 to
      // j2 are exactly the rows j+1 .. j2.
      const std::int64_t m = s.count(j);
      const std::int32_t* r = s.rows(j);
      // The count is compared first so that neither r[0] nor r[j2 - j - 1] is read beyond the
      // column's rows.
      if (m < j2 - j || r[0] != j + 1 || r[j2 - j - 1] != j2) {
        fits = false;
        bad = k;
        break;
      }
    }
    const std::int64_t w = j2 - j1 + 1, b = s.count(j2);
    e.wmax = std::max(e.wmax, w);
    e.bmax = std::max(e.bmax, b);
    // Kept apart from wmax and bmax, which may come from different supernodes: blocks of 10 x 2
    // and 3 x 5 give bmax 10 and wmax 5, yet the largest block is 10 x 2.
    if (b * w > e.bw_rows * e.bw_cols) {
      e.bw_rows = b;
      e.bw_cols = w;
    }
  }
  if (!fits) {
    // bad stays 0 when the overall test of inode failed and the loop never ran; inode is then not
    // indexed for the message.
    const std::string detail =
        bad > 0 ? base::list_line("... supernode", bad, "columns", inode(bad + 1) + 1, "to", inode(bad))
                : base::list_line("... number of supernodes =", nnode, " order =", s.n);
    refuse(routine, "the supernode partition does not fit the structure of the factor", detail);
  }
  return e;
}

// Negative extents count as 0, and an empty buffer is returned as a null pointer without any
// report.
std::unique_ptr<double[]> buffer(const char* name, std::int64_t rows, std::int64_t cols) {
  const std::int64_t count = std::max<std::int64_t>(rows, 0) * std::max<std::int64_t>(cols, 0);
  std::unique_ptr<double[]> p;
  // The nothrow form yields null on failure, so the shortage reaches trz_noalloc instead of
  // raising bad_alloc.
  if (count > 0) p.reset(new (std::nothrow) double[static_cast<std::size_t>(count)]);
  if (count > 0 && !p) {
    const std::int32_t dims[2] = {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols)};
    trz_noalloc(1, name, static_cast<std::int32_t>(std::string(name).size()), 2, dims);
  }
  return p;
}

void missing_element(const char* routine, std::int32_t row, std::int32_t col) {
  refuse(routine, "the structure of the factor has no place for an element it fills",
         base::list_line("... row and column =", row, col));
}

}  // namespace tarsil::nodes_internal
