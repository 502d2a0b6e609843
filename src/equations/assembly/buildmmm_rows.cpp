// The residual-weighted row of a record and the dense block of a subject.
//
// Record l of a subject contributes row l of R^-1 [y X Z] over the subject's
// records, laid out on the short index of the record row: position 0 the
// observation, 1..lim1 the covariable equations, lim1 + m the subject's
// m-th equation (datavecs.jvec(m)). Every record uses its own design
// column of datavecs.xcov, datavecs.icov and datavecs.ieqnr.
//
// Work arrays are cleared only as far as they were written: the record row
// up to the largest extent any subject used, the subject block over the
// current subject's part.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/stops.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmmrows.h"
#include "equations/assembly/spline_factor_rows.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/sparse.h"

namespace tarsil {

namespace mmmrows {

// The extent of the record row written last (row and flags), per array;
// one per thread, as the row is.
struct RowExtent {
  const void* array = nullptr;
  std::int64_t top = -1;
};
thread_local RowExtent row_extent;

// The positions of the record row that are not zero, found once per record.
thread_local std::vector<std::int32_t> nonzero;

// Clears row and lrow over 0..hi and whatever an earlier row left beyond.
void clear_row(base::Vec<double>& row, base::Vec<bool>& lrow, std::int64_t hi) {
  std::int64_t top = hi;
  if (row_extent.array != row.data()) {
    top = row.ubound();  // another array: clear all of it once
  } else {
    top = std::max(top, row_extent.top);
  }
  top = std::min(top, std::min(row.ubound(), lrow.ubound()));
  std::fill(row.ptr(0), row.ptr(0) + (top + 1), 0.0);
  std::fill(lrow.ptr(0), lrow.ptr(0) + (top + 1), false);
  row_extent.array = row.data();
  row_extent.top = hi;
}

// A coefficient marked present in the pattern pass: with its magnitude,
// or 1 while it is 0 (a loading of a reduced-rank factor at 0 now), so
// that the pattern holds what it can fill.
template <bool Abs>
double present(double x) {
  if constexpr (Abs) return x == 0.0 ? 1.0 : std::fabs(x);
  return x;
}

// The covariables' design of record i in the factor form of penalised
// splines (spline_factor_rows.h), as (equation q - cv_minus, value), each
// equation once: a coefficient a of the record's occurrence e of a set
// takes the basis values x split by the projection onto the penalty's null
// space, N N' x on the equation of (e, a), and T(e, m) (x - N N' x)_a on
// that of (m, a) for every column m. With Abs every part enters with its
// magnitude, a loading at 0 as 1 (the pattern holds what it can fill).
template <bool Abs>
const std::vector<std::pair<std::int32_t, double>>& covariables_in_factor_form(std::int32_t i) {
  auto a = [](double x) { return Abs ? std::fabs(x) : x; };
  const DatavecsBlock& d = datavecs;
  const SplineFactorRows& f = spline_factor_rows;
  const std::int32_t cvm = mmequations.cv_minus;
  thread_local std::vector<std::pair<std::int32_t, double>> design;
  thread_local std::vector<std::vector<double>> xs;
  thread_local std::vector<std::int32_t> own;
  design.clear();
  xs.resize(f.sets.size());
  own.assign(f.sets.size(), 0);
  for (std::size_t q = 0; q < f.sets.size(); ++q) xs[q].assign(static_cast<std::size_t>(f.sets[q].ncoef), 0.0);
  for (std::int32_t k = 1; k <= numbers.nfr(d.ynq(i)); ++k) {
    const double x = d.xcov(k, i);
    if (x == 0.0) continue;
    const std::int32_t eq = d.icov(k, i) - cvm;
    const std::int32_t place = f.place[static_cast<std::size_t>(eq)];
    if (place == 0) {
      design.emplace_back(eq, a(x));
      continue;
    }
    const auto q = static_cast<std::size_t>(place - 1);
    own[q] = f.occurrence[static_cast<std::size_t>(eq)];
    xs[q][static_cast<std::size_t>(f.coefficient[static_cast<std::size_t>(eq)] - 1)] = x;
  }
  for (std::size_t q = 0; q < f.sets.size(); ++q) {
    if (own[q] == 0) continue;
    const SplineFactorSet& set = f.sets[q];
    const auto n = static_cast<std::size_t>(set.ncoef);
    for (std::size_t b = 0; b < n; ++b) {
      double xn = 0.0;
      for (std::size_t c = 0; c < n; ++c) xn += set.null_projection[c * n + b] * xs[q][c];
      const double xr = xs[q][b] - xn;
      const auto coef = static_cast<std::int32_t>(b) + 1;
      for (std::int32_t m = 1; m <= set.occurrences; ++m) {
        const double t = randomvars.sigs(own[q], m, set.irand);
        double v = xr == 0.0 ? 0.0 : a(xr) * present<Abs>(t);
        if (m == own[q]) v += a(xn);
        if (v != 0.0) design.emplace_back(spline_coefficient_equation(set.set, m, coef) - cvm, v);
      }
    }
  }
  return design;
}

// Adds the design row of record i with weight w to the row of the host
// record. With Abs (the pattern pass) every factor enters with its
// magnitude.
template <bool Abs>
void add_bits2row(std::int32_t i, double w, base::Vec<double>& row) {
  auto a = [](double x) { return Abs ? std::fabs(x) : x; };
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const std::int32_t t = d.ynq(i);
  const std::int32_t c = i;  // the record's own design column
  const std::int32_t lim1 = numbers.lim1;
  const std::int32_t cvm = mmequations.cv_minus;
  w = a(w);
  row(0) += w * a(d.yvec(i));
  const std::int32_t nfr = numbers.nfr(t);
  if (spline_factor_rows.active()) {
    for (const auto& [q, x] : covariables_in_factor_form<Abs>(i)) row(q) += w * x;
  } else {
    for (std::int32_t k = 1; k <= nfr; ++k) {
      const double x = d.xcov(k, c);
      if (x == 0.0) continue;
      row(d.icov(k, c) - cvm) += w * a(x);
    }
  }
  const std::int32_t nfxx = numbers.nfxx(t);
  for (std::int32_t k = 1; k <= nfxx; ++k) {
    const std::int32_t p = d.ieqnr(k, c);
    if (p < 1) continue;
    row(lim1 + p) += dv.l1dd(k, i) ? w : w * a(dv.dd(k, i));
  }
  const std::int32_t neff = numbers.neff(t);
  for (std::int32_t k = nfxx + 1; k <= neff; ++k) {
    if (dv.l1dd(k, i)) {
      row(lim1 + d.ieqnr(k, c)) += w;
    } else if (dv.lldd(k, i)) {
      row(lim1 + d.ieqnr(k, c)) += w * present<Abs>(dv.dd(k, i));
    }
  }
  if (!geneticgroups.gengroups) return;
  const std::int32_t r = geneticgroups.krndggrp;
  const std::int32_t s = dv.kkst(numbers.nrand(t) + 1, t);
  const std::int32_t base = lim1 + d.nr;
  if (options.principal) {
    for (std::int32_t k = 1; k <= d.ngg2; ++k)
      if (dv.lldd(s + k, i)) row(base + k) += w * present<Abs>(dv.dd(s + k, i));
    return;
  }
  const std::int32_t j = model.kranno(r, t);
  if (j < 1) return;
  // The subject's group equations come in blocks of the order of fit of
  // the group effect, one block per group (as the reader appends them).
  const std::int32_t f = model.krfit(r);
  const std::int32_t off = model.iqrun(t, j);
  for (std::int32_t g = 1; g <= d.ngg1; ++g) {
    const std::int32_t q = base + (g - 1) * f + off;
    if (dv.l1dd(s + g, i)) {
      row(q) += w;
    } else if (dv.lldd(s + g, i)) {
      row(q) += w * present<Abs>(dv.dd(s + g, i));
    }
  }
}

// Record l alone, unweighted (residual matrix fixed at the identity).
template <bool Abs>
void add_bits2row_ide(std::int32_t l, base::Vec<double>& row) {
  if (geneticgroups.gengroups) trz_notyet();
  auto a = [](double x) { return Abs ? std::fabs(x) : x; };
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const std::int32_t t = d.ynq(l);
  const std::int32_t c = l;
  const std::int32_t lim1 = numbers.lim1;
  row(0) += a(d.yvec(l));
  if (spline_factor_rows.active()) {
    for (const auto& [q, x] : covariables_in_factor_form<Abs>(l)) row(q) += x;
  } else {
    for (std::int32_t k = 1; k <= numbers.nfr(t); ++k) {
      const double x = d.xcov(k, c);
      if (x != 0.0) row(d.icov(k, c) - mmequations.cv_minus) += a(x);
    }
  }
  const std::int32_t nfxx = numbers.nfxx(t);
  for (std::int32_t k = 1; k <= nfxx; ++k) {
    const std::int32_t p = d.ieqnr(k, c);
    if (p >= 1) row(lim1 + p) += a(dv.dd(k, l));
  }
  for (std::int32_t k = nfxx + 1; k <= numbers.neff(t); ++k)
    if (dv.lldd(k, l)) row(lim1 + d.ieqnr(k, c)) += present<Abs>(dv.dd(k, l));
}

template <bool Abs>
void fill_row(std::int32_t l, base::Vec<double>& row) {
  if (residualvars.res_identity) {
    add_bits2row_ide<Abs>(l, row);
  } else if (residualvars.zigdiag) {
    add_bits2row<Abs>(l, ddvecs.zig(l, l), row);
  } else {
    const std::int32_t nobs = datavecs.nobs;
    for (std::int32_t i = 1; i <= nobs; ++i)
      if (ddvecs.llzig(i, l)) add_bits2row<Abs>(i, ddvecs.zig(i, l), row);
  }
}

}  // namespace mmmrows

void get_row(std::int32_t l, std::int32_t /*ntrt*/, base::Vec<double>& row, base::Vec<bool>& lrow) {
  const std::int64_t hi = std::int64_t{numbers.lim1} + datavecs.nrgg;
  mmmrows::clear_row(row, lrow, hi);
  if (sparse.llqhq_only)
    mmmrows::fill_row<true>(l, row);
  else
    mmmrows::fill_row<false>(l, row);
  const double* r = row.ptr(0);
  bool* f = lrow.ptr(0);
  for (std::int64_t k = 0; k <= hi; ++k) f[k] = !(r[k] == 0.0);
}

SubjectArrays subject_arrays() { return {&ddvecs, &sparse.qhq, &sparse.row, &sparse.lrow}; }

void subject_arrays_like(const SubjectArrays& m) {
  using base::shape_like;
  DdvecsBlock& dv = ddvecs;
  if (m.dv == &dv) return;  // this thread's own
  const bool same_zig = dv.zig.allocated() && m.dv->zig.allocated() && dv.zig.rows() == m.dv->zig.rows() &&
                        dv.zig.cols() == m.dv->zig.cols() && dv.llzig.allocated();
  shape_like(dv.dd, m.dv->dd);
  shape_like(dv.lldd, m.dv->lldd);
  shape_like(dv.l1dd, m.dv->l1dd);
  shape_like(dv.d1vec, m.dv->d1vec);
  shape_like(dv.zig, m.dv->zig);
  shape_like(dv.llzig, m.dv->llzig);
  shape_like(dv.rdrr, m.dv->rdrr);
  shape_like(dv.rdnow, m.dv->rdnow);
  if (!same_zig) dv.zig_extent = 0;
  auto copy = [](auto& to, const auto& from) {
    if (from.allocated())
      to = from;
    else
      to.deallocate();
  };
  copy(dv.kkst, m.dv->kkst);
  copy(dv.dd_all, m.dv->dd_all);
  copy(dv.lldd_all, m.dv->lldd_all);
  copy(dv.l1dd_all, m.dv->l1dd_all);
  copy(dv.d1_all, m.dv->d1_all);
  copy(dv.ld1vec, m.dv->ld1vec);
  dv.rinv_invalid = 0;
  shape_like(sparse.qhq, *m.qhq);
  shape_like(sparse.row, *m.row);
  shape_like(sparse.lrow, *m.lrow);
  mmmrows::row_extent = {};
}

bool subject_rinv_stored() { return !options.carry_tvar && numbers.mobs <= numbers.mobx; }

void alloc_qhq(std::int32_t mm) {
  const std::int64_t big = std::int64_t{mm} + std::int64_t{numbers.nq} * geneticgroups.maxngg1;
  const std::int64_t lim1 = numbers.lim1;
  deall_qhq();
  try {
    sparse.qhq.allocate(0, big + lim1, 1, big);
    sparse.row.allocate(0, big + lim1);
    sparse.lrow.allocate(0, big + lim1);
  } catch (const ProgrammedStop&) {
    deall_qhq();
    throw ProgrammedStop("alloc qhq: no room for the block of one subject (" + std::to_string(big) +
                         " equations)");
  }
  mmmrows::row_extent = {};
  sparse.llqhq_only = false;
}

void deall_qhq() {
  sparse.qhq.deallocate();
  sparse.row.deallocate();
  sparse.lrow.deallocate();
  mmmrows::row_extent = {};
}

void clear_qhq(bool couplings) {
  const std::int32_t nrgg = datavecs.nrgg;
  if (nrgg > sparse.qhq.ubound(2))
    throw ProgrammedStop("The block of subject " + std::to_string(datavecs.isub) + " needs " + std::to_string(nrgg) +
                         " equations, more than the " + std::to_string(sparse.qhq.ubound(2)) + " it was sized for");
  const std::int64_t k = std::int64_t{numbers.lim1} + (couplings ? nrgg : 0);
  for (std::int32_t m = 1; m <= nrgg; ++m) {
    double* col = sparse.qhq.ptr(0, m);
    std::fill(col, col + (k + 1), 0.0);
  }
}

void row2qhq(std::int32_t l, std::int32_t iq, const base::Vec<double>& row, const base::Vec<bool>& lrow,
             bool couplings) {
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const bool pattern = sparse.llqhq_only;
  const std::int32_t c = l;  // the record's own design column
  const std::int32_t lim1 = numbers.lim1;
  const std::int32_t cvm = mmequations.cv_minus;
  const std::int32_t kmax = lim1 + d.nrgg;

  // y'R^-1y
  if (!options.solvitonly && !options.s1step && !pattern) add_small(sparse.dia(numbers.nsrow), row(0) * d.yvec(l));

  // Covariables: their right-hand sides and the upper triangle of their block.
  const bool splines_by_factors = spline_factor_rows.active();
  if (splines_by_factors) {
    const auto& design = pattern ? mmmrows::covariables_in_factor_form<true>(l)
                                 : mmmrows::covariables_in_factor_form<false>(l);
    for (const auto& [q, x] : design) {
      const std::int32_t enew = orders.ieqnew(q + cvm);
      if (enew > 0) add_small(sparse.xrhs(enew), x * row(0));
      for (std::int32_t k = 1; k <= q; ++k)
        if (lrow(k)) add_small(sparse.xhx(k, q), x * row(k));
    }
  }
  for (std::int32_t ii = 1; !splines_by_factors && ii <= numbers.nfr(iq); ++ii) {
    double x = d.xcov(ii, c);
    if (x == 0.0) continue;
    if (pattern) x = std::fabs(x);
    const std::int32_t e = d.icov(ii, c);
    const std::int32_t enew = orders.ieqnew(e);
    if (enew > 0) add_small(sparse.xrhs(enew), x * row(0));
    const std::int32_t q = e - cvm;
    for (std::int32_t k = 1; k <= q; ++k)
      if (lrow(k)) add_small(sparse.xhx(k, q), x * row(k));
  }

  // The non-zero positions of the row, once for all slots of the record.
  std::vector<std::int32_t>& nz = mmmrows::nonzero;
  nz.clear();
  {
    const bool* f = lrow.ptr(0);
    const std::int32_t last = couplings ? kmax : lim1;
    for (std::int32_t k = 0; k <= last; ++k)
      if (f[k]) nz.push_back(k);
  }
  const double* r = row.ptr(0);
  auto add2qhq = [&](std::int32_t j, std::int32_t m) {
    if (pattern) {
      if (!dv.lldd(j, l)) return;
      bool* col = sparse.llqhq.ptr(0, m);
      for (std::int32_t k : nz) col[k] = true;
      return;
    }
    double* col = sparse.qhq.ptr(0, m);
    if (dv.l1dd(j, l)) {
      for (std::int32_t k : nz) col[k] += r[k];
    } else if (dv.lldd(j, l)) {
      const double dd = dv.dd(j, l);
      for (std::int32_t k : nz) col[k] += dd * r[k];
    }
  };

  for (std::int32_t j = 1; j <= numbers.neff(iq); ++j) {
    if (!dv.lldd(j, l)) continue;
    const std::int32_t m = d.ieqnr(j, c);
    if (m > 0) add2qhq(j, m);
  }

  if (!geneticgroups.gengroups) return;
  const std::int32_t rg = geneticgroups.krndggrp;
  const std::int32_t kk = dv.kkst(numbers.nrand(iq) + 1, iq);
  if (options.principal) {
    for (std::int32_t i = 1; i <= d.ngg2; ++i) add2qhq(kk + i, d.nr + i);
    return;
  }
  const std::int32_t j = model.kranno(rg, iq);
  if (j <= 0) return;
  // The same stride as the row: one block of the group effect's order of
  // fit per group.
  const std::int32_t f = model.krfit(rg);
  const std::int32_t off = model.iqrun(iq, j);
  for (std::int32_t i = 1; i <= d.ngg1; ++i) add2qhq(kk + i, d.nr + (i - 1) * f + off);
}

namespace mmmrows {

// The weight of sparse.xhx(j, i), j <= i, at its place after xrhs2spar
// (0 where it is not moved); false: no place.
bool covariable_weight(StoreWeights& w, std::int32_t j, std::int32_t i, double& out) {
  const std::int32_t lim1 = numbers.lim1;
  const auto at = static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(lim1) + static_cast<std::size_t>(j - 1);
  if (w.known.size() != static_cast<std::size_t>(lim1) * static_cast<std::size_t>(lim1)) {
    w.known.assign(static_cast<std::size_t>(lim1) * static_cast<std::size_t>(lim1), 0);
    w.covariables.assign(w.known.size(), 0.0);
  }
  if (w.known[at] == 0) {
    const std::int32_t base = mudmap.cv_start11 + mmequations.cv_minus;
    const std::int32_t irnew = orders.ieqnew(base + i);
    double v = 0.0;
    signed char k = 1;
    if (irnew != 0 && j == i) {
      v = w.dia[irnew - 1];
    } else if (irnew != 0 && j < i) {
      const std::int32_t jrow = orders.ieqnew(base + j);
      if (jrow > 0) {
        const std::int64_t kk = isplok(irnew, jrow);
        if (kk == 0) k = -1;
        else v = w.off[kk - 1];
      }
    }
    w.known[at] = k;
    w.covariables[at] = v;
  }
  out = w.covariables[at];
  return w.known[at] > 0;
}

}  // namespace mmmrows

bool subject_phi_against(const StorePlaces& p, StoreWeights& w, std::vector<double>& phi) {
  if (geneticgroups.gengroups || spline_factor_rows.active() || options.weighted || residualvars.res_identity)
    return false;
  const DatavecsBlock& d = datavecs;
  const DdvecsBlock& dv = ddvecs;
  const std::int32_t nobs = d.nobs, nrgg = d.nrgg, lim1 = numbers.lim1, nsrow = numbers.nsrow;
  const std::int32_t cvm = mmequations.cv_minus;
  const std::int32_t* jv = d.jvec.data();
  const auto ld = static_cast<std::size_t>(lim1 + nrgg + 1);
  // The weight of each element of the block (rows 0 .. lim1 + nrgg of
  // column m) where qhq2mmm(true) and xrhs2spar place it: 0 where they drop
  // it (another half of the pairs, a covariable not in the system), NaN
  // where the store has no place for it (a phi that meets one is not
  // finite: the block of that inverse is formed and placed as it comes).
  const double unplaced = std::numeric_limits<double>::quiet_NaN();
  thread_local std::vector<double> wt, rows, v;
  wt.assign(ld * static_cast<std::size_t>(nrgg), 0.0);
  const std::int64_t* place = p.place;
  for (std::int32_t m = 1; m <= nrgg; ++m) {
    const std::int32_t ii = jv[m - 1];
    if (ii < 1) continue;
    double* col = wt.data() + static_cast<std::size_t>(m - 1) * ld;
    const std::int64_t r = rhs_place(ii);
    col[0] = r == 0 ? unplaced : w.off[r - 1];
    for (std::int32_t j = 1; j <= lim1; ++j) {
      const std::int64_t kk = *place++;
      if (kk == 0) col[j] = unplaced;
      else if (kk > 0) col[j] = w.off[kk - 1];
    }
    col[lim1 + m] = w.dia[ii - 1];
  }
  for (const std::uint64_t* c = p.column; c != p.last; ++c, ++place) {
    const auto qa = static_cast<std::int32_t>(*c >> 32);
    const auto pb = static_cast<std::int32_t>(*c & 0xffffffffu);
    wt[static_cast<std::size_t>(pb - 1) * ld + static_cast<std::size_t>(lim1 + qa)] =
        *place == 0 ? unplaced : w.off[*place - 1];
  }
  // v_l: the weights that record l's row meets (its effects' columns, its
  // y'R^-1y and covariable sums); x_i: record i's own row.
  const bool with_y = !options.solvitonly && !options.s1step;
  rows.assign(ld * static_cast<std::size_t>(nobs), 0.0);
  v.assign(ld * static_cast<std::size_t>(nobs), 0.0);
  base::Vec<double>& row = sparse.row;
  for (std::int32_t l = 1; l <= nobs; ++l) {
    const std::int32_t iq = d.ynq(l);
    double* vl = v.data() + static_cast<std::size_t>(l - 1) * ld;
    if (with_y) vl[0] += d.yvec(l) * w.dia[nsrow - 1];
    for (std::int32_t ii = 1; ii <= numbers.nfr(iq); ++ii) {
      const double x = d.xcov(ii, l);
      if (x == 0.0) continue;
      const std::int32_t e = d.icov(ii, l);
      const std::int32_t enew = orders.ieqnew(e);
      if (enew > 0 && enew < nsrow) {
        const std::int64_t r = rhs_place(enew);
        vl[0] += x * (r == 0 ? unplaced : w.off[r - 1]);
      }
      const std::int32_t q = e - cvm;
      for (std::int32_t k = 1; k <= q; ++k) {
        double hk = 0.0;
        if (!mmmrows::covariable_weight(w, k, q, hk)) hk = unplaced;
        vl[k] += x * hk;
      }
    }
    for (std::int32_t j = 1; j <= numbers.neff(iq); ++j) {
      if (!dv.lldd(j, l)) continue;
      const std::int32_t m = d.ieqnr(j, l);
      if (m <= 0) continue;
      const double c = dv.l1dd(j, l) ? 1.0 : dv.dd(j, l);
      const double* col = wt.data() + static_cast<std::size_t>(m - 1) * ld;
      for (std::size_t k = 0; k < ld; ++k) vl[k] += c * col[k];
    }
    mmmrows::clear_row(row, sparse.lrow, static_cast<std::int64_t>(ld) - 1);
    mmmrows::add_bits2row<false>(l, 1.0, row);
    std::copy(row.ptr(0), row.ptr(0) + ld, rows.data() + static_cast<std::size_t>(l - 1) * ld);
  }
  mmmrows::clear_row(row, sparse.lrow, static_cast<std::int64_t>(ld) - 1);
  phi.assign(static_cast<std::size_t>(nobs) * static_cast<std::size_t>(nobs), 0.0);
  std::vector<std::int32_t>& nz = mmmrows::nonzero;
  for (std::int32_t i = 1; i <= nobs; ++i) {
    const double* xi = rows.data() + static_cast<std::size_t>(i - 1) * ld;
    nz.clear();
    for (std::size_t k = 0; k < ld; ++k)
      if (xi[k] != 0.0) nz.push_back(static_cast<std::int32_t>(k));
    for (std::int32_t l = 1; l <= nobs; ++l) {
      const double* vl = v.data() + static_cast<std::size_t>(l - 1) * ld;
      double s = 0.0;
      for (const std::int32_t k : nz) s += xi[k] * vl[k];
      phi[static_cast<std::size_t>(l - 1) * static_cast<std::size_t>(nobs) + static_cast<std::size_t>(i - 1)] = s;
    }
  }
  return true;
}

}  // namespace tarsil
