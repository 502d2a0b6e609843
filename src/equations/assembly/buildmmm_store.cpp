// The compressed store of the factor in which the equations are assembled:
// finding an element, scattering a subject's block, the places of the
// subjects' blocks kept from one data pass to the next, counts and a dump.
// The passes that add the blocks, and the right-hand sides and covariable
// block, are in buildmmm_passes.cpp.
//
// Column m of the store holds the off-diagonal elements (r, m), r > m, at
// positions ixvec1(m)..ixvec1(m+1)-1 of xspars, their rows at
// ixsub(ixvec2(m)...), ascending. An element is found by bisection of its
// column's rows.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/memory.h"
#include "base/stops.h"
#include "base/team_chunks.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/buildmmm_store_internal.h"
#include "equations/assembly/mmmrows.h"
#include "linalg/shared_work.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "equations/dense/dense_equations.h"
#include "state/errorlines.h"
#include "state/datavecs.h"
#include "state/mmequations.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/sparse.h"

namespace tarsil {

namespace mmmstore {

// Allocates v(1..n) (n >= 0) unless it is allocated with exactly that
// length; a failure is reported under name and stops the run.
template <class V>
void ensure_vec(V& v, std::int64_t n, std::string_view name) {
  if (v.allocated() && v.lbound() == 1 && v.size() == n) return;
  reported_alloc(name, {n}, [&] {
    v.deallocate();
    v.allocate(1, n);
  });
}

// The number of an ordered row before the ordering, for messages.
std::int32_t original_of(std::int32_t r) {
  const base::Vec<std::int32_t>& old = orders.ieqold;
  if (old.allocated() && r >= old.lbound() && r <= old.ubound() && old(r) > 0) return old(r);
  return r == numbers.nsrow ? 0 : r;
}

// Diagnostic of a missing element of a subject's block (with details).
void qhqredo(const char* label, std::int32_t ii, std::int32_t jj, double value) {
  std::cout << base::list_line("qhq2mmm: redo", ii, jj, label, value)
            << base::list_line("orig", original_of(std::max(ii, jj)), original_of(std::min(ii, jj)));
  trz_pause();
}

// The equations of one subject (ordered number, position), reused; one
// per thread.
thread_local std::vector<std::pair<std::int32_t, std::int32_t>> subject_eqs;

}  // namespace mmmstore

void alloc_mmm_store() {
  mmmstore::ensure_vec(sparse.dia, numbers.nsrow, "DIA");
  mmmstore::ensure_vec(sparse.xspars, sparse.maxlnz, "XSPARS");
  // Right-hand sides by ordered equation; the pattern pass indexes them the
  // same way, so a longer vector from it is kept.
  const std::int64_t nrhs = std::max<std::int64_t>(numbers.nsrow, 1);
  if (!sparse.xrhs.allocated() || sparse.xrhs.lbound() != 1 || sparse.xrhs.size() < nrhs)
    mmmstore::ensure_vec(sparse.xrhs, nrhs, "XRHS");
  const std::int32_t lim1 = std::max(numbers.lim1, 0);
  if (!sparse.xhx.allocated() || sparse.xhx.rows() != lim1 || sparse.xhx.cols() != lim1) {
    const std::int32_t dims[2] = {lim1, lim1};
    std::int32_t status = 0;
    try {
      sparse.xhx.deallocate();
      sparse.xhx.allocate(1, lim1, 1, lim1);
    } catch (const ProgrammedStop&) {
      status = 1;
    }
    trz_noalloc(status, "XHX", 3, 2, dims);
  }
}

std::int64_t isplok(std::int32_t i, std::int32_t j) {
  if (i < 1 || j < 1 || i == j) return 0;
  const std::int32_t r = std::max(i, j), m = std::min(i, j);
  if (r > numbers.nsrow) return 0;
  const std::int64_t k1 = sparse.ixvec1(m);
  const std::int64_t len = sparse.ixvec1(m + 1) - k1;
  if (len <= 0) return 0;
  const std::int32_t s0 = sparse.ixvec2(m);
#ifdef TARSIL_CHECKED
  (void)sparse.ixsub(s0);
  (void)sparse.ixsub(s0 + len - 1);
#endif
  const std::int32_t* sub = sparse.ixsub.data() + (s0 - 1);
  const std::int32_t* end = sub + len;
  const std::int32_t* it = std::lower_bound(sub, end, r);
  if (it == end || *it != r) return 0;
  return k1 + (it - sub);
}

std::int64_t isploc(std::int32_t i, std::int32_t j) {
  const std::int64_t k = isplok(i, j);
  if (k > 0) return k;
  const std::int32_t r = std::max(i, j), m = std::min(i, j);
  errorlines.errl.set(1, base::list_line("***** ERROR : cannot locate element in compressed array"));
  errorlines.errl.set(2, base::list_line("      Recoded row and column no. =", r, m));
  errorlines.errl.set(3, base::list_line("      Original equation no.s     =", mmmstore::original_of(r),
                                         mmmstore::original_of(m)));
  errorlines.errl.set(4, base::list_line("this should not happen"));
  write_errlines(1, 4, true);
  throw ProgrammedStop("isploc");  // not reached: write_errlines stops the run
}

namespace mmmstore {

// The equations of a block in the system (ordered number, column of the
// block), ascending.
const std::vector<std::pair<std::int32_t, std::int32_t>>& equations_of(std::int32_t nrgg, const std::int32_t* jv) {
  std::vector<std::pair<std::int32_t, std::int32_t>>& eqs = subject_eqs;
  eqs.clear();
  for (std::int32_t i = 1; i <= nrgg; ++i)
    if (jv[i - 1] >= 1) eqs.emplace_back(jv[i - 1], i);
  std::sort(eqs.begin(), eqs.end());
  return eqs;
}

// Adds the block q (column i of the subject's equation jv[i - 1] at
// q + (i - 1) * ld, rows 0..lim1 + nrgg as in sparse.qhq) to the store,
// only the elements that lie in columns first..last of the store (the
// right-hand side and diagonal of equation e in column e). quiet: a
// missing element is not written out (a team of threads is adding). With
// notes (every column of the store), the places met are noted.
void scatter_block(std::int32_t nrgg, const std::int32_t* jv, const double* q, std::int64_t ld, bool lhalf,
                   std::int32_t first, std::int32_t last, bool quiet, bool& redo, BlockNotes* notes) {
  const std::int32_t lim1 = numbers.lim1;
  const std::int32_t cvm = mmequations.cv_minus;
  const base::Vec<std::int32_t>& ieqnew = orders.ieqnew;
  auto mine = [&](std::int32_t c) { return c >= first && c <= last; };
  auto at = [&](std::int32_t row, std::int32_t col) { return q[(col - 1) * ld + row]; };
  for (std::int32_t i = 1; i <= nrgg; ++i) {
    const std::int32_t ii = jv[i - 1];
    if (ii < 1) continue;
    // Right-hand side, covariable rows and diagonal of column i.
    const double* col = q + (i - 1) * ld;
    if (mine(ii)) sparse.xrhs(ii) += col[0];
    for (std::int32_t j = 1; j <= lim1; ++j) {
      const double v = col[j];
      if (v == 0.0 && notes == nullptr) continue;
      const std::int32_t jj = ieqnew(cvm + j);
      if (jj == 0 || !mine(std::min(ii, jj))) {
        if (notes != nullptr) notes->places.push_back(-1);
        continue;
      }
      const std::int64_t kk = isplok(ii, jj);
      if (notes != nullptr) notes->places.push_back(kk);
      if (v == 0.0) continue;
      if (kk == 0) {
        if (options.details && !quiet) qhqredo("reg coeff", ii, jj, v);
        redo = true;
        return;
      }
      sparse.xspars(kk) += v;
    }
    const double d = col[lim1 + i];
    if (d != 0.0 && mine(ii)) sparse.dia(ii) += d;
  }
  const std::vector<std::pair<std::int32_t, std::int32_t>>& eqs = equations_of(nrgg, jv);
  // Each pair of the subject's equations lies in the column of the smaller
  // one: a column's rows are found in one sweep of its subscripts, rows
  // ascending, instead of one bisection per element.
  const std::size_t n = eqs.size();
  for (std::size_t a = 0; a < n; ++a) {
    const auto [jj, qa] = eqs[a];  // the column
    if (!mine(jj)) continue;
    const std::int64_t k1 = sparse.ixvec1(jj);
    const std::int64_t len = sparse.ixvec1(jj + 1) - k1;
    const std::int32_t* sub = len > 0 ? sparse.ixsub.data() + (sparse.ixvec2(jj) - 1) : nullptr;
    const std::int32_t* end = sub + std::max<std::int64_t>(len, 0);
    const std::int32_t* it = sub;
    for (std::size_t b = a + 1; b < n; ++b) {
      const auto [ii, pb] = eqs[b];  // the row
      double v = at(lim1 + qa, pb);  // element (ii, jj), from the column of ii
      if (!lhalf) v += at(lim1 + pb, qa);
      if (v == 0.0 && notes == nullptr) continue;
      it = std::lower_bound(it, end, ii);
      const bool found = it != end && *it == ii;
      if (notes != nullptr) {
        notes->places.push_back(found ? k1 + (it - sub) : 0);
        notes->columns.push_back(static_cast<std::uint64_t>(qa) << 32 | static_cast<std::uint32_t>(pb));
      }
      if (v == 0.0) continue;
      if (!found) {
        if (options.details && !quiet) qhqredo(" fe/re   ", ii, jj, v);
        redo = true;
        return;
      }
      sparse.xspars(k1 + (it - sub)) += v;
    }
  }
}

// ---- The places of the subjects' blocks, kept from one data pass to the
// next

SubjectPlaces subject_places;

// The notes of the blocks that follow the one being added (the places up
// to place_end, the equations from eqs up to eqs_end): their elements of
// the store are fetched a few blocks ahead, the store being far larger
// than the caches.
struct NotesAhead {
  const std::int64_t* place_end;
  const std::int32_t* eqs;
  const std::int32_t* eqs_end;
};

// Adds the block q of equations jv through its noted places (place: those
// of its covariable rows, then those of its pairs, whose columns of the
// block are column .. last), only the elements that lie in columns
// lo..hi of the store; redo: a value that is not 0 has no place.
void add_through_places(std::int32_t nrgg, const std::int32_t* jv, const double* q, std::int64_t ld,
                        const std::int64_t* place, const std::uint64_t* column, const std::uint64_t* last,
                        std::int32_t lo, std::int32_t hi, const NotesAhead& ahead, bool& redo) {
  const std::int32_t lim1 = numbers.lim1;
  double* xrhs = sparse.xrhs.data() - 1;  // xrhs[e] = sparse.xrhs(e)
  double* dia = sparse.dia.data() - 1;
  double* xspars = sparse.xspars.data() - 1;
  constexpr std::int64_t places_ahead = 32, eqs_ahead = 12;
  for (const std::int32_t* e = ahead.eqs + eqs_ahead; e < std::min(ahead.eqs + eqs_ahead + nrgg, ahead.eqs_end); ++e)
    if (*e >= lo && *e <= hi) {
      __builtin_prefetch(xrhs + *e, 1);
      __builtin_prefetch(dia + *e, 1);
    }

  // The positions of the store in columns lo..hi.
  const bool all = lo <= 1 && hi >= numbers.nsrow;
  const std::int64_t p_lo = all ? 1 : sparse.ixvec1(lo);
  const std::int64_t p_hi = all ? std::numeric_limits<std::int64_t>::max() : sparse.ixvec1(hi + 1);
  const std::int64_t* const first = place;
  const std::int64_t count = static_cast<std::int64_t>(lim1) * nrgg + (last - column);
  for (const std::int64_t* f = first + places_ahead; f < std::min(first + places_ahead + count, ahead.place_end); ++f)
    if (*f >= p_lo && *f < p_hi) __builtin_prefetch(xspars + *f, 1);
  for (std::int32_t i = 1; i <= nrgg; ++i) {
    const std::int32_t ii = jv[i - 1];
    if (ii < 1) continue;
    const bool mine = ii >= lo && ii <= hi;
    const double* col = q + (i - 1) * ld;
    if (mine) xrhs[ii] += col[0];
    for (std::int32_t j = 1; j <= lim1; ++j) {
      const double v = col[j];
      const std::int64_t kk = *place++;
      if (v == 0.0 || kk < 0) continue;
      if (kk == 0) {
        redo = true;
        return;
      }
      if (kk >= p_lo && kk < p_hi) xspars[kk] += v;
    }
    const double d = col[lim1 + i];
    if (d != 0.0 && mine) dia[ii] += d;
  }
  for (; column != last; ++column, ++place) {
    const auto qa = static_cast<std::int32_t>(*column >> 32), pb = static_cast<std::int32_t>(*column & 0xffffffffu);
    const double v = q[(pb - 1) * ld + lim1 + qa];
    if (v == 0.0) continue;
    if (*place == 0) {
      redo = true;
      return;
    }
    if (*place >= p_lo && *place < p_hi) xspars[*place] += v;
  }
}

// Whether subject isubj has equations jv (nrgg of them) in the notes.
bool noted_alike(const SubjectPlaces& sp, std::int32_t isubj, std::int32_t nrgg, const std::int32_t* jv) {
  if (isubj < 1 || static_cast<std::size_t>(isubj) >= sp.eq_start.size()) return false;
  const auto s = static_cast<std::size_t>(isubj - 1);
  const std::int64_t e0 = sp.eq_start[s];
  return sp.eq_start[s + 1] - e0 == nrgg && std::equal(jv, jv + nrgg, sp.eqs.data() + e0);
}

// Adds subject isubj's block q through its noted places, in columns
// lo..hi; false where the block is not the one noted (it is then
// scattered as it comes).
bool scatter_noted(const SubjectPlaces& sp, std::int32_t isubj, std::int32_t nrgg, const std::int32_t* jv,
                   const double* q, std::int64_t ld, bool& redo, std::int32_t lo, std::int32_t hi) {
  if (!noted_alike(sp, isubj, nrgg, jv)) return false;
  const auto s = static_cast<std::size_t>(isubj - 1);
  const NotesAhead ahead{sp.places.data() + sp.places.size(), sp.eqs.data() + sp.eq_start[s],
                         sp.eqs.data() + sp.eqs.size()};
  add_through_places(nrgg, jv, q, ld, sp.places.data() + sp.place_start[s], sp.columns.data() + sp.column_start[s],
                     sp.columns.data() + sp.column_start[s + 1], lo, hi, ahead, redo);
  return true;
}

// The places of the covariable rows and the pairs of the block of
// equations jv, as scatter_block notes them, without adding.
void note_block(std::int32_t nrgg, const std::int32_t* jv, BlockNotes& notes) {
  const std::int32_t lim1 = numbers.lim1;
  const std::int32_t cvm = mmequations.cv_minus;
  for (std::int32_t i = 1; i <= nrgg; ++i) {
    if (jv[i - 1] < 1) continue;
    for (std::int32_t j = 1; j <= lim1; ++j) {
      const std::int32_t jj = orders.ieqnew(cvm + j);
      notes.places.push_back(jj == 0 ? -1 : isplok(jv[i - 1], jj));
    }
  }
  const std::vector<std::pair<std::int32_t, std::int32_t>>& eqs = equations_of(nrgg, jv);
  for (std::size_t a = 0; a < eqs.size(); ++a) {
    const auto [jj, qa] = eqs[a];
    const std::int64_t k1 = sparse.ixvec1(jj);
    const std::int64_t len = std::max<std::int64_t>(sparse.ixvec1(jj + 1) - k1, 0);
    const std::int32_t* sub = len > 0 ? sparse.ixsub.data() + (sparse.ixvec2(jj) - 1) : nullptr;
    const std::int32_t* it = sub;
    for (std::size_t b = a + 1; b < eqs.size(); ++b) {
      const auto [ii, pb] = eqs[b];
      it = std::lower_bound(it, sub + len, ii);
      notes.places.push_back(it != sub + len && *it == ii ? k1 + (it - sub) : 0);
      notes.columns.push_back(static_cast<std::uint64_t>(qa) << 32 | static_cast<std::uint32_t>(pb));
    }
  }
}

// Notes the places of every block of the batch (a pass by a team).
void note_batch(SubjectBlocks& b) {
  for (std::size_t s = 0; s < b.subjects(); ++s) {
    b.note_place_start.push_back(static_cast<std::int64_t>(b.note_places.size()));
    b.note_column_start.push_back(static_cast<std::int64_t>(b.note_columns.size()));
    BlockNotes notes{b.note_places, b.note_columns};
    note_block(b.nrgg[s], b.eqs.data() + b.eq_start[s], notes);
  }
  b.note_place_start.push_back(static_cast<std::int64_t>(b.note_places.size()));
  b.note_column_start.push_back(static_cast<std::int64_t>(b.note_columns.size()));
}

// Whether the batch holds the notes of all its blocks.
bool noted(const SubjectBlocks& b) { return b.note_place_start.size() == b.subjects() + 1; }


// of team member o) to the store, only those columns; miss as for
// scatter_block, and the scan ends at the first miss.
void scatter_owned(const SubjectBlocks& b, int o, std::int32_t lo, std::int32_t hi, bool lhalf, bool& miss,
                   PassNotes notes) {
  if (lo > hi) return;
  const std::int64_t lim1 = numbers.lim1;
  const bool batch_noted = notes == PassNotes::noting && noted(b);
  const bool by_subject = notes == PassNotes::use && b.subject.size() == b.subjects();
  for (std::size_t s = 0; s < b.subjects() && !miss; ++s) {
    if (!((b.owners[s] >> o) & 1u)) continue;
    const std::int32_t* jv = b.eqs.data() + b.eq_start[s];
    const double* q = b.values.data() + b.value_start[s];
    const std::int64_t ld = lim1 + b.nrgg[s] + 1;
    if (batch_noted) {
      const mmmstore::NotesAhead ahead{b.note_places.data() + b.note_places.size(), jv, b.eqs.data() + b.eqs.size()};
      add_through_places(b.nrgg[s], jv, q, ld, b.note_places.data() + b.note_place_start[s],
                         b.note_columns.data() + b.note_column_start[s],
                         b.note_columns.data() + b.note_column_start[s + 1], lo, hi, ahead, miss);
    } else if (!by_subject || !scatter_noted(subject_places, b.subject[s], b.nrgg[s], jv, q, ld, miss, lo, hi)) {
      scatter_block(b.nrgg[s], jv, q, ld, lhalf, lo, hi, true, miss);
    }
  }
}

}  // namespace mmmstore

namespace mmmstore {

// Adds the bytes of v to c by 64 pieces in their order, each piece's
// checksum taken in four lanes of words (independent chains of products)
// and the pieces by the team: a checksum of the store's subscripts, tens
// of megabytes at every build, in a fraction of the time of one chain. The
// value does not depend on the number of threads.
template <class T>
void add_by_pieces(base::Checksum& c, std::span<const T> v) {
  constexpr int pieces = 64, lanes = 4;
  const std::size_t bytes = v.size_bytes();
  const auto* data = reinterpret_cast<const unsigned char*>(v.data());
  std::uint64_t part[pieces][lanes];
#pragma omp parallel for schedule(static) if (bytes > (std::size_t{1} << 22) && !omp_in_parallel())
  for (int k = 0; k < pieces; ++k) {
    const std::size_t a = bytes * k / pieces / 8 * 8, b = k + 1 == pieces ? bytes : bytes * (k + 1) / pieces / 8 * 8;
    base::Checksum lane[lanes] = {base::Checksum(k * lanes + 1), base::Checksum(k * lanes + 2),
                                  base::Checksum(k * lanes + 3), base::Checksum(k * lanes + 4)};
    std::size_t p = a;
    for (; p + 8 * lanes <= b; p += 8 * lanes)
      for (int l = 0; l < lanes; ++l) lane[l].add_bytes(data + p + 8 * l, 8);
    lane[0].add_bytes(data + p, b - p);
    for (int l = 0; l < lanes; ++l) part[k][l] = lane[l].value();
  }
  c.add(static_cast<std::uint64_t>(v.size()));
  c.add_bytes(part, sizeof(part));
}

}  // namespace mmmstore

std::uint64_t store_pattern_key() {
  const SparseBlock& sp = sparse;
  const std::int32_t n = numbers.nsrow;
  base::Checksum c;
  for (const std::int64_t v : {std::int64_t{n}, std::int64_t{sp.maxsub}, sp.xspars.size(), sp.ixsub.size()}) c.add(v);
  if (n >= 1 && sp.ixvec1.allocated() && sp.ixvec2.allocated()) {
    mmmstore::add_by_pieces(c, std::span<const std::int64_t>(&sp.ixvec1(1), static_cast<std::size_t>(n) + 1));
    mmmstore::add_by_pieces(c, std::span<const std::int32_t>(&sp.ixvec2(1), static_cast<std::size_t>(n) + 1));
  }
  if (sp.maxsub > 0 && sp.ixsub.allocated())
    mmmstore::add_by_pieces(c, std::span<const std::int32_t>(&sp.ixsub(1), static_cast<std::size_t>(sp.maxsub)));
  return c.value();
}

double kept_places_room() {
  const base::MemoryRoom room = base::memory_room();
  if (room.bytes == base::no_memory_limit) return std::numeric_limits<double>::max();
  // The evaluation takes an array the size of the store beside it (the
  // adjoints of the factor, or the inverse), after the first build, and
  // the threads of its passes their work.
  const bool held = sparse.foff.allocated() || shared_work::size() >= sparse.maxlnz;
  const double ahead = (held ? 0.0 : 8.0 * static_cast<double>(std::max<std::int64_t>(sparse.maxlnz, 0))) +
                       static_cast<double>(base::thread_work_bytes) * std::max(1, omp_get_max_threads());
  return std::max(0.0, static_cast<double>(room.bytes) - ahead) / 3.0;
}

namespace mmmstore {

// The key of what the places of the subjects' blocks rest on: the pattern
// of the store and the equations of the covariables.
std::uint64_t subject_places_key() {
  base::Checksum c(store_pattern_key());
  const std::int32_t lim1 = numbers.lim1, cvm = mmequations.cv_minus;
  for (const std::int64_t v : {std::int64_t{lim1}, std::int64_t{cvm}, std::int64_t{numbers.nsubject}}) c.add(v);
  if (lim1 > 0) c.add(std::span<const std::int32_t>(&orders.ieqnew(cvm + 1), static_cast<std::size_t>(lim1)));
  return c.value();
}

// Whether the notes of a pass may grow by more: they fit (kept_places_fit)
// in the room read as the pass began.
bool notes_fit(const SubjectPlaces& sp) {
  const double bytes = 4.0 * static_cast<double>(sp.eqs.capacity()) +
                       8.0 * static_cast<double>(sp.places.capacity() + sp.columns.capacity() +
                                                 sp.eq_start.capacity() + sp.place_start.capacity() +
                                                 sp.column_start.capacity());
  const double store = 8.0 * static_cast<double>(sparse.xspars.size() + sparse.dia.size() + sparse.xrhs.size());
  return bytes <= std::max(64.0e6, store / 2) && bytes <= sp.room;
}

// The noted subjects up to subject isubj - 1 (those not formed by the pass
// with no equations).
void note_up_to(SubjectPlaces& sp, std::int32_t isubj) {
  while (static_cast<std::int32_t>(sp.eq_start.size()) < isubj) {
    sp.eq_start.push_back(static_cast<std::int64_t>(sp.eqs.size()));
    sp.place_start.push_back(static_cast<std::int64_t>(sp.places.size()));
    sp.column_start.push_back(static_cast<std::int64_t>(sp.columns.size()));
  }
}

// The end of a pass that noted the places: they are kept where every
// subject was added.
void end_noting(SubjectPlaces& sp, bool complete) {
  if (!complete) {
    sp.clear();
    return;
  }
  try {
    note_up_to(sp, numbers.nsubject + 1);
    // Kept for the run: without the spare room of their growth.
    sp.eqs.shrink_to_fit();
    sp.places.shrink_to_fit();
    sp.columns.shrink_to_fit();
    sp.kept = true;
  } catch (const std::bad_alloc&) {
    sp.too_large = sp.key;
    sp.clear();
  }
}

// How the data pass about to start goes with the notes: through those kept
// for the present pattern, noting them afresh (the notes cleared and keyed),
// or without them.
PassNotes notes_for_pass(SubjectPlaces& sp, bool lhalf) {
  if (!note_subject_places || !lhalf || options.details || !sparse.ixvec1.allocated() ||
      !sparse.xspars.allocated() || numbers.nsubject < 1) {
    sp.kept = false;
    return PassNotes::none;
  }
  const std::uint64_t key = subject_places_key();
  if (sp.kept && sp.key == key) return PassNotes::use;
  if (key == sp.too_large) return PassNotes::none;
  sp.clear();
  sp.key = key;
  sp.room = kept_places_room();
  try {
    for (std::vector<std::int64_t>* v : {&sp.eq_start, &sp.place_start, &sp.column_start})
      v->reserve(static_cast<std::size_t>(numbers.nsubject) + 1);
  } catch (const std::bad_alloc&) {
    sp.too_large = key;
    sp.clear();
    return PassNotes::none;
  }
  return PassNotes::noting;
}

// Appends the notes of a batch of a team pass (its subjects ascending,
// after those noted) to the notes of the pass; false where they do not fit
// (or memory is short).
bool keep_batch_notes(SubjectPlaces& sp, const SubjectBlocks& b) {
  try {
    for (std::size_t s = 0; s < b.subjects(); ++s) {
      if (static_cast<std::int32_t>(sp.eq_start.size()) >= b.subject[s]) return false;
      note_up_to(sp, b.subject[s]);
      sp.eqs.insert(sp.eqs.end(), b.eqs.data() + b.eq_start[s], b.eqs.data() + b.eq_start[s] + b.nrgg[s]);
      sp.places.insert(sp.places.end(), b.note_places.data() + b.note_place_start[s],
                       b.note_places.data() + b.note_place_start[s + 1]);
      sp.columns.insert(sp.columns.end(), b.note_columns.data() + b.note_column_start[s],
                        b.note_columns.data() + b.note_column_start[s + 1]);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return notes_fit(sp);
}

}  // namespace mmmstore

void count_mme(std::string_view text, std::int32_t n) {
  if (!options.details) return;
  const std::string label(text.substr(0, static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, text.size()))));
  if (options.dense_mme) {
    std::cout << " \"ZDENSE\": " << label << " " << densemme_nonzeros() << "\n";
    return;
  }
  std::int64_t count = 0;
  for (const double* p = sparse.xspars.begin(); p != sparse.xspars.end(); ++p)
    if (*p != 0.0) ++count;
  for (const double* p = sparse.dia.begin(); p != sparse.dia.end(); ++p)
    if (*p != 0.0) ++count;
  std::cout << " \"XSPARS\": " << label << " " << count << "\n";
}

void write_mmm(std::ostream& out) {
  // Gathered column by column of the store and written by rows of the
  // numbering before ordering (upper triangle), so the dump costs the size
  // of the store, not the square of the number of equations.
  const std::int32_t n = numbers.nsrow;
  struct Entry {
    std::int32_t row, col;
    double value;
    std::int64_t pos;
  };
  std::vector<Entry> entries;
  auto original = [](std::int32_t r) -> std::int32_t {
    const base::Vec<std::int32_t>& old = orders.ieqold;
    return (old.allocated() && r >= old.lbound() && r <= old.ubound()) ? old(r) : 0;
  };
  for (std::int32_t m = 1; m <= n; ++m) {
    const std::int32_t em = original(m);
    if (em <= 0) continue;
    if (sparse.dia(m) != 0.0) entries.push_back({em, em, sparse.dia(m), 0});
    const std::int64_t k1 = sparse.ixvec1(m), k2 = sparse.ixvec1(m + 1);
    std::int32_t s = sparse.ixvec2(m);
    for (std::int64_t k = k1; k < k2; ++k, ++s) {
      const std::int32_t er = original(sparse.ixsub(s));
      if (er <= 0 || sparse.xspars(k) == 0.0) continue;
      entries.push_back({std::min(em, er), std::max(em, er), sparse.xspars(k), k});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.row, a.col) < std::tie(b.row, b.col); });
  static const base::Format f("(2i13,f20.8,i12)");
  for (const Entry& e : entries) out << f(e.row, e.col, e.value, static_cast<long long>(e.pos));
  out.flush();
}

