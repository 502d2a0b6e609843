// The full-model data pass: every subject of the full-rank recoding adds
// its residual-weighted design block to the data part of the full-model
// coefficient matrix (px_lnklst: zdia, zrhs and the compressed rows zhz,
// or the strict upper triangle of densemme.zhzfull).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmmrows.h"
#include "estimation/em/fullmodel/fullmodel.h"
#include "linalg/linkedlist.h"
#include "equations/recoding/recodedata.h"
#include "estimation/em/pxem/pxem.h"
#include "estimation/likelihood/setup4like.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/data_incore.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/px_lnklst.h"
#include "state/pxempc.h"
#include "state/residualvars.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace px_mmm_data_internal {

// The unit number data_recode_full writes recoded4.bin on; it is handed over for both unit
// arguments of the reading routines.
constexpr std::int32_t iun_full = 55;

// While a full-model pass runs: weightedanal.scale2 set, and the subject
// block released at its end whatever way it ends.
struct PassScope {
  // Only the flag is handled here; the block sparse.qhq is released by the guard in px_mmm_data.
  PassScope() { weightedanal.scale2 = true; }
  ~PassScope() { weightedanal.scale2 = false; }
};

}  // namespace px_mmm_data_internal

namespace px_data_muv_internal {

// Makes subject s of the full-rank recoding the current one.
void load_subject(std::int32_t s) {
  if (!options.dat_incore) {
    get_recdata(s, px_mmm_data_internal::iun_full, px_mmm_data_internal::iun_full);
    return;
  }
  // In memory, the equation slots and lists come from the cor2_ arrays of the full recoding, and
  // everything else comes from the cor_ arrays of the ordinary one.
  DatavecsBlock& d = datavecs;
  const DataIncoreBlock& c = data_incore;
  if (s < 1 || s > c.cor2_nr.size())
    throw ProgrammedStop("full-model data pass: subject " + std::to_string(s) +
                         " is not in the store of the full-rank recoding");
  d.isub = s;
  // With one trait and at most one record per subject the counts are known to be 1, and cor_nos1
  // is not consulted.
  if (numbers.nq == 1 && numbers.mobs == 1) {
    d.nobs = d.kobs = d.icombi = 1;
  } else {
    d.nobs = c.cor_nos1(1, s);
    d.icombi = c.cor_nos1(2, s);
    d.kobs = c.cor_nos1(3, s);
  }
  const std::int32_t nobs = d.nobs, kobs = d.kobs;
  // The counts are checked before any copy, since the loops below write as many entries and
  // columns as they say.
  if (nobs < 0 || nobs > d.yvec.size() || kobs < 0 || kobs > d.ieqnr.cols())
    throw ProgrammedStop("full-model data pass: subject " + std::to_string(s) + " has " + std::to_string(nobs) +
                         " records, more than the room of the subject arrays");
  for (std::int32_t j = 1; j <= kobs; ++j)
    std::copy_n(c.cor2_ieqnr.col(j, s), d.ieqnr.rows(), d.ieqnr.ptr(1, j));
  d.nr = c.cor2_nr(s);
  if (d.nr < 0 || d.nr > d.jvec.size() || d.nr > c.cor2_jvec.rows())
    throw ProgrammedStop("full-model data pass: the equation list of subject " + std::to_string(s) +
                         " exceeds its room");
  // ieqnr holds places in this list, and the list holds equation numbers: if ieqnr(2, 1) = 3 and
  // jvec(3) = 120, slot 2 of record 1 belongs to equation 120.
  for (std::int32_t k = 1; k <= d.nr; ++k) d.jvec(k) = c.cor2_jvec(k, s);
  d.nrgg = d.nr;
  if (numbers.nq > 1)
    for (std::int32_t i = 1; i <= nobs; ++i) d.ynq(i) = c.cor_ynq(i, s);
  for (std::int32_t i = 1; i <= nobs; ++i) d.yvec(i) = c.cor_yvec(i, s);
  if (numbers.mreg > 0) {
    // Clearing first keeps covariables of the previous subject out of the columns beyond kobs.
    d.xcov.fill(0.0);
    d.icov.fill(0);
    for (std::int32_t j = 1; j <= kobs; ++j) {
      std::copy_n(c.cor_xcov.col(j, s), d.xcov.rows(), d.xcov.ptr(1, j));
      std::copy_n(c.cor_icov.col(j, s), d.icov.rows(), d.icov.ptr(1, j));
    }
  }
  if (options.weighted) {
    for (std::int32_t i = 1; i <= nobs; ++i) weightedanal.weight(i) = c.cor_weight(i, s);
    if (weightedanal.weigh_type == "sirdam")
      for (std::int32_t i = 1; i <= nobs; ++i) weightedanal.weight2(i) = c.cor_weight2(i, s);
  }
  if (options.carry_tvar)
    for (std::int32_t i = 1; i <= nobs; ++i) residualvars.iitime(i) = c.cor_iitime(i, s);
  if (options.socialint)
    for (std::int32_t i = 1; i <= nobs; ++i) d.igroup(i) = c.cor_igroup(i, s);
  if (geneticgroups.gengroups) {
    d.ngg1 = c.cor_ngg1(s);
    for (std::int32_t i = 1; i <= d.ngg1; ++i) {
      d.ieqgen(i) = c.cor_ieqgen(i, s);
      d.genprops(i) = c.cor_genprops(i, s);
    }
  }
}

// The coefficient vectors of the subject's records: its combination's
// pattern, weighted.
void get_dvec2_muv(bool pattern) {
  // Each table is tested for allocation before it is indexed, so the order of the conditions
  // matters. Index 0 stands for the residual matrix.
  const bool fixed_identity = fixparameters.fixedrand.allocated() && fixparameters.fixedrand(0) &&
                              fixparameters.fix_ivarno.allocated() && fixparameters.fix_ivarno(0, 0) < 0 &&
                              model.identity.allocated() && model.identity(0);
  if (fixed_identity) {
    // Say first, in the user's words, which combination this is and what
    // to give instead; the program's own label of the stop follows.
    MessageBuffer& errl = errorlines.errl;
    errl.put(1, "\"" + std::string(base::trim_right(filenames.parfile)) +
                    "\": no EM or PX-EM rounds with the residual matrix held at the identity (FIXVAR)");
    errl.put(2, "... and a diagonal or reduced-rank random-effect matrix: give --aireml (AI-REML alone)");
    write_errlines(1, 2, false);
    ScreenAndLog() << base::list_line("dvec2 for residual fixed & identity");
    trz_notyet();
  }
  const std::int32_t c = datavecs.icombi, nobs = datavecs.nobs;
  // The combination number indexes the pattern tables directly, so it must lie within the tables
  // dvec_combs_muv2 has built.
  if (c < 1 || c > pxempc.dd_all2.extent(3) || nobs > pxempc.dd2.cols())
    throw ProgrammedStop("full-model data pass: subject " + std::to_string(datavecs.isub) + " has trait combination " +
                         std::to_string(c) + " with " + std::to_string(nobs) + " records, which the patterns do not hold");
  const std::int64_t rows = pxempc.dd2.rows();
  // The subject gets its own copy, which leaves the shared pattern untouched for later subjects of
  // the same combination.
  for (std::int32_t j = 1; j <= nobs; ++j) {
    std::copy_n(pxempc.dd_all2.col(j, c), rows, pxempc.dd2.ptr(1, j));
    std::copy_n(pxempc.lldd_all2.col(j, c), rows, pxempc.lldd2.ptr(1, j));
    std::copy_n(pxempc.l1dd_all2.col(j, c), rows, pxempc.l1dd2.ptr(1, j));
  }
  // Weights do not change which positions are placed, so the pattern pass leaves them out.
  if (options.weighted && !pattern) scale_obs(0);
}

// The residual-weighted design row of record iobs over positions 0 (the
// observation side), 1..lim1 (covariables) and lim1 + e (the subject's
// e-th equation). The pattern pass links every record of the subject with
// every other, with unit weights, so that the positions it places do not
// depend on the residual covariances of the moment.
void get_row2(std::int32_t iobs, base::Vec<double>& row, base::Vec<bool>& lrow, bool pattern) {
  const DatavecsBlock& d = datavecs;
  const std::int32_t lim1 = numbers.lim1;
  const std::int64_t top = std::int64_t{lim1} + d.nr;
  double* r = row.ptr(0);
  std::fill(r, r + top + 1, 0.0);
  // Adds record jj's observation, covariables and effects to the row, each multiplied by e, the
  // element of the residual inverse that links jj with iobs. If records 1 and 2 share an equation
  // and the weights for iobs = 1 are 1.2 and -0.3, that equation's entry becomes 0.9.
  const auto add_record = [&](std::int32_t jj, double e) {
    const std::int32_t jobs = jj;  // each record keeps its own code column
    const std::int32_t jq = d.ynq(jj);
    r[0] += pattern ? 0.0 : e * d.yvec(jj);
    for (std::int32_t k = 1; k <= numbers.nfr(jq); ++k) {
      const double x = d.xcov(k, jobs);
      // A zero covariable contributes nothing, so its position is not even checked.
      if (x == 0.0) continue;
      const std::int32_t p = d.icov(k, jobs);
      // A position outside this range would land on the observation side or among the subject's
      // equations.
      if (p < 1 || p > lim1)
        throw ProgrammedStop("full-model data pass: covariable position " + std::to_string(p) + " of subject " +
                             std::to_string(d.isub) + " lies outside 1.." + std::to_string(lim1));
      // Every term of the pattern pass is +1, so a sum cannot cancel to zero. In a value pass
      // terms such as 0.4 and -0.4 can, and the position then merely receives nothing.
      r[p] += pattern ? 1.0 : e * x;
    }
    for (std::int32_t k = 1; k <= pxempc.neff2(jq); ++k) {
      const std::int32_t l = d.ieqnr(k, jobs);
      if (l <= 0) continue;
      if (pattern) {
        if (pxempc.lldd2(k, jj)) r[lim1 + l] += 1.0;
      } else if (pxempc.l1dd2(k, jj)) {
        r[lim1 + l] += e;
      } else if (pxempc.lldd2(k, jj)) {
        r[lim1 + l] += e * pxempc.dd2(k, jj);
      }
    }
  };
  if (pattern) {
    for (std::int32_t jj = 1; jj <= d.nobs; ++jj) add_record(jj, 1.0);
  } else if (residualvars.zigdiag) {
    add_record(iobs, ddvecs.zig(iobs, iobs));
  } else {
    for (std::int32_t jj = 1; jj <= d.nobs; ++jj)
      if (ddvecs.llzig(jj, iobs)) add_record(jj, ddvecs.zig(jj, iobs));
  }
  bool* f = lrow.ptr(0);
  // The caller adds only flagged positions. A NaN is unequal to zero and is flagged too, so it
  // reaches the matrix instead of vanishing.
  for (std::int64_t k = 0; k <= top; ++k) f[k] = !(r[k] == 0.0);
}

}  // namespace px_data_muv_internal

