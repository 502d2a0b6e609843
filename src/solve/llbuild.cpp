// The two-pass build of the equations of the iterative solution in the row
// lists of px_lnklst.
#include "solve/llbuild.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "units/data_scale.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmm_data_rr.h"
#include "equations/assembly/mmmrows.h"
#include "equations/assembly/spline_structure.h"
#include "equations/recoding/recodedata.h"
#include "estimation/em/fullmodel/fullmodel.h"
#include "linalg/blas_lapack.h"
#include "linalg/linkedlist.h"
#include "linalg/qjroutines.h"
#include "relationships/nrmstore.h"
#include "services/progress.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/errorlines.h"
#include "state/geninverse.h"
#include "relationships/inverse_elements.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/px_lnklst.h"
#include "state/randasfix.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/sparse.h"
#include "state/ssplines.h"
#include "services/trzroutines.h"

namespace tarsil {

namespace llbuild {

// The new number of old equation e; 0 (left out) for numbers outside the
// map.
inline std::int32_t newno(std::int32_t e) {
  const base::Vec<std::int32_t>& m = orders.ieqnew;
  // Callers treat a result below 1 as an equation that is not fitted and skip it, so its row and
  // its column both stay out of the lists.
  if (e < m.lbound() || e > m.ubound()) return 0;
  return m(e);
}

// Adds v at (row, col) of the lists, or places it.
inline void add_off(std::int32_t row, std::int32_t col, double v, bool values) {
  // In the placing pass this call only notes the pair, and p is a running count, not an address;
  // it may index zhz only when values is set.
  const std::int64_t p = ll_locate(row, col, values);
  if (values) px_lnklst.zhz(p) += v;
}

// A random effect's covariance option, three characters.
std::string kov(std::int32_t r) { return (model.kovrnd(r) + "   ").substr(0, 3); }

// The covariance-inverse block of effect r and its non-zero mask.
void effect_block(std::int32_t r, base::Mat<double>& zig, base::Mat<bool>& llzig) {
  // The loop runs over the full order of zig, not only the equations fitted for effect r, so
  // nothing of the effect handled before remains in the shared work matrices.
  for (std::int32_t j = 1; j <= zig.cols(); ++j)
    for (std::int32_t i = 1; i <= zig.rows(); ++i) {
      zig(i, j) = randomvars.sigs(i, j, r);
      // The mask is an exact test for zero and decides which elements are placed, so sigs must
      // have the same zeros in the placing pass and in the value pass.
      llzig(i, j) = !(zig(i, j) == 0.0);
    }
}

// Units of the build's progress (build_units), at a coarse point.
void progress_point(double units) {
  if (PhaseProgress* p = PhaseProgress::active()) p->point(units);
}
constexpr std::int32_t subjects_per_point = 4096;

// The data pass shared by both analysis families: per subject the residual
// inverse, the coefficient vectors, the record rows and the block.
template <class Rinv, class Dvec, class Row>
void data_pass(bool values, bool offdiag, bool progress, Rinv&& rinv, Dvec&& dvec, Row&& row) {
  // The order within a subject is fixed: the records come first, then the residual inverse and the
  // coefficient vectors that belong to them, then the rows built from both, and last the transfer
  // of the finished block.
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    get_recdata(isubj, 52, 53);
    rinv(isubj);
    // The flag is tested after each subject, before its rows are formed, so no elements of a
    // subject with an invalid residual matrix reach the lists.
    if (ddvecs.rinv_invalid != 0) {
      errorlines.errl.put(1, "\"SOLVIT\": Residual covariance matrix not positive definite");
      errorlines.errl.put(2, "      for the records of subject no. " + std::to_string(ddvecs.rinv_invalid) +
                                 " (in data-file order)");
      write_errlines(1, 2, true);
    }
    dvec();
    if (options.weighted) scale_obs(0);
    // The block holds one subject at a time. qhq2llmmm adds it to the lists, so anything left from
    // the subject before would be counted twice.
    clear_qhq();
    for (std::int32_t iobs = 1; iobs <= datavecs.nobs; ++iobs) {
      const std::int32_t iq = datavecs.ynq(iobs);
      row(iobs, iq);
      row2qhq(iobs, iq, sparse.row, sparse.lrow);
    }
    qhq2llmmm(values, offdiag);
    if (isubj % subjects_per_point == 0) progress_point(subjects_per_point);
    if (progress && options.verbose && isubj % 50000 == 0) {
      std::string text = base::format_of("(a,i7,a,i10)")("subj", isubj, " nnz", px_lnklst.nrczhz);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      trztimes(2, nullptr, 25, text);
    }
  }
  // The remainder after the last full group: for 10000 subjects the loop reports 4096 twice and
  // this line the other 1808.
  progress_point(numbers.nsubject % subjects_per_point);
}

}  // namespace llbuild

void LlPattern::clear(std::size_t reserve) {
  // Swapping with an empty vector gives the memory back, which clear() would not do; the pairs of
  // the next build need the room.
  std::vector<Long>().swap(long_rows);
  std::vector<std::int32_t>().swap(position);
  // Without this address long_position ignores the look-up, which belongs to the row lists of the
  // former build.
  rows_built = nullptr;
  std::vector<std::uint64_t>().swap(pairs);
  pairs.reserve(std::max<std::size_t>(reserve, 1024));
  // The first compaction waits for at least 4194304 pairs: a reserve of 1 million gives that
  // floor, a reserve of 3 million gives 6 million.
  next_compaction = std::max<std::size_t>(2 * reserve, std::size_t{1} << 22);
}

