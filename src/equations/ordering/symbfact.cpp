// Symbolic Cholesky factorisation in compressed-subscript form, with mass
// elimination and the sharing of subscript runs, and the operation count
// of the factorisation in that structure.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/text.h"
#include "base/stops.h"
#include "equations/ordering/eqnorders.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/sparse.h"

namespace tarsil {

namespace symbfact_internal {

std::vector<std::int32_t> work_array(std::int32_t n, const char* name) {
  std::vector<std::int32_t> v;
  std::int32_t status = 0;
  try {
    v.assign(static_cast<std::size_t>(std::max(n, 0)) + 2, 0);
  } catch (const std::bad_alloc&) {
    status = 1;
  }
  const std::int32_t dims[1] = {n};
  trz_noalloc(status, name, static_cast<std::int32_t>(std::char_traits<char>::length(name)), 1, dims);
  return v;
}

// The matrix entries of every column k (new order) below the diagonal,
// ascending and each once: the rows INVP(w) > k of the neighbours w of
// node PERM(k), columns start[k - 1] .. start[k] - 1 of cols, and whether
// the node has any neighbour at all. Gathered by a team of threads, in
// blocks of consecutive columns; the lists do not depend on the team.
struct Entries {
  std::vector<std::int64_t> start;
  std::vector<std::int32_t> cols;
  std::vector<char> any;
};

Entries gather_entries(std::int32_t neqns, const std::int32_t* XADJ, const std::int32_t* ADJ, const std::int32_t* PERM,
                       const std::int32_t* INVP) {
  Entries e;
  e.start.assign(static_cast<std::size_t>(neqns) + 1, 0);
  e.any.assign(static_cast<std::size_t>(neqns) + 1, 0);
  const int team = team_for_work(static_cast<double>(neqns), static_cast<double>(symbolic_columns_per_thread));
  const std::int32_t nblocks = team > 1 ? std::min(16 * team, neqns) : 1;
  auto block_first = [&](std::int32_t b) {
    return static_cast<std::int32_t>(1 + static_cast<std::int64_t>(neqns) * b / nblocks);
  };
  std::vector<std::vector<std::int32_t>> part(static_cast<std::size_t>(nblocks));
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) if (team > 1)
  for (std::int32_t b = 0; b < nblocks; ++b) {
    std::vector<std::int32_t>& out = part[static_cast<std::size_t>(b)];
    for (std::int32_t k = block_first(b); k < block_first(b + 1); ++k) {
      const std::int32_t node = PERM[k];
      const std::int32_t jstrt = XADJ[node], jstop = XADJ[node + 1] - 1;
      e.any[static_cast<std::size_t>(k)] = jstrt <= jstop;
      const std::size_t at = out.size();
      for (std::int32_t j = jstrt; j <= jstop; ++j) {
        const std::int32_t nabor = INVP[ADJ[j]];
        if (nabor > k) out.push_back(nabor);
      }
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
      out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(at), out.end()), out.end());
      e.start[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(out.size() - at);
    }
  }
  for (std::int32_t k = 1; k <= neqns; ++k) e.start[static_cast<std::size_t>(k)] += e.start[static_cast<std::size_t>(k) - 1];
  e.cols.resize(static_cast<std::size_t>(e.start[static_cast<std::size_t>(neqns)]));
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) if (team > 1)
  for (std::int32_t b = 0; b < nblocks; ++b) {
    std::vector<std::int32_t>& in = part[static_cast<std::size_t>(b)];
    std::copy(in.begin(), in.end(), e.cols.begin() + e.start[static_cast<std::size_t>(block_first(b)) - 1]);
    in = std::vector<std::int32_t>();
  }
  return e;
}

}  // namespace symbfact_internal

