// The random-effect part of the equations: for every random effect its
// covariance inverse times its relationship inverse (identity, stored or
// in-memory pedigree-based inverse, single-step additions, user-supplied
// inverse, B-spline structure), added one relationship-inverse element at a
// time as a block over the equations of the two levels.
//
// Each stream holds one triangle of the inverse with its diagonal, each
// element once; an adder adds each element once and never mirrors it, the
// store holding every unordered pair of equations once.

#include <omp.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/mmmrows.h"
#include "equations/assembly/spline_structure.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "relationships/ginverse.h"
#include "relationships/h22add.h"
#include "relationships/inverse_elements.h"
#include "relationships/nrmstore.h"
#include "equations/dense/dense_equations.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/randomvars.h"
#include "state/singlestep.h"
#include "state/sparse.h"
#include "state/ssplines.h"

namespace tarsil {

namespace mmmpeds {

// The columns of the store this thread adds to: every element (i, j) of
// the store lies in column min(i, j), the diagonal element (i, i) in column
// i. Outside a parallel pass the range is every column.
thread_local std::int32_t own_first = 1;
thread_local std::int32_t own_last = std::numeric_limits<std::int32_t>::max();

// Adds v to the unordered pair (i, j) of ordered equations: the dense
// matrix, the diagonal, or the off-diagonal store (where every pair of a
// relationship block has its place from the ordering). A pair outside the
// thread's columns is left to the thread that owns it.
void add_pair(std::int32_t i, std::int32_t j, double v) {
  if (i < 1 || j < 1) {
    return;  // an equation that is not in the system
  } else if (options.dense_mme) {
    add2_densemme(i, j, v);
  } else {
    const std::int32_t m = std::min(i, j);
    if (m < own_first || m > own_last) return;
    if (i == j)
      sparse.dia(i) += v;
    else
      sparse.xspars(isploc(i, j)) += v;
  }
}

// The pairs of ordered equations (a, b) to which element (ii, jj) of the
// relationship inverse of random effect irand adds, in the order they are
// added: f(a, b, i, j, always) stands for adding the element times zig(j,
// i) to the pair where llzig(j, i), or always. An equation below 1 is not
// in the system.
template <class F>
void each_block_pair(std::int32_t ii, std::int32_t jj, std::int32_t irand, F&& f) {
  const std::int32_t k = model.krfit(irand);
  const std::int32_t start = mudmap.rn_start(irand);
  const std::int32_t irow = start + (ii - 1) * k;
  const base::Vec<std::int32_t>& ieqnew = orders.ieqnew;
  const bool diag = model.diagonal.allocated() && model.diagonal(irand);
  if (ii == jj) {
    for (std::int32_t i = 1; i <= k; ++i) {
      const std::int32_t iirow = ieqnew(irow + i);
      for (std::int32_t j = diag ? i : 1; j <= i; ++j) f(iirow, ieqnew(irow + j), i, j, false);
    }
    return;
  }
  const std::int32_t icol = start + (jj - 1) * k;
  for (std::int32_t i = 1; i <= k; ++i) {
    const std::int32_t iirow = ieqnew(irow + i);
    if (diag) {
      f(iirow, ieqnew(icol + i), i, i, true);
      continue;
    }
    for (std::int32_t j = 1; j <= k; ++j) f(iirow, ieqnew(icol + j), i, j, false);
  }
}

// Whether a stream of this many elements is added by a team of threads,
// and by how many.
int assembly_team(std::int64_t elements) {
  const int team = std::min(team_for_work(static_cast<double>(elements), assembly_elements_per_thread), max_assembly_team);
  if (options.dense_mme || team < 2 || elements < parallel_assembly_min || !sparse.ixvec1.allocated() ||
      numbers.nsrow < 2 * team)
    return 1;
  return team;
}

// Runs body (a pass over a stream of relationship elements through
// add_block) in a team of threads, each thread adding only to its own
// columns of the store (store_column_split). Every thread walks the whole
// stream in its order, so each element of the store receives its terms in
// the same order as in one thread: the sums are the same to the last bit
// for any number of threads. For the short streams (identity, dense
// user-supplied inverses); the long ones go through add_elements.
template <class Body>
void owned_columns_pass(std::int64_t elements, Body&& body) {
  const int team = assembly_team(elements);
  if (team < 2) {
    body();
    return;
  }
  std::vector<std::int32_t> first;
  std::exception_ptr failure;
#pragma omp parallel num_threads(team)
  {
    const int t = omp_get_thread_num();
#pragma omp single
    first = store_column_split(omp_get_num_threads());
    own_first = first[t];
    own_last = first[t + 1] - 1;
    try {
      if (own_first <= own_last) body();
    } catch (...) {
      keep_first_failure(failure);
    }
    own_first = 1;
    own_last = std::numeric_limits<std::int32_t>::max();
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- The places of a relationship inverse's terms, kept from one build
// of the equations to the next

// Every build of the equations adds the same stream of elements of a
// relationship inverse to the same places of the store: only the
// covariance inverse that multiplies them changes. So the first build
// notes, for each term (an element times an element of the covariance
// inverse at a pair of equations), its place in the store, in the order the
// terms are added, split among the threads that own the places' columns.
// The later builds then add each term to its noted place: no element read
// from its file, no equation looked up and no place searched for. Each
// place receives its terms in the order of the stream, as before, so the
// sums are the same to the last bit. The notes are kept while their key
// (the pattern of the store, the equations of the effect and the stream)
// is unchanged, and only where they take at most half the memory of the
// store (else the stream is added as it comes).
struct RelationshipTerms {
  std::uint64_t key = 0;
  bool kept = false;  // the notes below hold for key (else, for key, the stream is added as it comes)
  std::vector<std::int32_t> first;                  // the columns of each thread (store_column_split)
  std::vector<double> values;                       // the elements, in the order of the stream
  std::vector<std::vector<std::uint64_t>> terms;    // per thread: place | pair << 40 | flags
  std::vector<std::vector<std::uint32_t>> elements; // per thread: the element of each term
};
std::vector<RelationshipTerms> relationship_terms;

constexpr int place_bits = 40;
constexpr std::uint64_t place_mask = (std::uint64_t{1} << place_bits) - 1;
constexpr std::uint64_t diagonal_flag = std::uint64_t{1} << 56;
constexpr std::uint64_t always_flag = std::uint64_t{1} << 57;

// The key of what the places of random effect irand's terms rest on: the
// pattern of the store, the effect's equations, the team and the stream of
// its stored inverse (its copy in memory, or its file as the system knows it).
std::uint64_t terms_key(std::int32_t irand, int team) {
  const std::int32_t k = model.krfit(irand), start = mudmap.rn_start(irand);
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  const bool diag = model.diagonal.allocated() && model.diagonal(irand);
  base::Checksum c(store_pattern_key());
  for (const std::int64_t v : {std::int64_t{irand}, std::int64_t{k}, std::int64_t{start}, std::int64_t{nlev},
                               std::int64_t{diag}, std::int64_t{team}})
    c.add(v);
  if (std::int64_t{nlev} * k > 0)
    c.add(std::span<const std::int32_t>(&orders.ieqnew(start + 1), static_cast<std::size_t>(nlev) * k));
  if (geninverse.nrmcore.allocated() && geninverse.nrmcore(irand)) {
    const NnrminverseBlock& nb = nnrminverse;
    const std::int32_t col = nb.corcol.allocated() ? nb.corcol(irand) : pedigreelist.iranno(irand);
    const std::int32_t p0 = nb.cor_ifirst(1, col), p1 = nb.cor_ifirst(nlev + 1, col);
    c.add(std::span<const std::int32_t>(&nb.cor_ifirst(1, col), static_cast<std::size_t>(nlev) + 1));
    if (p1 > p0) {
      c.add(std::span<const std::int32_t>(&nb.cor_ivcol(p0, col), static_cast<std::size_t>(p1 - p0)));
      c.add(std::span<const double>(&nb.cor_zhz(p0, col), static_cast<std::size_t>(p1 - p0)));
    }
    return c.value();
  }
  const std::string fn = nrmstore::file_of(irand, pedigreelist.iranno(irand));
  struct stat st {};
  if (stat(fn.c_str(), &st) != 0) return 0;
  for (const std::int64_t v : {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                               static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                               static_cast<std::int64_t>(st.st_mtim.tv_nsec)})
    c.add(v);
  c.add_text(fn);
  return c.value();
}

// The elements of the stored inverse of random effect irand: of its copy
// in memory, or of its file, whose header also sets nnrminverse.nnrm as
// the reading of the file does.
std::int64_t stream_elements(std::int32_t irand) {
  const NnrminverseBlock& nb = nnrminverse;
  if (geninverse.nrmcore.allocated() && geninverse.nrmcore(irand)) {
    const std::int32_t col = nb.corcol.allocated() ? nb.corcol(irand) : pedigreelist.iranno(irand);
    return std::int64_t{nb.cor_ifirst(levels.rn_nlev(irand, 1) + 1, col)} - nb.cor_ifirst(1, col);
  }
  std::int32_t k = -1;
  double detl = 0.0;
  open_nrm44(irand, k, nnrminverse.nnrm, detl, true);
  return nnrminverse.nnrm;
}

// The place in the store of every pair of equations (column << 32 | row,
// 0 for none) added to the term of the same index; 1 where a pair has no
// place. The places are looked up in order; the columns' subscripts of
// the pairs a few terms ahead are fetched meanwhile, since in the order of
// the relationship inverse the columns of neighbouring pairs lie far apart
// in the store.
int place_pairs(const std::vector<std::uint64_t>& pairs, std::vector<std::uint64_t>& flat) {
  const auto n = static_cast<std::int64_t>(pairs.size());
  const std::int64_t* start = &sparse.ixvec1(1) - 1;  // start[c] = ixvec1(c)
  const std::int32_t* first = &sparse.ixvec2(1) - 1;  // first[c] = ixvec2(c)
  const std::int32_t* sub = sparse.ixsub.data() - 1;  // sub[s] = ixsub(s)
  int unplaced = 0;
  constexpr std::int64_t ahead = 16;
#pragma omp parallel for schedule(static) reduction(| : unplaced) if (n > parallel_assembly_min)
  for (std::int64_t c0 = 0; c0 < n; c0 += 65536) {
    const std::int64_t c1 = std::min(n, c0 + 65536);
    for (std::int64_t q = c0; q < c1; ++q) {
      if (q + ahead < c1 && pairs[q + ahead] != 0) {
        const std::uint64_t c = pairs[q + ahead] >> 32;
        __builtin_prefetch(start + c);
        __builtin_prefetch(first + c);
      }
      if (q + ahead / 2 < c1 && pairs[q + ahead / 2] != 0) __builtin_prefetch(sub + first[pairs[q + ahead / 2] >> 32]);
      const std::uint64_t ab = pairs[q];
      if (ab == 0) continue;
      const std::int64_t p = isplok(static_cast<std::int32_t>(ab >> 32), static_cast<std::int32_t>(ab & 0xffffffffu));
      if (p <= 0 || static_cast<std::uint64_t>(p) > place_mask) {
        unplaced = 1;
        continue;
      }
      flat[q] |= static_cast<std::uint64_t>(p);
    }
  }
  return unplaced;
}

// Notes the places of random effect irand's terms for a team of team
// threads; false where they cannot be kept (too large, or an element with
// no place in the store: then the stream is added as it comes, and the
// missing place is reported there).
bool note_terms(std::int32_t irand, int team, RelationshipTerms& t) {
  const std::int32_t k = model.krfit(irand);
  const std::int64_t elements = stream_elements(irand);
  const double bytes = static_cast<double>(elements) * (16.0 + 20.0 * k * k);
  const double store = 8.0 * static_cast<double>(sparse.xspars.size() + sparse.dia.size());
  if (k < 1 || k * k >= 65536 || elements >= (std::int64_t{1} << 32) || bytes > std::max(64.0e6, store / 2) ||
      bytes > kept_places_room())
    return false;
  const auto kk = static_cast<std::size_t>(k) * k;
  bool placed = true;
  try {
    // The stream, then the place of every term of each element (at most
    // k x k of them, 0 for none) by the threads, then each thread's list.
    std::vector<std::int32_t> rows, cols;
    t.values.clear();
    t.values.reserve(static_cast<std::size_t>(elements));
    rows.reserve(static_cast<std::size_t>(elements));
    cols.reserve(static_cast<std::size_t>(elements));
    each_stored_inverse_element(irand, [&](std::int32_t ii, std::int32_t jj, double v) {
      rows.push_back(ii);
      cols.push_back(jj);
      t.values.push_back(v);
    });
    const auto m = static_cast<std::int64_t>(t.values.size());
    std::vector<std::uint64_t> flat(static_cast<std::size_t>(m) * kk, 0);
    // The terms of each element with their pairs of equations (the column
    // min(a, b) above the row max(a, b); 0 for a diagonal term), then the
    // places of the pairs.
    std::vector<std::uint64_t> pairs(flat.size(), 0);
#pragma omp parallel for schedule(static) if (m > parallel_assembly_min)
    for (std::int64_t e = 0; e < m; ++e) {
      std::uint64_t* at = flat.data() + static_cast<std::size_t>(e) * kk;
      std::uint64_t* ab = pairs.data() + static_cast<std::size_t>(e) * kk;
      each_block_pair(rows[static_cast<std::size_t>(e)], cols[static_cast<std::size_t>(e)], irand,
                      [&](std::int32_t a, std::int32_t b, std::int32_t i, std::int32_t j, bool always) {
                        if (a < 1 || b < 1) return;
                        std::uint64_t flags = always ? always_flag : 0;
                        if (a == b) {
                          flags |= diagonal_flag | static_cast<std::uint64_t>(a);
                        } else {
                          *ab = static_cast<std::uint64_t>(std::min(a, b)) << 32 |
                                static_cast<std::uint32_t>(std::max(a, b));
                        }
                        ++ab;
                        const auto pair = static_cast<std::uint64_t>((i - 1) * k + (j - 1));
                        *at++ = pair << place_bits | flags;
                      });
    }
    rows = {};
    cols = {};
    const int unplaced = place_pairs(pairs, flat);
    pairs = {};
    if (unplaced != 0) {
      placed = false;
    } else {
      t.first = team > 1 ? store_column_split(team) : std::vector<std::int32_t>{1, numbers.nsrow + 1};
      t.terms.assign(static_cast<std::size_t>(team), {});
      t.elements.assign(static_cast<std::size_t>(team), {});
      int short_of_memory = 0;
#pragma omp parallel num_threads(team) reduction(| : short_of_memory)
      {
        const int nt = omp_get_num_threads();
        for (int l = omp_get_thread_num(); l < team; l += nt) {
          // The places of list l: the diagonal of its columns and their
          // positions of the store.
          const auto c0 = static_cast<std::uint64_t>(t.first[static_cast<std::size_t>(l)]);
          const auto c1 = static_cast<std::uint64_t>(t.first[static_cast<std::size_t>(l) + 1]);
          const auto p0 = static_cast<std::uint64_t>(sparse.ixvec1(static_cast<std::int32_t>(c0)));
          const auto p1 = static_cast<std::uint64_t>(sparse.ixvec1(static_cast<std::int32_t>(c1)));
          std::vector<std::uint64_t>& terms = t.terms[static_cast<std::size_t>(l)];
          std::vector<std::uint32_t>& element = t.elements[static_cast<std::size_t>(l)];
          auto mine = [&](std::uint64_t term) {
            const std::uint64_t place = term & place_mask;
            return term != 0 && ((term & diagonal_flag) ? place >= c0 && place < c1 : place >= p0 && place < p1);
          };
          try {
            // The list counted first and taken at its size: kept for the
            // whole run, it leaves no spare room nor freed pieces behind.
            std::size_t count = 0;
            for (const std::uint64_t term : flat) count += mine(term);
            terms.reserve(count);
            element.reserve(count);
            for (std::size_t q = 0; q < flat.size(); ++q) {
              if (!mine(flat[q])) continue;
              terms.push_back(flat[q]);
              element.push_back(static_cast<std::uint32_t>(q / kk));
            }
          } catch (const std::bad_alloc&) {
            short_of_memory = 1;
          }
        }
      }
      placed = short_of_memory == 0;
    }
  } catch (const std::bad_alloc&) {
    placed = false;
  }
  if (!placed) {
    t.values = {};
    t.terms = {};
    t.elements = {};
  }
  return placed;
}

// Adds the noted terms of one thread's list, each element times zig at its
// pair, where llzig or always.
void add_noted(const RelationshipTerms& t, std::size_t list, std::int32_t k, const base::Mat<double>& zig,
               const base::Mat<bool>& llzig) {
  std::vector<double> factor(static_cast<std::size_t>(k) * k);
  std::vector<unsigned char> wanted(factor.size());
  for (std::int32_t i = 1; i <= k; ++i)
    for (std::int32_t j = 1; j <= k; ++j) {
      const auto p = static_cast<std::size_t>((i - 1) * k + (j - 1));
      factor[p] = zig(j, i);
      wanted[p] = llzig(j, i);
    }
  const std::vector<std::uint64_t>& terms = t.terms[list];
  const std::uint32_t* element = t.elements[list].data();
  const double* value = t.values.data();
  double* xspars = sparse.xspars.data() - 1;  // xspars[p] = sparse.xspars(p)
  double* dia = sparse.dia.data() - 1;
  for (std::size_t q = 0; q < terms.size(); ++q) {
    const std::uint64_t term = terms[q];
    const auto p = static_cast<std::size_t>((term >> place_bits) & 0xffff);
    if (!(term & always_flag) && !wanted[p]) continue;
    const double v = value[element[q]] * factor[p];
    if (term & diagonal_flag)
      dia[term & place_mask] += v;
    else
      xspars[term & place_mask] += v;
  }
}

// Adds the relationship blocks of random effect irand through the places
// noted for it, noting them first where the key has changed; false where
// the stream is to be added as it comes.
bool add_through_noted_places(std::int32_t irand, const base::Mat<bool>& llzig, const base::Mat<double>& zig) {
  if (!note_relationship_places || options.dense_mme || options.principal || omp_in_parallel() || own_first != 1 ||
      own_last != std::numeric_limits<std::int32_t>::max() || !sparse.ixvec1.allocated() ||
      !sparse.xspars.allocated() || !sparse.dia.allocated() || irand < 1)
    return false;
  const int team = assembly_team(stream_elements(irand));
  if (relationship_terms.size() < static_cast<std::size_t>(irand) + 1) relationship_terms.resize(static_cast<std::size_t>(irand) + 1);
  RelationshipTerms& t = relationship_terms[static_cast<std::size_t>(irand)];
  const std::uint64_t key = terms_key(irand, team);
  if (key == 0) return false;
  if (t.key != key) {
    t.key = key;
    t.kept = note_terms(irand, team, t);
  }
  if (!t.kept) return false;
  const std::int32_t k = model.krfit(irand);
  const int lists = static_cast<int>(t.terms.size());
  if (lists < 2) {
    add_noted(t, 0, k, zig, llzig);
    return true;
  }
  std::exception_ptr failure;
#pragma omp parallel num_threads(lists)
  {
    const int nt = omp_get_num_threads();
    try {
      for (int l = omp_get_thread_num(); l < lists; l += nt) add_noted(t, static_cast<std::size_t>(l), k, zig, llzig);
    } catch (...) {
      keep_first_failure(failure);
    }
  }
  if (failure) std::rethrow_exception(failure);
  return true;
}

// Adds elements (rows[e], cols[e], values[e]), e = 0..m-1, of the
// relationship inverse of random effect irand through add_block. With a
// team of threads, the elements are first sorted to the threads that own
// a column they add to (the columns of the equations of their two
// levels), keeping their order, and each thread adds its own elements in
// that order, to its own columns only: each element of the store receives
// its terms in the same order as in one thread.
void add_elements(std::int32_t irand, std::int64_t m, const std::int32_t* rows, const std::int32_t* cols,
                  const double* values, const base::Mat<double>& zig, const base::Mat<bool>& llzig) {
  const int team = assembly_team(m);
  if (team < 2) {
    for (std::int64_t e = 0; e < m; ++e) add_block(rows[e], cols[e], irand, values[e], zig, llzig, false);
    return;
  }
  const std::int32_t k = model.krfit(irand);
  const std::int32_t start = mudmap.rn_start(irand);
  const std::int32_t* ieqnew = orders.ieqnew.data();  // ieqnew[e - 1] = orders.ieqnew(e)
  std::vector<std::int32_t> first;
  std::vector<std::uint64_t> owners(static_cast<std::size_t>(m));
  std::vector<std::int64_t> counts, offsets, ends;
  std::vector<std::int32_t> order;
  std::exception_ptr failure;
#pragma omp parallel num_threads(team)
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
#pragma omp single
    {
      first = store_column_split(nt);
      counts.assign(static_cast<std::size_t>(nt) * nt, 0);
    }
    // The owners of each element of this thread's share of the stream.
    const std::int64_t lo = m * t / nt, hi = m * (t + 1) / nt;
    std::int64_t* mine = counts.data() + static_cast<std::size_t>(t) * nt;
    for (std::int64_t e = lo; e < hi; ++e) {
      std::uint64_t o = 0;
      const std::int32_t r0 = start + (rows[e] - 1) * k, c0 = start + (cols[e] - 1) * k;
      for (std::int32_t i = 1; i <= k; ++i) {
        const std::int32_t a = ieqnew[r0 + i - 1], b = ieqnew[c0 + i - 1];
        if (a > 0) o |= std::uint64_t{1} << column_owner(first, a);
        if (b > 0) o |= std::uint64_t{1} << column_owner(first, b);
      }
      owners[e] = o;
      for (std::uint64_t x = o; x != 0; x &= x - 1) ++mine[std::countr_zero(x)];
    }
#pragma omp barrier
#pragma omp single
    {
      // Owner by owner, share by share: each owner's elements in stream order.
      offsets.assign(static_cast<std::size_t>(nt) * nt, 0);
      ends.assign(static_cast<std::size_t>(nt), 0);
      std::int64_t at = 0;
      for (int o = 0; o < nt; ++o) {
        for (int s = 0; s < nt; ++s) {
          offsets[static_cast<std::size_t>(s) * nt + o] = at;
          at += counts[static_cast<std::size_t>(s) * nt + o];
        }
        ends[o] = at;
      }
      order.resize(static_cast<std::size_t>(at));
    }
    std::int64_t* put = offsets.data() + static_cast<std::size_t>(t) * nt;
    for (std::int64_t e = lo; e < hi; ++e)
      for (std::uint64_t x = owners[e]; x != 0; x &= x - 1) order[put[std::countr_zero(x)]++] = static_cast<std::int32_t>(e);
#pragma omp barrier
    own_first = first[t];
    own_last = first[t + 1] - 1;
    try {
      const std::int64_t begin = t == 0 ? 0 : ends[t - 1];
      for (std::int64_t q = begin; q < ends[t]; ++q) {
        const std::int32_t e = order[q];
        add_block(rows[e], cols[e], irand, values[e], zig, llzig, false);
      }
    } catch (...) {
      keep_first_failure(failure);
    }
    own_first = 1;
    own_last = std::numeric_limits<std::int32_t>::max();
  }
  if (failure) std::rethrow_exception(failure);
}

std::string name_of(std::int32_t irand) { return std::string(base::trim_right(model.krandom(irand))); }

// The files of single-step additions checked in this run (a pair given
// twice is refused once, when the file is first read).
struct CheckedFile {
  std::string name;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type time{};
};
std::vector<CheckedFile> checked_h22;

// Refuses a file of single-step additions that holds a pair of animals
// twice (it would be added twice) or a level outside the random effect.
void check_h22_file(const std::string& name, std::int32_t irand) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(name, ec);
  const auto time = std::filesystem::last_write_time(name, ec);
  for (const CheckedFile& f : checked_h22)
    if (f.name == name && f.size == size && f.time == time) return;
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  std::vector<std::uint64_t> keys;
  base::RecordReader in(name);
  std::int32_t a = 0, b = 0;
  double v = 0.0;
  while (h22add::read_record(in, a, b, v)) {
    if (a < 1 || b < 1 || a > nlev || b > nlev) {
      errorlines.errl.put(1, "***** ERROR : file \"" + name + "\", record " + std::to_string(in.record_number()) +
                                 ": animals " + std::to_string(a) + " and " + std::to_string(b));
      errorlines.errl.put(2, "      lie outside the " + std::to_string(nlev) + " levels of random effect \"" +
                                 name_of(irand) + "\"");
      write_errlines(1, 2, true);
    }
    const auto hi = static_cast<std::uint64_t>(std::max(a, b)), lo = static_cast<std::uint64_t>(std::min(a, b));
    keys.push_back(hi << 32 | lo);
  }
  std::sort(keys.begin(), keys.end());
  const auto dup = std::adjacent_find(keys.begin(), keys.end());
  if (dup != keys.end()) {
    errorlines.errl.put(1, "***** ERROR : file \"" + name + "\" gives the pair of animals " +
                               std::to_string(*dup >> 32) + " and " + std::to_string(*dup & 0xffffffffu) +
                               " more than once");
    errorlines.errl.put(2, "      each pair of genotyped animals may be given once only (one triangle)");
    write_errlines(1, 2, true);
  }
  checked_h22.push_back({name, size, time});
}

}  // namespace mmmpeds

void add_block(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, const base::Mat<double>& zig,
               const base::Mat<bool>& llzig, bool lident) {
  using mmmpeds::add_pair;
  const std::int32_t k = model.krfit(irand);
  const std::int32_t start = mudmap.rn_start(irand);
  const std::int32_t irow = start + (ii - 1) * k;
  const base::Vec<std::int32_t>& ieqnew = orders.ieqnew;
  if (options.principal) {
    // Levels treated as fixed on the traits' scale beside the factor form
    // (traits_scale_groups): the groups' effects have no prior, and the
    // animals' block of the inverse is that of the animals' effects a, the
    // groups as unknown parents (their terms by the Mendelian-sampling
    // variances D, which take a group parent as unknown).
    if (traits_scale_groups(irand) > 0 && (traits_scale_shares(irand).group_of_level(ii) > 0 ||
                                           traits_scale_shares(irand).group_of_level(jj) > 0))
      return;
    const std::int32_t icol = start + (jj - 1) * k;
    for (std::int32_t i = 1; i <= k; ++i) add_pair(ieqnew(irow + i), ieqnew(icol + i), xx);
    return;
  }
  if (lident) {
    for (std::int32_t i = 1; i <= k; ++i) {
      const std::int32_t iirow = ieqnew(irow + i);
      for (std::int32_t j = 1; j <= i; ++j)
        if (llzig(j, i)) add_pair(iirow, ieqnew(irow + j), zig(j, i));
    }
    return;
  }
  mmmpeds::each_block_pair(ii, jj, irand, [&](std::int32_t a, std::int32_t b, std::int32_t i, std::int32_t j, bool always) {
    if (always || llzig(j, i)) add_pair(a, b, xx * zig(j, i));
  });
}

void add_block_cov(std::int32_t ii, std::int32_t jj, std::int32_t ksemip, double xx, const base::Mat<double>& zig,
                   const base::Mat<bool>& llzig) {
  const std::int32_t n = ssplines.bsplnn(ksemip);
  auto equation = [&](std::int32_t c, std::int32_t t) {
    return orders.ieqnew(c + mudmap.cv_start(ssplines.bsplmap(t, 1, ksemip), ssplines.bsplmap(t, 2, ksemip)));
  };
  // Element (a, b) of the equations (one of each symmetric pair), in the
  // sparse or the dense store.
  auto add = [](std::int32_t a, std::int32_t b, double v) {
    if (options.dense_mme)
      add2_densemme(a, b, v);
    else if (a == b)
      sparse.dia(a) += v;
    else
      sparse.xspars(isploc(a, b)) += v;
  };
  if (options.principal) {
    // The factor form: P (x) I over the columns of the factor.
    for (std::int32_t i = 1; i <= n; ++i) add(equation(ii, i), equation(jj, i), xx);
    return;
  }
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t iirow = equation(ii, i);
    if (ii == jj) {
      for (std::int32_t j = 1; j < i; ++j)
        if (llzig(j, i)) add(iirow, equation(jj, j), xx * zig(j, i));
      if (llzig(i, i)) add(iirow, iirow, xx * zig(i, i));
    } else {
      for (std::int32_t j = 1; j <= n; ++j)
        if (llzig(j, i)) add(iirow, equation(jj, j), xx * zig(j, i));
    }
  }
}

