// Symbolic Cholesky factorisation in compressed-subscript form, with mass
// elimination and the sharing of subscript runs, and the operation count
// of the factorisation in that structure.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "equations/ordering/eqnorders.h"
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

}  // namespace symbfact_internal

void ssmbfct(std::int32_t neqns, const std::int32_t* xadj, const std::int32_t* adjncy, const std::int32_t* perm,
             const std::int32_t* invp, std::int64_t* xlnz, std::int64_t& maxlnz, std::int32_t* xnzsub,
             std::int32_t* nzsub, std::int32_t& maxsub, std::int32_t& flag) {
  using symbfact_internal::work_array;
  flag = 0;
  // 1-based views.
  const std::int32_t* XADJ = xadj - 1;
  const std::int32_t* ADJ = adjncy - 1;
  const std::int32_t* PERM = perm - 1;
  const std::int32_t* INVP = invp - 1;
  std::int64_t* XLNZ = xlnz - 1;
  std::int32_t* XNZSUB = xnzsub - 1;
  std::int32_t* NZSUB = nzsub - 1;
  if (neqns < 1) {
    xlnz[0] = 1;
    maxlnz = 0;
    maxsub = 0;
    return;
  }
  std::vector<std::int32_t> mrglnk = work_array(neqns, "MRGLNK");
  std::vector<std::int32_t> marker = work_array(neqns, "MARKER");
  std::vector<std::int32_t> rchlnk = work_array(neqns, "RCHLNK");
  std::vector<std::int32_t> higher;  // matrix entries of the current column
  const std::int32_t np1 = neqns + 1;
  const std::int64_t capacity = maxsub;
  std::int64_t nzbeg = 1, nzend = 0;
  XLNZ[1] = 1;
  for (std::int32_t k = 1; k <= neqns; ++k) {
    std::int32_t knz = 0;
    const std::int32_t mrgk = mrglnk[static_cast<std::size_t>(k)];
    bool mrkflg = false;
    marker[static_cast<std::size_t>(k)] = mrgk != 0 ? marker[static_cast<std::size_t>(mrgk)] : k;
    XNZSUB[k] = static_cast<std::int32_t>(nzend);
    const std::int32_t node = PERM[k];
    const std::int32_t jstrt = XADJ[node], jstop = XADJ[node + 1] - 1;
    bool store = true;
    if (jstrt <= jstop) {
      // The matrix entries below the diagonal, as an ascending linked list
      // from k through rchlnk (np1 ends it).
      higher.clear();
      for (std::int32_t j = jstrt; j <= jstop; ++j) {
        const std::int32_t nabor = INVP[ADJ[j]];
        if (nabor > k) higher.push_back(nabor);
      }
      std::sort(higher.begin(), higher.end());
      higher.erase(std::unique(higher.begin(), higher.end()), higher.end());
      std::int32_t m = k;
      for (std::int32_t nabor : higher) {
        rchlnk[static_cast<std::size_t>(m)] = nabor;
        m = nabor;
        ++knz;
        if (marker[static_cast<std::size_t>(nabor)] != marker[static_cast<std::size_t>(k)]) mrkflg = true;
      }
      rchlnk[static_cast<std::size_t>(m)] = np1;

      if (!mrkflg && mrgk != 0 && mrglnk[static_cast<std::size_t>(mrgk)] == 0) {
        // Mass elimination: the structure of mrgk without its first subscript.
        XNZSUB[k] = XNZSUB[mrgk] + 1;
        knz = static_cast<std::int32_t>(XLNZ[mrgk + 1] - XLNZ[mrgk] - 1);
        store = false;
      } else {
        std::int32_t lmax = 0;
        for (std::int32_t i = mrglnk[static_cast<std::size_t>(k)]; i != 0; i = mrglnk[static_cast<std::size_t>(i)]) {
          const auto inz = static_cast<std::int32_t>(XLNZ[i + 1] - XLNZ[i] - 1);
          const std::int32_t s1 = XNZSUB[i] + 1, s2 = XNZSUB[i] + inz;
          if (inz > lmax) {
            lmax = inz;
            XNZSUB[k] = s1;
          }
          std::int32_t rchm = k;
          for (std::int32_t j = s1; j <= s2; ++j) {
            const std::int32_t nabor = NZSUB[j];
            std::int32_t mm = rchm;
            do {
              mm = rchm;
              rchm = rchlnk[static_cast<std::size_t>(mm)];
            } while (rchm < nabor);
            if (rchm != nabor) {
              rchlnk[static_cast<std::size_t>(mm)] = nabor;
              rchlnk[static_cast<std::size_t>(nabor)] = rchm;
              rchm = nabor;
              ++knz;
            }
          }
        }
        if (knz == lmax) store = false;
      }
      if (store) {
        bool covered = false;
        if (nzbeg <= nzend) {
          std::int32_t i = rchlnk[static_cast<std::size_t>(k)];
          std::int64_t js = nzbeg;
          while (js <= nzend && NZSUB[js] < i) ++js;
          if (js <= nzend && NZSUB[js] == i) {
            XNZSUB[k] = static_cast<std::int32_t>(js);
            std::int64_t jj = js;
            bool mismatch = false;
            for (; jj <= nzend; ++jj) {
              if (NZSUB[jj] != i) {
                mismatch = true;
                break;
              }
              i = rchlnk[static_cast<std::size_t>(i)];
              if (i > neqns) {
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
          if (nzend > capacity || nzend >= std::numeric_limits<std::int32_t>::max()) {
            errorlines.errl.put(1, "Routine SSMBFCT: maxsub too small");
            errorlines.errl.set(2, base::list_line(" nzend =", static_cast<long long>(nzend), "  maxsub =", maxsub));
            write_errlines(1, 2, true);
            throw ProgrammedStop("Routine SSMBFCT: maxsub too small");  // not reached
          }
          std::int32_t i = k;
          for (std::int64_t j = nzbeg; j <= nzend; ++j) {
            i = rchlnk[static_cast<std::size_t>(i)];
            NZSUB[j] = i;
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
  static const base::Format l1("(1x,a,t33,2i17)");
  static const base::Format l2("(1x,a,t33,i17)");
  errorlines.errl.set(1, l1("End of \"SMBFCT\": maxsub", sparse.maxsub, n));
  errorlines.errl.set(2, l2("                 maxlnz", static_cast<long long>(sparse.maxlnz)));
  if (!options.terse) write_errlines(1, 2, false);
  ops = n >= 1 && sparse.ixvec1.allocated() ? opscount(n, sparse.ixvec1.data()) : 0.0;
  // The count of a stored order beside the new one when there is such an
  // order (the callers pass 999999999999999 when there is none, and 1e36
  // when the stored one could not be used); counts too wide for whole
  // numbers in 18 columns are written with an exponent.
  constexpr double no_stored_count = 999999999999999.0;
  auto count_field = [](double x) {
    static const base::Format whole("(f18.0)"), wide("(es18.10)");
    std::string f = std::abs(x) < 1e16 ? whole(x) : wide(x);
    if (!f.empty() && f.back() == '\n') f.pop_back();
    return f;
  };
  std::string line = " " + std::string("                 nnops");
  line.resize(32, ' ');
  line += count_field(ops);
  if (reference_ops < no_stored_count) line += count_field(reference_ops) + "  (stored order)";
  std::cout << line << '\n';
  const double fctor = 1.0e9;
  if (options.verbose && ops > fctor) {
    static const base::Format nb("(1x,a,a,i4,a)");
    const double b = std::floor(ops / fctor + 0.5);
    std::cout << nb("***** NB : Factorisation  of the MMM ", "requires ", static_cast<long long>(b),
                    " billion operations !");
  }
  static const base::Format oc("(a3,19x,i14,f20.0,f8.2)");
  // The older lines and this one go in place together: never a cut line.
  base::TextOutFile out("OperationCounts", base::TextOutFile::Mode::append);
  out << oc(orders.order_type == 1 ? "MMD" : "AMD", static_cast<long long>(sparse.maxlnz), ops, ops / fctor);
  out.commit();
}

}  // namespace tarsil