// ---- A block weighed against the store

std::int64_t rhs_place(std::int32_t e) {
  const std::int32_t nsrow = numbers.nsrow;
  if (e < 1 || e >= nsrow) return 0;
  const std::int64_t first = sparse.ixvec1(e), len = sparse.ixvec1(e + 1) - first;
  if (len <= 0 || sparse.ixsub(static_cast<std::int32_t>(sparse.ixvec2(e) + len - 1)) != nsrow) return 0;
  return first + len - 1;
}

bool noted_places_hold() {
  const mmmstore::SubjectPlaces& sp = mmmstore::subject_places;
  return sp.kept && sparse.ixvec1.allocated() && sparse.xspars.allocated() && sp.key == mmmstore::subject_places_key();
}

bool noted_places_of_subject(std::int32_t isubj, bool noted, StorePlaces& p) {
  const mmmstore::SubjectPlaces& sp = mmmstore::subject_places;
  if (!noted || !sp.kept || !mmmstore::noted_alike(sp, isubj, datavecs.nrgg, datavecs.jvec.data())) return false;
  const auto k = static_cast<std::size_t>(isubj - 1);
  p.place = sp.places.data() + sp.place_start[k];
  p.column = sp.columns.data() + sp.column_start[k];
  p.last = sp.columns.data() + sp.column_start[k + 1];
  return true;
}