void add4x(std::int32_t irand, std::int32_t ii, std::int32_t jj, double xx, const base::Mat<bool>& llzig,
           const base::Mat<double>& zig, bool lvalues, bool loffdiag, BlockAdder adder) {
  if (adder == nullptr)
    add_block(ii, jj, irand, xx, zig, llzig, false);
  else
    adder(ii, jj, irand, xx, zig, llzig, lvalues, loffdiag);
}

void nrm44(std::int32_t irand, const base::Mat<bool>& llzig, const base::Mat<double>& zig, bool lvalues,
           bool loffdiag, BlockAdder adder) {
  if (adder == nullptr && mmmpeds::add_through_noted_places(irand, llzig, zig)) return;
  if (geninverse.nrmcore.allocated() && geninverse.nrmcore(irand)) {
    const std::int32_t col =
        nnrminverse.corcol.allocated() ? nnrminverse.corcol(irand) : pedigreelist.iranno(irand);
    const std::int32_t n = levels.rn_nlev(irand, 1);
    const base::Mat<std::int32_t>& first = nnrminverse.cor_ifirst;
    if (adder != nullptr || mmmpeds::assembly_team(std::int64_t{first(n + 1, col)} - first(1, col)) < 2) {
      for (std::int32_t i = 1; i <= n; ++i)
        for (std::int32_t p = first(i, col); p < first(i + 1, col); ++p)
          add4x(irand, i, nnrminverse.cor_ivcol(p, col), nnrminverse.cor_zhz(p, col), llzig, zig, lvalues,
                loffdiag, adder);
      return;
    }
    // The stored rows of the elements, a block at a time; columns and
    // values are read where they lie.
    const std::int64_t block = std::int64_t{1} << 20;
    std::vector<std::int32_t> rows;
    std::int32_t i = 1;
    std::int64_t p0 = first(1, col);
    while (i <= n) {
      rows.clear();
      while (i <= n && static_cast<std::int64_t>(rows.size()) + (first(i + 1, col) - first(i, col)) <= block) {
        rows.insert(rows.end(), static_cast<std::size_t>(first(i + 1, col) - first(i, col)), i);
        ++i;
      }
      if (rows.empty()) {  // one level with more than a block of elements
        rows.insert(rows.end(), static_cast<std::size_t>(first(i + 1, col) - first(i, col)), i);
        ++i;
      }
      const std::int64_t m = static_cast<std::int64_t>(rows.size());
      if (m > 0)
        mmmpeds::add_elements(irand, m, rows.data(), &nnrminverse.cor_ivcol(static_cast<std::int32_t>(p0), col),
                              &nnrminverse.cor_zhz(static_cast<std::int32_t>(p0), col), zig, llzig);
      p0 += m;
    }
    return;
  }
  std::int32_t k = -1;
  double detl = 0.0;
  base::RecordReader in = open_nrm44(irand, k, nnrminverse.nnrm, detl, true);
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  // The file is read in its order, a block of elements at a time; the
  // block is then added (in parallel for the equations, see
  // add_elements). When a team adds the blocks, the next block is read
  // meanwhile by a thread of its own, so that the reading of the file does
  // not hold the team; the blocks are added in the order of the file all
  // the same, and a fault of the file stops the run after the blocks before
  // it have been added, as when one thread does both.
  const std::int64_t nnrm = nnrminverse.nnrm;
  const std::int64_t block =
      std::min<std::int64_t>(std::max<std::int64_t>(nnrm, 0), std::max<std::int64_t>(relationship_block_elements, 1));
  struct Block {
    std::vector<std::int32_t> rows, cols;
    std::vector<double> values;
    std::int64_t m = 0;
  };
  auto read_block = [&](Block& b, std::int64_t e0) {
    b.m = std::min(block, nnrm - e0);
    b.rows.resize(static_cast<std::size_t>(block));
    b.cols.resize(static_cast<std::size_t>(block));
    b.values.resize(static_cast<std::size_t>(block));
    for (std::int64_t e = 0; e < b.m; ++e) {
      std::int32_t c = 0, r = 0;
      double v = 0.0;
      in.read(c, r, v);
      if (c < 1 || r < 1 || c > nlev || r > nlev)
        throw ProgrammedStop("Error reading file \"" + in.name() + "\", record " +
                             std::to_string(in.record_number()) + ": levels " + std::to_string(r) + ", " +
                             std::to_string(c) + " outside 1.." + std::to_string(nlev));
      b.rows[static_cast<std::size_t>(e)] = r;
      b.cols[static_cast<std::size_t>(e)] = c;
      b.values[static_cast<std::size_t>(e)] = v;
    }
  };
  const bool team = adder == nullptr;
  const bool overlap = team && nnrm > block && mmmpeds::assembly_team(block) > 1;
  Block two[2];
  if (nnrm > 0 && overlap) read_block(two[0], 0);
  for (std::int64_t e0 = 0, cur = 0; e0 < nnrm; e0 += block, cur = 1 - cur) {
    Block& b = two[cur];
    if (!overlap) {
      read_block(b, e0);
      if (team) {
        mmmpeds::add_elements(irand, b.m, b.rows.data(), b.cols.data(), b.values.data(), zig, llzig);
      } else {
        for (std::int64_t e = 0; e < b.m; ++e)
          add4x(irand, b.rows[static_cast<std::size_t>(e)], b.cols[static_cast<std::size_t>(e)],
                b.values[static_cast<std::size_t>(e)], llzig, zig, lvalues, loffdiag, adder);
      }
      continue;
    }
    std::exception_ptr read_failure;
    std::thread next;
    if (e0 + block < nnrm)
      next = std::thread([&, e1 = e0 + block, &nb = two[1 - cur]] {
        try {
          read_block(nb, e1);
        } catch (...) {
          read_failure = std::current_exception();
        }
      });
    try {
      mmmpeds::add_elements(irand, b.m, b.rows.data(), b.cols.data(), b.values.data(), zig, llzig);
    } catch (...) {
      if (next.joinable()) next.join();
      throw;
    }
    if (next.joinable()) next.join();
    if (read_failure) std::rethrow_exception(read_failure);
  }
}

