// The build passes of the single-step equations: the placing pass records
// the positions of the sparse part, the second pass packs them into rows,
// and the value pass adds the coefficients into the sparse rows, the
// diagonal, the right-hand side and the two dense blocks (the genotyped
// animals' block and the genetic-group block).
//
// The positions of the placing pass are gathered and packed by the row
// store of the iterative solution (ll_locate, ll_pattern), which grows with
// the pattern: a MaxNonZeros file only sizes the first reservation.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "linalg/linkedlist.h"
#include "modes/singlestep/single_step.h"
#include "services/trzroutines.h"
#include "solve/llbuild.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/px_lnklst.h"
#include "state/randasfix.h"
#include "state/randomvars.h"
#include "state/singlestep.h"
#include "state/sparse.h"

namespace tarsil {

namespace s1build {

// Gathering arrays of the coefficients between the genetic groups and the
// equations numbered below them (old numbers j < nghg1, group equation jj):
// flags in the placing pass, values in the value pass.
base::Mat<char> ll91{"ll91"};
// Exists only in a run with genetic groups: s1mmm_data_muv allocates the array of the current
// pass, the subjects fill it, and add991 empties it into the rows and releases it at the end of
// the data part.
base::Mat<double> qq91{"qq91"};

// Maps an old equation number to its new one. A number outside the table gives 0, so callers take
// any result below 1 as "no equation" and leave that row or column out.
inline std::int32_t newno(std::int32_t e) {
  const base::Vec<std::int32_t>& m = orders.ieqnew;
  if (e < m.lbound() || e > m.ubound()) return 0;
  return m(e);
}

void zhz_line(std::int32_t i, const std::string& text, std::int64_t v) {
  std::string t = base::format_of(singlestep.fmtzhz)(text, v);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  errorlines.errl.set(i, t);
}
void fmt1_line(std::int32_t i, const std::string& text, std::int64_t v) {
  std::string t = base::format_of(singlestep.fmt1)(text, v);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  errorlines.errl.set(i, t);
}
// Without with_pct the argument pct is ignored and a fixed layout with no percentage is used.
void fmt2_line(std::int32_t i, const std::string& text, double v, double pct, bool with_pct) {
  std::string t = with_pct ? base::format_of(singlestep.fmt2)(text, v, pct, "%")
                           : base::format_of("(a,t52,1h=,f20.0)")(text, v);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  errorlines.errl.set(i, t);
}

// The number of distinct positions placed so far (the gathered pairs are
// compacted first).
std::int64_t placed() {
  ll_pattern.compact();
  return px_lnklst.nrczhz;
}

// The group count is tested first: without groups the bounds kghg1 and kghg2 are both 0 and mark
// no real range.
bool in_group(std::int32_t e) { return geneticgroups.kkgrps > 0 && gdense_range(e); }

// Row irow's columns ivec(1..nn) (values rvec) into the sparse part.
void row_to_sparse(std::int32_t irow, std::int32_t nn, base::Vec<std::int32_t>& ivec, base::Vec<double>& rvec,
                   bool values) {
  // An empty row places nothing, and a single column needs no sorting. In the placing pass rvec is
  // neither moved nor read, so its contents do not matter there.
  if (nn < 1) return;
  if (nn >= 2) sort_iivec(nn, values, ivec, rvec);
  for (std::int32_t k = 1; k <= nn; ++k) add_sparse(irow, ivec(k), values, values ? rvec(k) : 0.0);
}

}  // namespace s1build

// Spreads the current subject's matrix qhq over the stores. Row 0 of qhq holds the right-hand
// side, rows 1 to lim1 the leading equations, and row lim1 + k the equation jvec(k); columns 1 to
// nr are ordinary equations and nr + 1 to nrgg genetic groups. Zero elements are skipped in both
// passes, so the two passes agree on the positions only if qhq has the same non-zero elements each
// time.
void s1qhq2mmm(bool values) {
  using s1build::newno;
  SinglestepBlock& s = singlestep;
  const std::int32_t lim1 = numbers.lim1, nr = datavecs.nr, nrgg = datavecs.nrgg;
  const base::Mat<double>& q = sparse.qhq;
  // One row can gather at most lim1 + nrgg columns; the extra element keeps the arrays from being
  // empty when both are 0.
  const std::int32_t nmax = lim1 + nrgg + 1;
  base::Vec<std::int32_t> ivec(1, nmax, "ivec");
  base::Vec<double> rvec(1, nmax, "rvec");
  for (std::int32_t i = 1; i <= nr; ++i) {
    const std::int32_t irow = newno(datavecs.jvec(i));
    if (irow < 1) continue;
    const bool idense = dense_range(irow);
    const std::int32_t isub = idense ? s.ieqsub(irow) : 1;
    if (values) sparse.xrhs(irow) += q(0, i);
    std::int32_t nn = 0;
    for (std::int32_t l = 1; l <= lim1; ++l) {
      const double v = q(l, i);
      const std::int32_t c = newno(l);
      if (v == 0.0 || c < 1) continue;
      ivec(++nn) = c;
      rvec(nn) = v;
    }
    // The loop runs over all k, so each pair of ordinary equations is met twice, once from either
    // side, and is kept only where the column is not above the row. With new numbers 7 and 4, row
    // 7 takes column 4 and row 4 skips column 7. This needs both triangles of qhq among these
    // equations.
    for (std::int32_t k = 1; k <= nrgg; ++k) {
      const double v = q(lim1 + k, i);
      const std::int32_t jrow = newno(datavecs.jvec(k));
      if (v == 0.0 || jrow < 1 || jrow > irow) continue;
      // Two dense equations share a block only if their sub-blocks agree; a pair across sub-blocks
      // falls through to the sparse columns below. The diagonal of a dense equation always passes
      // this test, so zdia receives only the diagonals of equations outside the dense range.
      const bool both = idense && dense_range(jrow) && (s.ndensub == 1 || s.ieqsub(jrow) == isub);
      if (both) {
        // The dense blocks and zdia have a fixed place for every element, so the placing pass has
        // nothing to record for them.
        if (values) add_dense(irow, jrow, isub, v);
      } else if (jrow == irow) {
        if (values) px_lnklst.zdia(irow) += v;
      } else {
        ivec(++nn) = jrow;
        rvec(nn) = v;
      }
    }
    s1build::row_to_sparse(irow, nn, ivec, rvec, values);
  }
  // Genetic-group equations: their coefficients with lower equations are
  // gathered, those among groups go to the group block.
  for (std::int32_t i = nr + 1; i <= nrgg; ++i) {
    const std::int32_t jj = datavecs.jvec(i);
    const std::int32_t irow = newno(jj);
    if (irow < 1) continue;
    if (values) sparse.xrhs(irow) += q(0, i);
    // Both indices are old numbers, as in the bounds of ll91 and qq91. Gathering first means that
    // a group coefficient shared by many subjects reaches the sparse part once, from add991, and
    // not once for each subject.
    auto gather = [&](std::int32_t j, double v) {
      if (values)
        s1build::qq91(j, jj) += v;
      else
        s1build::ll91(j, jj) = 1;
    };
    for (std::int32_t l = 1; l <= lim1; ++l)
      if (q(l, i) != 0.0 && newno(l) >= 1) gather(l, q(l, i));
    for (std::int32_t k = 1; k <= nr; ++k) {
      const double v = q(lim1 + k, i);
      const std::int32_t j = datavecs.jvec(k), jrow = newno(j);
      if (v != 0.0 && jrow >= 1 && jrow < irow) gather(j, v);
    }
    // Here only k up to i is read, so a pair of groups is met once. A pair whose jrow lies above
    // irow is dropped, which means the group equations in jvec have to come in rising new number.
    // The diagonal, k equal to i, is included.
    for (std::int32_t k = nr + 1; k <= i; ++k) {
      const double v = q(lim1 + k, i);
      const std::int32_t jrow = newno(datavecs.jvec(k));
      if (v != 0.0 && jrow >= 1 && jrow <= irow && values) add_gdense(jrow, irow, v);
    }
  }
}

// Moves the gathered group coefficients into the sparse rows, one row for each group equation. It
// has to run after the last subject, since the gathered arrays are complete only then, and it
// reads the flags in the placing pass and the sums in the value pass.
void add991(bool values) {
  GeneticgroupsBlock& g = geneticgroups;
  if (!values) {
    s1build::zhz_line(1, "build MME - before genetic groups", s1build::placed());
    write_errlines(1, 1, false);
  }
  if (options.verbose) trztimes(2, nullptr, 11, "begin add91");
  const std::int32_t nmax = std::max(g.nghg1 - 1, 1);
  base::Vec<std::int32_t> ivec(1, nmax, "ivec");
  base::Vec<double> rvec(1, nmax, "rvec");
  for (std::int32_t jj = g.nghg1; jj <= g.nghg2; ++jj) {
    const std::int32_t irow = s1build::newno(jj);
    if (irow < 1) continue;
    // The gathered columns are old numbers; carried into the new numbering
    // so that a group row only holds columns below it.
    std::int32_t nn = 0;
    for (std::int32_t k = 1; k <= g.nghg1 - 1; ++k) {
      // A flag set in the placing pass may meet a sum that cancels to exactly zero in the value
      // pass. That column is then not added, and its reserved position keeps the zero it was
      // given.
      const bool take = values ? s1build::qq91(k, jj) != 0.0 : s1build::ll91(k, jj) != 0;
      if (!take) continue;
      const std::int32_t c = s1build::newno(k);
      if (c < 1 || c >= irow) continue;
      ivec(++nn) = c;
      rvec(nn) = values ? s1build::qq91(k, jj) : 0.0;
    }
    s1build::row_to_sparse(irow, nn, ivec, rvec, values);
  }
  if (values)
    s1build::qq91.deallocate();
  else
    s1build::ll91.deallocate();
  if (options.verbose) trztimes(2, nullptr, 9, "end add91");
}

// Adds the contributions of the records, subject by subject. The group ranges are worked out in
// the placing pass and reused in the value pass, so the placing pass must come first.
void s1mmm_data_muv(bool values) {
  GeneticgroupsBlock& g = geneticgroups;
  if (g.gengroups) {
    const std::int32_t k = g.krndggrp;
    if (!values) {
      // Old numbers of the first and last group equation. With rn_start 100, 5 levels and 2 fitted
      // effects per level they are 101 and 100 + 5 * 2 = 110.
      g.nghg1 = mudmap.rn_start(k) + 1;
      g.nghg2 = mudmap.rn_start(k) + levels.rn_nlev(k, 1) * model.krfit(k);
      g.kghg1 = s1build::newno(g.nghg1);
      g.kghg2 = s1build::newno(g.nghg2);
      // Taking the count from the two ends presumes that the group equations stay together in the
      // new order. New numbers 41 to 50 give 50 - 41 + 1 = 10.
      g.kkgrps = g.kghg2 - g.kghg1 + 1;
      std::cout << base::list_line("gen groups x rest 1", g.nghg1, g.nghg2, g.kghg1, g.kghg2, g.kkgrps);
      const std::int64_t d1 = std::max(g.nghg1 - 1, 1), d2 = g.nghg2 - g.nghg1 + 1;
      reported_alloc("LL91", {d1, d2}, [&] {
        s1build::ll91.deallocate();
        s1build::ll91.allocate(1, d1, g.nghg1, g.nghg2);
      });
      s1build::ll91.fill(0);
    } else {
      const std::int64_t d1 = std::max(g.nghg1 - 1, 1);
      reported_alloc("QQ91", {d1, std::int64_t{g.kkgrps}}, [&] {
        s1build::qq91.deallocate();
        s1build::qq91.allocate(1, d1, g.nghg1, g.nghg2);
      });
      s1build::qq91.fill(0.0);
    }
  } else {
    // A count of 0 makes in_group false for every equation, so s1add_block never turns to the
    // group block.
    g.kghg1 = g.kghg2 = g.kkgrps = 0;
  }
  lldvec_combs_muv(options.principal);
  // Cleared once before the loop and tested after each subject's residual matrix, so that a
  // non-zero value names the first subject whose matrix failed, before anything of that subject is
  // added.
  ddvecs.rinv_invalid = 0;
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    get_recdata(isubj, 52, 53);
    bool no_contrib = false;
    get_rinv_muv(0, datavecs.icombi, datavecs.nobs, no_contrib);
    if (ddvecs.rinv_invalid != 0) {
      errorlines.errl.put(1, "\"S1STEP\": Residual covariance matrix not positive definite");
      errorlines.errl.put(2, "      for the records of subject no. " + std::to_string(ddvecs.rinv_invalid) +
                                 " (in data-file order)");
      write_errlines(1, 2, true);
    }
    // The order within a subject matters: s1qhq2mmm reads qhq together with the jvec, nr and nrgg
    // of the same subject, so it must finish before the next subject's records are fetched.
    subject_rows_to_qhq();
    s1qhq2mmm(values);
    if (options.verbose && datavecs.ndprint > 0 && isubj % datavecs.ndprint == 0) {
      std::string text = base::format_of("(a,i7,a,i10)")("subj", isubj, " nnz", px_lnklst.nrczhz);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      trztimes(2, nullptr, 25, text);
    }
  }
  if (g.gengroups) add991(values);
  if (!values) {
    s1build::zhz_line(1, "build MME - data part complete", s1build::placed());
    write_errlines(1, 1, false);
  }
}

