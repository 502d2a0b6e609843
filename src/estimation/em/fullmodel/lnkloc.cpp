// Element positions in the second row store px_lnklst, and the flags of
// the random effects whose levels the full-model matrix does not link.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "estimation/em/fullmodel/fullmodel.h"
#include "linalg/linkedlist.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/px_lnklst.h"
#include "state/pxempc.h"

namespace tarsil {

namespace lnkloc_internal {

// Takes the next free position; the store never grows.
std::int32_t new_position() {
  PxLnklstBlock& p = px_lnklst;
  const std::int64_t next = std::int64_t{p.nrczhz} + 1;
  const std::int64_t limit = p.jvcol.allocated() ? p.jvcol.size() : 0;
  if (options.verbose && p.npxlnk > 0 && next % p.npxlnk == 0)
    std::cout << base::list_line("lnkloc: nnz", next, "  max", limit);
  if (next > limit || next > p.jnext.size()) {
    errorlines.errl.put(1, "\"lnkloc\" : dimensions exceeded !!");
    errorlines.errl.set(2, base::list_line(" ... current limit is", limit));
    write_errlines(1, 2, true);
    throw ProgrammedStop("\"lnkloc\" : dimensions exceeded !!");
  }
  p.nrczhz = static_cast<std::int32_t>(next);
  return p.nrczhz;
}

}  // namespace lnkloc_internal

std::int32_t lnkloc(std::int32_t row, std::int32_t col, bool values) {
  PxLnklstBlock& p = px_lnklst;
  if (row < 1 || col < 1) throw ProgrammedStop("lnkloc row/col no: element (" + std::to_string(row) + ", " +
                                               std::to_string(col) + ") of the second row store");
  // The position in the dense store belongs to its own look-up, which is
  // not built; the full-model passes add to the dense store directly.
  if (p.dense_mme2) throw ProgrammedStop("\"ijdense\" is not yet available in this version of TARSIL");
  const std::int32_t irow = std::max(row, col), icol = std::min(row, col);
  if (irow + 1 > p.jfirst.ubound())
    throw ProgrammedStop("lnkloc row/col no: row " + std::to_string(irow) + " beyond the " +
                         std::to_string(p.jfirst.ubound() - 1) + " rows of the second row store");
  if (values) {
    // The row's columns ascend: a binary search stops where the scan of
    // the row would (the column, or the first larger one, or the row's end).
    const std::int32_t first = p.jfirst(irow), end = p.jfirst(irow + 1);
    if (first >= end) {
      p.iplace = first;
      return 0;
    }
    const std::int32_t* cols = p.jvcol.ptr(first);
    const std::int32_t k = first + static_cast<std::int32_t>(std::lower_bound(cols, cols + (end - first), icol) - cols);
    p.iplace = k;
    return k < end && p.jvcol(k) == icol ? k : 0;
  }
  std::int32_t ipre = 0, k = p.jfirst(irow);
  while (k != 0 && p.jvcol(k) < icol) {
    ipre = k;
    k = p.jnext(k);
  }
  if (k != 0 && p.jvcol(k) == icol) {
    p.iplace = k;
    return k;
  }
  p.iplace = k;
  const std::int32_t n = lnkloc_internal::new_position();
  p.jvcol(n) = icol;
  if (ipre == 0) {
    p.jnext(n) = p.jfirst(irow);
    p.jfirst(irow) = n;
  } else {
    p.jnext(n) = p.jnext(ipre);
    p.jnext(ipre) = n;
  }
  return n;
}

void set_noacross_full() {
  const std::int32_t krand = numbers.krand;
  PxempcBlock& x = pxempc;
  if (krand == 1) {
    x.noacross(1) = true;
    return;
  }
  if (krand < 1) {
    if (options.details) std::cout << base::list_line("noacross");
    return;
  }
  // Equations of effects without equations of their own (option "PEQ")
  // never count: their start is 0 and their flag stays true.
  const std::int32_t n = x.nsrow2;
  base::Vec<std::int32_t> eff(1, n, "eff"), lev(1, n, "lev");
  eff.fill(0);
  lev.fill(0);
  for (std::int32_t e = 1; e <= krand; ++e) {
    x.noacross(e) = true;
    if (base::same_text(model.kovrnd(e), "PEQ")) continue;
    const std::int32_t q = model.kkfit(e), nlev = levels.rn_nlev(e, 1), s = x.rn_start2(e);
    for (std::int32_t a = 1; a <= nlev; ++a)
      for (std::int32_t k = 1; k <= q; ++k) {
        const std::int64_t eq = s + std::int64_t{a - 1} * q + k;
        if (eq < 1 || eq > n) continue;
        eff(eq) = e;
        lev(eq) = a;
      }
  }
  if (px_lnklst.dense_mme2) {
    // The dense matrix may not hold values yet: the positions a subject's
    // block can take come from the recoding, which saw every subject.
    for (std::int32_t e = 1; e <= krand; ++e)
      if (x.noacross_full.allocated() && e <= x.noacross_full.ubound()) x.noacross(e) = x.noacross_full(e);
  } else {
    // Every position of the compressed rows counts, whatever its value.
    for (std::int32_t r = 1; r <= n; ++r) {
      if (eff(r) == 0) continue;
      for (std::int32_t p = px_lnklst.jfirst(r); p < px_lnklst.jfirst(r + 1); ++p) {
        const std::int32_t c = px_lnklst.jvcol(p);
        if (eff(c) == eff(r) && lev(c) != lev(r)) x.noacross(eff(r)) = false;
      }
    }
  }
  if (options.details) {
    std::string line = " noacross";
    for (std::int32_t e = 1; e <= krand; ++e) line += x.noacross(e) ? " T" : " F";
    std::cout << line << '\n';
  }
}

}  // namespace tarsil