// Both data passes call this before their first subject, in the pattern pass as well, so
// parameters without a valid residual matrix stop the run before anything is added.
void px_rinverse() {
  bool invalid = false;
  rinverse(estimates.parvec, estimates.nparm, 0, invalid);
  if (!invalid) return;
  errorlines.errl.put(1, "PX-EM: Invalid residual covariance matrix");
  errorlines.errl.put(2, "... the parameters of this round give no valid residual covariances");
  write_errlines(1, 2, true);
  throw ProgrammedStop("PX-EM: Invalid residual covariance matrix");  // not reached: write_errlines stops the run
}

// Builds one coefficient pattern per trait combination, from which get_dvec2_muv copies for each
// subject. It relies on kkst2 and meff2, so data_recode_full must have run before it.
void dvec_combs_muv2() {
  alloc_resids();
  px_rinverse();
  const std::int32_t ncombi = combinations.ncombi, mobs = numbers.mobs, meff2 = pxempc.meff2;
  try {
    // The tables survive from pass to pass and are allocated again when the number of combinations
    // has changed.
    if (!pxempc.dd_all2.allocated() || pxempc.dd_all2.extent(3) != ncombi) {
      pxempc.dd_all2.allocate(meff2, mobs, ncombi);
      pxempc.lldd_all2.allocate(meff2, mobs, ncombi);
      pxempc.l1dd_all2.allocate(meff2, mobs, ncombi);
    }
  } catch (const std::exception&) {
    throw ProgrammedStop("alloc dd_all: not enough memory for the coefficient patterns of the trait combinations");
  }
  pxempc.dd_all2.fill(0.0);
  // Records are counted through trait by trait: with two records of trait 1 and one of trait 2, m
  // = 1 and 2 take the pattern of trait 1 and m = 3 that of trait 2. A subject's records must
  // stand in that same order.
  for (std::int32_t c = 1; c <= ncombi; ++c) {
    std::int32_t m = 0;
    for (std::int32_t k = 1; k <= numbers.nq; ++k)
      for (std::int32_t n = 1; n <= combinations.nqcombi(k, c); ++n) {
        m += 1;
        if (m > mobs)
          throw ProgrammedStop("full-model data pass: trait combination " + std::to_string(c) + " has more than " +
                               std::to_string(mobs) + " records");
        for (std::int32_t e = 1; e <= numbers.nfxx(k); ++e) pxempc.dd_all2(e, m, c) = 1.0;
        // Outside random regression an effect has a single slot, the one after its offset kkst2.
        // The slot of a "PEQ" effect stays zero, so its flag stays false and no pass uses it.
        for (std::int32_t i = 1; i <= numbers.nrand(k); ++i)
          if (!base::same_text(model.covrand(i, k), "PEQ")) pxempc.dd_all2(pxempc.kkst2(i, k) + 1, m, c) = 1.0;
      }
  }
  const std::int64_t n = pxempc.dd_all2.extent(1) * pxempc.dd_all2.extent(2) * pxempc.dd_all2.extent(3);
  // An empty table has no first column to point to, so the pointers stay null and the loop does
  // not run.
  const double* v = n > 0 ? pxempc.dd_all2.col(1, 1) : nullptr;
  bool* nz = n > 0 ? pxempc.lldd_all2.col(1, 1) : nullptr;
  bool* one = n > 0 ? pxempc.l1dd_all2.col(1, 1) : nullptr;
  for (std::int64_t i = 0; i < n; ++i) {
    nz[i] = v[i] != 0.0;
    one[i] = v[i] == 1.0;
  }
}

