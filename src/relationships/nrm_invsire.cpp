// Relationship inverse among sires in a sire model: each sire through its
// own sire and maternal grandsire (and, with SIRE+MGD, maternal granddam),
// Henderson's rules with inbreeding taken as zero; and the diagonal of the
// matrix, for the prior variances of the sires.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "base/stops.h"
#include "linalg/linkedlist.h"
#include "services/threads.h"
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

// Levels of the sire model's diagonal per thread of a team: each traces
// its ancestors, hundreds to thousands in deep pedigrees.
constexpr double sire_levels_per_thread = 500.0;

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

// A level's own recursion: its value is the sum of coef(k) times the
// value of ancestor anc(k) (0: none) plus its own term of variance xm.
struct Terms {
  std::int32_t anc[3] = {0, 0, 0};
  double coef[3] = {0.5, 0.25, 0.25};
  double xm = 1.0;
};

// The terms of a level with sire s, maternal grandsire g and maternal
// granddam d (0 where unknown). The own term's variance is that of
// Henderson's rules, by which ancestors are known, inbreeding taken as zero:
// 1 less 1/4 for the sire and 1/16 for each grandparent, a level treated as
// fixed counting as unknown. A sire that is also the maternal grandsire
// enters through both paths: one ancestor of coefficient 3/4, with the own
// term of a level whose sire and grandsire are both known (11/16), so that
// the level's variance is 9/16 of the sire's plus 11/16 (5/4 for the son of
// a non-inbred sire and his daughter, whose inbreeding is 1/4).
Terms terms_of(std::int32_t s, std::int32_t g, std::int32_t d, const base::Vec<bool>& fixed) {
  Terms t;
  t.anc[0] = s;
  t.anc[1] = g;
  t.anc[2] = d;
  for (int k = 0; k < 3; ++k)
    if (t.anc[k] > 0 && !fixed(t.anc[k])) t.xm -= t.coef[k] * t.coef[k];
  for (int k = 1; k < 3; ++k)
    for (int l = 0; l < k; ++l)
      if (t.anc[k] > 0 && t.anc[l] == t.anc[k]) {
        t.coef[l] += t.coef[k];
        t.anc[k] = 0;
      }
  return t;
}

// The ancestors of level i of relationship matrix irunno, checked to be
// levels numbered before it.
std::int32_t ancestor(std::int32_t p, std::int32_t i, std::int32_t nanim) {
  if (p < 0 || p >= i || p > nanim)
    throw ProgrammedStop("nrm_invsire: level " + std::to_string(i) + " has ancestor " + std::to_string(p) +
                         ", not a level numbered before it");
  return p;
}

Terms level_terms(std::int32_t i, std::int32_t irunno, std::int32_t nanim, bool mgd, const base::Vec<bool>& fixed) {
  const PedigreelistBlock& pl = pedigreelist;
  const std::int32_t s = ancestor(pl.jdwec(i, irunno), i, nanim);
  const std::int32_t g = ancestor(pl.kdwec(i, irunno), i, nanim);
  const std::int32_t d = mgd ? ancestor(pl.ldwec(i, irunno), i, nanim) : 0;
  return terms_of(s, g, d, fixed);
}

void check_granddams(std::int32_t irunno, std::int32_t nanim) {
  const PedigreelistBlock& pl = pedigreelist;
  if (options.siremgd && !(pl.ldwec.allocated() && pl.ldwec.ubound(1) >= nanim && pl.ldwec.ubound(2) >= irunno))
    throw ProgrammedStop("nrm_invsire: no maternal granddams for relationship matrix " + std::to_string(irunno));
}

}  // namespace nrm_invsire_internal