void LlPattern::compact() {
  // The row is in the upper 32 bits of a pair and the column in the lower, so plain integer order
  // is by row and then by column; to_rows and the searches within a row depend on this order.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  // The counter has 4 bytes, so it is capped here; to_rows tests the true count. During the
  // placing pass it changes only at a compaction, so progress lines show the count of the last
  // one.
  px_lnklst.nrczhz = static_cast<std::int32_t>(std::min<std::size_t>(pairs.size(), 2147483647));
}

std::int64_t LlPattern::to_rows(std::int32_t n) {
  compact();
  const std::int64_t m = static_cast<std::int64_t>(pairs.size());
  // The limit is one below the largest 4-byte integer because jfirst(n + 1) has to hold m + 1.
  if (m > 2147483646)
    throw ProgrammedStop("\"SOLVIT\": " + std::to_string(m) +
                         " non-zero elements exceed the 4-byte addressing of the row lists");
  PxLnklstBlock& p = px_lnklst;
  // One entry more than there are rows, so that the elements of row r are jfirst(r) .. jfirst(r +
  // 1) - 1 for the last row too.
  reported_alloc("JFIRST", {std::int64_t{n} + 1}, [&] { p.jfirst.assign(1, std::int64_t{n} + 1, 0); });
  // At least one entry is allocated, so equations without off-diagonal elements still have an
  // array.
  reported_alloc("JVCOL", {m}, [&] { p.jvcol.assign(1, std::max<std::int64_t>(m, 1), 0); });
  std::int64_t k = 0;
  // One walk over the sorted pairs fills both arrays. For n = 4 and the elements (2,1), (4,1),
  // (4,3), jfirst becomes 1, 1, 2, 2, 4 and jvcol 1, 1, 3; an empty row has the same start as the
  // row after it.
  for (std::int32_t r = 1; r <= n; ++r) {
    p.jfirst(r) = static_cast<std::int32_t>(k + 1);
    while (k < m && static_cast<std::int32_t>(pairs[static_cast<std::size_t>(k)] >> 32) == r) {
      p.jvcol(k + 1) = static_cast<std::int32_t>(pairs[static_cast<std::size_t>(k)] & 0xffffffffu);
      ++k;
    }
  }
  p.jfirst(n + 1) = static_cast<std::int32_t>(k + 1);
  // The walk stops at the first pair whose row is above n, so a count short of m shows an equation
  // number outside the system.
  if (k != m) internal_fault("row lists: an element lies beyond the last equation");
  // The pairs are needed until jvcol is complete, so both are in memory up to this point; they are
  // released before the look-up is allocated.
  std::vector<std::uint64_t>().swap(pairs);
  p.nrczhz = static_cast<std::int32_t>(m);
  // The look-up of the long rows: at most four positions per element of
  // such a row.
  std::vector<Long>().swap(long_rows);
  std::vector<std::int32_t>().swap(position);
  std::size_t size = 0;
  for (std::int32_t r = 1; r <= n; ++r) {
    const std::int32_t first = p.jfirst(r), len = p.jfirst(r + 1) - first;
    if (len < long_row) continue;
    const std::int32_t c0 = p.jvcol(first), c1 = p.jvcol(first + len - 1);
    const std::int64_t span = std::int64_t{c1} - c0 + 1;
    // Only rows that are dense enough get a table: 1000 elements in columns 1 to 4000 just
    // qualify, while a span of 4001 leaves the row to the ordinary search.
    if (span > 4 * std::int64_t{len}) continue;
    // Rows are appended in ascending order, which the binary search of long_position requires;
    // size is at this moment the start of the row's stretch in the common table.
    long_rows.push_back({r, c0, c1, size});
    size += static_cast<std::size_t>(span);
  }
  try {
    position.assign(size, 0);
  } catch (const std::bad_alloc&) {
    std::vector<Long>().swap(long_rows);  // the binary search then finds every element
    return m;
  }
  // Columns within the span that have no element keep the 0 from the allocation, which reads as
  // not found.
  for (const Long& l : long_rows)
    for (std::int32_t q = p.jfirst(l.row); q < p.jfirst(l.row + 1); ++q)
      position[l.start + static_cast<std::size_t>(p.jvcol(q) - l.first_col)] = q;
  // The address of jvcol identifies the lists the table was made for. Once jvcol is allocated
  // elsewhere, long_position returns 0 and the ordinary search takes over.
  rows_built = p.jvcol.data();
  return m;
}

std::int32_t LlPattern::long_position(std::int32_t row, std::int32_t col) const {
  const auto at = std::lower_bound(long_rows.begin(), long_rows.end(), row,
                                   [](const Long& l, std::int32_t r) { return l.row < r; });
  // The tests run from left to right: the end of the list is excluded before at is read, and the
  // column range is checked before the table is indexed. A 0 means no answer from the table, not
  // that the element is missing.
  if (rows_built != px_lnklst.jvcol.data() || at == long_rows.end() || at->row != row || col < at->first_col ||
      col > at->last_col)
    return 0;
  return position[at->start + static_cast<std::size_t>(col - at->first_col)];
}

