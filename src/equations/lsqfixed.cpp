// Least squares on the fixed effects: the rank of the fixed part of the
// model and the dependencies among its equations.
//
// X'X of the fixed part (covariables, fixed effects and the overall means)
// is built from the recoded data with weight 1 for every record, in a row
// linked list holding the strict upper triangle by rows and the diagonal
// apart; the rows already listed for zeroing are cleared; the remaining
// rows are eliminated in ascending order, a pivot below 100 x numbers.zero
// marking a further dependency of that row.
//
// The mean rows lie below the covariables (rows 0, -1, ...). They are
// stored with their elements and eliminated first, so a mean counts in the
// rank only as far as it is independent of the other columns. The element
// store starts small and grows as the pass needs it.

#include "equations/lsqfixed.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "equations/equation_nos.h"
#include "equations/linkedlist.h"
#include "equations/recodedata.h"
#include "main/trzroutines.h"
#include "state/datavecs.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"

namespace tarsil {

namespace lsqfixed {

namespace {

// The largest store, in elements.
constexpr std::int64_t store_limit = 2112345678;
// Elements per row the store starts with.
constexpr std::int64_t initial_per_row = 16;

struct Pass {
  std::int32_t r1 = 1, r2 = 0, nnrow = 0;
  std::int32_t neq_cov = 0;
  std::vector<std::int32_t> mean_of_row;  // per list row of a mean: its trait
  std::int64_t capacity = 0;
  // Work vectors.
  std::vector<std::int32_t> ivec;
  std::vector<double> xvec, rvec;
  bool open = false;
};
Pass pass;

std::int32_t list_row(std::int32_t r) { return r - pass.r1 + 1; }

// The equation that a row of the pass stands for.
std::int32_t equation_of_row(std::int32_t r) {
  if (r >= 1) return r;
  return mmequations.neq_mean(pass.mean_of_row[static_cast<std::size_t>(list_row(r))]);
}

// An allocation of the store, reported under name when it fails.
template <class T>
void grow_array(base::Vec<T>& v, std::int64_t n, const char* name) {
  try {
    if (v.allocated())
      v.resize(n);
    else
      v.allocate(1, n);
  } catch (const ProgrammedStop&) {
    const std::int32_t dims[1] = {static_cast<std::int32_t>(n)};
    trz_noalloc(1, name, static_cast<std::int32_t>(std::char_traits<char>::length(name)), 1, dims);
    throw;
  }
}

// Makes room for extra further elements; beyond the largest store the list
// service stops the run with its overflow report.
void ensure_room(std::int64_t extra) {
  LinkedListBlock& ll = linked_list;
  const std::int64_t need = std::int64_t{ll.nrczhz} + extra;
  if (need <= pass.capacity) return;
  if (pass.capacity >= store_limit) return;
  std::int64_t cap = std::max(need, pass.capacity + pass.capacity / 2 + 1024);
  cap = std::min(cap, store_limit);
  grow_array(ll.zhz, cap, "ZHZ");
  grow_array(ll.ivcol, cap, "IVCOL");
  grow_array(ll.inext, cap, "INEXT");
  pass.capacity = cap;
  ll.lmxcol = static_cast<std::int32_t>(cap);
}

// Sorts the pairs by row, sums pairs of one row and drops zero values.
void prepare_row(std::vector<std::int32_t>& rows, std::vector<double>& values) {
  const std::size_t n = rows.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
  std::vector<std::int32_t> r;
  std::vector<double> v;
  r.reserve(n);
  v.reserve(n);
  for (std::size_t k : order) {
    if (values[k] == 0.0) continue;
    if (!r.empty() && r.back() == rows[k])
      v.back() += values[k];
    else {
      r.push_back(rows[k]);
      v.push_back(values[k]);
    }
  }
  rows.swap(r);
  values.swap(v);
}

// Merges the values into list row i at the ascending list columns.
void add_to_row(std::int32_t i, std::int32_t n, const std::int32_t* cols, const double* vals,
                bool data_pass) {
  if (n < 1) return;
  ensure_room(n);
  std::span<const std::int32_t> c(cols, static_cast<std::size_t>(n));
  std::span<const double> v(vals, static_cast<std::size_t>(n));
  if (data_pass)
    llnkzhz(i, n, c, v, true);
  else
    lnkzhz(i, n, c, v, true);
}

void covcaution() {
  static const char* const lines[] = {
      "    Rows/columns to be zero-ed out to account for the",
      "    additional dependency among fixed effects found",
      "    corresponds to a (nested ?) regression coefficient !",
      "    This may cause problems - it would be highly advisable to",
      "    identify the level(s) of fixed effects fitted which",
      "    cause this & specify these explicitely (in the .par file)",
      "    as to be zero-ed out instead !!!"};
  for (const char* l : lines) {
    std::string s(l);
    s.resize(std::max<std::size_t>(s.size(), 61), ' ');
    std::cout << s << '\n';
  }
  std::cout.flush();
  trz_caution();
}

void release_store() {
  LinkedListBlock& ll = linked_list;
  ll.dia.deallocate();
  ll.zhz.deallocate();
  ll.ifirst.deallocate();
  ll.inext.deallocate();
  ll.ivcol.deallocate();
  ll.nrczhz = 0;
  ll.lmxcol = 0;
  ll.lmx1st = 0;
  pass = Pass{};
}

}  // namespace

std::int32_t mean_row(std::int32_t q) {
  std::int32_t k = 0;
  for (std::int32_t t = 1; t <= q; ++t)
    if (model.mean(t)) ++k;
  return 1 - k;
}

void sort_ivec(std::int32_t nn, base::Vec<std::int32_t>& ivec, base::Vec<double>& xvec) {
  if (nn < 2) return;
  std::vector<std::pair<std::int32_t, double>> p;
  p.reserve(static_cast<std::size_t>(nn));
  for (std::int32_t i = 1; i <= nn; ++i) p.emplace_back(ivec(i), xvec(i));
  std::stable_sort(p.begin(), p.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::int32_t i = 1; i <= nn; ++i) {
    ivec(i) = p[static_cast<std::size_t>(i - 1)].first;
    xvec(i) = p[static_cast<std::size_t>(i - 1)].second;
  }
}

void increase_ieqzero() {
  const std::int32_t old = mmequations.mmfix;
  const float grown = 1.3f * static_cast<float>(old);
  const auto next = static_cast<std::int32_t>(std::lround(grown));
  try {
    mmequations.ieqzero.resize(next);
  } catch (const ProgrammedStop&) {
    internal_fault("alloc ieqzer");
  }
  mmequations.mmfix = next;
}

void start_pass() {
  release_store();
  const std::int32_t nq = numbers.nq;
  std::int32_t nmean = 0;
  for (std::int32_t q = 1; q <= nq; ++q)
    if (model.mean(q)) ++nmean;
  pass.r1 = 1 - nmean;
  pass.neq_cov = mmequations.neq_cov;
  pass.r2 = mmequations.neq_cov + mmequations.neq_fix;
  pass.nnrow = pass.r2 - pass.r1 + 1;
  pass.mean_of_row.assign(static_cast<std::size_t>(nmean) + 1, 0);
  for (std::int32_t q = 1; q <= nq; ++q)
    if (model.mean(q)) pass.mean_of_row[static_cast<std::size_t>(list_row(mean_row(q)))] = q;

  LinkedListBlock& ll = linked_list;
  const std::int32_t n = pass.nnrow;
  ll.dia.assign(1, n, 0.0);
  ll.ifirst.assign(1, n, 0);
  solutions.setzero.assign(pass.r1, pass.r2, false);
  ll.lnktxt = "LSQFix";
  ll.lmx1st = n;
  ll.nrczhz = 0;
  pass.capacity = 0;
  ensure_room(std::min<std::int64_t>(store_limit, initial_per_row * std::max(n, 1)));
  ll.inext.fill(0);
  pass.open = true;
}

void add_design_row(std::vector<std::int32_t> rows, std::vector<double> values) {
  prepare_row(rows, values);
  const auto nn = static_cast<std::int32_t>(rows.size());
  for (std::int32_t r : rows)
    if (r < pass.r1 || r > pass.r2) internal_fault("lsq_fixed: equation outside the fixed part");
  std::vector<std::int32_t>& cols = pass.ivec;
  std::vector<double>& rv = pass.rvec;
  cols.resize(rows.size());
  rv.resize(rows.size());
  for (std::int32_t i = 0; i < nn; ++i) cols[static_cast<std::size_t>(i)] = list_row(rows[static_cast<std::size_t>(i)]);
  LinkedListBlock& ll = linked_list;
  for (std::int32_t i = 0; i < nn; ++i) {
    const double xi = values[static_cast<std::size_t>(i)];
    ll.dia(cols[static_cast<std::size_t>(i)]) += xi * xi;
    for (std::int32_t j = i + 1; j < nn; ++j)
      rv[static_cast<std::size_t>(j)] = values[static_cast<std::size_t>(j)] * xi;
    add_to_row(cols[static_cast<std::size_t>(i)], nn - i - 1, cols.data() + i + 1, rv.data() + i + 1,
               true);
  }
}

void finish_pass() {
  LinkedListBlock& ll = linked_list;
  if (options.verbose) std::cout << base::list_line("LSQ: END data - nrczhz =", ll.nrczhz);

  // Equations already listed for zeroing: their rows and columns become 0.
  for (std::int32_t k = 1; k <= mmequations.nzero; ++k) {
    const std::int32_t e = mmequations.ieqzero(k);
    if (e < 1 || e > pass.r2) continue;  // not an equation of the fixed part
    const std::int32_t ie = list_row(e);
    if (options.details) std::cout << base::list_line("LSQ: zero out", e, ll.dia(ie));
    ll.dia(ie) = 0.0;
    ll.ifirst(ie) = 0;
    solutions.setzero(e) = true;
    for (std::int32_t i = 1; i < ie; ++i) {
      for (std::int32_t s = ll.ifirst(i); s > 0; s = ll.inext(s)) {
        if (ll.ivcol(s) == ie) {
          ll.zhz(s) = 0.0;
          break;
        }
        if (ll.ivcol(s) > ie) break;
      }
    }
  }

  // Elimination in ascending row order.
  numbers.nrankx = 0;
  const double threshold = 100.0 * numbers.zero;
  std::vector<std::int32_t>& cols = pass.ivec;
  std::vector<double>& xv = pass.xvec;
  std::vector<double>& rv = pass.rvec;
  for (std::int32_t r = pass.r1; r <= pass.r2; ++r) {
    const std::int32_t i = list_row(r);
    if ((options.details || options.quorl) && r % 50 == 0)
      std::cout << base::list_line("LSQ: absorb row", r, pass.r2, ll.nrczhz);
    if (solutions.setzero(r)) continue;
    const double pivot = ll.dia(i);
    if (pivot < threshold) {
      if (mmequations.nzero + 1 > mmequations.mmfix) increase_ieqzero();
      mmequations.nzero += 1;
      solutions.setzero(r) = true;
      mmequations.ieqzero(mmequations.nzero) = equation_of_row(r);
      std::cout << base::list_line("LSQ : additional dependency", r, "  pivot", pivot);
      if (r <= pass.r1 + pass.neq_cov) covcaution();
      continue;
    }
    numbers.nrankx += 1;
    cols.clear();
    xv.clear();
    for (std::int32_t s = ll.ifirst(i); s > 0; s = ll.inext(s)) {
      cols.push_back(ll.ivcol(s));
      xv.push_back(ll.zhz(s));
    }
    const auto nn = static_cast<std::int32_t>(cols.size());
    rv.resize(cols.size());
    const double f = -1.0 / pivot;
    for (std::int32_t a = 0; a < nn; ++a) {
      const double s = f * xv[static_cast<std::size_t>(a)];
      for (std::int32_t b = a; b < nn; ++b)
        rv[static_cast<std::size_t>(b)] = s * xv[static_cast<std::size_t>(b)];
      ll.dia(cols[static_cast<std::size_t>(a)]) += rv[static_cast<std::size_t>(a)];
      add_to_row(cols[static_cast<std::size_t>(a)], nn - a - 1, cols.data() + a + 1,
                 rv.data() + a + 1, false);
    }
  }

  if (options.verbose) {
    static const base::Format f("(1x,2(a,i6))");
    std::cout << f("Coefficient matrix fixed effects - rank =", numbers.nrankx, "  no. of rows =",
                   pass.nnrow);
    for (std::int32_t k = 1; k <= mmequations.nzero; ++k)
      std::cout << base::list_line("   Zero Out", k, " Row/Columnn No.", mmequations.ieqzero(k));
  }
  release_store();
}

}  // namespace lsqfixed

void lsq_fixed() {
  if (options.skiplsq) {
    errorlines.errl.put(1, "Skipping LSQ analysis for fixed effects");
    errorlines.errl.put(2, " --> This will only work if there are no unidentified dependencies!");
    write_errlines(1, 2, false);
    return;
  }
  lsqfixed::start_pass();
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  if (!options.dat_incore)
    for (std::int32_t u : {52, 53}) {
      auto it = datavecs.readers.find(u);
      if (it != datavecs.readers.end() && it->second) it->second->rewind();
    }
  const bool one_column = numbers.nq > 1 && options.equal_model;
  std::vector<std::int32_t> rows;
  std::vector<double> values;
  for (std::int32_t isub = 1; isub <= numbers.nsubject; ++isub) {
    get_recdata(isub, 52, 53);
    for (std::int32_t i = 1; i <= datavecs.nobs; ++i) {
      const std::int32_t q = datavecs.ynq(i);
      const std::int32_t c = one_column ? datavecs.kobs : i;
      rows.clear();
      values.clear();
      for (std::int32_t k = 1; k <= numbers.nfix(q); ++k) {
        const std::int32_t pos = datavecs.ieqnr(k, c);
        if (pos < 1) continue;  // no equation for this slot
        rows.push_back(datavecs.jvec(pos));
        values.push_back(1.0);
      }
      for (std::int32_t k = 1; k <= numbers.nfr(q); ++k) {
        const double x = datavecs.xcov(k, c);
        if (x == 0.0) continue;
        rows.push_back(datavecs.icov(k, c));
        values.push_back(x);
      }
      if (model.mean(q)) {
        rows.push_back(lsqfixed::mean_row(q));
        values.push_back(1.0);
      }
      lsqfixed::add_design_row(rows, values);
    }
  }
  lsqfixed::finish_pass();
  deall_recdata(52, 53);
  if (options.verbose) std::cout << base::list_line("END \"lsqfixed\"");
}

}  // namespace tarsil