// The patterns and inverses are prepared once, then each subject is loaded, its block is summed in
// sparse.qhq and qhq2lnk passes it on. The pattern pass does the same work without residual
// inverses, observations or weights.
void px_data_muv(bool add, bool lookup) {
  using namespace px_data_muv_internal;
  const bool pattern = !add;
  datavecs.icombi = 1;
  dvec_combs_muv2();
  px_mmm_data_internal::PassScope scope;
  const std::int32_t lim1 = numbers.lim1;
  for (std::int32_t s = 1; s <= numbers.nsubject; ++s) {
    load_subject(s);
    const std::int32_t nobs = datavecs.nobs, nr = datavecs.nr;
    // The block is sized by maxnr2, the longest equation list met in the recoding; this test comes
    // before the first write to it.
    if (nr > sparse.qhq.ubound(2))
      throw ProgrammedStop("full-model data pass: subject " + std::to_string(s) + " has " + std::to_string(nr) +
                           " equations, more than the " + std::to_string(sparse.qhq.ubound(2)) + " of its block");
    if (!pattern) {
      bool no_contrib = false;
      // Reset for each subject, so that the test below speaks of this subject's matrix.
      ddvecs.rinv_invalid = 0;
      get_rinv_muv(0, datavecs.icombi, nobs, no_contrib);
      if (ddvecs.rinv_invalid != 0)
        throw ProgrammedStop("full-model data pass: the residual covariance matrix of subject " + std::to_string(s) +
                             " is not positive definite at the current parameters");
    }
    // Needs the combination and record count set by load_subject, so it cannot move ahead of it.
    get_dvec2_muv(pattern);
    const std::int64_t top = std::int64_t{lim1} + nr;
    // Only the part the subject uses is cleared: nr columns, each from position 0 to lim1 + nr.
    // What a larger subject left beyond that is not read.
    for (std::int32_t m = 1; m <= nr; ++m) std::fill(sparse.qhq.ptr(0, m), sparse.qhq.ptr(0, m) + top + 1, 0.0);
    for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
      const std::int32_t iq = datavecs.ynq(iobs);
      get_row2(iobs, sparse.row, sparse.lrow, pattern);
      const double* row = sparse.row.ptr(0);
      const bool* lrow = sparse.lrow.ptr(0);
      // Each effect of the record adds its coefficient times the weighted row to the column of its
      // equation. Summed over the records, column e holds the products of equation e with the
      // observations, the covariables and all equations of the subject.
      for (std::int32_t k = 1; k <= pxempc.neff2(iq); ++k) {
        const std::int32_t jrow = datavecs.ieqnr(k, iobs);
        if (jrow <= 0) continue;
        double* col = sparse.qhq.ptr(0, jrow);
        if (pattern || pxempc.l1dd2(k, iobs)) {
          // In the pattern pass any non-zero coefficient counts as 1, whatever its size.
          if (pattern && !pxempc.lldd2(k, iobs)) continue;
          for (std::int64_t m = 0; m <= top; ++m)
            if (lrow[m]) col[m] += row[m];
        } else if (pxempc.lldd2(k, iobs)) {
          const double x = pxempc.dd2(k, iobs);
          for (std::int64_t m = 0; m <= top; ++m)
            if (lrow[m]) col[m] += x * row[m];
        }
      }
    }
    full_pass_dropped += qhq2lnk(add, lookup);
  }
}