std::int64_t ll_locate(std::int32_t row, std::int32_t col, bool values) {
  if (!values) {
    // Diagonal elements are kept in zdia and have no place in the lists, so row == col is a fault
    // of the caller, as is a number below 1.
    if (row < 1 || col < 1 || row == col)
      internal_fault("lnkloc row/col no: element (" + std::to_string(row) + ", " + std::to_string(col) + ")");
    // Only the lower triangle is stored, and callers may give the two numbers in either order: (3,
    // 7) and (7, 3) both become row 7, column 3.
    const std::uint64_t r = static_cast<std::uint64_t>(std::max(row, col)), c = static_cast<std::uint64_t>(std::min(row, col));
    LlPattern& lp = ll_pattern;
    lp.pairs.push_back((r << 32) | c);
    if (lp.pairs.size() >= lp.next_compaction) {
      lp.compact();
      // The threshold is twice what survived, so a sort comes only after the list has at least
      // doubled: 3 million distinct pairs set it to 6 million, 1 million to the floor of 4194304.
      lp.next_compaction = std::max<std::size_t>(2 * lp.pairs.size(), std::size_t{1} << 22);
    }
    // The result counts pairs with their repeats since the last compaction; the places in the rows
    // exist only after to_rows.
    px_lnklst.ij8 = static_cast<std::int64_t>(lp.pairs.size());
    return px_lnklst.ij8;
  }
  // A long row through its look-up.
  PxLnklstBlock& p = px_lnklst;
  const std::int32_t irow = std::max(row, col), icol = std::min(row, col);
  // The row must be below the upper bound of jfirst because its length is read from the entry
  // after it.
  if (irow >= 1 && irow < p.jfirst.ubound() && icol >= 1 &&
      p.jfirst(irow + 1) - p.jfirst(irow) >= LlPattern::long_row) {
    const std::int32_t q = ll_pattern.long_position(irow, icol);
    // Requiring the place to lie within the row also rejects the 0 of a failed look-up, which then
    // goes on to lnkloc.
    if (q >= p.jfirst(irow) && q < p.jfirst(irow + 1)) {
      p.iplace = q;
      p.ij8 = q;
      return q;
    }
  }
  const std::int32_t k = lnkloc(row, col, values);
  // Both passes must meet the same elements. One that was exactly zero, and so skipped, while
  // placing but not while adding values ends here instead of being added at place 0.
  if (values && k < 1)
    internal_fault("lnkloc: element (" + std::to_string(std::max(row, col)) + ", " +
                   std::to_string(std::min(row, col)) +
                   ") of the equations has no place in the compressed rows (the value pass met an element "
                   "the placing pass did not place)");
  px_lnklst.ij8 = k;
  return k;
}

void build_llmme(bool values, bool offdiag) {
  // Cleared for each build, because data_pass takes any non-zero value as a failure of the present
  // subject.
  ddvecs.rinv_invalid = 0;
  switch (model.anal_type) {
    case 1:
    case 2:
      llmmm_data_muv(values, offdiag);
      break;
    case 3:
    case 4:
      llmmm_data_rreg(values, offdiag);
      break;
    default:
      throw ProgrammedStop("error mmm_data: the equations of analysis type " + std::to_string(model.anal_type) +
                           " are not built from the data");
  }
  // This has to come before the relationships. It assigns its elements, while the spline effects
  // add theirs to covariable equations; in the other order the spline contributions would be
  // overwritten.
  zrhs2spar(numbers.lim1, values, offdiag);
  llmmm_peds_muv(values, offdiag);
  if (options.verbose)
    std::cout << base::list_line(" Relationships in the equations: their elements now", px_lnklst.nrczhz);
}

void lldvec_combs_muv(bool principal) {
  // The patterns of the likelihood road: ones for the fixed effects and
  // the ordinary random effects, loadings for reduced-rank ones, nothing
  // for "PEQ" effects and the effect that carries the genetic groups. The
  // two differ only for an overall mean, which this mode refuses.
  dvec_combs_muv(principal);
}

void llmmm_data_muv(bool values, bool offdiag) {
  // The patterns are formed once, ahead of the subjects; inside the pass get_dvec_muv is called
  // with the combination number icombi of each subject.
  lldvec_combs_muv(options.principal);
  llbuild::data_pass(
      values, offdiag, true,
      [](std::int32_t) {
        bool no_contrib = false;
        get_rinv_muv(0, datavecs.icombi, datavecs.nobs, no_contrib);
      },
      [] { get_dvec_muv(0, datavecs.icombi); },
      [](std::int32_t iobs, std::int32_t iq) { get_row(iobs, iq, sparse.row, sparse.lrow); });
  if (options.verbose) std::cout << base::list_line(" end of data", px_lnklst.nrczhz);
}

void llmmm_data_rreg(bool values, bool offdiag) {
  // Zeroed at the start of every build, so that neither pass begins with values of the other.
  if (residualvars.detres.allocated()) residualvars.detres.fill(0.0);
  llbuild::data_pass(
      values, offdiag, false,
      [](std::int32_t isubj) {
        std::int32_t status = 0;
        get_rinv_rreg(isubj, 0, 0, true, 0, status);
      },
      [] { get_dvec_rreg(options.principal); },
      [](std::int32_t iobs, std::int32_t iq) { get_row_rreg(iobs, iq, sparse.row, sparse.lrow); });
}