// Adds one element xx of a level-by-level matrix, times the covariance elements zig, for the
// levels lrow and lcol of random effect irand. Equations without a new number are skipped.
// Elements that belong to a dense block matter in the value pass only, while sparse ones go to
// add_sparse in both passes, so that every value finds the position recorded for it.
void s1add_block(std::int32_t lrow, std::int32_t lcol, std::int32_t irand, double xx, const base::Mat<double>& zig,
                 const base::Mat<bool>& llzig, bool identity, bool values) {
  using s1build::in_group;
  using s1build::newno;
  SinglestepBlock& s = singlestep;
  if (xx == 0.0) return;
  const std::int32_t n = model.krfit(irand);
  const std::int32_t start = mudmap.rn_start(irand);
  // The number just before the level's first equation. With start 100, n = 2 and level 3 it is 100
  // + 2 * 2 = 104, so the level's equations are 105 and 106.
  const std::int32_t irow = start + (lrow - 1) * n;
  // With principal components only equal components i of the two levels are coupled, and xx is
  // added as it is: neither zig nor llzig is read in this branch.
  if (options.principal) {
    // Levels treated as fixed on the traits' scale (traits_scale_groups):
    // the groups' effects have no prior, and the animals' block is that of
    // the animals' effects, the groups as unknown parents (as lladd_block).
    if (traits_scale_groups(irand) > 0 && (traits_scale_shares(irand).group_of_level(lrow) > 0 ||
                                           traits_scale_shares(irand).group_of_level(lcol) > 0))
      return;
    if (lrow == lcol) {
      if (!values) return;
      for (std::int32_t i = 1; i <= n; ++i) {
        const std::int32_t r = newno(irow + i);
        if (r < 1) continue;
        if (dense_range(r))
          add_dense(r, r, s.ieqsub(r), xx);
        else if (in_group(r))
          add_gdense(r, r, xx);
        else
          px_lnklst.zdia(r) += xx;
      }
      return;
    }
    const std::int32_t icol = start + (lcol - 1) * n;
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::int32_t r = newno(irow + i), c = newno(icol + i);
      if (r < 1 || c < 1) continue;
      if (dense_range(r) && dense_range(c)) {
        // Animals' equations of different sub-blocks have no common dense store, so their coupling
        // needs a sparse position and has to be passed on in the placing pass too.
        if (s.ieqsub(r) != s.ieqsub(c))
          add_sparse(r, c, values, xx);
        else if (values)
          add_dense(r, c, s.ieqsub(r), xx);
      } else if (in_group(r) && in_group(c)) {
        if (values) add_gdense(r, c, xx);
      } else {
        add_sparse(r, c, values, xx);
      }
    }
    return;
  }
  // One element (r, c) of the block with value v; a pair inside one dense
  // block goes there (value pass only), any other to the sparse part.
  auto put = [&](std::int32_t r, std::int32_t c, double v) {
    if (dense_range(r) && dense_range(c)) {
      if (values) add_dense(r, c, 1, v);
    } else if (in_group(r) && in_group(c)) {
      if (values) add_gdense(r, c, v);
    } else {
      add_sparse(r, c, values, v);
    }
  };
  // The table of diagonal flags may be missing, so its allocation is tested before it is indexed;
  // a missing table counts as not diagonal.
  const bool diagonal = model.diagonal.allocated() && model.diagonal(irand);
  if (identity || lrow == lcol) {
    // For the identity structure xx is not used as a factor, only tested for zero at the top.
    const double f = identity ? 1.0 : xx;
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::int32_t r = newno(irow + i);
      if (r < 1) continue;
      const bool in_dense = dense_range(r) || in_group(r);
      // Within one level the block is symmetric, so the pairs j below i and the diagonal suffice:
      // for n = 3 that is 3 pairs and 3 diagonal elements, not 9.
      for (std::int32_t j = 1; j < i; ++j) {
        if (!llzig(j, i) || (diagonal && !identity && !in_dense)) continue;
        const std::int32_t c = newno(irow + j);
        if (c >= 1) put(r, c, f * zig(j, i));
      }
      // A zero diagonal element is skipped for the identity structure and for equations of the
      // dense or group block. A sparse equation of a relationship block still passes it on, and
      // does so alike in both passes.
      if (identity && !llzig(i, i)) continue;
      if (in_dense && !llzig(i, i)) continue;
      put(r, r, f * zig(i, i));
    }
    return;
  }
  const std::int32_t icol = start + (lcol - 1) * n;
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t r = newno(irow + i);
    if (r < 1) continue;
    // Between two different levels (i, j) and (j, i) are different elements, so all n * n are
    // taken, four for n = 2. Row and column are handed on without comparing their numbers.
    for (std::int32_t j = 1; j <= n; ++j) {
      if (!llzig(j, i)) continue;
      const std::int32_t c = newno(icol + j);
      if (c >= 1) put(r, c, xx * zig(j, i));
    }
  }
}

