// The pattern of the covariance and relationship blocks of the equations:
// for every random effect its covariance matrix times its relationship
// inverse (stored, in memory, single-step additions, B-spline structures),
// the stored inverse read ahead by a thread of its own.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/spline_structure.h"
#include "equations/ordering/adjacency.h"
#include "equations/ordering/adjacency_internal.h"
#include "equations/ordering/pattern_rows.h"
#include "linalg/linkedlist.h"
#include "relationships/ginverse.h"
#include "relationships/nrmstore.h"
#include "services/trzroutines.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/ssplines.h"

namespace tarsil {

namespace adjac {

// Entry (row, column) of the pattern, each given by its row number (0:
// left out), inserted into the row of the larger.
void insert_pair(std::int32_t i, std::int32_t j) { pattern_rows().add(i, j); }

// Elements (a, b) of one level row a of a relationship inverse, gathered
// while they arrive in a run of the same row and entered as whole rows of
// the equations.
class LevelRows {
 public:
  LevelRows(std::int32_t r, std::int32_t q, bool ddiagonal) : r_(r), q_(q), ddiag_(ddiagonal) {}
  ~LevelRows() = default;
  void add(std::int32_t a, std::int32_t b) {
    if (a < b) std::swap(a, b);
    if (b < 1) return;
    if (a != a_) flush();
    a_ = a;
    bs_.push_back(b);
  }
  void flush() {
    if (a_ > 0 && !bs_.empty()) {
      std::sort(bs_.begin(), bs_.end());
      bs_.erase(std::unique(bs_.begin(), bs_.end()), bs_.end());
      enter_row();
    }
    bs_.clear();
    a_ = 0;
  }

 private:
  // The rows of level a_ against the levels in bs_ (ascending, at most a_).
  void enter_row() {
    const base::Vec<std::int32_t>& jeq = orders.jeq;
    const std::int32_t start = mudmap.rn_start(r_);
    const std::int32_t irow = start + (a_ - 1) * q_;
    cols_.clear();
    for (std::int32_t k = 1; k <= q_; ++k) {
      const std::int32_t row = jeq(irow + k);
      cols_.clear();
      for (std::int32_t b : bs_) {
        const std::int32_t icol = start + (b - 1) * q_;
        if (ddiag_) {
          if (b == a_) continue;
          const std::int32_t c = jeq(icol + k);
          if (c > 0) cols_.push_back(c);
        } else {
          const std::int32_t kk = b == a_ ? k - 1 : q_;
          for (std::int32_t m = 1; m <= kk; ++m) {
            const std::int32_t c = jeq(icol + m);
            if (c > 0) cols_.push_back(c);
          }
        }
      }
      if (row < 1 || cols_.empty()) continue;
      pattern_rows().add_row(row, cols_);
    }
  }