void qhq2llmmm(bool values, bool offdiag) {
  const std::int32_t lim1 = numbers.lim1;
  const std::int32_t nrgg = datavecs.nrgg;
  // Column i of the block belongs to equation jvec(i). Its row 0 is the right-hand side, rows 1 ..
  // lim1 couple it with the leading equations, and row lim1 + j couples it with jvec(j): with lim1
  // = 2, q(3, 2) joins jvec(1) and jvec(2).
  const base::Mat<double>& q = sparse.qhq;
  for (std::int32_t i = 1; i <= nrgg; ++i) {
    const std::int32_t irow = llbuild::newno(datavecs.jvec(i));
    if (irow < 1) continue;
    // The right-hand side is added whatever the pass, so xrhs has to be zero before the pass whose
    // sums are to be used.
    sparse.xrhs(irow) += q(0, i);
    for (std::int32_t j = 1; j <= lim1; ++j) {
      const double v = q(j, i);
      // Zeros take no place in the lists. The test is the same in both passes, which keeps the
      // placed pattern and the added values in step.
      if (v == 0.0) continue;
      const std::int32_t jrow = llbuild::newno(j);
      if (jrow > 0 && offdiag) llbuild::add_off(irow, jrow, v, values);
    }
    for (std::int32_t j = 1; j <= nrgg; ++j) {
      const std::int32_t jrow = llbuild::newno(datavecs.jvec(j));
      const double v = q(lim1 + j, i);
      // Compared by new number, not by i == j: if jvec names an equation twice, the cross products
      // of the two entries also belong on its diagonal, and all four elements are added there.
      if (jrow == irow) {
        // Each pair is taken once, where its column number is the smaller. As the ordering may
        // turn i and j round, the block must be filled on both sides of its diagonal.
        if (values) px_lnklst.zdia(irow) += v;
      } else if (jrow > 0 && jrow < irow && v != 0.0 && offdiag) {
        llbuild::add_off(irow, jrow, v, values);
      }
    }
  }
}

void zrhs2spar(std::int32_t n, bool values, bool offdiag) {
  if (n < 1) return;
  // A negative start counts as 0, so the old numbers then begin at 1.
  const std::int32_t s = std::max(mudmap.cv_start11, 0);
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t irnew = llbuild::newno(s + i);
    if (irnew < 1) continue;
    if (offdiag)
      for (std::int32_t j = 1; j < i; ++j) {
        const double v = sparse.xhx(j, i);
        if (v == 0.0) continue;
        const std::int32_t jrnew = llbuild::newno(s + j);
        if (jrnew < 1) continue;
        // The old numbers have j < i, but the new ones may be in the reverse order; ll_locate
        // sorts them.
        const std::int64_t p = ll_locate(irnew, jrnew, values);
        // Assigned, not added: xhx already holds the whole sum for this pair, and each pair is
        // visited once.
        if (values) px_lnklst.zhz(p) = v;
      }
    if (values) px_lnklst.zdia(irnew) = sparse.xhx(i, i);
  }
}

void lladd_block(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, const base::Mat<double>& zig,
                 const base::Mat<bool>& llzig, bool lident, bool lvalues, bool loffdiag) {
  using llbuild::newno;
  const std::int32_t nfit = model.krfit(irand);
  if (nfit < 1) return;
  const std::int32_t start = mudmap.rn_start(irand);
  // The offset before the first equation of level ii: with start 100 and nfit 3, level 2 has irow
  // 103 and the equations 104 to 106.
  const std::int32_t irow = start + (ii - 1) * nfit;
  const bool diagonal = model.diagonal.allocated() && model.diagonal(irand);
  // Off-diagonal elements go through here so that loffdiag false leaves them out in every branch,
  // while the diagonals are still added.
  auto locate = [&](std::int32_t r, std::int32_t c, double v) {
    if (loffdiag) llbuild::add_off(r, c, v, lvalues);
  };
  if (options.principal) {
    // Levels treated as fixed on the traits' scale beside the factor form
    // (traits_scale_groups): the groups' effects have no prior, and the
    // animals' block of the inverse is that of the animals' effects a, the
    // groups as unknown parents, as the assembly of the direct equations
    // takes it (add_block). (With the groups' elements the group levels'
    // equations, which hold the groups' effects on the traits' scale, took
    // a prior among the animals' factor scale, and the groups' solutions
    // moved along the factor's column against those of the animals.)
    if (traits_scale_groups(irand) > 0 && (traits_scale_shares(irand).group_of_level(ii) > 0 ||
                                           traits_scale_shares(irand).group_of_level(jj) > 0))
      return;
    // In this form zig is not used: component k of one level meets only component k of the other,
    // with xx itself, so a pair of levels has at most nfit elements instead of nfit squared.
    if (ii == jj) {
      if (lvalues)
        for (std::int32_t k = 1; k <= nfit; ++k) {
          const std::int32_t r = newno(irow + k);
          if (r > 0) px_lnklst.zdia(r) += xx;
        }
      return;
    }
    const std::int32_t icol = start + (jj - 1) * nfit;
    for (std::int32_t k = 1; k <= nfit; ++k) {
      const std::int32_t r = newno(irow + k);
      if (r < 1) continue;
      const std::int32_t c = newno(icol + k);
      if (c > 0) locate(r, c, xx);
    }
    return;
  }
  // Within one level the block is symmetric, so only j < i is placed and the diagonal goes to
  // zdia. With zig = (2, -1; -1, 3) and xx = 1.5 the diagonals gain 3 and 4.5 and the one
  // off-diagonal element gains -1.5.
  if (lident || ii == jj) {
    const double f = lident ? 1.0 : xx;
    for (std::int32_t i = 1; i <= nfit; ++i) {
      const std::int32_t r = newno(irow + i);
      if (r < 1) continue;
      if (lident || !diagonal)
        for (std::int32_t j = 1; j < i; ++j) {
          if (!llzig(j, i)) continue;
          const std::int32_t c = newno(irow + j);
          if (c > 0) locate(r, c, zig(j, i) * f);
        }
      if (lvalues && llzig(i, i)) px_lnklst.zdia(r) += zig(i, i) * f;
    }
    return;
  }
  // Between two levels all nfit by nfit elements are different pairs of equations, so both (i, j)
  // and (j, i) are added. Each pair of levels must therefore come only once; handing over its
  // mirror image as well would double it.
  const std::int32_t icol = start + (jj - 1) * nfit;
  for (std::int32_t i = 1; i <= nfit; ++i) {
    const std::int32_t r = newno(irow + i);
    if (r < 1) continue;
    if (diagonal) {
      const std::int32_t c = newno(icol + i);
      if (c > 0) locate(r, c, zig(i, i) * xx);
      continue;
    }
    for (std::int32_t j = 1; j <= nfit; ++j) {
      if (!llzig(j, i)) continue;
      const std::int32_t c = newno(icol + j);
      if (c > 0) locate(r, c, zig(j, i) * xx);
    }
  }
}