void places_of_subject(std::int32_t isubj, bool noted, StorePlaces& p) {
  if (noted_places_of_subject(isubj, noted, p)) return;
  const std::int32_t nrgg = datavecs.nrgg;
  const std::int32_t* jv = datavecs.jvec.data();
  p.places.clear();
  p.columns.clear();
  mmmstore::BlockNotes notes{p.places, p.columns};
  mmmstore::note_block(nrgg, jv, notes);
  p.place = p.places.data();
  p.column = p.columns.data();
  p.last = p.columns.data() + p.columns.size();
}

double subject_block_against(const StorePlaces& p, const double* wdia, const double* woff, bool& missing) {
  const std::int32_t lim1 = numbers.lim1, nrgg = datavecs.nrgg;
  const std::int32_t* jv = datavecs.jvec.data();
  const double* q = sparse.qhq.ptr(0, 1);
  const std::int64_t ld = sparse.qhq.rows();
  const std::int64_t* place = p.place;
  double s = 0.0;
  for (std::int32_t i = 1; i <= nrgg; ++i) {
    const std::int32_t ii = jv[i - 1];
    if (ii < 1) continue;
    const double* col = q + (i - 1) * ld;
    if (col[0] != 0.0) {
      const std::int64_t r = rhs_place(ii);
      if (r == 0) missing = true;
      else s += col[0] * woff[r - 1];
    }
    for (std::int32_t j = 1; j <= lim1; ++j) {
      const double v = col[j];
      const std::int64_t kk = *place++;
      if (v == 0.0 || kk < 0) continue;
      if (kk == 0) missing = true;
      else s += v * woff[kk - 1];
    }
    const double d = col[lim1 + i];
    if (d != 0.0) s += d * wdia[ii - 1];
  }
  for (const std::uint64_t* c = p.column; c != p.last; ++c, ++place) {
    const auto qa = static_cast<std::int32_t>(*c >> 32);
    const auto pb = static_cast<std::int32_t>(*c & 0xffffffffu);
    const double v = q[(pb - 1) * ld + lim1 + qa];
    if (v == 0.0) continue;
    if (*place == 0) missing = true;
    else s += v * woff[*place - 1];
  }
  return s;
}

