// Whether the user-supplied relationship inverses are positive definite,
// asked by the refusals of equations that could not be factorised: a dense
// Cholesky factor for the smaller inverses, the sparse factorisation of the
// equations (approximate minimum degree order, symbolic and numeric factor)
// on the inverse alone for the larger ones.
#include "equations/ordering/gin_posdef.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/memory.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/ordering/eqnorders.h"
#include "linalg/blas_lapack.h"
#include "linalg/ggsfct.h"
#include "relationships/ginverse.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"

namespace tarsil {

namespace gin_posdef_internal {

namespace {

// Off-diagonal elements of the Cholesky factor of the graph xadj/adj
// (1-based, full adjacency) in the order perm/invp: the elimination tree
// and the row subtrees, in time and memory of the order of the factor.
std::int64_t factor_elements(std::int32_t n, const std::vector<std::int32_t>& xadj, const std::vector<std::int32_t>& adj,
                             const std::vector<std::int32_t>& perm, const std::vector<std::int32_t>& invp) {
  std::vector<std::int32_t> parent(static_cast<std::size_t>(n) + 1, 0), ancestor(static_cast<std::size_t>(n) + 1, 0),
      mark(static_cast<std::size_t>(n) + 1, 0);
  auto at = [](std::int32_t i) { return static_cast<std::size_t>(i); };
  for (std::int32_t k = 1; k <= n; ++k) {
    const std::int32_t node = perm[at(k)];
    for (std::int32_t p = xadj[at(node)]; p < xadj[at(node) + 1]; ++p) {
      std::int32_t i = invp[at(adj[at(p)])];
      while (i != 0 && i < k) {
        const std::int32_t next = ancestor[at(i)];
        ancestor[at(i)] = k;
        if (next == 0) parent[at(i)] = k;
        i = next;
      }
    }
  }
  std::int64_t total = 0;
  for (std::int32_t k = 1; k <= n; ++k) {
    mark[at(k)] = k;
    const std::int32_t node = perm[at(k)];
    for (std::int32_t p = xadj[at(node)]; p < xadj[at(node) + 1]; ++p) {
      std::int32_t j = invp[at(adj[at(p)])];
      while (j != 0 && j < k && mark[at(j)] != k) {
        mark[at(j)] = k;
        ++total;
        j = parent[at(j)];
      }
    }
  }
  return total;
}

// The factorisation reports a failing pivot by its place in the order,
// which means nothing to the user: the refusal names the level instead.
class QuietOutput {
 public:
  QuietOutput() : old_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~QuietOutput() { std::cout.rdbuf(old_); }
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  std::ostringstream sink_;
  std::streambuf* old_;
};

}  // namespace

SparseCheck sparse_check_elements(std::int32_t n, const std::vector<std::int32_t>& cols,
                                  const std::vector<std::int32_t>& rows, const std::vector<double>& values) {
  SparseCheck result;
  if (n < 1) return result;
  auto at = [](std::int64_t i) { return static_cast<std::size_t>(i); };
  const std::size_t count = values.size();
  // The full adjacency, 1-based (position 0 unused): the neighbours of
  // level i at adj(xadj(i) .. xadj(i + 1) - 1).
  std::vector<double> diagonal(at(n) + 1, 0.0);
  std::vector<std::int32_t> xadj(at(n) + 2, 0);
  std::int64_t off = 0;
  for (std::size_t e = 0; e < count; ++e) {
    if (cols[e] == rows[e]) {
      diagonal[at(cols[e])] = values[e];
      continue;
    }
    ++xadj[at(cols[e]) + 1];
    ++xadj[at(rows[e]) + 1];
    ++off;
  }
  if (2 * off + 2 * std::int64_t{n} + 1 > std::int64_t{2147483647} - 1) {
    result.formed = false;
    return result;
  }
  xadj[1] = 1;
  for (std::int32_t i = 1; i <= n; ++i) xadj[at(i) + 1] += xadj[at(i)];
  std::vector<std::int32_t> adj(at(2 * off) + 1, 0);
  {
    std::vector<std::int32_t> fill(xadj.begin(), xadj.end());
    for (std::size_t e = 0; e < count; ++e) {
      if (cols[e] == rows[e]) continue;
      adj[at(fill[at(cols[e])]++)] = rows[e];
      adj[at(fill[at(rows[e])]++)] = cols[e];
    }
  }
  // The order: the library destroys its copy of the graph, and wants room
  // beyond it for the elimination.
  std::vector<std::int32_t> perm(at(n) + 1, 0), invp(at(n) + 1, 0);
  {
    const std::int64_t used = 2 * off;
    const std::int64_t room = std::min<std::int64_t>(used + used / 5 + 2 * std::int64_t{n} + 1, 2147483646);
    std::vector<std::int32_t> pe(at(n)), iw(at(room) + 1, 0), len(at(n)), nv(at(n)), next(at(n)), head(at(n)),
        degree(at(n)), w(at(n));
    for (std::int32_t i = 1; i <= n; ++i) {
      pe[at(i) - 1] = xadj[at(i)];
      len[at(i) - 1] = xadj[at(i) + 1] - xadj[at(i)];
    }
    std::copy(adj.begin() + 1, adj.end(), iw.begin());
    std::int32_t pfree = static_cast<std::int32_t>(used) + 1, ncmpa = 0;
    amd(n, pe.data(), iw.data(), len.data(), static_cast<std::int32_t>(room), pfree, nv.data(), next.data(),
        perm.data() + 1, head.data(), invp.data() + 1, degree.data(), ncmpa, w.data());
  }
  result.factor_elements = factor_elements(n, xadj, adj, perm, invp);
  if (result.factor_elements > max_factor_elements) {
    result.formed = false;
    return result;
  }
  // The symbolic factor: its subscripts never outnumber its elements.
  const auto room = static_cast<std::int32_t>(std::max<std::int64_t>(result.factor_elements, 1));
  base::Vec<std::int64_t> ixvec1(n + 1, "gin ixvec1");
  base::Vec<std::int32_t> ixvec2(n + 1, "gin ixvec2"), ixsub(room, "gin ixsub");
  std::int64_t maxlnz = 0;
  std::int32_t maxsub = room, flag = 0;
  ssmbfct(n, xadj.data() + 1, adj.data() + 1, perm.data() + 1, invp.data() + 1, ixvec1.data(), maxlnz, ixvec2.data(),
          ixsub.data(), maxsub, flag);
  std::vector<std::int32_t>().swap(adj);
  std::vector<std::int32_t>().swap(xadj);
  // The values scaled to a unit diagonal, in the order.
  base::Vec<double> xspars(std::max<std::int64_t>(maxlnz, 1), "gin xspars"), dia(n, "gin dia");
  for (std::int32_t i = 1; i <= n; ++i) dia(invp[at(i)]) = 1.0;
  for (std::size_t e = 0; e < count; ++e) {
    if (cols[e] == rows[e]) continue;
    const std::int32_t a = invp[at(cols[e])], b = invp[at(rows[e])];
    const std::int32_t col = std::min(a, b), row = std::max(a, b);
    const std::int64_t p0 = ixvec1(col), p1 = ixvec1(col + 1);
    const std::int64_t s0 = ixvec2(col) - p0;
    // Rows ascend within a column.
    std::int64_t lo = p0, hi = p1;
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (ixsub(s0 + mid) < row)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < p1 && ixsub(s0 + lo) == row)
      xspars(lo) = values[e] / std::sqrt(diagonal[at(cols[e])] * diagonal[at(rows[e])]);
  }
  std::int32_t iflag = 0;
  {
    const QuietOutput quiet;
    ggsfct(0, n, ixvec1, xspars, ixvec2, ixsub, dia, iflag, pivot_floor, false);
  }
  if (iflag != 0) result.failed_level = perm[at(iflag)];
  return result;
}

}  // namespace gin_posdef_internal