std::vector<double> pair_weights(std::int32_t irand) {
  const std::int32_t k1 = model.krfit(irand), k2 = model.krfit(irand + 1);
  std::vector<double> w(static_cast<std::size_t>(std::max(k1 + k2, 0)), 1.0);
  for (std::int32_t k = 1; k <= k1 + k2; ++k) {
    // Rows after the first k1 belong to the second effect and count from 1 again: with k1 = 2, row
    // 3 takes the unit of row 1 of effect irand + 1.
    const double s = k <= k1 ? row_unit(irand, k) : row_unit(irand + 1, k - k1);
    // The square carries a diagonal coefficient from the units of the traits to standard units:
    // units of 2 and 0.5 give weights of 4 and 0.25.
    w[static_cast<std::size_t>(k - 1)] = s * s;
  }
  return w;
}

void lladd_block_fa(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, std::span<const double> weight,
                    bool values, bool offdiag) {
  using llbuild::newno;
  // The equations of both effects stand together within a level, starting at the first effect's
  // start: with two fitted rows in each, level 3 begins 8 equations after it.
  const std::int32_t nb = model.krfit(irand) + model.krfit(irand + 1);
  if (static_cast<std::int32_t>(weight.size()) < nb)
    internal_fault("lladd_block_fa: " + std::to_string(weight.size()) + " weights for a block of " + std::to_string(nb));
  const std::int32_t irow = mudmap.rn_start(irand) + (ii - 1) * nb;
  if (ii == jj) {
    if (values)
      for (std::int32_t k = 1; k <= nb; ++k) {
        const std::int32_t r = newno(irow + k);
        if (r > 0) px_lnklst.zdia(r) += xx * weight[static_cast<std::size_t>(k - 1)];
      }
    return;
  }
  const std::int32_t icol = mudmap.rn_start(irand) + (jj - 1) * nb;
  // Equation k of a level is joined only to equation k of the other level, so nothing is added
  // here between the two effects or between different rows.
  for (std::int32_t k = 1; k <= nb; ++k) {
    const std::int32_t r = newno(irow + k);
    if (r < 1) continue;
    const std::int32_t c = newno(icol + k);
    if (c > 0 && offdiag) llbuild::add_off(r, c, xx * weight[static_cast<std::size_t>(k - 1)], values);
  }
}

void lladd_block_cov(std::int32_t ii, std::int32_t jj, std::int32_t isemip, double xx, const base::Mat<double>& zig,
                     const base::Mat<bool>& llzig, bool values, bool offdiag) {
  const std::int32_t n = ssplines.bsplnn(isemip);
  auto row = [&](std::int32_t d, std::int32_t c) {
    // The coefficients of a spline are numbered within their own covariable, so the equations of
    // one coefficient across the block are not adjacent and each needs its own look-up.
    return llbuild::newno(mudmap.cv_start(ssplines.bsplmap(d, 1, isemip), ssplines.bsplmap(d, 2, isemip)) + c);
  };
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t r = row(i, ii);
    if (r <= 0) continue;
    // The same rule as in lladd_block: half of the symmetric block and the diagonal for one
    // coefficient, the full square for two different ones.
    if (ii == jj) {
      for (std::int32_t j = 1; j < i; ++j) {
        if (!llzig(j, i)) continue;
        const std::int32_t c = row(j, jj);
        if (c > 0 && offdiag) llbuild::add_off(r, c, xx * zig(j, i), values);
      }
      if (values && llzig(i, i)) px_lnklst.zdia(r) += xx * zig(i, i);
    } else {
      for (std::int32_t j = 1; j <= n; ++j) {
        if (!llzig(j, i)) continue;
        const std::int32_t c = row(j, jj);
        if (c > 0 && offdiag) llbuild::add_off(r, c, xx * zig(j, i), values);
      }
    }
  }
}

