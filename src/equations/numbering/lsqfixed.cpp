// Least squares on the fixed effects: the rank of the fixed part of the
// model and the dependencies among its equations.
//
// X'X of the fixed part (covariables, fixed effects and the overall means)
// is built from the recoded data with weight 1 for every record, in a row
// linked list holding the strict upper triangle by rows and the diagonal
// apart; the rows already listed for zeroing are cleared; the remaining
// rows are eliminated in ascending order, a pivot that is no more than the
// rounding of the row's own diagonal (group_pivot_rounding of it) marking
// a further dependency of that row, so that the test is the same in any
// unit of a column.
//
// The mean rows lie below the covariables (rows 0, -1, ...). They are
// stored with their elements and eliminated first, so a mean counts in the
// rank only as far as it is independent of the other columns. The element
// store starts small and grows as the pass needs it.

#include "equations/numbering/lsqfixed.h"

#include <algorithm>
#include <exception>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/memory.h"
#include "base/team_chunks.h"
#include "base/stops.h"
#include "equations/numbering/equation_nos.h"
#include "equations/numbering/group_dependencies.h"
#include "equations/numbering/polynomial_orders.h"
#include "linalg/linkedlist.h"
#include "equations/recoding/recodedata.h"
#include "linalg/blas_lapack.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/errorlines.h"
#include "state/geneticgroups.h"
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
// The largest number of elements of the rows of means and covariables
// accumulated densely in the data pass.
constexpr double dense_elements_limit = 2.0e8;

struct Pass {
  std::int32_t r1 = 1, r2 = 0, nnrow = 0;
  // Rows of the groups' equations after those of the fixed part (groups
  // that act as fixed, group_dependencies.h): rows r2 + 1 .. r2 + ngq,
  // never eliminated, those of explicit groups (nge) first; and their
  // diagonals before the elimination.
  std::int32_t ngq = 0, nge = 0;
  std::vector<double> group_d0;
  // The diagonal of each list row before the elimination, after the
  // listed equations are cleared: the size that a row's pivot is tested
  // against.
  std::vector<double> d0;
  std::int32_t neq_cov = 0;
  std::vector<std::int32_t> mean_of_row;  // per list row of a mean: its trait
  std::int64_t capacity = 0;
  // Work vectors.
  std::vector<std::int32_t> ivec;
  std::vector<double> xvec, rvec;
  bool open = false;
  // Rows of the means and covariables (list rows 1..ndense), accumulated
  // densely during the data pass: inserting into their long chains record
  // by record would cost the square of the levels they meet.
  std::int32_t ndense = 0;
  std::vector<double> dense;  // (list column - 1) + (list row - 1) x nnrow
  // A coefficient of a covariable found dependent in this pass.
  bool covariable_dependent = false;
  // The distinct values of the polynomial covariables, for the orders
  // they allow.
  HeldOrders held;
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
  // The three arrays together (each alone would be checked against the
  // memory the others have not written yet).
  base::check_memory_for(static_cast<std::uint64_t>(cap) * (sizeof(double) + 2 * sizeof(std::int32_t)),
                         "the store of the least-squares equations of the fixed effects (" + std::to_string(cap) +
                             " elements, for " + std::to_string(need) + ")");
  grow_array(ll.zhz, cap, "ZHZ");
  grow_array(ll.ivcol, cap, "IVCOL");
  grow_array(ll.inext, cap, "INEXT");
  pass.capacity = cap;
  ll.lmxcol = static_cast<std::int32_t>(cap);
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
  pass.covariable_dependent = true;
  static const char* const lines[] = {
      "    Rows/columns to be zero-ed out to account for the",
      "    additional dependency among fixed effects found",
      "    corresponds to a (nested ?) regression coefficient !",
      "    This may cause problems - it would be highly advisable to",
      "    identify the level(s) of fixed effects fitted which",
      "    cause this & specify these explicitly (in the .par file)",
      "    as to be zero-ed out instead !!!"};
  for (const char* l : lines) {
    std::string s(l);
    s.resize(std::max<std::size_t>(s.size(), 61), ' ');
    std::cout << s << '\n';
  }
  std::cout.flush();
  trz_caution("fixed-effect levels zeroed out for a dependency on a regression coefficient",
              "the run goes on with these levels zeroed out");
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
  release_fixed_level_groups();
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
  pass.held = HeldOrders::of_model();
  const std::int32_t nq = numbers.nq;
  std::int32_t nmean = 0;
  for (std::int32_t q = 1; q <= nq; ++q)
    if (model.mean(q)) ++nmean;
  pass.r1 = 1 - nmean;
  pass.neq_cov = mmequations.neq_cov;
  pass.r2 = mmequations.neq_cov + mmequations.neq_fix;
  pass.nge = group_rows();
  pass.ngq = pass.nge + fixed_level_rows();
  pass.nnrow = pass.r2 - pass.r1 + 1 + pass.ngq;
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
  const std::int32_t nd = list_row(pass.neq_cov);
  if (nd >= 1 && static_cast<double>(nd) * n <= dense_elements_limit) {
    base::check_memory_for(static_cast<std::uint64_t>(nd) * static_cast<std::uint64_t>(n) * sizeof(double),
                           "the rows of the covariables of the least-squares equations of the fixed effects (" +
                               std::to_string(nd) + " rows of " + std::to_string(n) + ")");
    pass.ndense = nd;
    pass.dense.assign(static_cast<std::size_t>(nd) * static_cast<std::size_t>(n), 0.0);
  }
}