  std::int32_t r_, q_;
  bool ddiag_;
  std::int32_t a_ = 0;
  std::vector<std::int32_t> bs_, cols_;
};

// Streams the in-memory copy k (column of the copies) of a relationship
// inverse, row by row.
void stream_nrm_core(std::int32_t col, std::int32_t nlev, LevelRows& rows) {
  const base::Mat<std::int32_t>& first = nnrminverse.cor_ifirst;
  const base::Mat<std::int32_t>& ivcol = nnrminverse.cor_ivcol;
  for (std::int32_t a = 1; a <= nlev; ++a)
    for (std::int32_t j = first(a, col); j < first(a + 1, col); ++j) rows.add(a, ivcol(j, col));
  rows.flush();
}

// Streams the stored inverse of random effect r from its file.
void stream_nrm_file(std::int32_t r, LevelRows& rows) {
  std::int32_t k = -1, nnrm = 0;
  double detl = 0.0;
  base::RecordReader in = open_nrm44(r, k, nnrm, detl, true);
  for (std::int32_t e = 1; e <= nnrm; ++e) {
    std::int32_t c = 0, a = 0;
    double v = 0.0;
    in.read(c, a, v);
    rows.add(a, c);
  }
  rows.flush();
}

// The elements of a stored relationship inverse, read by a thread of its
// own while the data pass runs: the first random effect whose
// pedigree-based inverse is read from its file. A fault of the file is
// raised where the elements are taken, as when they are read there.
struct NrmAhead {
  std::int32_t r = 0;
  std::thread reader;
  std::vector<std::int32_t> row, col;
  std::exception_ptr failed;
};
NrmAhead ahead;

bool pedigree_inverse(std::int32_t r) {
  const std::string kov = (model.kovrnd(r) + "   ").substr(0, 3);
  return kov == "NRM" || kov == "SEX" || kov == "HIN";
}

bool inverse_in_memory(std::int32_t r) { return geninverse.nrmcore.allocated() && geninverse.nrmcore(r); }

void read_ahead() {
  if (options.details) return;
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    if (!pedigree_inverse(r) || inverse_in_memory(r)) continue;
    ahead.r = r;
    ahead.reader = std::thread([r] {
      try {
        std::int32_t k = -1, nnrm = 0;
        double detl = 0.0;
        base::RecordReader in = open_nrm44(r, k, nnrm, detl, true);
        ahead.row.reserve(static_cast<std::size_t>(std::max(nnrm, 0)));
        ahead.col.reserve(static_cast<std::size_t>(std::max(nnrm, 0)));
        for (std::int32_t e = 1; e <= nnrm; ++e) {
          std::int32_t c = 0, a = 0;
          double v = 0.0;
          in.read(c, a, v);
          ahead.row.push_back(a);
          ahead.col.push_back(c);
        }
      } catch (...) {
        ahead.failed = std::current_exception();
      }
    });
    return;
  }
}

void end_read_ahead() {
  if (ahead.reader.joinable()) ahead.reader.join();
  ahead.r = 0;
  ahead.row = std::vector<std::int32_t>();
  ahead.col = std::vector<std::int32_t>();
  ahead.failed = nullptr;
}

// The relationship inverse of a pedigree-based effect ("NRM", "SEX", and
// the pedigree part of "HIN").
void nrm_blocks(std::int32_t r, std::int32_t nlev, LevelRows& rows, std::int32_t& iwhich) {
  if (ahead.r == r) {
    ahead.reader.join();
    if (ahead.failed) {
      const std::exception_ptr f = ahead.failed;
      end_read_ahead();
      std::rethrow_exception(f);
    }
    for (std::size_t e = 0; e < ahead.row.size(); ++e) rows.add(ahead.row[e], ahead.col[e]);
    rows.flush();
    end_read_ahead();
    return;
  }
  if (inverse_in_memory(r)) {
    iwhich = pedigreelist.iranno(r);
    const std::int32_t col = nnrminverse.corcol.allocated() ? nnrminverse.corcol(r) : iwhich;
    stream_nrm_core(col, nlev, rows);
  } else {
    stream_nrm_file(r, rows);
  }
}

// The single-step additions among the genotyped animals, as the assembly
// adds them after the pedigree part of an "HIN" effect.
void h22_blocks(LevelRows& rows) {
  base::RecordReader in(file_name(filenames.h22addfile));
  for (;;) {
    if (adjac::record_length(in) != 16) break;
    std::int32_t a = 0, b = 0;
    double v = 0.0;
    if (!in.try_read(a, b, v)) break;
    rows.add(b, a);
  }
  rows.flush();
}

// The penalty structures of the penalised B-spline covariables.
void spline_blocks() {
  for (std::int32_t l = 1; l <= ssplines.nbspl; ++l) {
    const std::string code = ssplines.bsplcov(l).substr(0, 3);
    if (code == "XXX") continue;
    base::RecordReader in(spline_file_name(l));
    in.skip();
    for (;;) {
      if (adjac::record_length(in) != 16) break;
      std::int32_t c1 = 0, c2 = 0;
      double v = 0.0;
      if (!in.try_read(c1, c2, v)) break;
      add_semiblox(c1, c2, l);
    }
  }
}

}  // namespace adjac

// ---- Covariance and relationship blocks -------------------------------------------

namespace adjac {

// Levels treated as fixed on the traits' scale beside the factor form
// (traits_scale_groups): the prediction error variance of an animal's
// effect a + Q g takes the inverse of the equations between the animal's
// equations and those of the groups it descends from, and among the
// groups', which the inverse holds within the pattern of the factor only:
// each such pair of levels enters the pattern whole.
void traits_scale_group_blocks(std::int32_t r, std::int32_t q) {
  const std::int32_t ng = traits_scale_groups(r);
  if (ng < 1) return;
  const TraitsScaleShares& rf = traits_scale_shares(r);
  LevelRows whole(r, q, false);
  const std::int32_t nlev = share_levels(r);
  for (std::int32_t l = 1; l <= nlev; ++l) {
    if (rf.group_of_level(l) > 0) continue;
    for (base::index_t s = rf.share_start(l); s < rf.share_start(l + 1); ++s)
      whole.add(l, rf.level_of_group(rf.share_group(s)));
    whole.flush();
  }
  for (std::int32_t g = 1; g <= ng; ++g) {
    for (std::int32_t h = 1; h <= g; ++h) whole.add(rf.level_of_group(g), rf.level_of_group(h));
    whole.flush();
  }
}

}  // namespace adjac