double small_terms_against(const SmallTerms& t, const double* wdia, const double* woff, bool& missing) {
  const std::int32_t nsrow = numbers.nsrow, lim1 = numbers.lim1;
  const double* y = nsrow >= 1 ? &sparse.dia(nsrow) : nullptr;
  const double* rhs = sparse.xrhs.allocated() ? sparse.xrhs.data() : nullptr;
  const std::int64_t nrhs = rhs != nullptr ? sparse.xrhs.size() : 0;
  const double* hx = sparse.xhx.allocated() && lim1 >= 1 ? &sparse.xhx(1, 1) : nullptr;
  const std::int64_t ld = hx != nullptr ? sparse.xhx.rows() : 0;
  const std::int32_t base = mudmap.cv_start11 + mmequations.cv_minus;
  double s = 0.0;
  for (std::size_t k = 0; k < t.at.size(); ++k) {
    const double v = t.value[k];
    const double* at = t.at[k];
    if (v == 0.0) continue;
    if (at == y) {
      s += v * wdia[nsrow - 1];
    } else if (rhs != nullptr && at >= rhs && at < rhs + nrhs) {
      // sparse.xrhs(e), e = 1 .. : moved to the right-hand side's place
      // (that of row nsrow is not moved).
      const auto e = static_cast<std::int32_t>(at - rhs) + 1;
      if (e >= nsrow) continue;
      const std::int64_t r = rhs_place(e);
      if (r == 0) missing = true;
      else s += v * woff[r - 1];
    } else if (hx != nullptr && at >= hx && at < hx + ld * lim1) {
      // sparse.xhx(j, i), j <= i: element (i, j) of the covariables.
      const std::int64_t off = at - hx;
      const auto j = static_cast<std::int32_t>(off % ld) + 1, i = static_cast<std::int32_t>(off / ld) + 1;
      const std::int32_t irnew = orders.ieqnew(base + i);
      if (j > i || irnew == 0) continue;
      if (j == i) {
        s += v * wdia[irnew - 1];
        continue;
      }
      const std::int32_t jrow = orders.ieqnew(base + j);
      if (jrow <= 0) continue;
      const std::int64_t kk = isplok(irnew, jrow);
      if (kk == 0) missing = true;
      else s += v * woff[kk - 1];
    } else {
      missing = true;  // a sum of no place of the store
    }
  }
  return s;
}

}  // namespace tarsil