namespace llbuild {

// Reads the element records of the stored inverse of effect r, each
// (column, row, value) handed on as (row, column, value).
// With diag, the diagonal record of the file (one value per level) goes
// there first.
template <class Add>
void each_nrm_element(std::int32_t r, Add&& add, std::vector<double>* diag = nullptr) {
  std::int32_t k = pedigreelist.iranno(r);
  double detl = 0.0;
  // The last argument tells whether the diagonal record is wanted; with diag it is the next record
  // and has to be read before the elements.
  base::RecordReader in = open_nrm44(r, k, nnrminverse.nnrm, detl, diag == nullptr);
  randomvars.detl(r) = detl;
  const std::int32_t nlev = levels.rn_nlev(r, 1);
  if (diag != nullptr) {
    // The number of levels follows from the record length at 8 bytes a value: 8000 bytes are 1000
    // levels. More levels than the effect has would lead to equations outside its range.
    base::Vec<double> d(static_cast<std::int32_t>(in.next_record_length() / 8), "nrmdiag_in");
    in.read(d);
    if (d.size() > nlev)
      throw ProgrammedStop("Error reading file \"" + in.name() + "\": the stored inverse has " +
                           std::to_string(d.size()) + " levels, the effect " + std::to_string(nlev));
    diag->assign(d.begin(), d.end());
  }
  std::int64_t e = 0;
  read_inverse_elements(in, std::max(nnrminverse.nnrm, 0), nlev,
                        [&](std::int32_t q, std::int32_t p, double a) { add(q, p, a, ++e); });
}

// The elements of the relationship inverses that the streams of the
// assembly read (nrm44, gin45) into the row lists.
void row_list_block(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, const base::Mat<double>& zig,
                    const base::Mat<bool>& llzig, bool lvalues, bool loffdiag) {
  // lident is false, so the covariance block is multiplied by the element xx even on the diagonal
  // of the relationship inverse.
  lladd_block(ii, jj, irand, xx, zig, llzig, false, lvalues, loffdiag);
}

}  // namespace llbuild