namespace s1build {

// The elements of the relationship inverses that the streams of the
// assembly read (nrm44, gin45) into the stores of the equations.
void single_step_block(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, const base::Mat<double>& zig,
                       const base::Mat<bool>& llzig, bool lvalues, bool /*loffdiag*/) {
  s1add_block(ii, jj, irand, xx, zig, llzig, false, lvalues);
}

}  // namespace s1build

// Adds the covariance part of each random effect. All three accepted structures end in
// s1add_block: the identity calls it once for each level, the relationship streams through the
// callback single_step_block.
void s1mmm_peds_muv(bool values) {
  const std::int32_t mfit = std::max(numbers.mfit, 1);
  base::Mat<double> zig(mfit, mfit, "ZIG");
  base::Mat<bool> llzig(mfit, mfit, "LLZIG");
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    for (std::int32_t j = 1; j <= mfit; ++j)
      for (std::int32_t i = 1; i <= mfit; ++i) {
        // Filled anew for each effect over the full mfit by mfit square; s1add_block reads only
        // the first krfit rows and columns of it.
        zig(i, j) = randomvars.sigs(i, j, r);
        llzig(i, j) = !(zig(i, j) == 0.0);
      }
    // The padding gives a short or empty option three characters to compare, and anything after
    // the third character is ignored, so "NRMX" would count as "NRM".
    const std::string k = (model.kovrnd(r) + "   ").substr(0, 3);
    if (k == "IDE") {
      for (std::int32_t l = 1; l <= levels.rn_nlev(r, 1); ++l) s1add_block(l, l, r, 1.0, zig, llzig, true, values);
    } else if (k == "NRM" || k == "SEX") {
      nrm44(r, llzig, zig, values, values, s1build::single_step_block);
      if (options.details) std::cout << base::list_line("end NRM", px_lnklst.nrczhz, px_lnklst.mzhz);
    } else if (k == "GIN") {
      gin45(r, llzig, zig, values, values, s1build::single_step_block);
      if (options.details) std::cout << base::list_line("end GIN", px_lnklst.nrczhz, px_lnklst.mzhz);
    } else {
      std::cout << base::list_line("MMMPEDS: invalid cov structure option ", k, r);
      errorlines.errl.put(1, "\"S1STEP\": random effect " + std::to_string(r) + " (\"" +
                                 std::string(base::trim_right(model.krandom(r))) + "\") has the covariance option \"" +
                                 k + "\", which --s1step does not take");
      write_errlines(1, 1, true);
    }
  }
  if (!values) {
    s1build::zhz_line(1, "build MME - random effects part", s1build::placed());
    write_errlines(1, 1, false);
  }
}

