// Relationship inverse among sires in a sire model: each sire through its
// own sire and maternal grandsire (and, with SIRE+MGD, maternal granddam),
// Henderson's rules without inbreeding.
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
  const double dvec[6] = {11.0 / 16, 3.0 / 4, 15.0 / 16, 1.0, 7.0 / 16, -1.0};
  double ddvec[6];
  for (int r = 0; r < 5; ++r) ddvec[r] = std::log(dvec[r]);
  ddvec[5] = 0.0;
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
    if (!mgd) {
      int row = 4;
      if (s > 0 && g > 0 && s != g) {
        one(g, g, 1.0 / 11);
        one(s, g, 2.0 / 11);
        one(s, s, 4.0 / 11);
        one(i, g, -4.0 / 11);
        one(i, s, -8.0 / 11);
        one(i, i, 16.0 / 11);
        row = 1;
      } else if (s > 0 && g > 0) {
        one(s, s, 4.0 / 7);
        one(i, s, -8.0 / 7);
        one(i, i, 16.0 / 7);
        row = 5;
      } else if (s > 0) {
        one(s, s, 1.0 / 3);
        one(i, s, -2.0 / 3);
        one(i, i, 4.0 / 3);
        row = 2;
      } else if (g > 0) {
        one(g, g, 1.0 / 15);
        one(i, g, -4.0 / 15);
        one(i, i, 16.0 / 15);
        row = 3;
      } else {
        one(i, i, 1.0);
      }
      nnrminverse.nrmdiag(i) = 1.0 / dvec[row - 1];
      nnrminverse.detl += ddvec[row - 1];
      continue;
    }
    const std::int32_t d = known(pl.ldwec(i, irunno), i);
    double xm = 16.0;
    if (s != 0 && !fixed(s)) xm -= 4.0;
    if (g != 0 && !fixed(g)) xm -= 1.0;
    if (xm == 11.0 && s == g) xm = 7.0;
    if (d != 0 && !fixed(d)) xm -= 1.0;
    const double xx = 16.0 / xm;
    one(i, i, xx);
    if (s != 0) {
      one(i, s, -xx / 2);
      one(s, s, xx / 4);
    }
    if (g != 0 && g != s) {
      one(i, g, -xx / 4);
      if (s != 0) one(s, g, xx / 8);
      one(g, g, xx / 16);
    }
    if (d != 0) {
      one(i, d, -xx / 4);
      if (s != 0) one(s, d, xx / 8);
      if (g != 0 && g != s) one(g, d, xx / 16);
      one(d, d, xx / 16);
    }
    nnrminverse.detl -= std::log(xx);
    nnrminverse.nrmdiag(i) = xx;
  }
  randasfix.asfixed.deallocate();
  nnrminverse.nnrm = linked_list.nrczhz;
  write_nrm(iunit, irand, nanim, irunno);
}

}  // namespace tarsil