void gin45(std::int32_t irand, const base::Mat<bool>& llzig, const base::Mat<double>& zig, bool lvalues,
           bool loffdiag, BlockAdder adder) {
  const GeninverseBlock& gi = geninverse;
  if (gi.gincore.allocated() && gi.gincore(irand)) {
    const std::int32_t n = levels.rn_nlev(irand, 1);
    const std::int32_t d = gi.ginno_den.allocated() ? gi.ginno_den(irand) : 0;
    const std::int32_t s = gi.ginno_spa.allocated() ? gi.ginno_spa(irand) : 0;
    auto pass = [&] {
      if (d >= 1) {
        std::int64_t p = 0;
        for (std::int32_t i = 1; i <= n; ++i)
          for (std::int32_t j = i; j <= n; ++j) {
            const double v = gi.ggincore(++p, d);
            if (v != 0.0) add4x(irand, j, i, v, llzig, zig, lvalues, loffdiag, adder);
          }
      } else if (s >= 1) {
        for (std::int32_t i = 1; i <= n; ++i)
          for (std::int32_t q = gi.cor_jfirst(i, s); q < gi.cor_jfirst(i + 1, s); ++q)
            add4x(irand, i, gi.cor_jvcol(q, s), gi.cor_gzhz(q, s), llzig, zig, lvalues, loffdiag, adder);
      }
    };
    if (adder == nullptr)
      mmmpeds::owned_columns_pass(d >= 1 ? std::int64_t{n} * (n + 1) / 2 : std::int64_t{n} * 4, pass);
    else
      pass();
    return;
  }
  each_gin_element(irand, [&](std::int32_t c, std::int32_t r, double v) {
    add4x(irand, r, c, v, llzig, zig, lvalues, loffdiag, adder);
  });
}