// Both passes run through this one sequence, with values telling them apart. Any contribution
// added here must therefore take the same route with values false as with values true, or its
// coefficients would have no recorded position.
void build_s1mme(bool values) {
  switch (model.anal_type) {
    case 1:
    case 2:
      s1mmm_data_muv(values);
      break;
    case 3:
    case 4:
      ScreenAndLog() << " RR for s1step not implemented\n";
      trz_notyet();
      break;
    default:
      throw ProgrammedStop("error mmm_data: the single-step equations of analysis type " +
                           std::to_string(model.anal_type) + " are not built from the data");
  }
  zrhs2spar(numbers.lim1, values, true);
  s1mmm_peds_muv(values);
  if (options.verbose)
    std::cout << base::list_line(" Relationships in the equations: their elements now", px_lnklst.nrczhz);
}

// Places the sparse pattern without adding coefficients and returns the number of equations in
// neqn. The pattern and its count are emptied before the build, since everything met afterwards is
// added to them.
void s1step_1stpass(std::int32_t& neqn) {
  PxLnklstBlock& p = px_lnklst;
  const std::int32_t n = mmequations.neqns;
  reported_alloc("XRHS", {n}, [&] { sparse.xrhs.assign(1, std::max(n, 1), 0.0); });
  const std::int32_t lim1 = std::max(numbers.lim1, 0);
  reported_alloc("XHX", {lim1, lim1}, [&] {
    sparse.xhx.deallocate();
    sparse.xhx.allocate(1, std::max(lim1, 1), 1, std::max(lim1, 1));
  });
  sparse.xhx.fill(0.0);
  set_mzhz(p.mzhz);
  // Sizes are raised to at least 1 here and in the later passes, so an array exists even when
  // there is nothing to hold.
  reported_alloc("ZDIA", {n}, [&] { p.zdia.assign(1, std::max(n, 1), 0.0); });
  p.nrczhz = 0;
  ll_pattern.clear(static_cast<std::size_t>(std::max(p.mzhz, 0)));
  linked_list.lmx1st = n;
  linked_list.lmxcol = p.mzhz;
  linked_list.lnktxt = "build1";
  neqn = n;
  build_s1mme(false);
  // Gathered pairs can repeat, so they are compacted once more before nrczhz is reported and used
  // as the size of the sparse part.
  ll_pattern.compact();
  errorlines.errl.put(1, "S1STEP: build MME - 1st pass complete ");
  s1build::fmt1_line(2, "Total no. of equations in MME", n);
  s1build::fmt1_line(3, "No. of non-zero off-diagonal elements (triangle)", p.nrczhz);
  write_errlines(1, 3, false);
  neqn = n;
}