void nrm_invsire(std::int32_t irand, std::int32_t iunit) {
  using namespace nrm_invsire_internal;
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
  check_granddams(irunno, nanim);
  const base::Vec<bool>& fixed = randasfix.asfixed;
  for (std::int32_t i = 1; i <= nanim; ++i) {
    const Terms t = level_terms(i, irunno, nanim, mgd, fixed);
    if (fixed(i)) {
      // A negative factor (genetic groups with their own covariance
      // matrix) puts nothing into the elements: the level is known by its
      // negative stored diagonal, and its offspring fill its row.
      if (randasfix.psfixfact >= 0.0) one(i, i, randasfix.psfixfact);
      nnrminverse.nrmdiag(i) = -1.0;
      continue;
    }
    // (1/xm) v v', v = 1 for the level and -coef for each ancestor.
    const double xx = 1.0 / t.xm;
    one(i, i, xx);
    for (int k = 0; k < 3; ++k) {
      if (t.anc[k] <= 0) continue;
      one(i, t.anc[k], -xx * t.coef[k]);
      for (int l = 0; l <= k; ++l)
        if (t.anc[l] > 0) one(t.anc[k], t.anc[l], xx * t.coef[k] * t.coef[l]);
    }
    nnrminverse.detl += std::log(t.xm);
    nnrminverse.nrmdiag(i) = xx;
  }
  randasfix.asfixed.deallocate();
  nnrminverse.nnrm = linked_list.nrczhz;
  write_nrm(iunit, irand, nanim, irunno);
}

void sire_model_diagonal(std::int32_t irand, std::int32_t irunno, std::int32_t c) {
  using namespace nrm_invsire_internal;
  const std::int32_t nanim = pedigreelist.nannew(irunno);
  check_granddams(irunno, nanim);
  mark_fixed_levels(irand, nanim, irunno);
  const base::Vec<bool>& fixed = randasfix.asfixed;
  // A = L D L', L = (I - P)^-1 with P the coefficients of the ancestors
  // (those treated as fixed left out: they add nothing to the variance),
  // D the own terms' variances. Row i of L by its ancestors, the youngest
  // first (a heap): each ancestor's coefficient is complete when it is
  // taken, since its descendants are numbered after it; A(i, i) is the sum
  // of L(i, j)^2 D(j) over them. The levels are independent of each other:
  // a team shares them, each thread with a coefficient array and a heap of
  // its own, allocated here.
  const int team = team_for_work(static_cast<double>(nanim), sire_levels_per_thread);
  base::Mat<double> coefs{"SIREDIAG"};
  base::Mat<std::int32_t> heaps{"SIREHEAP"};
  std::vector<Terms> terms;
  std::int32_t status = 0;
  try {
    terms.resize(static_cast<std::size_t>(nanim) + 1);
    coefs.allocate(0, nanim, 1, team);
    heaps.allocate(0, nanim, 1, team);
  } catch (const ProgrammedStop&) {
    status = 1;
  } catch (const std::bad_alloc&) {
    status = 1;
  }
  const std::int32_t dims[2] = {nanim + 1, team};
  trz_noalloc(status, "SIREDIAG", 8, 2, dims);
  coefs.fill(0.0);
  for (std::int32_t i = 1; i <= nanim; ++i) terms[static_cast<std::size_t>(i)] = level_terms(i, irunno, nanim, options.siremgd, fixed);
#pragma omp parallel for schedule(dynamic, 256) num_threads(team) if (team > 1)
  for (std::int32_t i = 1; i <= nanim; ++i) {
    const int me = team > 1 ? omp_get_thread_num() + 1 : 1;
    double* w = coefs.col(me);
    std::int32_t* heap = heaps.col(me);
    std::int32_t top = 0;  // entries of the heap
    double a = 1.0;
    if (!fixed(i)) {
      a = 0.0;
      w[i] = 1.0;
      heap[top++] = i;
      while (top > 0) {
        std::pop_heap(heap, heap + top);
        const std::int32_t j = heap[--top];
        const double x = w[j];
        w[j] = 0.0;
        const Terms& t = terms[static_cast<std::size_t>(j)];
        a += x * x * t.xm;
        for (int k = 0; k < 3; ++k) {
          const std::int32_t p = t.anc[k];
          if (p <= 0 || fixed(p)) continue;
          if (w[p] == 0.0) {
            heap[top++] = p;
            std::push_heap(heap, heap + top);
          }
          w[p] += x * t.coef[k];
        }
      }
    }
    // A level treated as fixed (a genetic group) is no sire: 1 and no
    // inbreeding, as a group of the animal model.
    nnrminverse.own_diag(i, c) = a;
    nnrminverse.own_inbreed(i, c) = a - 1.0;
  }
  randasfix.asfixed.deallocate();
}

}  // namespace tarsil