void hinv47(std::int32_t irand, const base::Mat<bool>& llzig, const base::Mat<double>& zig, bool lvalues,
            bool loffdiag, BlockAdder adder) {
  if (singlestep.h22_incore) {
    // The triangle of the additions, g1 >= g2, its non-zero elements a
    // block at a time.
    const SinglestepBlock& s = singlestep;
    const std::int32_t n22 = s.nanim22;
    if (n22 > 0 && (!s.h22add.allocated() || s.h22add.size() < SinglestepBlock::h22_pos(n22, n22) ||
                    !s.jeqkk.allocated() || s.jeqkk.size() < n22))
      throw InternalFault("hinv47: the single-step additions are not in memory");
    const std::size_t block = std::size_t{1} << 20;
    std::vector<std::int32_t> rows, cols;
    std::vector<double> values;
    rows.reserve(block);
    cols.reserve(block);
    values.reserve(block);
    auto flush = [&] {
      if (rows.empty()) return;
      if (adder == nullptr) {
        mmmpeds::add_elements(irand, static_cast<std::int64_t>(rows.size()), rows.data(), cols.data(),
                              values.data(), zig, llzig);
      } else {
        for (std::size_t e = 0; e < rows.size(); ++e)
          add4x(irand, rows[e], cols[e], values[e], llzig, zig, lvalues, loffdiag, adder);
      }
      rows.clear();
      cols.clear();
      values.clear();
    };
    for (std::int32_t g1 = 1; g1 <= n22; ++g1) {
      const double* row = s.h22add.data() + (SinglestepBlock::h22_pos(g1, 1) - 1);
      for (std::int32_t g2 = 1; g2 <= g1; ++g2) {
        const double v = row[g2 - 1];
        if (v == 0.0) continue;
        rows.push_back(s.jeqkk(g1));
        cols.push_back(s.jeqkk(g2));
        values.push_back(v);
      }
      if (rows.size() >= block) flush();
    }
    flush();
    return;
  }
  const std::string name(base::trim_right(filenames.h22addfile));
  mmmpeds::check_h22_file(name, irand);
  base::RecordReader in(name);
  std::int32_t a = 0, b = 0;
  double v = 0.0;
  while (h22add::read_record(in, a, b, v)) add4x(irand, b, a, v, llzig, zig, lvalues, loffdiag, adder);
}