void ssmbfct(std::int32_t neqns, const std::int32_t* xadj, const std::int32_t* adjncy, const std::int32_t* perm,
             const std::int32_t* invp, std::int64_t* xlnz, std::int64_t& maxlnz, std::int32_t* xnzsub,
             std::int32_t* nzsub, std::int32_t& maxsub, std::int32_t& flag, const GrowSubscripts& grow) {
  using symbfact_internal::work_array;
  flag = 0;
  // 1-based views (an empty list, as the adjacency of equations that share
  // no element, may come as a null pointer: it gets none).
  const auto view = [](auto* p) { return p != nullptr ? p - 1 : p; };
  const std::int32_t* XADJ = view(xadj);
  const std::int32_t* ADJ = view(adjncy);
  const std::int32_t* PERM = view(perm);
  const std::int32_t* INVP = view(invp);
  std::int64_t* XLNZ = view(xlnz);
  std::int32_t* XNZSUB = view(xnzsub);
  std::int32_t* NZSUB = view(nzsub);
  if (neqns < 1) {
    xlnz[0] = 1;
    maxlnz = 0;
    maxsub = 0;
    return;
  }
  std::vector<std::int32_t> mrglnk = work_array(neqns, "MRGLNK");
  std::vector<std::int32_t> marker = work_array(neqns, "MARKER");
  const symbfact_internal::Entries entries = symbfact_internal::gather_entries(neqns, XADJ, ADJ, PERM, INVP);
  // The subscripts of the column in hand, ascending; the subscripts the
  // other merged columns and the matrix add to the longest merged column.
  std::vector<std::int32_t> column, more;
  std::int64_t capacity = maxsub;
  std::int64_t nzbeg = 1, nzend = 0;
  XLNZ[1] = 1;
  for (std::int32_t k = 1; k <= neqns; ++k) {
    std::int32_t knz = 0;
    const std::int32_t mrgk = mrglnk[static_cast<std::size_t>(k)];
    marker[static_cast<std::size_t>(k)] = mrgk != 0 ? marker[static_cast<std::size_t>(mrgk)] : k;
    XNZSUB[k] = static_cast<std::int32_t>(nzend);
    if (entries.any[static_cast<std::size_t>(k)]) {
      // The matrix entries below the diagonal, ascending.
      const std::int32_t* h0 = entries.cols.data() + entries.start[static_cast<std::size_t>(k) - 1];
      const std::int32_t* h1 = entries.cols.data() + entries.start[static_cast<std::size_t>(k)];
      bool mrkflg = false;
      for (const std::int32_t* h = h0; h != h1; ++h)
        if (marker[static_cast<std::size_t>(*h)] != marker[static_cast<std::size_t>(k)]) {
          mrkflg = true;
          break;
        }
      bool store = true;
      if (!mrkflg && mrgk != 0 && mrglnk[static_cast<std::size_t>(mrgk)] == 0) {
        // Mass elimination: the structure of mrgk without its first subscript.
        XNZSUB[k] = XNZSUB[mrgk] + 1;
        knz = static_cast<std::int32_t>(XLNZ[mrgk + 1] - XLNZ[mrgk] - 1);
        store = false;
      } else {
        // The longest merged column (the first of equal lengths) gives its
        // subscripts after the first; the others and the matrix entries
        // add theirs.
        std::int32_t lmax = 0, longest = 0;
        for (std::int32_t i = mrgk; i != 0; i = mrglnk[static_cast<std::size_t>(i)]) {
          const auto inz = static_cast<std::int32_t>(XLNZ[i + 1] - XLNZ[i] - 1);
          if (inz > lmax) {
            lmax = inz;
            longest = i;
            XNZSUB[k] = XNZSUB[i] + 1;
          }
        }
        // The matrix entries are ascending and each once already.
        more.assign(h0, h1);
        bool others = false;
        for (std::int32_t i = mrgk; i != 0; i = mrglnk[static_cast<std::size_t>(i)]) {
          if (i == longest) continue;
          const auto inz = static_cast<std::int32_t>(XLNZ[i + 1] - XLNZ[i] - 1);
          if (inz > 0) {
            more.insert(more.end(), NZSUB + XNZSUB[i] + 1, NZSUB + XNZSUB[i] + 1 + inz);
            others = true;
          }
        }
        if (others) {
          std::sort(more.begin(), more.end());
          more.erase(std::unique(more.begin(), more.end()), more.end());
        }
        column.clear();
        if (lmax > 0) {
          const std::int32_t* l0 = NZSUB + XNZSUB[longest] + 1;
          std::set_union(l0, l0 + lmax, more.begin(), more.end(), std::back_inserter(column));
        } else {
          column.swap(more);
        }
        knz = static_cast<std::int32_t>(column.size());
        if (knz == lmax) store = false;
      }
      if (store) {
        bool covered = false;
        if (nzbeg <= nzend) {
          // The stored run last, ascending: where the column's first
          // subscript is in it.
          const std::int32_t* run = NZSUB + nzbeg;
          const std::int32_t* run_end = NZSUB + nzend + 1;
          const std::int64_t js = nzbeg + (std::lower_bound(run, run_end, column[0]) - run);
          if (js <= nzend && NZSUB[js] == column[0]) {
            XNZSUB[k] = static_cast<std::int32_t>(js);
            std::size_t t = 0;
            bool mismatch = false;
            for (std::int64_t jj = js; jj <= nzend; ++jj) {
              if (NZSUB[jj] != column[t]) {
                mismatch = true;
                break;
              }
              if (++t == column.size()) {
                covered = true;
                break;
              }
            }
            if (!covered && !mismatch) nzend = js - 1;
          }
        }
        if (!covered) {
          nzbeg = nzend + 1;
          nzend += knz;
          if (nzend > capacity && grow && nzend < std::numeric_limits<std::int32_t>::max()) {
            const SubscriptStore more = grow(nzend, nzbeg - 1);
            NZSUB = view(more.nzsub);
            capacity = more.capacity;
          }
          if (nzend > capacity || nzend >= std::numeric_limits<std::int32_t>::max()) {
            // In words first: the store of the subscripts could not take
            // the structure (beyond what a 4-byte count holds, the equations
            // are too large for one factor), the routine only after it.
            const bool beyond = nzend >= std::numeric_limits<std::int32_t>::max();
            errorlines.errl.put(1, "The structure of the factor of the equations needs more subscripts than its store holds");
            errorlines.errl.set(2, base::list_line(" nzend =", static_cast<long long>(nzend), "  maxsub =", maxsub));
            errorlines.errl.set(3, beyond ? " ... more than 2147483647 subscripts: the equations are too large for one factor"
                                          : " ... a fault of the program, found by the symbolic factorisation (SSMBFCT)");
            write_errlines(1, 3, true);
            throw ProgrammedStop("the structure of the factor of the equations needs more subscripts than its store holds");  // not reached
          }
          std::int64_t j = nzbeg;
          for (const std::int32_t i : column) {
            NZSUB[j++] = i;
            marker[static_cast<std::size_t>(i)] = k;
          }
          XNZSUB[k] = static_cast<std::int32_t>(nzbeg);
          marker[static_cast<std::size_t>(k)] = k;
        }
      }
      if (knz > 1) {
        const std::int32_t i = NZSUB[XNZSUB[k]];
        mrglnk[static_cast<std::size_t>(k)] = mrglnk[static_cast<std::size_t>(i)];
        mrglnk[static_cast<std::size_t>(i)] = k;
      }
    }
    XLNZ[k + 1] = XLNZ[k] + knz;
  }
  maxlnz = XLNZ[neqns] - 1;
  maxsub = XNZSUB[neqns];
  XNZSUB[neqns + 1] = XNZSUB[neqns];
}