void llmmm_peds_muv(bool values, bool offdiag) {
  using llbuild::kov;
  const std::int32_t krand = numbers.krand;
  const std::int32_t mfit = std::max(numbers.mfit, 1);
  RandomvarsBlock& rv = randomvars;
  if (!rv.detl.allocated() || rv.detl.size() < krand) rv.detl.assign(1, std::max(krand, 1), 0.0);
  // Effects that read no stored matrix, such as those with IDE, keep this 0.
  rv.detl.fill(0.0);
  base::Mat<double> zig(mfit, mfit, "ZIG");
  base::Mat<bool> llzig(mfit, mfit, "LLZIG");

  if (options.sweetfa) {
    for (std::int32_t r = 1; r <= krand; ++r) {
      if (kov(r) != "IDE") continue;
      llbuild::effect_block(r, zig, llzig);
      for (std::int32_t l = 1; l <= levels.rn_nlev(r, 1); ++l)
        lladd_block(l, l, r, 1.0, zig, llzig, true, values, offdiag);
    }
    // The pairs are effects (1, 2), (3, 4) and so on, with r the first of each: isweet = 2 gives r
    // = 1 and 3. One reading of the inverse serves both effects, since lladd_block_fa fills the
    // equations of the whole level.
    for (std::int32_t r = 1; r <= 2 * numbers.isweet - 1; r += 2) {
      if (kov(r) != "NRM") throw ProgrammedStop("nrm fa: the first effect of a factor-analytic pair needs \"NRM\"");
      const std::vector<double> weight = pair_weights(r);
      llbuild::each_nrm_element(r, [&](std::int32_t q, std::int32_t p, double a, std::int64_t e) {
        lladd_block_fa(q, p, r, a, weight, values, offdiag);
        if (e % 100000 == 0 && options.verbose)
          std::cout << base::list_line("NRM", e, px_lnklst.nrczhz, px_lnklst.mzhz);
      });
    }
    return;
  }

  for (std::int32_t r = 1; r <= krand; ++r) {
    llbuild::effect_block(r, zig, llzig);
    const std::string k = kov(r);
    if (k == "IDE") {
      for (std::int32_t l = 1; l <= levels.rn_nlev(r, 1); ++l)
        lladd_block(l, l, r, 1.0, zig, llzig, true, values, offdiag);
    } else if (k == "NRM" || k == "SEX") {
      if (randasfix.ggmatrix && r == randasfix.ggrand) {
        if (geninverse.nrmcore.allocated() && geninverse.nrmcore(r)) {
          errorlines.errl.put(1, " \"SOLVIT\": In-core storage for NRM not implemented");
          write_errlines(1, 1, true);
        }
        // The groups' block in the layout of ZIG.
        const std::int32_t n = randasfix.ggfit;
        // lladd_block takes its order from krfit and reads zig up to that order, so the groups'
        // matrix must match it exactly and also fit the work matrices.
        if (n > mfit || n != model.krfit(r))
          throw ProgrammedStop("\"SOLVIT\": the covariance matrix of genetic groups has order " + std::to_string(n) +
                               ", the effect \"" + std::string(base::trim_right(model.krandom(r))) + "\" is fitted with " +
                               std::to_string(model.krfit(r)) + " equations per level");
        base::Mat<double> gz(mfit, mfit, "siggg");
        base::Mat<bool> gl(mfit, mfit, "llziggg");
        gz.fill(0.0);
        gl.fill(false);
        for (std::int32_t j = 1; j <= n; ++j)
          for (std::int32_t i = 1; i <= n; ++i) {
            gz(i, j) = randasfix.siggg(i, j);
            // The mask is an integer, -1 or 0, as ggenmatinv leaves it; that routine has to run
            // before this block is used.
            gl(i, j) = randasfix.llziggg(i, j) != 0;
          }
        if (options.details)
          std::cout << base::list_line("begin NRM", r, pedigreelist.iranno(r));
        // A group is a level treated as fixed: the stored inverse marks it
        // by a negative value in its diagonal record and holds in its
        // elements what the group's offspring give it. Every element takes
        // the ordinary block a Sigma^-1; each group level gets the groups'
        // covariance inverse once more, unscaled, on its diagonal block.
        std::vector<double> diag;
        llbuild::each_nrm_element(
            r,
            [&](std::int32_t q, std::int32_t p, double a, std::int64_t e) {
              lladd_block(q, p, r, a, zig, llzig, false, values, offdiag);
              if (e % 100000 == 0 && options.verbose)
                std::cout << base::list_line("NRM", e, nnrminverse.nnrm, px_lnklst.nrczhz, px_lnklst.mzhz);
            },
            &diag);
        std::int32_t ngroups = 0;
        for (std::size_t i = 0; i < diag.size(); ++i)
          if (diag[i] < 0.0) {
            // Positions in diag count from 0 and levels from 1: a negative diag[4] marks level 5.
            const auto l = static_cast<std::int32_t>(i + 1);
            lladd_block(l, l, r, 1.0, gz, gl, true, values, offdiag);
            ++ngroups;
          }
        if (ngroups == 0)
          throw ProgrammedStop("\"SOLVIT\": a covariance matrix of genetic groups is given (SPECIAL GGROUP) for \"" +
                               std::string(base::trim_right(model.krandom(r))) +
                               "\", but none of its levels is treated as fixed (PSEUDOFIX block)");
        if (!values && !options.terse)
          std::cout << base::list_line("Genetic groups with their covariance matrix:", ngroups);
      } else {
        nrm44(r, llzig, zig, values, offdiag, llbuild::row_list_block);
      }
      if (options.details) std::cout << base::list_line("end NRM", px_lnklst.nrczhz, px_lnklst.mzhz);
    } else if (k == "GIN") {
      gin45(r, llzig, zig, values, offdiag, llbuild::row_list_block);
    } else if (is_spline_effect(r)) {
      // A spline effect has its equations among the covariables, so its elements go through
      // lladd_block_cov and not through the start of a random effect.
      const std::int32_t isemip = model.semipno(r);
      each_spline_element(isemip, rv.detl(r), [&](std::int32_t a, std::int32_t b, double v, const base::RecordReader&) {
        lladd_block_cov(a, b, isemip, v, zig, llzig, values, offdiag);
      });
    } else {
      // (A PEQ effect has no equations of its own: it is carried with the
      // residual, which the iterative equations do not take.)
      const std::string name(base::trim_right(model.krandom(r)));
      std::int32_t n = 1;
      errorlines.errl.put(1, "\"SOLVIT\": random effect \"" + name + "\" has the covariance option \"" + k +
                                 "\", which the iterative solvers (--solvit, --solvita, --solvitgs) do not take");
      if (const auto at = model.given_at.find(name); at != model.given_at.end())
        errorlines.errl.put(++n, "  ... " + at->second);
      if (k == "PEQ") {
        errorlines.errl.put(++n, "  give the permanent environmental effect the option IDE (an effect with equations of its");
        errorlines.errl.put(++n, "  own; for one trait the same model), or solve with --blup");
      } else {
        errorlines.errl.put(++n, "  solve with --blup");
      }
      write_errlines(1, n, true);
    }
    if (options.verbose)
      std::cout << base::list_line("Relationships of random effect", r, "in the equations: elements",
                                   px_lnklst.nrczhz, "of room for", px_lnklst.mzhz);
    llbuild::progress_point(levels.rn_nlev(r, 1));
  }
}

double build_units() {
  // One unit for a subject and one for a level of a random effect, the amounts given to
  // progress_point: 10000 subjects and effects of 500 and 20 levels make 10520.
  double units = std::max(numbers.nsubject, 0);
  for (std::int32_t r = 1; r <= numbers.krand; ++r) units += levels.rn_nlev(r, 1);
  return units;
}