// Column i of the block belongs to equation jvec(i): position 0 goes to the right-hand side,
// positions 1..lim1 to the covariable equations of the same numbers, and the rest to the subject's
// other equations. What happens to an element depends on the store and the pass.
std::int64_t qhq2lnk(bool add, bool lookup) {
  const DatavecsBlock& d = datavecs;
  const std::int32_t lim1 = numbers.lim1;
  std::int64_t lost = 0;
  if (px_lnklst.dense_mme2) {
    // The dense store has room for every element, so there are no positions to place.
    if (!add) return 0;
    for (std::int32_t i = 1; i <= d.nr; ++i) {
      const std::int32_t r = d.jvec(i);
      if (r <= 0) continue;
      const double* col = sparse.qhq.ptr(0, i);
      px_lnklst.zrhs(r) += col[0];
      for (std::int32_t j = 1; j <= lim1; ++j)
        if (col[j] != 0.0) add22_densemme(r, j, col[j]);
      for (std::int32_t k = 1; k <= d.nr; ++k) {
        const std::int32_t c = d.jvec(k);
        // The block is symmetric and each pair is taken once, from the side of the larger
        // equation. With jvec = 7, 12 the pair (7, 12) is skipped in column 1 and added in column
        // 2 as row 12, column 7. The list therefore need not be sorted.
        if (c == 0 || c > r) continue;
        const double x = col[lim1 + k];
        if (x != 0.0) add22_densemme(r, c, x);
      }
    }
    return 0;
  }
  for (std::int32_t i = 1; i <= d.nr; ++i) {
    const std::int32_t r = d.jvec(i);
    if (r <= 0) continue;
    const double* col = sparse.qhq.ptr(0, i);
    // A right-hand side element has its own place in zrhs and never enters the pattern.
    if (add) px_lnklst.zrhs(r) += col[0];
    for (std::int32_t j = 1; j <= lim1; ++j) {
      const double x = col[j];
      if (x == 0.0) continue;
      // While the set-up gathers pairs, positions go to full_pattern; otherwise lnkloc links them
      // into the row lists at once.
      if (!add && full_pattern.active) {
        full_pattern.add(r, j);
        continue;
      }
      const std::int32_t p = lnkloc(r, j, lookup);
      if (!add) continue;
      // A look-up returns 0 for an element the pattern lacks. Such values are counted, not added,
      // and px_mmm_data stops the run when the count is above zero.
      if (p > 0)
        px_lnklst.zhz(p) += x;
      else
        lost += 1;
    }
    for (std::int32_t k = 1; k <= d.nr; ++k) {
      const std::int32_t c = d.jvec(k);
      if (c == 0 || c > r) continue;
      const double x = col[lim1 + k];
      if (x == 0.0) continue;
      // Diagonal elements live in zdia, so they need no position in the rows.
      if (c == r) {
        if (add) px_lnklst.zdia(r) += x;
        continue;
      }
      if (!add && full_pattern.active) {
        full_pattern.add(r, c);
        continue;
      }
      const std::int32_t p = lnkloc(r, c, lookup);
      if (!add) continue;
      if (p > 0)
        px_lnklst.zhz(p) += x;
      else
        lost += 1;
    }
  }
  return lost;
}