void prepare_row(std::vector<std::int32_t>& rows, std::vector<double>& values) {
  // Stable by row (insertion, rows are short): pairs of one row keep their
  // order, in which their values are summed.
  const std::size_t n = rows.size();
  for (std::size_t i = 1; i < n; ++i)
    for (std::size_t j = i; j > 0 && rows[j] < rows[j - 1]; --j) {
      std::swap(rows[j], rows[j - 1]);
      std::swap(values[j], values[j - 1]);
    }
  std::size_t m = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (values[k] == 0.0) continue;
    if (m > 0 && rows[m - 1] == rows[k]) {
      values[m - 1] += values[k];
    } else {
      rows[m] = rows[k];
      values[m] = values[k];
      ++m;
    }
  }
  rows.resize(m);
  values.resize(m);
}

void add_design_row(std::vector<std::int32_t> rows, std::vector<double> values) {
  if (!pass.held.empty())
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (const std::int32_t s = pass.held.scope_of(rows[k]); s >= 0) pass.held.add(s, values[k]);
  prepare_row(rows, values);
  add_prepared_row(rows.data(), values.data(), static_cast<std::int32_t>(rows.size()));
}

void add_prepared_row(const std::int32_t* rows, const double* values, std::int32_t nn) {
  for (std::int32_t i = 0; i < nn; ++i)
    if (rows[i] < pass.r1 || rows[i] > pass.r2 + pass.ngq) internal_fault("lsq_fixed: equation outside the fixed part");
  std::vector<std::int32_t>& cols = pass.ivec;
  std::vector<double>& rv = pass.rvec;
  cols.resize(static_cast<std::size_t>(nn));
  rv.resize(static_cast<std::size_t>(nn));
  for (std::int32_t i = 0; i < nn; ++i) cols[static_cast<std::size_t>(i)] = list_row(rows[i]);
  // Room for the products of the record's equations outside the dense rows
  // at once, before any is written: a record of more of them than the
  // memory holds (a covariable of a high order of fit) stops the run at the
  // store's growth, which the memory check sees.
  std::int64_t pairs = 0;
  for (std::int32_t i = 0; i < nn; ++i)
    if (cols[static_cast<std::size_t>(i)] > pass.ndense) pairs += nn - i - 1;
  if (pairs > 0) {
    const base::SizedBy by("the products of the " + std::to_string(nn) +
                           " equations of the fixed part in one record (a covariable of a high order of fit in the "
                           "model takes one for each coefficient)");
    ensure_room(pairs);
  }
  LinkedListBlock& ll = linked_list;
  for (std::int32_t i = 0; i < nn; ++i) {
    const double xi = values[static_cast<std::size_t>(i)];
    ll.dia(cols[static_cast<std::size_t>(i)]) += xi * xi;
    if (cols[static_cast<std::size_t>(i)] <= pass.ndense) {
      double* row = pass.dense.data() + static_cast<std::size_t>(cols[static_cast<std::size_t>(i)] - 1) * static_cast<std::size_t>(pass.nnrow);
      for (std::int32_t j = i + 1; j < nn; ++j)
        row[cols[static_cast<std::size_t>(j)] - 1] += values[static_cast<std::size_t>(j)] * xi;
      continue;
    }
    for (std::int32_t j = i + 1; j < nn; ++j)
      rv[static_cast<std::size_t>(j)] = values[static_cast<std::size_t>(j)] * xi;
    add_to_row(cols[static_cast<std::size_t>(i)], nn - i - 1, cols.data() + i + 1, rv.data() + i + 1,
               true);
  }
}