bool add_relationship_blocks(std::int32_t irand, const base::Mat<bool>& llzig, const base::Mat<double>& zig) {
  RandomvarsBlock& rv = randomvars;
  const std::string kov = (model.kovrnd(irand) + "   ").substr(0, 3);
  if (kov == "IDE") {
    const std::int32_t nlev = levels.rn_nlev(irand, 1);
    mmmpeds::owned_columns_pass(nlev, [&] {
      for (std::int32_t ii = 1; ii <= nlev; ++ii) add_block(ii, ii, irand, 1.0, zig, llzig, true);
    });
  } else if (kov == "NRM" || kov == "SEX") {
    nrm44(irand, llzig, zig, true, true, nullptr);
  } else if (kov == "HIN") {
    nrm44(irand, llzig, zig, true, true, nullptr);
    hinv47(irand, llzig, zig, true, true, nullptr);
  } else if (kov == "GIN") {
    gin45(irand, llzig, zig, true, true, nullptr);
  } else if (is_spline_effect(irand)) {
    const std::int32_t k = model.semipno(irand);
    each_spline_element(k, rv.detl(irand), [&](std::int32_t a, std::int32_t b, double v, const base::RecordReader&) {
      add_block_cov(a, b, k, v, zig, llzig);
    });
  } else {
    return false;
  }
  return true;
}