// Turns the gathered positions into rows: the columns of row r then stand in jvcol from jfirst(r)
// to jfirst(r + 1) - 1. It must follow the placing pass and precede the value pass, which looks
// coefficients up by these rows.
void s1step_2ndpass(std::int32_t neqn) {
  PxLnklstBlock& p = px_lnklst;
  ll_pattern.to_rows(neqn);
  // From here on mzhz is the exact number of positions and no longer a reservation; the third pass
  // allocates zhz by it.
  p.mzhz = p.nrczhz;
  linked_list.lmx1st = neqn;
  linked_list.lmxcol = p.mzhz;
  std::string t = base::list_line("S1STEP: sort linked list - 2nd pass complete ");
  while (!t.empty() && t.back() == '\n') t.pop_back();
  errorlines.errl.set(1, t);
  write_errlines(1, 1, false);
}

// Allocates and clears the coefficient stores, builds the equations again with values, hands the
// right-hand side over to zrhs, blanks the equations set to zero and reports the counts. The
// clearing has to come before the build, because the contributions are summed into the stores.
void s1step_3rdpass(std::int32_t neqn) {
  PxLnklstBlock& p = px_lnklst;
  SinglestepBlock& s = singlestep;
  GeneticgroupsBlock& g = geneticgroups;
  linked_list.lmx1st = neqn;
  linked_list.lmxcol = p.mzhz;
  linked_list.lnktxt = "build2";
  reported_alloc("ZHZ", {p.mzhz}, [&] { p.zhz.assign(1, std::max(p.mzhz, 1), 0.0); });
  if (s.kkeqns >= 1) {
    // The product is formed in 64 bits: a single block of 50,000 equations has 2,500,000,000
    // elements, above the 32-bit limit of 2,147,483,647.
    const std::int64_t nel = std::int64_t{s.kkeqnsub} * s.kkeqnsub * s.ndensub;
    reported_alloc("ZHZDDD", {s.kkeqnsub, s.kkeqnsub, s.ndensub}, [&] { s.zhzddd.assign(1, nel, 0.0); });
  }
  if (g.gengroups && g.kkgrps >= 1) {
    reported_alloc("GHG", {g.kkgrps, g.kkgrps}, [&] {
      g.ghg.deallocate();
      // The bounds are the new equation numbers themselves, so the group block is indexed by
      // equation without any offset.
      g.ghg.allocate(g.kghg1, g.kghg2, g.kghg1, g.kghg2);
    });
    g.ghg.fill(0.0);
  }
  p.zdia.fill(0.0);
  sparse.xhx.fill(0.0);
  sparse.xrhs.fill(0.0);
  // The records were already read through by the placing pass, so their reading is set up again
  // before the second build and released right after it.
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  build_s1mme(true);
  deall_recdata(52, 53);
  reported_alloc("ZRHS", {neqn}, [&] { p.zrhs.assign(1, std::max(neqn, 1), 0.0); });
  for (std::int32_t i = 1; i <= neqn; ++i) p.zrhs(i) = sparse.xrhs(i);
  sparse.xhx.deallocate();
  sparse.xrhs.deallocate();
  deall_qhq();

  // Counted before the equations set to zero are blanked, so the figure covers only positions
  // whose coefficient came out as zero in the build.
  std::int64_t z = 0;
  for (std::int32_t k = p.jfirst(1); k < p.jfirst(neqn + 1); ++k)
    if (p.zhz(k) == 0.0) ++z;

  // Equations set to zero: diagonal, right-hand side and every coefficient
  // of their rows and columns, in the sparse part and the dense blocks.
  if (mmequations.nzero > 0) {
    // One flag for each new equation number lets the loop over the sparse rows test row and column
    // of a coefficient directly. An equation listed twice just sets its flag again, and one
    // without a new number is ignored.
    base::Vec<char> gone(1, std::max(neqn, 1), "zeroed");
    gone.fill(0);
    for (std::int32_t i = 1; i <= mmequations.nzero; ++i) {
      const std::int32_t e = s1build::newno(mmequations.ieqzero(i));
      if (e >= 1 && e <= neqn) gone(e) = 1;
    }
    for (std::int32_t r = 1; r <= neqn; ++r) {
      if (gone(r)) {
        p.zdia(r) = 0.0;
        p.zrhs(r) = 0.0;
      }
      // A row holds only one triangle, so the coefficients of a blanked equation stand partly in
      // its own row and partly in other rows, where it is the column. All rows are therefore
      // visited, not just the flagged ones.
      for (std::int32_t k = p.jfirst(r); k < p.jfirst(r + 1); ++k)
        if (gone(r) || gone(p.jvcol(k))) p.zhz(k) = 0.0;
    }
    for (std::int32_t e = 1; e <= neqn; ++e) {
      if (!gone(e)) continue;
      if (s.kkeqns >= 1 && dense_range(e)) {
        // Finds the local place in the sub-block. With kkstart 100, kkeqnsub 50 and equation 163
        // in sub-block 2, kk is 150 and pe is 13.
        const std::int32_t sb = s.ieqsub(e), kk = s.kkstart + (sb - 1) * s.kkeqnsub;
        const std::int32_t pe = e - kk;
        // Only the upper triangle is in use, so the smaller index goes first. As q runs past pe it
        // covers the column above the diagonal, the diagonal itself and then the row to its right.
        for (std::int32_t q = 1; q <= s.kkeqnsub; ++q) s.zhz(std::min(q, pe), std::max(q, pe), sb) = 0.0;
      } else if (g.kkgrps >= 1 && gdense_range(e)) {
        for (std::int32_t q = g.kghg1; q <= g.kghg2; ++q) g.ghg(std::min(q, e), std::max(q, e)) = 0.0;
      }
    }
  }

  std::int64_t dn = 0, gn = 0, wn = 0;
  double dp = 0.0, gp = 0.0;
  if (s.kkeqns >= 1) {
    for (std::int32_t sb = 1; sb <= s.ndensub; ++sb)
      for (std::int32_t c = 1; c <= s.kkeqnsub; ++c)
        for (std::int32_t r = 1; r <= c; ++r)
          if (s.zhz(r, c, sb) != 0.0) ++dn;
    // Percentage of the filled triangle, diagonal included: a block of 3 has 3 * 4 / 2 = 6 places,
    // and 3 non-zero elements give 200 * 3 / (3 * 4) = 50. The division stays under the test on
    // kkeqns, since without dense equations the divisor could be 0.
    dp = 200.0 * static_cast<double>(dn) /
         (static_cast<double>(s.kkeqnsub) * (s.kkeqnsub + 1.0) * static_cast<double>(s.ndensub));
  }
  const bool groups = g.gengroups && g.kkgrps >= 1;
  if (groups) {
    for (std::int32_t c = g.kghg1; c <= g.kghg2; ++c)
      for (std::int32_t r = g.kghg1; r <= c; ++r)
        if (g.ghg(r, c) != 0.0) ++gn;
    gp = 200.0 * static_cast<double>(gn) / (static_cast<double>(g.kkgrps) * (g.kkgrps + 1.0));
  }
  for (std::int32_t i = 1; i <= neqn; ++i)
    if (p.zdia(i) != 0.0) ++wn;
  const double total = static_cast<double>(dn + gn + p.nrczhz + wn);
  // The lines on animals and groups are optional, so l carries the number of the last line written
  // and also tells write_errlines how many to show.
  std::int32_t l = 1;
  errorlines.errl.put(l, "S1STEP: build MME - 3rd pass complete ");
  s1build::fmt1_line(++l, "No. of zero elements of the equations", z);
  s1build::fmt1_line(++l, "No. of \"genotyped\" animals", s.nanim22);
  if (s.nanim22 >= 1) {
    s1build::fmt1_line(++l, "No. of \"dense\" equations - genotyped animals", s.kkeqns);
    s1build::fmt1_line(++l, "... divided into how many sub-blocks ", s.ndensub);
    s1build::fmt2_line(++l, "... non-zero elements (triangle)", static_cast<double>(dn), dp, true);
  }
  if (groups) {
    s1build::fmt1_line(++l, "No. of \"dense\" equations - genetic groups", g.kkgrps);
    s1build::fmt2_line(++l, "... non-zero elements (triangle)", static_cast<double>(gn), gp, true);
  }
  s1build::fmt2_line(++l, "Total no. of non-zero coefficients (with diagonals)", total, 0.0, false);
  write_errlines(1, l, false);
}

}  // namespace tarsil
