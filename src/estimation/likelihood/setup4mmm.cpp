// Set-up of the sparse store of the mixed-model equations: the value arrays
// for the structure that the ordering produced, the right-hand-side and
// solution vectors, and how the factorisation treats the end of the matrix
// (the supernode partition, or a dense trailing block chosen by fill).
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/memory.h"
#include "base/stops.h"
#include "estimation/likelihood/setup4like.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

namespace setup4mmm_internal {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Announces a large one-dimensional array (details mode only).
void announce(const char* name, std::int64_t count) {
  if (!options.details) return;
  const auto lname = static_cast<std::int32_t>(std::string(name).size());
  if (count <= int32_max) {
    const std::int32_t dims[1] = {static_cast<std::int32_t>(count)};
    trz_tryalloc(name, lname, 1, dims);
    return;
  }
  static const base::Format size_line("(a,f14.0,a)");
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, std::string(" Will try to allocate large array: \"") + name + "\" next");
  errl.set(2, size_line("   ... size required             :", static_cast<double>(count), " elements"));
  write_errlines(1, 2, false);
}

// Reports the allocation of a one-dimensional array of count elements (the
// extent list given to the report is (extent)); a failure stops the run.
void report(std::int32_t status, const char* name, std::int64_t count, std::int64_t extent) {
  const auto lname = static_cast<std::int32_t>(std::string(name).size());
  if (extent <= int32_max) {
    const std::int32_t dims[1] = {static_cast<std::int32_t>(extent)};
    trz_noalloc(status, name, lname, 1, dims);
    return;
  }
  if (status == 0) {
    trz_noalloc(0, name, lname, 1, {});
    return;
  }
  static const base::Format size_line("(a,f14.0,a,f10.1,a)");
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, std::string(" Allocation of array \"") + name + "\" failed");
  errl.set(2, size_line("   ... size required        :", static_cast<double>(count), " elements ",
                        8.0 * static_cast<double>(count) / 1073741824.0, "GB (R*8)"));
  errl.set(3, " Does your computer have enough RAM ??");
  write_errlines(1, 3, true);
}

template <class T>
void take(base::Vec<T>& v, std::int64_t lo, std::int64_t hi, const char* name, std::int64_t extent) {
  std::int32_t status = 0;
  v.deallocate();
  try {
    v.allocate(lo, hi);
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  report(status, name, hi >= lo ? hi - lo + 1 : 0, extent);
}

// Does column i hold every row i+1 .. ilast? Its rows ascend and exceed i,
// so this is so exactly when it has ilast - i rows and the last of those is
// ilast.
bool holds_rows_to(std::int32_t i, std::int32_t ilast) {
  const SparseBlock& sp = sparse;
  const std::int64_t need = ilast - i;
  if (need <= 0) return true;
  if (sp.ixvec1(i + 1) - sp.ixvec1(i) < need) return false;
  return sp.ixsub(sp.ixvec2(i) + need - 1) == ilast;
}

// The supernode boundaries as the partition defines them, last supernode
// first: bounds[0] = nsrow, ..., bounds[nnode] = 0.
std::vector<std::int32_t> supernode_bounds(std::int32_t nsrow) {
  std::vector<std::int32_t> bounds;
  if (nsrow < 1) {
    bounds.push_back(0);
    return bounds;
  }
  std::int32_t ilast = nsrow;
  for (std::int32_t i = nsrow - 1; i >= 1; --i) {
    if (!holds_rows_to(i, ilast)) {
      bounds.push_back(ilast);
      ilast = i;
    }
  }
  bounds.push_back(ilast);
  bounds.push_back(0);
  return bounds;
}

// The first column (scanning down from nsrow - 1) whose fill is below
// denseprop per cent; 0 when none is.
std::int32_t fill_scan(std::int32_t nsrow) {
  const SparseBlock& sp = sparse;
  for (std::int32_t i = nsrow - 1; i >= 1; --i) {
    const double fill = 100.0 * static_cast<double>(sp.ixvec1(i + 1) - sp.ixvec1(i)) / static_cast<double>(nsrow - i);
    if (fill < sp.denseprop) return i;
  }
  return 0;
}

// Memory that the store and the factorisation will take, in bytes: the
// value arrays, the vectors of the equations, and the dense work blocks of
// the factorisation (largest diagonal block, its rows below, and one update
// panel per thread).
double memory_needed(std::int32_t nsrow) {
  const SparseBlock& sp = sparse;
  const double n = nsrow;
  double reals = static_cast<double>(std::max<std::int64_t>(sp.maxlnz, 0)) + 7.0 * (n + 1.0) +
                 static_cast<double>(numbers.lim1) * numbers.lim1;
  if (options.supernode) {
    const std::vector<std::int32_t> bounds = supernode_bounds(nsrow);
    // The largest diagonal block and block of rows below, an update panel
    // per thread, and the copies that the wider supernodes hand over to the
    // wide ones (at most their rows below).
    double wmax = 0, bmax = 0, bw = 0, copies = 0;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      const std::int32_t j2 = bounds[k];
      const double w = j2 - bounds[k + 1];
      const double b = j2 >= 1 ? static_cast<double>(sp.ixvec1(j2 + 1) - sp.ixvec1(j2)) : 0.0;
      wmax = std::max(wmax, w);
      bmax = std::max(bmax, b);
      bw = std::max(bw, b * w);
      if (w > 4) copies += b * w;
    }
    reals += wmax * wmax + bw + copies + std::max(1, omp_get_max_threads()) * bmax * std::min(128.0, bmax);
  } else if (sp.denseprop > 0) {
    const double m = std::min({n - fill_scan(nsrow), static_cast<double>(sp.maxdense), n});
    reals += m * m + 3.0 * n;
  } else {
    reals += 3.0 * n;
  }
  return 8.0 * reals;
}