namespace {

std::string not_positive_definite(const std::string& file, std::int32_t k, std::int32_t level) {
  return " The user inverse \"" + file + "\" of \"" + std::string(base::trim_right(model.krandom(k))) +
         "\" is not positive definite (its Cholesky factor fails at the level of code " +
         std::to_string(levels.rn_codes(level, k, 1)) + ")";
}

// The level where the dense factor of the inverse of n levels fails, 0 when
// it is positive definite.
std::int32_t dense_check(std::int32_t k, std::int32_t n, std::string& name) {
  std::vector<double> a(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
  ginverse_internal::GinFile f(k);
  name = f.name();
  std::int32_t c = 0, r = 0;
  double v = 0.0;
  while (f.next(c, r, v)) a[static_cast<std::size_t>(c - 1) * static_cast<std::size_t>(n) + (r - 1)] = v;
  int order = n, info = 0;
  dpotrf_("L", &order, a.data(), &order, &info, 1);
  return info > 0 ? info : 0;
}

}  // namespace

std::vector<std::string> user_inverses_not_positive_definite(bool* proven) {
  std::vector<std::string> lines;
  if (proven != nullptr) *proven = true;
  const GeninverseBlock& gi = geninverse;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (base::trim_right(model.kovrnd(k)) != "GIN") continue;
    if (gi.ggkernel && gi.gkernel.allocated() && gi.gkernel(k)) continue;
    const std::int32_t n = levels.rn_nlev.allocated() ? levels.rn_nlev(k, 1) : 0;
    if (n < 1) continue;
    std::string name;
    if (n <= max_order_tested) {
      const std::int32_t level = dense_check(k, n, name);
      if (level == 0) continue;
      lines.push_back(not_positive_definite(name, k, level));
      lines.push_back(" ... the inverse of a relationship matrix has positive eigenvalues only: check the file");
      continue;
    }
    gin_posdef_internal::SparseCheck check;
    check.formed = false;
    try {
      std::vector<std::int32_t> cols, rows;
      std::vector<double> values;
      {
        ginverse_internal::GinFile f(k);
        name = f.name();
        std::int32_t c = 0, r = 0;
        double v = 0.0;
        while (f.next(c, r, v)) {
          cols.push_back(c);
          rows.push_back(r);
          values.push_back(v);
        }
      }
      check = gin_posdef_internal::sparse_check_elements(n, cols, rows, values);
    } catch (const std::bad_alloc&) {
      check.formed = false;
    } catch (const std::length_error&) {
      check.formed = false;
    } catch (const OutOfMemory&) {
      // An array of the factor that the memory of the run cannot hold: said
      // below, its report is not the run's.
      (void)base::take_memory_report();
      check.formed = false;
    }
    if (check.formed && check.failed_level == 0) continue;
    if (check.formed) {
      lines.push_back(not_positive_definite(name, k, check.failed_level));
      lines.push_back(" ... the inverse of a relationship matrix has positive eigenvalues only: check the file");
      continue;
    }
    if (proven != nullptr) *proven = false;
    if (name.empty()) name = ginverse_internal::gin_name(k, ".gin");
    std::string size;
    if (check.factor_elements > 0) size = " (" + std::to_string(check.factor_elements) + " elements)";
    lines.push_back(" The user inverse \"" + name + "\" of \"" + std::string(base::trim_right(model.krandom(k))) + "\" (" +
                    std::to_string(n) + " levels) may not be positive definite:");
    lines.push_back(" ... its Cholesky factor" + size + " could not be formed to check it: check the file");
  }
  return lines;
}

}  // namespace tarsil
