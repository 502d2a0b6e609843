// The step of the relationship-inverse driver for the effects with a
// general inverse (option "GIN"): each file checked, its lines in the
// pedigree summary, and the copies held in memory, dense or sparse.
#include "relationships/ginverse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "linalg/linkedlist.h"
#include "linalg/qjroutines.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrminverse.h"
#include "relationships/nrminverse_internal.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

using nrm_inverse_internal::free_line;

namespace gen_inverses_internal {

namespace {
// Checks the file of each "GIN" effect and loads the copies to be held in memory, in two passes
// over the effects. The first pass checks a file, gives its effect a dense or sparse slot number,
// raises the running maxima kept here and writes the summary lines. The arrays are then allocated
// once, sized by the largest effect of each kind. The second pass reads the files again and fills
// the slots, the sparse ones by way of the shared linked list, which serves one effect at a time.
struct CopyCounts {
  std::int32_t nden = 0, nspa = 0, maxden = 0, maxspa = 0, maxnnz = 0;
};

// Gives both slot tables one entry per random effect, with -1 for "no copy of this kind", and
// restarts the counters so that slots number from 1. A call after slots were given out would lose
// them.
void alloc_ginden(CopyCounts& cc) {
  geninverse.ginno_den.deallocate();
  geninverse.ginno_den.allocate(numbers.krand);
  geninverse.ginno_den.fill(-1);
  geninverse.ginno_spa.deallocate();
  geninverse.ginno_spa.allocate(numbers.krand);
  geninverse.ginno_spa.fill(-1);
  cc = CopyCounts{};
}

// Reads the log determinant, element count and slot number of effect k, so it must follow
// check_ginverse and the choice of slot.
void gin_lines(std::int32_t k, std::int32_t nlmax, double denseness) {
  GeninverseBlock& gi = geninverse;
  std::ostream& iun = sumped_unit();
  const std::string name(base::trim_right(model.krandom(k)));
  iun << base::format_of("(1x,a,i4,a)")("Random effect no.              =", k,
                                        "  \"" + name + "\"  " + std::string(base::trim_right(model.kovrnd(k))));
  iun << base::format_of("(1x,a,i12)")("No. of levels                  =", nlmax);
  if (gi.ggkernel && gi.gkernel.allocated() && gi.gkernel(k)) {
    // The bandwidth may be held on the log scale; it is printed on the natural scale either way.
    const double band = gi.log_bandw ? std::exp(gi.gkband(k)) : gi.gkband(k);
    iun << base::format_of("(1x,a,f12.3)")("Gaussian kernel - bandwidth    =", band);
  }
  if (!gi.ggkernel) iun << base::format_of("(1x,a,f12.3)")("Log determinant                =", gi.detginv(k));
  iun << base::format_of("(1x,a,i12)")("No. of elements in GIN inverse =", gi.nnginv(k));
  if (options.gin_incore && gi.ginno_den.allocated() && gi.ginno_den(k) >= 1)
    iun << base::format_of("(1x,a,f8.1,a)")("Stored in-core as \"dense\"      =", denseness, "%");
  else if (options.gin_incore && gi.ginno_spa.allocated() && gi.ginno_spa(k) > 0)
    iun << base::format_of("(1x,a,f8.1,a)")("Stored in-core as \"sparse\"     =", denseness, "%");
  iun << " \n";
}
}  // namespace

void general_inverses() {
  GeninverseBlock& gi = geninverse;
  const std::int32_t krand = numbers.krand;
  bool any_hin = false;
  for (std::int32_t k = 1; k <= krand; ++k) any_hin = any_hin || base::trim_right(model.kovrnd(k)) == "HIN";
  if (any_hin) get_h22add();
  CopyCounts cc;
  if (gi.ggkernel || options.gin_incore) alloc_ginden(cc);
  for (std::int32_t k = 1; k <= krand; ++k) {
    if (base::trim_right(model.kovrnd(k)) != "GIN") continue;
    std::int32_t nlmax = 0;
    bool is_dense = false;
    double denseness = 0.0;
    check_ginverse(k, nlmax, is_dense, denseness);
    if (options.s1step || options.s2step || options.solvitonly) {
      options.gin_incore = false;
    } else if (is_dense && !gi.ginno_den.allocated()) {
      options.gin_incore = true;
      alloc_ginden(cc);
    }
    if (gi.ggkernel || options.gin_incore) {
      if (is_dense) {
        gi.ginno_den(k) = ++cc.nden;
        cc.maxden = std::max(cc.maxden, nlmax);
      } else {
        gi.ginno_spa(k) = ++cc.nspa;
        cc.maxspa = std::max(cc.maxspa, nlmax);
        cc.maxnnz = std::max(cc.maxnnz, gi.nnginv(k));
      }
      gi.gincore(k) = true;
    } else {
      // DENSE chooses how a copy in memory is stored; where none is kept
      // (the iterative modes) the elements are read from the file.
      gi.gincore(k) = false;
    }
    gin_lines(k, nlmax, denseness);
  }
  if (!(gi.ggkernel || options.gin_incore)) return;
  if (cc.nden > 0) {
    // Half-stored size n(n+1)/2, formed in 64 bits so that the test itself cannot overflow: order
    // 65535 gives 2147450880 and fits, order 65536 gives 2147516416 and stops the run.
    const std::int64_t l64 = static_cast<std::int64_t>(cc.maxden) * (cc.maxden + 1) / 2;
    if (l64 > 2147483647)
      throw ProgrammedStop("Dense in-core storage of general inverses of order " + std::to_string(cc.maxden) +
                           " exceeds 4-byte addressing: store the inverse sparse (without DENSE)");
    const std::int32_t dims[2] = {static_cast<std::int32_t>(l64), cc.nden};
    trz_tryalloc("GGINCORE", 8, 2, dims);
    gi.ggincore.deallocate();
    gi.ggincore.allocate(dims[0], dims[1]);
    trz_noalloc(0, "GGINCORE", 8, 2, dims);
    // The loading below sets only the elements a file gives, so the others must already be zero.
    gi.ggincore.fill(0.0);
  }
  if (cc.nspa > 0) {
    // One entry more than the levels, for the end marker of the last row.
    const std::int32_t d1[2] = {cc.maxspa + 1, cc.nspa};
    const std::int32_t d2[2] = {cc.maxnnz + 1, cc.nspa};
    trz_tryalloc("COR_JFIRST", 10, 2, d1);
    gi.cor_jfirst.deallocate();
    gi.cor_jfirst.allocate(d1[0], d1[1]);
    trz_noalloc(0, "COR_JFIRST", 10, 2, d1);
    trz_tryalloc("COR_JVCOL", 9, 2, d2);
    gi.cor_jvcol.deallocate();
    gi.cor_jvcol.allocate(d2[0], d2[1]);
    trz_noalloc(0, "COR_JVCOL", 9, 2, d2);
    trz_tryalloc("COR_GZHZ", 8, 2, d2);
    gi.cor_gzhz.deallocate();
    gi.cor_gzhz.allocate(d2[0], d2[1]);
    trz_noalloc(0, "COR_GZHZ", 8, 2, d2);
    errorlines.errl.put(1, free_line("Successfully allocated arrays for in-core GIN"));
    write_errlines(1, 1, false);
  }
  for (std::int32_t k = 1; k <= krand; ++k) {
    if (base::trim_right(model.kovrnd(k)) != "GIN") continue;
    const std::int32_t n = levels.rn_nlev(k, 1);
    if (gi.ginno_den(k) >= 1) {
      const std::int32_t d = gi.ginno_den(k);
      // Set back by one so that position 1 is the first element of the column.
      double* col = gi.ggincore.col(d) - 1;
      each_gin_element(k, [&](std::int32_t a, std::int32_t b, double v) { col[ihmssf(a, b, n)] = v; });
      if (gi.ggkernel && gi.gkernel(k)) make_gkernel(9, k, n, d);
    } else if (gi.ginno_spa(k) >= 1) {
      const std::int32_t s = gi.ginno_spa(k);
      // The list is sized for this effect alone and takes the elements in whatever order the file
      // has them.
      alloc_lnklst(n, gi.nnginv(k), true);
      each_gin_element(k, [&](std::int32_t a, std::int32_t b, double v) {
        const std::int32_t cols[1] = {a};
        const double vals[1] = {v};
        lnkzhz(b, 1, cols, vals, true);
      });
      LinkedListBlock& ll = linked_list;
      // Must come before the copying, which relies on the elements of a row lying together.
      sort_lnklst2(n, ll.nrczhz, ll.ifirst, ll.inext, ll.ivcol, ll.zhz);
      // Entry n + 1 points one past the last element: rows of 1, 2 and 2 elements start at 1, 2
      // and 4, the end marker is 6, and nnz is 5.
      const std::int32_t nnz = ll.ifirst(n + 1) - 1;
      for (std::int32_t i = 1; i <= n + 1; ++i) gi.cor_jfirst(i, s) = ll.ifirst(i);
      for (std::int32_t q = 1; q <= nnz; ++q) {
        gi.cor_jvcol(q, s) = ll.ivcol(q);
        gi.cor_gzhz(q, s) = ll.zhz(q);
      }
      // Released here because the next sparse effect allocates the same shared arrays again.
      ll.ifirst.deallocate();
      ll.ivcol.deallocate();
      ll.inext.deallocate();
      ll.zhz.deallocate();
    }
  }
}

}  // namespace gen_inverses_internal

}  // namespace tarsil