// Memory that every iterate of an average-information run holds at once
// after its factorisation, in bytes (0 for other runs): the factor and,
// beside it, the adjoints of its differentiation (an array of the same
// size, whose pages come as the sweep writes them while the factor's go
// only as the store takes the derivatives next), the vectors of the
// equations, and the work of the threads of the passes over the data and
// the relationships. The work of the factorisation itself is given back
// by then.
double evaluation_memory_needed(std::int32_t nsrow) {
  if (!options.aireml) return 0.0;
  const SparseBlock& sp = sparse;
  const double n = nsrow;
  const double reals = 2.0 * static_cast<double>(std::max<std::int64_t>(sp.maxlnz, 0)) + 8.0 * (n + 1.0) +
                       static_cast<double>(numbers.lim1) * numbers.lim1;
  return 8.0 * reals + static_cast<double>(base::thread_work_bytes) * std::max(1, omp_get_max_threads());
}

// Stops the run at once, as a failed allocation, when the factor and its
// work, or what an iterate holds beside the factor, do not fit into the
// room the run has left under the smallest of its memory limits
// (base/memory.h).
void check_memory(std::int32_t nsrow, double needed, double evaluation) {
  const base::MemoryRoom room = base::memory_room();
  if (room.bytes == base::no_memory_limit || std::max(needed, evaluation) <= static_cast<double>(room.bytes)) return;
  static const base::Format count_line("(a,i20)");
  static const base::Format size_line("(a,f14.2,a)");
  MessageBuffer& errl = errorlines.errl;
  const std::int32_t threads = std::max(1, omp_get_max_threads());
  const bool fewer = evaluation > 0.0 && threads > 1;
  std::int32_t l = 0;
  errl.put(++l, "The Cholesky factor of the mixed model equations does not fit into the memory of this machine:");
  errl.set(++l, count_line(" ... equations (with the right-hand sides)      =", nsrow));
  errl.set(++l, count_line(" ... elements of the factor below the diagonal =", sparse.maxlnz));
  errl.set(++l, size_line(" ... memory needed for the factor and its work  =", needed / 1073741824.0, " GB"));
  if (evaluation > 0.0) {
    errl.set(++l, size_line(" ... memory needed in every iterate            =", evaluation / 1073741824.0, " GB"));
    char s[120];
    std::snprintf(s, sizeof s, " ...   (the factor and its adjoints, %.2f GB each, and %.3f GB for each of %d threads)",
                  8.0 * static_cast<double>(sparse.maxlnz) / 1073741824.0,
                  static_cast<double>(base::thread_work_bytes) / 1073741824.0, threads);
    errl.set(++l, s);
  }
  errl.set(++l, size_line(" ... memory available                          =",
                          static_cast<double>(room.bytes) / 1073741824.0, " GB"));
  errl.put(++l, " ... the limit that leaves the least: " + room.limit);
  errl.put(++l, std::string(" ... give the run a larger memory limit (of its job or control group) or more free memory") +
                    (fewer ? "," : ""));
  errl.put(++l, fewer ? " ... or run with fewer threads (OMP_NUM_THREADS), or run the analysis on a machine with more memory"
                      : " ... or run the analysis on a machine with more memory");
  write_errlines(1, l, false);
  throw OutOfMemory("Not enough memory for the Cholesky factor");
}

}  // namespace setup4mmm_internal