void covar2adjac(bool true_ran, std::int32_t r, std::int32_t& iwhich) {
  if (options.details) {
    if (options.pedigrees && pedigreelist.iranno.allocated()) {
      std::string line = " covar2adjac";
      for (std::int32_t v : pedigreelist.iranno) line += " " + std::to_string(v);
      std::cout << line << "\n";
    } else {
      std::cout << base::list_line("covar2adjac", r, true_ran);
    }
  }
  linked_list.lnktxt = "PAdjac";
  const bool ddiagonal = true_ran && (options.principal || (model.diagonal.allocated() && model.diagonal(r)));
  if (options.details) std::cout << base::list_line("covar2adjac ddiagonal ", ddiagonal);
  const std::string kov = (model.kovrnd(r) + "   ").substr(0, 3);
  const std::int32_t q = model.krfit(r);
  const std::int32_t nlev = levels.rn_nlev(r, 1);
  adjac::LevelRows rows(r, q, ddiagonal);
  // The prediction error covariances among the coefficients of one level
  // of a random regression (RRCovars_<effect>.dat) are read from the
  // inverse of the equations, which holds the elements within the pattern
  // of their factor only. A diagonal matrix joins the coefficients of a
  // level nowhere in its prior: each level's block enters the pattern
  // whole, or the covariances of coefficients that no record joins would be
  // written as 0.
  if (ddiagonal && !options.principal && options.randreg && q > 1) {
    adjac::LevelRows whole(r, q, false);
    for (std::int32_t i = 1; i <= nlev; ++i) {
      whole.add(i, i);
      whole.flush();
    }
  }
  if (kov == "NRM" || kov == "SEX") {
    adjac::nrm_blocks(r, nlev, rows, iwhich);
    adjac::traits_scale_group_blocks(r, q);
    return;
  }
  if (kov == "GIN") {
    const GeninverseBlock& gi = geninverse;
    if (gi.gincore.allocated() && gi.gincore(r)) {
      const std::int32_t d = gi.ginno_den.allocated() ? gi.ginno_den(r) : -1;
      const std::int32_t s = gi.ginno_spa.allocated() ? gi.ginno_spa(r) : -1;
      if (d >= 1) {
        iwhich = d;
        // Position of (a, b), b <= a, in the lower triangle by columns.
        for (std::int32_t a = 1; a <= nlev; ++a)
          for (std::int32_t b = 1; b <= a; ++b) {
            const std::int64_t p = std::int64_t{b - 1} * nlev - std::int64_t{b - 1} * (b - 2) / 2 + (a - b) + 1;
            if (gi.ggincore(p, d) != 0.0) rows.add(a, b);
          }
        rows.flush();
      } else if (s >= 1) {
        iwhich = s;
        for (std::int32_t a = 1; a <= nlev; ++a)
          for (std::int32_t j = gi.cor_jfirst(a, s); j < gi.cor_jfirst(a + 1, s); ++j) rows.add(a, gi.cor_jvcol(j, s));
        rows.flush();
      }
    } else {
      each_gin_element(r, [&](std::int32_t c, std::int32_t a, double) { rows.add(a, c); });
      rows.flush();
    }
    return;
  }
  if (kov == "IDE") {
    if (ddiagonal) return;
    for (std::int32_t i = 1; i <= nlev; ++i) {
      rows.add(i, i);
      rows.flush();
    }
    return;
  }
  if (kov == "HIN") {
    // The assembly adds the pedigree part and the single-step additions to
    // the equations of this effect: both enter the pattern.
    adjac::nrm_blocks(r, nlev, rows, iwhich);
    adjac::h22_blocks(rows);
  }
  if (options.semipar) adjac::spline_blocks();
}

void add_nrmblox(std::int32_t r, std::int32_t a, std::int32_t b, std::int32_t q, bool ddiagonal) {
  adjac::LevelRows rows(r, q, ddiagonal);
  rows.add(a, b);
  rows.flush();
}

void add_semiblox(std::int32_t c1, std::int32_t c2, std::int32_t l) {
  const std::int32_t n = ssplines.bsplnn(l);
  std::int32_t kk = n;
  for (std::int32_t t = 1; t <= n; ++t) {
    if (c1 == c2) kk = t - 1;
    const std::int32_t irow = c1 + mudmap.cv_start(ssplines.bsplmap(t, 1, l), ssplines.bsplmap(t, 2, l));
    const std::int32_t iirow = orders.jeq(irow);
    for (std::int32_t u = 1; u <= kk; ++u) {
      const std::int32_t icol = c2 + mudmap.cv_start(ssplines.bsplmap(u, 1, l), ssplines.bsplmap(u, 2, l));
      adjac::insert_pair(iirow, orders.jeq(icol));
    }
  }
}

}  // namespace tarsil