double opscount(std::int32_t neqns, const std::int64_t* xlnz) {
  // Each column of c off-diagonal entries costs c divisions and, for its
  // i-th entry, 1 + (c - i) products: c (c + 3) / 2 in all.
  double ops = 0.0;
  for (std::int32_t j = 0; j < neqns; ++j) {
    const double c = static_cast<double>(xlnz[j + 1] - xlnz[j]);
    ops += c * (c + 3.0) / 2.0;
  }
  return ops;
}

void after_symbfact(std::int32_t n, double reference_ops, double& ops) {
  ops = n >= 1 && sparse.ixvec1.allocated() ? opscount(n, sparse.ixvec1.data()) : 0.0;
  // The count of a stored order beside the new one when there is such an
  // order (the callers pass 999999999999999 when there is none, and 1e36
  // when the stored one could not be used); counts too wide for whole
  // numbers are written with an exponent.
  constexpr double no_stored_count = 999999999999999.0;
  auto count_text = [](double x) {
    static const base::Format whole("(f18.0)"), wide("(es18.10)");
    std::string f = std::abs(x) < 1e16 ? whole(x) : wide(x);
    while (!f.empty() && (f.back() == '\n' || f.back() == '.')) f.pop_back();
    return std::string(base::trim(f));
  };
  std::string line = " Factor of the equations: " + std::to_string(static_cast<long long>(sparse.maxlnz)) +
                     " elements, " + count_text(ops) + " operations to factorise";
  if (reference_ops < no_stored_count) line += " (stored order: " + count_text(reference_ops) + ")";
  std::cout << line << '\n';
  if (options.verbose && !options.terse)
    std::cout << " ... its pattern: " << sparse.maxsub << " subscripts, " << n << " rows\n";
  const double fctor = 1.0e9;
  if (options.verbose && ops > fctor) {
    static const base::Format nb("(1x,a,a,i4,a)");
    const double b = std::floor(ops / fctor + 0.5);
    std::cout << nb("***** NB : Factorisation  of the equations ", "requires ", static_cast<long long>(b),
                    " billion operations !");
  }
  static const base::Format oc("(a3,19x,i14,f20.0,f8.2)");
  // The older lines and this one go in place together: never a cut line.
  base::TextOutFile out("OperationCounts", base::TextOutFile::Mode::append);
  out << oc(orders.order_type == 1 ? "MMD" : "AMD", static_cast<long long>(sparse.maxlnz), ops, ops / fctor);
  out.commit();
}

}  // namespace tarsil