void partition_factor() {
  using namespace setup4mmm_internal;
  SparseBlock& sp = sparse;
  MessageBuffer& errl = errorlines.errl;
  const std::int32_t nsrow = numbers.nsrow;
  if (options.supernode) {
    const std::vector<std::int32_t> bounds = supernode_bounds(nsrow);
    const auto nnode = static_cast<std::int32_t>(bounds.size()) - 1;
    sp.inode.allocate(1, static_cast<base::index_t>(std::max(nsrow, 0)) + 1);
    sp.inode.fill(0);
    for (std::int32_t k = 1; k <= nnode + 1; ++k) sp.inode(k) = bounds[static_cast<std::size_t>(k - 1)];
    sp.nnode = nnode;
    // How many supernodes there are of each size.
    base::Vec<std::int32_t> histogram(1, std::max(nsrow, 0), "histogram");
    histogram.fill(0);
    std::int32_t largest = 0;
    for (std::int32_t k = 1; k <= nnode; ++k) {
      const std::int32_t size = sp.inode(k) - sp.inode(k + 1);
      ++histogram(size);
      largest = std::max(largest, size);
    }
    if (options.verbose) {
      static const base::Format size_line("(a,i6,a,i6)");
      for (std::int32_t s = 1; s <= nsrow; ++s)
        if (histogram(s) > 0) std::cout << size_line(" Supernodes of", s, " columns:", histogram(s));
    }
    histogram.deallocate();
    static const base::Format summary("(1x,a,i7,1x,a,i7,1x,a,i7)");
    errl.set(1, summary("No. of rows =", nsrow, " No. of super-nodes =", nnode, " Max. size =", largest));
    write_errlines(1, 1, false);
    if (sp.denseprop > 0 && nnode >= 1) sp.mmdense = sp.inode(1) - sp.inode(2);
    return;
  }
  sp.mmdense = 0;
  if (sp.denseprop > 0) {
    const std::int32_t i0 = fill_scan(nsrow);
    sp.mmdense = std::min({nsrow - i0, sp.maxdense, nsrow});
    std::cout << base::list_line("mm =", sp.mmdense, sp.denseprop, "% full");
    if (sp.mmdense < 10) sp.mmdense = 0;
  }
  errl.put(1, "don't use supernodes");
  write_errlines(1, 1, false);
}

void setup4mmm() {
  using namespace setup4mmm_internal;
  SparseBlock& sp = sparse;
  SolutionsBlock& so = solutions;
  const std::int32_t nsrow = numbers.nsrow;

  // Nothing is allocated when the factor cannot fit.
  check_memory(nsrow, memory_needed(nsrow), evaluation_memory_needed(nsrow));

  // Value arrays.
  announce("XSPARS", sp.maxlnz);
  take(sp.xspars, 1, sp.maxlnz, "XSPARS", sp.maxlnz);
  if (!sp.xhx.allocated()) {
    const std::int32_t l = std::max(numbers.lim1, 0);
    errorlines.m1 = {l, l, 0};
    if (options.details) trz_tryalloc("XHX", 3, 2, errorlines.m1);
    std::int32_t status = 0;
    try {
      sp.xhx.allocate(l, l);
    } catch (const ProgrammedStop&) {
      status = 1;
    }
    trz_noalloc(status, "XHX", 3, 2, errorlines.m1);
  }
  take(sp.dia, 1, nsrow, "DIA", nsrow);
  if (!sp.xrhs.allocated() || sp.xrhs.size() < nsrow) take(sp.xrhs, 1, nsrow, "XRHS", nsrow);

  // Solution vectors.
  take(so.rhs, 1, nsrow, "RHS", nsrow);
  take(so.solns, 0, nsrow, "SOLNS", nsrow);
  take(so.solsave, 0, nsrow, "SOLSAVE", nsrow);

  // Prediction error variances: room for them on the roads that invert the
  // coefficient matrix, but they count as available only once an inversion
  // has filled them (the BLUP-only run does so before it writes).
  if (options.bluponly || options.emalgorithm || options.supernode2) {
    take(so.solerrs, 1, nsrow, "SOLERRS", nsrow);
    so.solerrs.fill(0.0);
  }
  so.solserrors = options.bluponly;

  partition_factor();
}

}  // namespace tarsil