void ggenmatinv() {
  const std::int32_t n = randasfix.ggfit;
  if (n < 1 || !randasfix.covgg.allocated()) internal_fault("ggenmatinv: no covariance matrix of genetic groups");
  base::Vec<double> ww(1, n * (n + 1) / 2, "WW");
  base::Mat<double> hh(n, n, "HH");
  auto print = [&](const base::Mat<double>& m) {
    for (std::int32_t i = 1; i <= n; ++i) {
      std::vector<double> row;
      for (std::int32_t j = 1; j <= n; ++j) row.push_back(m(i, j));
      std::cout << base::format_of("(i3,(t4,8f10.5))")(i, std::span<const double>(row));
    }
  };
  // The matrix of SPECIAL GGROUP is in the units of the effect's traits,
  // the equations in standard units: element (i, j) over the units of rows
  // i and j.
  const std::int32_t e = randasfix.ggrand;
  base::Vec<double> covgg(1, n * (n + 1) / 2, "covgg standard");
  // The half-stored matrix runs along the rows of the upper triangle. For n = 2 its entries are
  // (1,1), (1,2), (2,2), and units of 2 and 5 divide them by 4, 10 and 25.
  for (std::int32_t i = 1, k = 0; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j, ++k) covgg(k + 1) = randasfix.covgg(k + 1) / (row_unit(e, i) * row_unit(e, j));
  if (options.principal) {
    half2full(covgg, hh, n, n);
    // With S the effect's matrix in sigs and G that of the groups, the two loops form S G S'. The
    // first product needs its own matrix because hh is still being read while it is formed.
    base::Mat<double> hh1(n, n, "HH1");
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = 1; j <= n; ++j) {
        double s = 0.0;
        for (std::int32_t k = 1; k <= n; ++k) s += randomvars.sigs(i, k, e) * hh(k, j);
        hh1(i, j) = s;
      }
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = 1; j <= n; ++j) {
        double s = 0.0;
        for (std::int32_t k = 1; k <= n; ++k) s += hh1(i, k) * randomvars.sigs(j, k, e);
        hh(i, j) = s;
      }
    full2half(hh, ww, n, n);
    print(hh);
  } else {
    for (std::int32_t k = 1; k <= n * (n + 1) / 2; ++k) ww(k) = covgg(k);
  }
  // A covariance matrix must be positive definite: an indefinite one has an
  // inverse too, but the equations built with it have no meaning.
  {
    // dpotrf overwrites what it factorises, so it works on a copy and ww stays intact for the
    // inversion. The rank test further on could not replace it: a matrix with 1 on the diagonal
    // and 2 beside it has full rank 2 but is indefinite.
    base::Mat<double> c(n, n, "gg check");
    half2full(ww, c, n, n);
    int info = 0;
    const int nn = n;
    dpotrf_("L", &nn, c.data(), &nn, &info, 1);
    if (info != 0) {
      errorlines.errl.put(1, " Inverse cov matrix genetic groups not full rank");
      errorlines.errl.put(2, " ... the covariance matrix of genetic groups (SPECIAL GGROUP) is not positive definite");
      write_errlines(1, 2, true);
    }
  }
  double logdet = 0.0;
  std::int32_t rank = 0;
  // The half-stored matrix is replaced by its inverse in place; the rank shows whether it was
  // complete.
  dqjxhf(ww, logdet, numbers.zero, rank, n, false);
  if (rank < n) {
    errorlines.errl.put(1, " Inverse cov matrix genetic groups not full rank");
    write_errlines(1, 1, true);
  }
  base::Mat<double> full(n, n, "siggg full");
  half2full(ww, full, n, n);
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) {
      // Stored in standard units, as the equations need it, and before full is rescaled for
      // printing.
      randasfix.siggg(i, j) = full(i, j);
      randasfix.llziggg(i, j) = !(full(i, j) == 0.0) ? -1 : 0;
    }
  // Shown in the units of the traits (of principal components: none).
  if (!options.principal)
    for (std::int32_t j = 1; j <= n; ++j)
      for (std::int32_t i = 1; i <= n; ++i) full(i, j) /= row_unit(e, i) * row_unit(e, j);
  // Dividing the inverse by the units undoes the scaling: a variance of 8 with unit 2 is 2 in
  // standard units, its inverse 0.5 becomes 0.125, which is 1/8.
  print(full);
}

void sort_iivec(std::int32_t& n, bool values, base::Vec<std::int32_t>& ivec, base::Vec<double>& rvec) {
  if (n <= 1) return;
  // Insertion into the sorted front; a repeated index adds its value to
  // the one already placed.
  std::int32_t m = 1;
  // For the indices 5, 2, 5 with values 1, 2, 3 the front is 5, then 2, 5 with values 2, 1; the
  // second 5 is added to the first, leaving 2, 5 with values 2, 4 and n = 2.
  for (std::int32_t k = 2; k <= n; ++k) {
    const std::int32_t icol = ivec(k);
    // Index and value are copied before anything moves, because the shift may overwrite position
    // k. Without values rvec is never touched.
    const double v = values ? rvec(k) : 0.0;
    // The upper limit is one past the front, so an index larger than all those placed ends at m +
    // 1 and is appended.
    std::int32_t lo = 1, hi = m + 1;  // first position with ivec >= icol
    while (lo < hi) {
      const std::int32_t mid = (lo + hi) / 2;
      if (ivec(mid) < icol)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo <= m && ivec(lo) == icol) {
      if (values) rvec(lo) += v;
      continue;
    }
    // The shift runs from the end down, so no entry is overwritten before it has been moved.
    for (std::int32_t j = m; j >= lo; --j) {
      ivec(j + 1) = ivec(j);
      if (values) rvec(j + 1) = rvec(j);
    }
    ivec(lo) = icol;
    if (values) rvec(lo) = v;
    ++m;
  }
  // The caller gets the number of distinct indices; entries beyond it are leftovers and must not
  // be read.
  n = m;
}

}  // namespace tarsil