// The larger number goes into the upper 32 bits, so ordering the keys orders by row and then by
// column. Elements (3, 5) and (5, 3) both become row 5, column 3, and count as one.
void FullPattern::add(std::int32_t row, std::int32_t col) {
  const std::int32_t r = std::max(row, col), c = std::min(row, col);
  pairs.push_back((static_cast<std::uint64_t>(r) << 32) | static_cast<std::uint32_t>(c));
  // The threshold starts at 0, so the first pair triggers a compaction and sets it to 2^24. Later
  // it is at least twice the number of distinct pairs: 20 million left after a compaction put the
  // next one at 40 million.
  if (pairs.size() >= next_compaction) {
    // Repeats of the same position by many subjects are dropped now and
    // then, so that the list grows with the pattern, not with the data.
    compact();
    next_compaction = std::max<std::size_t>(2 * pairs.size(), std::size_t{1} << 24);
  }
}

// std::unique drops only neighbouring repeats, so the sort has to come first.
void FullPattern::compact() {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

void add22_densemme(std::int32_t i, std::int32_t j, double x) {
  if (i == 0 || j == 0) {
    std::cout << base::list_line("add2_densemme", i, j);
    throw ProgrammedStop("add2_densemme: equation number 0 (" + std::to_string(i) + ", " + std::to_string(j) +
                         ") in the dense full-model matrix");
  }
  // The diagonal is kept apart in zdia, and other elements go to the upper triangle whichever way
  // round they are given: (9, 4) is added to zhzfull(4, 9).
  if (i == j)
    px_lnklst.zdia(i) += x;
  else
    densemme.zhzfull(std::min(i, j), std::max(i, j)) += x;
}

// Makes the arrays fit the full model, clears the matrix in a value pass, opens the recoded data
// and runs the data pass of the analysis type. The order matters: the data passes rely on the
// block and the subject arrays being ready, and they only ever add to the matrix.
void px_mmm_data(bool add, bool lookup) {
  using namespace px_mmm_data_internal;
  // Subject arrays left at the sizes of another pass are set up afresh.
  if (datavecs.ieqnr.allocated() &&
      (datavecs.ieqnr.rows() != pxempc.meff2 ||
       datavecs.jvec.size() < std::int64_t{pxempc.maxnr2} + std::int64_t{numbers.nq} * geneticgroups.maxngg1))
    deall_recdata(iun_full, iun_full);
  // The dense store is shared with the ordinary dense equations: it takes
  // the order of the full model again when another step has re-sized it.
  if (px_lnklst.dense_mme2 &&
      !(densemme.zhzfull.allocated() && densemme.zhzfull.ubound(1) == pxempc.nsrow2 &&
        densemme.zhzfull.ubound(2) == pxempc.nsrow2))
    check_zhzfull(numbers.nsrow, pxempc.nsrow2);
  // Only a value pass writes to these two vectors, so the pattern pass may run before they have
  // their size.
  if (add && (px_lnklst.zdia.size() != pxempc.nsrow2 || px_lnklst.zrhs.size() != pxempc.nsrow2))
    internal_fault("full-model data pass: the diagonal and right-hand side of the full model are not set up");
  alloc_qhq(pxempc.maxnr2);
  // Releases the block on every way out, including the stops thrown by the data passes.
  struct Release {
    ~Release() { deall_qhq(); }
  } release;
  // The passes accumulate, so values of an earlier round would otherwise be added to the new ones.
  if (add) {
    px_lnklst.zdia.fill(0.0);
    px_lnklst.zrhs.fill(0.0);
    if (px_lnklst.dense_mme2) {
      const std::int32_t n = pxempc.nsrow2;
      // Clears rows 1 to i - 1 of each column, the strict upper triangle; for n = 4 that is 1 + 2
      // + 3 = 6 elements. Column 1 has none, hence the start at 2, and the lower triangle is left
      // alone.
      for (std::int32_t i = 2; i <= n; ++i) std::fill(densemme.zhzfull.ptr(1, i), densemme.zhzfull.ptr(1, i) + (i - 1), 0.0);
    } else {
      px_lnklst.zhz.fill(0.0);
    }
  }
  setup_recdata(iun_full, iun_full, pxempc.meff2, pxempc.maxnr2, filenames.recdatfil4);
  // qhq2lnk's results are summed into this counter subject by subject, so it has to start at zero
  // for the check at the end.
  full_pass_dropped = 0;
  if (model.anal_type == 1 || model.anal_type == 2) {
    px_data_muv(add, lookup);
  } else if (model.anal_type == 3 || model.anal_type == 4) {
    px_data_rreg(add, lookup);
  } else {
    // This stop is thrown here after the data were opened, so they are closed first; the block is
    // left to the guard.
    deall_recdata(iun_full, iun_full);
    throw ProgrammedStop("error mmm_data_px: analysis type " + std::to_string(model.anal_type) +
                         " has no full-model data pass");
  }
  deall_recdata(iun_full, iun_full);
  // The pattern was found with every record of a subject linked to every
  // other: a value without a position means that pattern is not that of
  // these data, and the matrix would be wrong.
  if (full_pass_dropped > 0)
    internal_fault("full-model data pass: " + std::to_string(full_pass_dropped) +
                   " non-zero elements have no position in the pattern of the full-model matrix");
}

}  // namespace tarsil