namespace {

// Lists the coefficients of polynomial covariables beyond the orders their
// values allow for zeroing, and says so.
void hold_orders() {
  const std::vector<std::int32_t> beyond = pass.held.beyond();
  if (beyond.empty()) return;
  std::vector<bool> listed(static_cast<std::size_t>(std::max(pass.r2, 0)) + 1, false);
  for (std::int32_t k = 1; k <= mmequations.nzero; ++k) {
    const std::int32_t e = mmequations.ieqzero(k);
    if (e >= 1 && e <= pass.r2) listed[static_cast<std::size_t>(e)] = true;
  }
  for (const std::int32_t e : beyond) {
    if (e < 1 || e > pass.r2 || listed[static_cast<std::size_t>(e)]) continue;
    if (mmequations.nzero + 1 > mmequations.mmfix) increase_ieqzero();
    mmequations.nzero += 1;
    mmequations.ieqzero(mmequations.nzero) = e;
  }
  std::string text;
  for (const std::string& line : pass.held.lines()) text += line + '\n';
  screen_and_log(text);
  for (const std::string& line : pass.held.detail()) log_note(line);
}

// Zeroes the rows and columns of the equations already listed.
void zero_listed() {
  hold_orders();
  LinkedListBlock& ll = linked_list;
  // The densely accumulated rows enter the list, one insertion per row.
  for (std::int32_t i = 1; i <= pass.ndense; ++i) {
    const double* row = pass.dense.data() + static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(pass.nnrow);
    std::vector<std::int32_t>& c = pass.ivec;
    std::vector<double>& v = pass.xvec;
    c.clear();
    v.clear();
    for (std::int32_t j = i + 1; j <= pass.nnrow; ++j)
      if (row[j - 1] != 0.0) {
        c.push_back(j);
        v.push_back(row[j - 1]);
      }
    add_to_row(i, static_cast<std::int32_t>(c.size()), c.data(), v.data(), false);
  }
  pass.ndense = 0;
  pass.dense = {};
  if (options.verbose) std::cout << base::list_line("Least-squares equations of the fixed effects: elements of the data =", ll.nrczhz);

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

  pass.d0.assign(static_cast<std::size_t>(pass.nnrow) + 1, 0.0);
  for (std::int32_t i = 1; i <= pass.nnrow; ++i) pass.d0[static_cast<std::size_t>(i)] = ll.dia(i);
  // The diagonals of the group rows, before anything is eliminated.
  pass.group_d0.assign(static_cast<std::size_t>(pass.ngq), 0.0);
  for (std::int32_t a = 1; a <= pass.ngq; ++a)
    pass.group_d0[static_cast<std::size_t>(a - 1)] = ll.dia(list_row(pass.r2 + a));
}

// The block of the group rows after the fixed part: their elements in the
// list, less, where the means and covariables are carried as a border, the
// part the border explains (c_a' S^-1 c_b, border rows of nk values from
// the first sparse row on); handed to take_group_block.
void finish_groups(const double* border, const std::vector<double>* sinv, std::int32_t nk,
                   std::int32_t first_sparse) {
  const std::int32_t n = pass.ngq;
  if (n < 1) return;
  LinkedListBlock& ll = linked_list;
  const std::int32_t first = list_row(pass.r2 + 1);
  std::vector<double> m(static_cast<std::size_t>(n) * n, 0.0);
  auto put = [&](std::int32_t a, std::int32_t b, double v) {
    m[static_cast<std::size_t>(b - 1) * n + (a - 1)] = m[static_cast<std::size_t>(a - 1) * n + (b - 1)] = v;
  };
  for (std::int32_t a = 1; a <= n; ++a) {
    const std::int32_t la = first + a - 1;
    put(a, a, ll.dia(la));
    for (std::int32_t s = ll.ifirst(la); s > 0; s = ll.inext(s)) {
      const std::int32_t lb = ll.ivcol(s);
      if (lb > la && lb < first + n) put(a, lb - first + 1, ll.zhz(s));
    }
  }
  if (border != nullptr && sinv != nullptr && nk > 0) {
    for (std::int32_t a = 1; a <= n; ++a) {
      const double* ca = border + static_cast<std::size_t>(first + a - 1 - first_sparse) * static_cast<std::size_t>(nk);
      std::vector<double> w(static_cast<std::size_t>(nk), 0.0);
      for (std::int32_t i = 0; i < nk; ++i)
        for (std::int32_t j = 0; j < nk; ++j) w[static_cast<std::size_t>(i)] += (*sinv)[static_cast<std::size_t>(i + j * nk)] * ca[j];
      for (std::int32_t b = a; b <= n; ++b) {
        const double* cb = border + static_cast<std::size_t>(first + b - 1 - first_sparse) * static_cast<std::size_t>(nk);
        double explained = 0.0;
        for (std::int32_t i = 0; i < nk; ++i) explained += cb[i] * w[static_cast<std::size_t>(i)];
        put(a, b, m[static_cast<std::size_t>(b - 1) * n + (a - 1)] - explained);
      }
    }
  }
  take_group_block(m, pass.group_d0, pass.nge);
}

// Whether the pivot of list row i is no more than the rounding of its own
// diagonal: the row is a combination of the rows before it.
bool dependent_pivot(std::int32_t i, double pivot) {
  const double d = pass.d0[static_cast<std::size_t>(i)];
  return !(d > 0.0) || !(pivot > group_pivot_rounding * d);
}

// A row found dependent: listed for zeroing and reported.
void dependent_row(std::int32_t r, double pivot) {
  if (mmequations.nzero + 1 > mmequations.mmfix) increase_ieqzero();
  mmequations.nzero += 1;
  solutions.setzero(r) = true;
  mmequations.ieqzero(mmequations.nzero) = equation_of_row(r);
  // The pivot as a share of the row's diagonal: free of the units.
  const double d = pass.d0[static_cast<std::size_t>(list_row(r))];
  std::cout << base::list_line("Least squares of the fixed effects: equation", mmequations.ieqzero(mmequations.nzero),
                               "depends on those before it (pivot", d > 0.0 ? pivot / d : 0.0,
                               "of its diagonal) and is set to zero");
  if (r <= pass.r1 + pass.neq_cov) covcaution();
}

bool report_and_release() {
  if (options.verbose) {
    static const base::Format f("(1x,2(a,i6))");
    std::cout << f("Coefficient matrix fixed effects - rank =", numbers.nrankx, "  no. of rows =",
                   pass.nnrow - pass.ngq);
    for (std::int32_t k = 1; k <= mmequations.nzero; ++k)
      std::cout << base::list_line("   Zero Out", k, " Row/Column No.", mmequations.ieqzero(k));
  }
  const bool covariable_dependent = pass.covariable_dependent;
  release_store();
  return covariable_dependent;
}

// Eliminates sparse row i (list row) with pivot p: the remaining rows of the
// list get the products of its elements; the border rows too, with c.
void eliminate_sparse_row(std::int32_t i, double pivot, const double* c, std::int32_t nd_kept, double* border,
                          std::int32_t first_sparse) {
  LinkedListBlock& ll = linked_list;
  std::vector<std::int32_t>& cols = pass.ivec;
  std::vector<double>& xv = pass.xvec;
  std::vector<double>& rv = pass.rvec;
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
    for (std::int32_t b = a; b < nn; ++b) rv[static_cast<std::size_t>(b)] = s * xv[static_cast<std::size_t>(b)];
    const std::int32_t ca = cols[static_cast<std::size_t>(a)];
    ll.dia(ca) += rv[static_cast<std::size_t>(a)];
    add_to_row(ca, nn - a - 1, cols.data() + a + 1, rv.data() + a + 1, false);
    if (border != nullptr) {
      double* ba = border + static_cast<std::size_t>(ca - first_sparse) * static_cast<std::size_t>(nd_kept);
      for (std::int32_t k = 0; k < nd_kept; ++k) ba[k] += s * c[k];
    }
  }
}

