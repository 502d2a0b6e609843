// Relationship inverse among sires in a sire model: each sire through its
// own sire and maternal grandsire (and, with SIRE+MGD, maternal granddam),
// Henderson's rules with inbreeding taken as zero; and the diagonal of the
// matrix, for the prior variances of the sires in the solution files.
#include <omp.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <iostream>
#include <new>
#include <string>
#include <utility>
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

// Columns of the sire model's relationship matrix worked together over the
// union of their ancestors (sire_model_diagonal), and the groups of them
// formed per thread of a team: each group passes over hundreds to
// thousands of ancestors in deep pedigrees.
constexpr int column_lanes = 16;
constexpr double sire_groups_per_thread = 8.0;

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
template <class Fixed>
Terms terms_of(std::int32_t s, std::int32_t g, std::int32_t d, const Fixed& fixed) {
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

template <class Fixed>
Terms level_terms(std::int32_t i, std::int32_t irunno, std::int32_t nanim, bool mgd, const Fixed& fixed) {
  const PedigreelistBlock& pl = pedigreelist;
  const std::int32_t s = ancestor(pl.jdwec(i, irunno), i, nanim);
  const std::int32_t g = ancestor(pl.kdwec(i, irunno), i, nanim);
  const std::int32_t d = mgd ? ancestor(pl.ldwec(i, irunno), i, nanim) : 0;
  return terms_of(s, g, d, fixed);
}

// The ancestors met in forming one level's part, taken youngest first: a
// bit per level marks those with a coefficient, and a bit per word of those
// marks the words that hold one, so that taking the youngest costs a few
// instructions whatever the number of levels (a heap would cost its
// depth), and a level is marked only below the one taken last (its
// ancestors). The arrays are the caller's, all 0 (and left so).
class YoungestFirst {
 public:
  YoungestFirst(std::uint64_t* marks, std::uint64_t* word_marks) : marks_(marks), word_marks_(word_marks) {}
  // The last index of the marks of levels 0..n.
  static std::int32_t words(std::int32_t n) { return n / 64; }
  void mark(std::int32_t p) {
    const std::int32_t w = p / 64;
    marks_[w] |= bit(p % 64);
    word_marks_[w / 64] |= bit(w % 64);
    top_ = std::max(top_, w / 64);
  }
  // The youngest marked level, no longer marked; 0 when none is.
  std::int32_t take() {
    while (top_ >= 0 && word_marks_[top_] == 0) --top_;
    if (top_ < 0) return 0;
    const int wb = highest(word_marks_[top_]);
    const std::int32_t w = top_ * 64 + wb;
    const int b = highest(marks_[w]);
    marks_[w] &= ~bit(b);
    if (marks_[w] == 0) word_marks_[top_] &= ~bit(wb);
    return w * 64 + b;
  }

 private:
  static std::uint64_t bit(int b) { return std::uint64_t{1} << b; }
  static int highest(std::uint64_t x) { return 63 - std::countl_zero(x); }
  std::uint64_t* marks_;
  std::uint64_t* word_marks_;
  std::int32_t top_ = -1;  // the highest word of word_marks_ that may hold a mark
};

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

namespace nrm_invsire_internal {

namespace {

// The terms of each level (its own variance and its ancestors' coefficients,
// ancestors treated as fixed left out) and the pairs of ancestors of one
// level (x, partner), sorted and free of repeats, whose relationships its
// diagonal needs.
struct LevelPairs {
  std::vector<Terms> terms;
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
};

LevelPairs terms_and_pairs(std::int32_t irunno, std::int32_t nanim, const std::vector<bool>& fixed) {
  auto is_fixed = [&](std::int32_t p) { return static_cast<bool>(fixed[static_cast<std::size_t>(p)]); };
  LevelPairs lp;
  std::vector<Terms>& terms = lp.terms;
  std::vector<std::pair<std::int32_t, std::int32_t>>& pairs = lp.pairs;
  std::int32_t status = 0;
  try {
    terms.resize(static_cast<std::size_t>(nanim) + 1);
  } catch (const std::bad_alloc&) {
    status = 1;
  }
  const std::int32_t dims1[1] = {nanim + 1};
  trz_noalloc(status, "SIRETERMS", 9, 1, dims1);
  status = 0;
  try {
    for (std::int32_t i = 1; i <= nanim; ++i) {
      Terms& t = terms[static_cast<std::size_t>(i)];
      t = level_terms(i, irunno, nanim, options.siremgd, is_fixed);
      for (std::int32_t& p : t.anc)
        if (p > 0 && is_fixed(p)) p = 0;
      if (is_fixed(i)) continue;
      for (int k = 0; k < 3; ++k)
        for (int l = k + 1; l < 3; ++l)
          if (t.anc[k] > 0 && t.anc[l] > 0) pairs.emplace_back(t.anc[k], t.anc[l]);
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  } catch (const std::bad_alloc&) {
    status = 1;
  }
  const std::int32_t dims_pairs[1] = {static_cast<std::int32_t>(std::min<std::size_t>(pairs.size(), INT32_MAX))};
  trz_noalloc(status, "SIREPAIRS", 9, 1, dims_pairs);
  return lp;
}

// Where each column's pairs begin (the pairs of one x), and the end.
std::vector<std::size_t> column_starts(const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs) {
  std::vector<std::size_t> first;
  for (std::size_t k = 0; k < pairs.size(); ++k)
    if (k == 0 || pairs[k].first != pairs[k - 1].first) first.push_back(k);
  first.push_back(pairs.size());
  return first;
}

// A thread's work space for the groups of columns: the place of each
// level in the list of U (-1: none), the queue, the list of U and the
// group's values (values[a * column_lanes + lane]: level list[a]).
struct GroupWork {
  std::int32_t* at;
  YoungestFirst queue;
  std::vector<std::int32_t> list;
  std::vector<double> values;
};

// The relationships of the pairs of columns u0 to u1 - 1 (one group), into
// cross.
void group_relationships(const LevelPairs& lp, const std::vector<std::size_t>& first, std::int32_t u0, std::int32_t u1,
                         GroupWork& gw, std::vector<double>& cross) {
  const std::vector<Terms>& terms = lp.terms;
  const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs = lp.pairs;
  // U, youngest first.
  for (std::int32_t u = u0; u < u1; ++u) {
    const std::size_t from = first[static_cast<std::size_t>(u)], to = first[static_cast<std::size_t>(u) + 1];
    gw.queue.mark(pairs[from].first);
    for (std::size_t k = from; k < to; ++k) gw.queue.mark(pairs[k].second);
  }
  gw.list.clear();
  for (std::int32_t j = gw.queue.take(); j > 0; j = gw.queue.take()) {
    gw.at[j] = static_cast<std::int32_t>(gw.list.size());
    gw.list.push_back(j);
    const Terms& t = terms[static_cast<std::size_t>(j)];
    for (int k = 0; k < 3; ++k)
      if (t.anc[k] > 0) gw.queue.mark(t.anc[k]);
  }
  const auto nu = static_cast<std::int32_t>(gw.list.size());
  gw.values.assign(static_cast<std::size_t>(nu) * column_lanes, 0.0);
  double* const w = gw.values.data();
  auto row = [&](std::int32_t level) { return w + static_cast<std::size_t>(gw.at[level]) * column_lanes; };
  for (std::int32_t u = u0; u < u1; ++u) row(pairs[first[static_cast<std::size_t>(u)]].first)[u - u0] = 1.0;
  // L' e_x: the coefficients of x's ancestors, each complete when it
  // is taken (its descendants in U come before it).
  for (std::int32_t a = 0; a < nu; ++a) {
    const double* v = w + static_cast<std::size_t>(a) * column_lanes;
    bool any = false;
    for (int l = 0; l < column_lanes; ++l) any = any || v[l] != 0.0;
    if (!any) continue;
    const Terms& t = terms[static_cast<std::size_t>(gw.list[static_cast<std::size_t>(a)])];
    for (int k = 0; k < 3; ++k) {
      if (t.anc[k] <= 0) continue;
      double* y = row(t.anc[k]);
      for (int l = 0; l < column_lanes; ++l)
        if (v[l] != 0.0) y[l] += t.coef[k] * v[l];
    }
  }
  // Times D, then L: oldest first, each level its own term and the
  // coefficients of its ancestors' values.
  for (std::int32_t a = nu - 1; a >= 0; --a) {
    const Terms& t = terms[static_cast<std::size_t>(gw.list[static_cast<std::size_t>(a)])];
    double* v = w + static_cast<std::size_t>(a) * column_lanes;
    for (int l = 0; l < column_lanes; ++l) v[l] *= t.xm;
    for (int k = 0; k < 3; ++k) {
      if (t.anc[k] <= 0) continue;
      const double* y = row(t.anc[k]);
      for (int l = 0; l < column_lanes; ++l) v[l] += t.coef[k] * y[l];
    }
  }
  for (std::int32_t u = u0; u < u1; ++u)
    for (std::size_t k = first[static_cast<std::size_t>(u)]; k < first[static_cast<std::size_t>(u) + 1]; ++k)
      cross[k] = row(pairs[k].second)[u - u0];
  for (std::int32_t j : gw.list) gw.at[j] = -1;
}

// The relationship of each pair of ancestors, by columns (see
// sire_model_diagonal).
std::vector<double> pair_relationships(const LevelPairs& lp, const std::vector<std::size_t>& first, std::int32_t nanim) {
  const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs = lp.pairs;
  const auto ncols = static_cast<std::int32_t>(first.size()) - 1;
  // The columns go in groups of column_lanes consecutive ones, all worked
  // over the union of their sets U: the ancestors of sires of one
  // generation are mostly the same in a deep pedigree, so the union holds
  // little more than one column's set, and each level of it is visited once
  // for the group (its terms, the marks of the queue) instead of once per
  // column. Each column's values are those it takes alone, summed in the
  // same order: a level outside its own set holds 0 for it in the first
  // sweep (no descendant of its own) and adds nothing there.
  const std::int32_t ngroups = (ncols + column_lanes - 1) / column_lanes;
  const int team = team_for_work(static_cast<double>(ngroups), sire_groups_per_thread);
  std::vector<double> cross;
  // Per thread: the place of each level in the list of U (-1: none), and the
  // queue's marks; the list and the group's values grow with U.
  base::Mat<std::int32_t> place{"SIREPLACE"};
  base::Mat<std::uint64_t> marks{"SIREMARKS"}, word_marks{"SIREMARKS"};
  std::int32_t status = 0;
  try {
    cross.assign(pairs.size(), 0.0);
    if (ncols > 0) {
      place.allocate(0, nanim, 1, team);
      marks.allocate(0, YoungestFirst::words(nanim), 1, team);
      word_marks.allocate(0, YoungestFirst::words(YoungestFirst::words(nanim)), 1, team);
      place.fill(-1);
      marks.fill(0);
      word_marks.fill(0);
    }
  } catch (const ProgrammedStop&) {
    status = 1;
  } catch (const std::bad_alloc&) {
    status = 1;
  }
  const std::int32_t dims2[2] = {nanim + 1, team};
  trz_noalloc(status, "SIREDIAG", 8, 2, dims2);
  FirstStop stop;
  // No pair of ancestors (sires without relatives among the sires): no
  // column, and the threads' arrays were not made.
#pragma omp parallel num_threads(team) if (team > 1 && ngroups > 0)
  if (ngroups > 0) {
    const int me = team > 1 ? omp_get_thread_num() + 1 : 1;
    GroupWork gw{place.col(me), YoungestFirst(marks.col(me), word_marks.col(me)), {}, {}};
#pragma omp for schedule(dynamic, 1)
    for (std::int32_t g = 0; g < ngroups; ++g)
      stop.run([&] {
        const std::int32_t u0 = g * column_lanes, u1 = std::min(ncols, u0 + column_lanes);
        group_relationships(lp, first, u0, u1, gw, cross);
      });
  }
  stop.rethrow();
  return cross;
}

}  // namespace

}  // namespace nrm_invsire_internal

base::Vec<double> sire_model_diagonal(std::int32_t irand, std::int32_t irunno) {
  using namespace nrm_invsire_internal;
  const std::int32_t nanim = pedigreelist.nannew(irunno);
  check_granddams(irunno, nanim);
  const std::vector<bool> fixed = fixed_levels(irand, nanim, irunno);
  auto is_fixed = [&](std::int32_t p) { return static_cast<bool>(fixed[static_cast<std::size_t>(p)]); };
  // A(i, i) = xm(i) + sum over the pairs of i's ancestors k, l of coef(k)
  // coef(l) A(k, l); the ancestors treated as fixed left out (they add
  // nothing to the variance). The ancestors' own diagonals come from the
  // levels before i; what needs the pedigree is the relationship between
  // two ancestors (a sire and a maternal grandsire). Those are taken by
  // columns: for each ancestor x that comes first in some level's pair,
  // A e_x = L D L' e_x (L = (I - P)^-1, P the coefficients of the
  // ancestors, D the own terms' variances) over the levels U that x and
  // its partners descend from or are: L' e_x youngest first (the
  // coefficients of x's ancestors), times D, then L oldest first, which
  // gives A(x, p) at every partner p at once. Paternal half-sibs out of
  // daughters of many grandsires share one column, and U, the union of the
  // ancestors, grows little with more partners in a deep pedigree. The
  // columns are independent: a team shares them, each thread with a work
  // array, the list of U and the marks of its queue; then
  // the diagonal goes level by level.
  const LevelPairs lp = terms_and_pairs(irunno, nanim, fixed);
  const std::vector<Terms>& terms = lp.terms;
  const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs = lp.pairs;
  const std::vector<double> cross = pair_relationships(lp, column_starts(pairs), nanim);
  auto relationship = [&](std::int32_t a, std::int32_t b) {
    const auto it = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(a, b));
    return cross[static_cast<std::size_t>(it - pairs.begin())];
  };
  base::Vec<double> diag(nanim, "sire diagonal");
  for (std::int32_t i = 1; i <= nanim; ++i) {
    const Terms& t = terms[static_cast<std::size_t>(i)];
    // A level treated as fixed (a genetic group) is no sire: 1 and no
    // inbreeding, as a group of the animal model.
    double a = 1.0;
    if (!is_fixed(i)) {
      a = t.xm;
      for (int k = 0; k < 3; ++k) {
        if (t.anc[k] <= 0) continue;
        a += t.coef[k] * t.coef[k] * diag(t.anc[k]);
        for (int l = k + 1; l < 3; ++l)
          if (t.anc[l] > 0) a += 2.0 * t.coef[k] * t.coef[l] * relationship(t.anc[k], t.anc[l]);
      }
    }
    diag(i) = a;
  }
  return diag;
}
}  // namespace tarsil
