// Relationship inverse among sires in a sire model: each sire through its
// own sire and maternal grandsire (and, with SIRE+MGD, maternal granddam),
// Henderson's rules with inbreeding taken as zero.
#include <cmath>
#include <iostream>
#include <string>

#include "base/stops.h"
#include "linalg/linkedlist.h"
#include "services/trzroutines.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrminverse.h"
#include "relationships/nrminverse_internal.h"
#include "relationships/nrmstore.h"
#include "state/geninverse.h"
#include "state/linked_list.h"
#include "state/nnrminverse.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace tarsil {

namespace nrm_invsire_internal {

// Pending contributions of the current level: running numbers and values.
struct Pending {
  std::int32_t ivec[4] = {0, 0, 0, 0};
  double rvec[4] = {0, 0, 0, 0};
};

// Adds rvec(k) at (max(i, ivec(k)), min(i, ivec(k))), k = 1..n.
void add_to_nrm(const Pending& p, std::int32_t i, std::int32_t n) {
  for (std::int32_t k = 0; k < n; ++k) {
    const std::int32_t a = p.ivec[k];
    const std::int32_t cols[1] = {std::min(i, a)};
    const double vals[1] = {p.rvec[k]};
    lnkzhz(std::max(i, a), 1, cols, vals, true);
  }
}

void one(std::int32_t row, std::int32_t col, double v) {
  Pending p;
  p.ivec[0] = col;
  p.rvec[0] = v;
  add_to_nrm(p, row, 1);
}

}  // namespace nrm_invsire_internal

void nrm_invsire(std::int32_t irand, std::int32_t iunit) {
  using nrm_invsire_internal::one;
  std::cout << nrm_inverse_internal::free_line("sire model") << "\n";
  const PedigreelistBlock& pl = pedigreelist;
  const std::int32_t irunno = pl.iranno(irand);
  const std::int32_t nanim = pl.nannew(irunno);
  nnrminverse.nrmdiag.deallocate();
  nnrminverse.nrmdiag.allocate(1, nanim);
  const std::int32_t dims[1] = {nanim};
  trz_noalloc(0, "NRMDIAG", 7, 1, dims);
  // The granddam model creates the pairs of the granddam with the level,
  // its sire and its maternal grandsire as well: room for them.
  std::int32_t room = geninverse.nnginv(irand);
  if (options.siremgd) room += 3 * nanim;
  alloc_lnklst(nanim, std::max(room, 1), true);
  nnrminverse.detl = 0.0;
  pseudo_fix(irand, 9, nanim, irunno);
  const bool mgd = options.siremgd;
  if (mgd && !(pl.ldwec.allocated() && pl.ldwec.ubound(1) >= nanim && pl.ldwec.ubound(2) >= irunno))
    throw ProgrammedStop("nrm_invsire: no maternal granddams for relationship matrix " + std::to_string(irunno));
  const base::Vec<bool>& fixed = randasfix.asfixed;
  auto known = [nanim](std::int32_t p, std::int32_t i) {
    if (p < 0 || p >= i || p > nanim)
      throw ProgrammedStop("nrm_invsire: level " + std::to_string(i) + " has ancestor " + std::to_string(p) +
                           ", not a level numbered before it");
    return p;
  };
  for (std::int32_t i = 1; i <= nanim; ++i) {
    const std::int32_t s = known(pl.jdwec(i, irunno), i);
    const std::int32_t g = known(pl.kdwec(i, irunno), i);
    if (fixed(i)) {
      // A negative factor (genetic groups with their own covariance
      // matrix) puts nothing into the elements: the level is known by its
      // negative stored diagonal, and its offspring fill its row.
      if (randasfix.psfixfact >= 0.0) one(i, i, randasfix.psfixfact);
      nnrminverse.nrmdiag(i) = -1.0;
      continue;
    }
    // The level is 1/2 its sire + 1/4 its maternal grandsire (+ 1/4 its
    // maternal granddam) + its own term; a sire that is also the maternal
    // grandsire enters through both paths, 3/4. Inbreeding is taken as
    // zero throughout: the own term's variance is 1 less the squares of the
    // coefficients of the ancestors that are levels (a level treated as
    // fixed counts as unknown), and every level has variance 1 when its
    // ancestors are unrelated.
    const std::int32_t d = mgd ? known(pl.ldwec(i, irunno), i) : 0;
    std::int32_t anc[3] = {s, g, d};
    double coef[3] = {0.5, 0.25, 0.25};
    for (int k = 1; k < 3; ++k)
      for (int l = 0; l < k; ++l)
        if (anc[k] > 0 && anc[l] == anc[k]) {
          coef[l] += coef[k];
          anc[k] = 0;
        }
    double xm = 1.0;
    for (int k = 0; k < 3; ++k)
      if (anc[k] > 0 && !fixed(anc[k])) xm -= coef[k] * coef[k];
    if (!(xm > 0.0))
      throw ProgrammedStop("Sire model: level " + std::to_string(pl.idwec(i, irunno)) +
                           " has one level as sire, maternal grandsire and maternal granddam: give each "
                           "ancestor once, 0 where it is unknown");
    const double xx = 1.0 / xm;
    one(i, i, xx);
    for (int k = 0; k < 3; ++k) {
      if (anc[k] <= 0) continue;
      one(i, anc[k], -xx * coef[k]);
      for (int l = 0; l <= k; ++l)
        if (anc[l] > 0) one(anc[k], anc[l], xx * coef[k] * coef[l]);
    }
    nnrminverse.detl += std::log(xm);
    nnrminverse.nrmdiag(i) = xx;
  }
  randasfix.asfixed.deallocate();
  nnrminverse.nnrm = linked_list.nrczhz;
  write_nrm(iunit, irand, nanim, irunno);
}

}  // namespace tarsil