// Inverse of the symmetric positive definite matrix a (n x n, by columns) in
// place; false when it is not positive definite.
bool invert_spd(std::vector<double>& a, std::int32_t n) {
  if (n == 0) return true;
  int nn = n, info = 0;
  dpotrf_("L", &nn, a.data(), &nn, &info, 1);
  if (info != 0) return false;
  dpotri_("L", &nn, a.data(), &nn, &info, 1);
  if (info != 0) return false;
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = 0; i < j; ++i)
      a[static_cast<std::size_t>(i + j * n)] = a[static_cast<std::size_t>(j + i * n)];
  return true;
}

}  // namespace

// The largest number of rows of means and covariables carried as a dense
// border, and of border elements.
constexpr std::int32_t border_rows_limit = 400;
constexpr double border_elements_limit = 2.0e8;

void eliminate_in_order();

bool bordered_elimination_fits() {
  const std::int32_t nd = list_row(pass.neq_cov);  // mean and covariable rows
  const std::int32_t ns = pass.nnrow - std::max(nd, 0);
  return nd >= 1 && nd <= border_rows_limit && static_cast<double>(nd) * ns <= border_elements_limit;
}

bool finish_pass() {
  if (!bordered_elimination_fits()) return finish_pass_direct();
  zero_listed();
  LinkedListBlock& ll = linked_list;
  numbers.nrankx = 0;
  // The rows of the means and covariables come first and are dense: each
  // meets every level it is recorded with. Eliminating them first (as the
  // rows' order asks) would fill the whole fixed part; instead they are
  // kept as a dense border. Their own dependencies are found first, in
  // their order; each later row is then tested on its pivot given all
  // earlier kept rows: its pivot among the sparse rows, p, less the part
  // explained by the border, c' S^-1 c, where S is the border block given
  // the sparse rows kept so far (held as its inverse, updated by rank one).
  // The rows found dependent are those of eliminating in the rows' order.
  const std::int32_t nd = list_row(pass.neq_cov);
  const std::int32_t ns = pass.nnrow - nd;
  const std::int32_t first_sparse = nd + 1;
  std::vector<double> g(static_cast<std::size_t>(nd) * static_cast<std::size_t>(nd), 0.0);
  std::vector<double> border_all(static_cast<std::size_t>(ns) * static_cast<std::size_t>(nd), 0.0);
  for (std::int32_t i = 1; i <= nd; ++i) {
    g[static_cast<std::size_t>((i - 1) * (nd + 1))] = ll.dia(i);
    for (std::int32_t s = ll.ifirst(i); s > 0; s = ll.inext(s)) {
      const std::int32_t j = ll.ivcol(s);
      if (j <= nd) {
        g[static_cast<std::size_t>((i - 1) + (j - 1) * nd)] = ll.zhz(s);
        g[static_cast<std::size_t>((j - 1) + (i - 1) * nd)] = ll.zhz(s);
      } else {
        border_all[static_cast<std::size_t>(j - first_sparse) * static_cast<std::size_t>(nd) + static_cast<std::size_t>(i - 1)] = ll.zhz(s);
      }
    }
  }
  // Dense rows among themselves, in order.
  const std::int32_t nzero0 = mmequations.nzero;
  std::vector<std::int32_t> found;
  std::vector<double> schur = g;
  std::vector<std::int32_t> kept;
  for (std::int32_t k = 1; k <= nd; ++k) {
    const std::int32_t r = pass.r1 + k - 1;
    if ((options.details || options.quorl) && r % 50 == 0)
      std::cout << base::list_line("LSQ: absorb row", r, pass.r2, ll.nrczhz);
    if (solutions.setzero(r)) continue;
    const auto kk = static_cast<std::size_t>((k - 1) * (nd + 1));
    const double pivot = schur[kk];
    if (dependent_pivot(k, pivot)) {
      dependent_row(r, pivot);
      found.push_back(r);
      continue;
    }
    numbers.nrankx += 1;
    kept.push_back(k);
    for (std::int32_t j = k + 1; j <= nd; ++j) {
      const double f = schur[static_cast<std::size_t>((k - 1) + (j - 1) * nd)] / pivot;
      if (f == 0.0) continue;
      for (std::int32_t i = k + 1; i <= nd; ++i)
        schur[static_cast<std::size_t>((i - 1) + (j - 1) * nd)] -= f * schur[static_cast<std::size_t>((i - 1) + (k - 1) * nd)];
    }
  }
  const auto nk = static_cast<std::int32_t>(kept.size());
  std::vector<double> sinv(static_cast<std::size_t>(nk) * static_cast<std::size_t>(nk));
  for (std::int32_t a = 0; a < nk; ++a)
    for (std::int32_t b = 0; b < nk; ++b)
      sinv[static_cast<std::size_t>(a + b * nk)] =
          g[static_cast<std::size_t>((kept[static_cast<std::size_t>(a)] - 1) + (kept[static_cast<std::size_t>(b)] - 1) * nd)];
  if (!invert_spd(sinv, nk)) {
    // The kept dense rows are too close to dependent for the border: the
    // rows are eliminated in their order instead.
    for (std::int32_t r : found) solutions.setzero(r) = false;
    mmequations.nzero = nzero0;
    eliminate_in_order();
    finish_groups(nullptr, nullptr, 0, 0);
    return report_and_release();
  }
  std::vector<double> border(static_cast<std::size_t>(ns) * static_cast<std::size_t>(nk), 0.0);
  for (std::int32_t s = 0; s < ns; ++s)
    for (std::int32_t a = 0; a < nk; ++a)
      border[static_cast<std::size_t>(s) * static_cast<std::size_t>(nk) + static_cast<std::size_t>(a)] =
          border_all[static_cast<std::size_t>(s) * static_cast<std::size_t>(nd) + static_cast<std::size_t>(kept[static_cast<std::size_t>(a)] - 1)];
  border_all = {};
  std::vector<double> w(static_cast<std::size_t>(nk));
  for (std::int32_t i = first_sparse; i <= list_row(pass.r2); ++i) {
    const std::int32_t r = pass.r1 + i - 1;
    if ((options.details || options.quorl) && r % 50 == 0)
      std::cout << base::list_line("LSQ: absorb row", r, pass.r2, ll.nrczhz);
    if (solutions.setzero(r)) continue;
    const double p = ll.dia(i);
    const double* c = border.data() + static_cast<std::size_t>(i - first_sparse) * static_cast<std::size_t>(nk);
    double explained = 0.0;
    for (std::int32_t a = 0; a < nk; ++a) {
      double v = 0.0;
      for (std::int32_t b = 0; b < nk; ++b) v += sinv[static_cast<std::size_t>(a + b * nk)] * c[b];
      w[static_cast<std::size_t>(a)] = v;
      explained += c[a] * v;
    }
    const double t = p - explained;
    if (dependent_pivot(i, t)) {
      dependent_row(r, t);
      continue;
    }
    numbers.nrankx += 1;
    for (std::int32_t b = 0; b < nk; ++b) {
      const double wb = w[static_cast<std::size_t>(b)] / t;
      if (wb == 0.0) continue;
      for (std::int32_t a = 0; a < nk; ++a) sinv[static_cast<std::size_t>(a + b * nk)] += w[static_cast<std::size_t>(a)] * wb;
    }
    eliminate_sparse_row(i, p, c, nk, border.data(), first_sparse);
  }
  finish_groups(border.data(), &sinv, nk, first_sparse);
  return report_and_release();
}