void mmm_peds_muv() {
  RandomvarsBlock& rv = randomvars;
  const std::int32_t krand = numbers.krand;
  const std::int32_t mfit = std::max(numbers.mfit, 1);
  if (!rv.detl.allocated() || rv.detl.size() < krand) rv.detl.assign(1, std::max(krand, 1), 0.0);
  rv.detl.fill(0.0);
  base::Mat<double> zig(mfit, mfit, "zig peds");
  base::Mat<bool> llzig(mfit, mfit, "llzig peds");
  for (std::int32_t irand = 1; irand <= krand; ++irand) {
    for (std::int32_t j = 1; j <= mfit; ++j)
      for (std::int32_t i = 1; i <= mfit; ++i) {
        zig(i, j) = rv.sigs(i, j, irand);
        llzig(i, j) = !(zig(i, j) == 0.0);
      }
    if (add_relationship_blocks(irand, llzig, zig)) continue;
    const std::string kov = (model.kovrnd(irand) + "   ").substr(0, 3);
    if (kov == "PEQ") {
      continue;
    } else {
      char num[16];
      std::snprintf(num, sizeof num, "%8d", irand);
      errorlines.errl.put(1, " MMMPEDS: invalid covariance structure option " + kov + num);
      write_errlines(1, 1, true);
    }
  }
}

}  // namespace tarsil