bool finish_pass_direct() {
  zero_listed();
  eliminate_in_order();
  finish_groups(nullptr, nullptr, 0, 0);
  return report_and_release();
}

void eliminate_in_order() {
  LinkedListBlock& ll = linked_list;
  // Elimination in ascending row order.
  numbers.nrankx = 0;
  std::vector<std::int32_t>& cols = pass.ivec;
  std::vector<double>& xv = pass.xvec;
  std::vector<double>& rv = pass.rvec;
  for (std::int32_t r = pass.r1; r <= pass.r2; ++r) {
    const std::int32_t i = list_row(r);
    if ((options.details || options.quorl) && r % 50 == 0)
      std::cout << base::list_line("LSQ: absorb row", r, pass.r2, ll.nrczhz);
    if (solutions.setzero(r)) continue;
    const double pivot = ll.dia(i);
    if (dependent_pivot(i, pivot)) {
      dependent_row(r, pivot);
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

}

}  // namespace lsqfixed

namespace lsqfixed {

namespace {

// The design rows of the records of the subject read last (datavecs):
// appended to rows and values, their counts to counts, each row prepared.
struct DesignRows {
  std::int32_t first = 0;  // the first subject
  std::vector<std::int32_t> records;  // per subject
  std::vector<std::int32_t> counts, rows;
  std::vector<double> values;
  std::vector<std::int32_t> r;
  std::vector<double> v;
  // The values of the coefficients of order 1 of the polynomial
  // covariables (HeldOrders), by scope.
  std::vector<std::pair<std::int32_t, double>> notes;

  void clear(std::int32_t first_subject) {
    first = first_subject;
    notes.clear();
    records.clear();
    counts.clear();
    rows.clear();
    values.clear();
  }
  void add_subject() {
    const DatavecsBlock& d = datavecs;
    records.push_back(d.nobs);
    for (std::int32_t i = 1; i <= d.nobs; ++i) {
      const std::int32_t q = d.ynq(i);
      const std::int32_t c = i;  // every record has its own design column
      r.clear();
      v.clear();
      for (std::int32_t k = 1; k <= numbers.nfix(q); ++k) {
        const std::int32_t pos = d.ieqnr(k, c);
        if (pos < 1) continue;  // no equation for this slot
        r.push_back(d.jvec(pos));
        v.push_back(1.0);
      }
      for (std::int32_t k = 1; k <= numbers.nfr(q); ++k) {
        const double x = d.xcov(k, c);
        if (const std::int32_t s = pass.held.scope_of(d.icov(k, c)); s >= 0) notes.emplace_back(s, x);
        if (x == 0.0) continue;
        r.push_back(d.icov(k, c));
        v.push_back(x);
      }
      if (model.mean(q)) {
        r.push_back(mean_row(q));
        v.push_back(1.0);
      }
      // The groups' rows: the record's proportions of each group, in the
      // row of its trait's coefficient of the groups' effect.
      if (pass.nge > 0) {
        const std::int32_t g = geneticgroups.krndggrp, j = model.kranno(g, q);
        if (j >= 1)
          for (std::int32_t k = 1; k <= d.ngg1; ++k)
            if (d.genprops(k) != 0.0) {
              r.push_back(pass.r2 + group_row(d.ieqgen(k), model.iqrun(q, j)));
              v.push_back(d.genprops(k));
            }
      }
      // The groups treated as fixed: the proportions of the record's
      // animals.
      if (pass.ngq > pass.nge) add_fixed_level_entries(q, c, pass.r2 + pass.nge, r, v);
      prepare_row(r, v);
      counts.push_back(static_cast<std::int32_t>(r.size()));
      rows.insert(rows.end(), r.begin(), r.end());
      values.insert(values.end(), v.begin(), v.end());
    }
  }
  // Adds the rows to X'X; shows the progress lines of the subjects that
  // their reading in a team left out, where they come in one thread.
  void apply(bool progress) const {
    for (const auto& [s, x] : notes) pass.held.add(s, x);
    std::size_t at = 0, record = 0;
    const std::int32_t every = datavecs.ndprint;
    for (std::size_t s = 0; s < records.size(); ++s) {
      const std::int32_t isub = first + static_cast<std::int32_t>(s);
      if (progress && options.verbose && every > 0 && isub % every == 0)
        std::cout << base::list_line("   subject at:", isub);
      for (std::int32_t k = 0; k < records[s]; ++k, ++record) {
        const std::int32_t n = counts[record];
        add_prepared_row(rows.data() + at, values.data() + at, n);
        at += static_cast<std::size_t>(n);
      }
    }
  }
};

}  // namespace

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
  // The subjects are read, and their design rows made, chunk by chunk by a
  // team of threads; the rows are added to X'X in the order of the
  // records, so the sums are those of one thread.
  const std::int32_t nchunks = recoded_by_threads() && numbers.nsubject > recoded_chunk_subjects ? recoded_chunks() : 0;
  const int team = nchunks > 1 ? base::parallel_team(nchunks) : 1;
  if (team > 1) {
    const std::int32_t round = std::min<std::int32_t>(nchunks, 16 * team);
    std::vector<lsqfixed::DesignRows> made(static_cast<std::size_t>(round));
    for (std::int32_t c0 = 0; c0 < nchunks; c0 += round) {
      const std::int32_t c1 = std::min(nchunks, c0 + round);
      std::exception_ptr fault;
#pragma omp parallel num_threads(team)
      {
        try {
          ChunkReader reader;
#pragma omp for schedule(dynamic, 1)
          for (std::int32_t c = c0; c < c1; ++c) {
            lsqfixed::DesignRows& m = made[static_cast<std::size_t>(c - c0)];
            const auto [first, last] = reader.start(c);
            m.clear(first);
            for (std::int32_t isub = first; isub <= last; ++isub) {
              get_recdata(isub, 52, 53);
              m.add_subject();
            }
            reader.finish(c);
          }
        } catch (...) {
#pragma omp critical(lsq_fixed_fault)
          if (!fault) fault = std::current_exception();
        }
      }
      if (fault) std::rethrow_exception(fault);
      for (std::int32_t c = c0; c < c1; ++c) made[static_cast<std::size_t>(c - c0)].apply(true);
    }
  } else {
    lsqfixed::DesignRows m;
    for (std::int32_t isub = 1; isub <= numbers.nsubject; ++isub) {
      get_recdata(isub, 52, 53);
      m.clear(isub);
      m.add_subject();
      m.apply(false);
    }
  }
  const bool covariable_dependent = lsqfixed::finish_pass();
  deall_recdata(52, 53);
  if (covariable_dependent) refuse_too_high_polynomials();
  if (options.verbose) std::cout << base::list_line("Least-squares pass over the fixed effects done");
}

}  // namespace tarsil
