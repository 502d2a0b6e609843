// The matrix-inversion mode: a symmetric matrix given element by element
// in a text file (row, column, value a line) is inverted and the inverse
// written to <input>.inv, in full storage (pivoting sweeps, LAPACK in
// rectangular full packed storage, or an eigen decomposition with a floor on
// the eigenvalues) or in sparse storage (fill-reducing order, sparse
// Cholesky factor and the elements of the inverse within its pattern).
#include "modes/inverse_only.h"

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/mmmrows.h"
#include "equations/ordering/eqnorders.h"
#include "linalg/blas_lapack.h"
#include "linalg/ggsfct.h"
#include "linalg/linkedlist.h"
#include "linalg/qjroutines.h"
#include "linalg/takahashi.h"
#include "modes/inverse/inversion.h"
#include "services/trzroutines.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/iinversion.h"
#include "state/linked_list.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

// ---- Kernels ----------------------------------------------------------------

SweepNotes dqjyhf(std::vector<double>& a, const std::vector<std::int32_t>& order, double& logdet, double zero,
                  std::int32_t& rank, std::int32_t n, bool notes) {
  logdet = 0.0;
  rank = 0;
  SweepNotes found;
  if (n < 1) return found;
  const std::int64_t nn = n;
  // Element (i, j), i <= j, at a[start[i] + j - 1]: start[i] = pos(i, i) - i.
  std::vector<std::int64_t> start(static_cast<std::size_t>(n) + 1);
  for (std::int64_t i = 1; i <= nn; ++i) start[static_cast<std::size_t>(i)] = half_pos(i, i, nn) - i;
  auto el = [&](std::int32_t i, std::int32_t j) -> double& {
    return a[static_cast<std::size_t>(start[static_cast<std::size_t>(i)] + j - 1)];
  };
  std::vector<double> d(static_cast<std::size_t>(n) + 1), v(static_cast<std::size_t>(n) + 1);
  for (std::int32_t i = 1; i <= n; ++i) d[static_cast<std::size_t>(i)] = el(i, i);
  std::vector<std::int32_t> flagged;
  flagged.reserve(static_cast<std::size_t>(n));
  std::vector<char> done(static_cast<std::size_t>(n) + 1, 0);
  std::int32_t positive = 0, dropped = 0;
  for (std::int32_t k = 1; k <= n; ++k) {
    if (k % 1000 == 0) std::cout << base::list_line(" inverse - at row ", k, n);
    std::int32_t r = 0;
    if (order.empty()) {
      // The row of the largest remaining diagonal in size; the first wins a tie.
      double largest = -1.0;
      for (std::int32_t i = 1; i <= n; ++i)
        if (!done[static_cast<std::size_t>(i)] && (r == 0 || std::abs(d[static_cast<std::size_t>(i)]) > largest)) {
          r = i;
          largest = std::abs(d[static_cast<std::size_t>(i)]);
        }
    } else {
      r = order[static_cast<std::size_t>(k - 1)];
    }
    done[static_cast<std::size_t>(r)] = 1;
    const double delta = d[static_cast<std::size_t>(r)];
    if (std::abs(delta) > zero) {
      if (delta > 0) {
        ++positive;
        logdet += std::log(delta);
      }
      const double s = 1.0 / delta;
      flagged.clear();
      for (std::int32_t i = 1; i <= n; ++i) {
        const double x = i < r ? el(i, r) : (i > r ? el(r, i) : 0.0);
        v[static_cast<std::size_t>(i)] = x;
        if (x != 0.0 || std::isnan(x)) flagged.push_back(i);
      }
      for (std::size_t fi = 0; fi < flagged.size(); ++fi) {
        const std::int32_t i = flagged[fi];
        const double vi = v[static_cast<std::size_t>(i)];
        const double w = vi * s;
        d[static_cast<std::size_t>(i)] -= vi * w;
        const std::int64_t base = start[static_cast<std::size_t>(i)] - 1;
        for (std::size_t fj = fi + 1; fj < flagged.size(); ++fj) {
          const std::int32_t j = flagged[fj];
          a[static_cast<std::size_t>(base + j)] -= w * v[static_cast<std::size_t>(j)];
        }
        if (i < r) {
          el(i, r) = w;
        } else {
          el(r, i) = w;
        }
      }
      d[static_cast<std::size_t>(r)] = -s;
    } else {
      ++dropped;
      // Row r against the rows still to come: a positive semi-definite
      // remainder with a pivot within zero has elements of at most
      // sqrt(zero |d(i)|); a larger one makes the matrix of a rank above
      // what the pivots find.
      if (found.coupled == 0)
        for (std::int32_t i = 1; i <= n; ++i) {
          if (i == r || done[static_cast<std::size_t>(i)]) continue;
          const double x = i < r ? el(i, r) : el(r, i);
          if (x * x > 4.0 * zero * std::max(std::abs(d[static_cast<std::size_t>(i)]), zero)) {
            found.coupled = r;
            found.partner = i;
            break;
          }
        }
      d[static_cast<std::size_t>(r)] = 0.0;
      for (std::int32_t i = 1; i < r; ++i) el(i, r) = 0.0;
      for (std::int32_t j = r + 1; j <= n; ++j) el(r, j) = 0.0;
    }
  }
  for (std::int32_t i = 1; i <= n; ++i) el(i, i) = d[static_cast<std::size_t>(i)];
  for (double& x : a) x = -x;
  rank = n - dropped;
  found.positive = positive;
  if (positive != rank && notes) {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, " Matrix had negative pivots - determinant set to zero");
    errl.set(2, base::list_line("... rank & size of matrix  =", rank, n));
    errl.set(3, base::list_line("... no. of positive pivots =", positive));
    write_errlines(1, 3, false);
  }
  if (positive != rank) logdet = 0.0;
  return found;
}

std::vector<std::int32_t> rev_order(const std::vector<double>& a, std::int32_t n) {
  std::vector<std::int32_t> noff(static_cast<std::size_t>(n) + 1, 0);
  std::int64_t pos = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      const double x = a[static_cast<std::size_t>(pos++)];
      if (j > i && (x != 0.0 || std::isnan(x))) {
        ++noff[static_cast<std::size_t>(i)];
        ++noff[static_cast<std::size_t>(j)];
      }
    }
  std::vector<std::int32_t> nord, nnew;
  nord.reserve(static_cast<std::size_t>(n));
  nnew.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t c = noff[static_cast<std::size_t>(i)];
    if (!nord.empty() && c < nord.back()) {
      const auto at = std::lower_bound(nord.begin(), nord.end(), c);  // first entry >= c
      const auto k = at - nord.begin();
      nord.insert(at, c);
      nnew.insert(nnew.begin() + k, i);
    } else {
      nord.push_back(c);
      nnew.push_back(i);
    }
  }
  return nnew;
}

// ---- The run ------------------------------------------------------------------

namespace inverse_only_internal {

struct Run {
  std::string name;  // the matrix file
  std::int32_t nrec = 0, maxrow = 0, maxcol = 0, n = 0;
  std::int32_t capacity = 0;
  std::vector<double> matrix;
  // The scale of each row (1..n) of the matrix as read, row_scales: every
  // pivot, rank and element too small to write is judged on the matrix
  // times them, which has a unit diagonal.
  std::vector<double> scale;
  bool has_rank = false;  // the option finds the rank (nrank, also when 0)
  std::int32_t nrank = 0;
  double det = 0.0;
  // The eigen option: the floor taken, and whether the inverse is that of
  // the matrix with its eigenvalues raised to it.
  double floor = 0.0;
  bool floored = false;
};
Run run;

[[noreturn]] void stop_lines(std::int32_t count) {
  write_errlines(1, count, true);
  throw ProgrammedStop("exit");  // not reached
}

// One record of the matrix file: row, column and value. Lines that hold
// nothing, and lines beginning with the comment symbol, are passed over; a
// record that does not give a row and a column of at least 1 and a value,
// or gives more, stops the run with the file and the line.
bool next_element(base::FreeReader& in, std::int32_t& i, std::int32_t& j, double& x, bool values) {
  if (!in.next_record(base::FreeReader::Comments::skipped)) return false;
  in.require_items(values ? 3 : 2);
  if (in.item_count() > 3)
    in.fail(std::to_string(in.item_count()) + " values where an element needs 3: give row, column and value on each line");
  i = in.item_int32(1);
  j = in.item_int32(2);
  if (i < 1) in.fail_item(1, "a row no. must be at least 1");
  if (j < 1) in.fail_item(2, "a column no. must be at least 1");
  x = values ? in.item_real(3) : 0.0;
  return true;
}

// The line of the first element of the matrix file at (i, j) or, with
// either_triangle, at (j, i).
std::int64_t first_line_of(std::int32_t i, std::int32_t j, bool either_triangle) {
  base::FreeReader in(run.name);
  std::int32_t a = 0, b = 0;
  double x = 0;
  while (next_element(in, a, b, x, true))
    if ((a == i && b == j) || (either_triangle && a == j && b == i)) return in.line_number();
  return 0;
}

// The elements met so far, two marks per position of one triangle (given
// as row >= column, given as row < column): an element given twice, or in
// both triangles with other values, stops the run with the file and the
// two lines, as neither may silently win.
class GivenElements {
 public:
  explicit GivenElements(std::int64_t positions) {
    reported_alloc("GIVEN", {positions}, [&] { marks_.assign(static_cast<std::size_t>(positions / 4 + 1), 0); });
  }
  // Element (i, j) of value x read on line at position p (from 0), held the
  // value there so far.
  void add(std::int64_t p, std::int32_t i, std::int32_t j, double x, double held, std::int64_t line) {
    const int own = i >= j ? 0 : 1;
    std::uint8_t& m = marks_[static_cast<std::size_t>(p / 4)];
    const int shift = static_cast<int>(p % 4) * 2;
    if (m & (1 << (shift + own))) {
      refuse("gives the element " + std::to_string(i) + " " + std::to_string(j) + " twice (lines " +
                 std::to_string(first_line_of(i, j, false)) + " and " + std::to_string(line) + ")",
             "give each element once: one triangle, or both with equal values");
    }
    if ((m & (1 << (shift + 1 - own))) && !(held == x)) {
      refuse("gives the elements " + std::to_string(j) + " " + std::to_string(i) + " and " + std::to_string(i) + " " +
                 std::to_string(j) + " other values (lines " + std::to_string(first_line_of(j, i, false)) + " and " +
                 std::to_string(line) + ")",
             "the matrix is symmetric: give one triangle, or both with equal values");
    }
    m = static_cast<std::uint8_t>(m | (1 << (shift + own)));
  }

 private:
  [[noreturn]] void refuse(const std::string& what, const std::string& remedy) {
    errorlines.errl.put(1, "INVERSE - the matrix file \"" + run.name + "\" " + what);
    errorlines.errl.put(2, "   " + remedy);
    stop_lines(2);
  }
  std::vector<std::uint8_t> marks_;
};

void first_pass() {
  base::FreeReader in(run.name);
  std::int32_t i = 0, j = 0;
  double x = 0;
  while (next_element(in, i, j, x, true)) {
    ++run.nrec;
    if (options.verbose && run.nrec % 50000 == 0) std::cout << base::list_line("Reading matrix: at element", run.nrec);
    run.maxrow = std::max(run.maxrow, i);
    run.maxcol = std::max(run.maxcol, j);
  }
  run.n = std::max(run.maxrow, run.maxcol);
  if (run.nrec == 0) {
    errorlines.errl.put(1, "INVERSE - the matrix file \"" + run.name + "\" holds no element (row, column, value)");
    stop_lines(1);
  }
}

// The output file <input>.inv or <input>.new.
std::string out_name(const char* ext) { return run.name + ext; }

// ---- Units of the matrix

// The scale s(i) of each row i = 1..n of the symmetric matrix whose element
// (i, j) el(i, j) gives: 1 over the square root of the absolute diagonal
// element, so that the matrix s(i) a(i, j) s(j) has a unit diagonal and is
// the same for the matrix in any units of its rows. A row whose diagonal is
// 0 takes the scale that gives its largest element against the rows scaled
// by their diagonal a size of 1, or, with none of those, 1 over the square
// root of its largest element; an empty row, and a diagonal that is not a
// finite number, keep 1.
template <class Element>
std::vector<double> row_scales(std::int32_t n, Element el) {
  std::vector<double> s(static_cast<std::size_t>(n) + 1, 1.0);
  std::vector<char> by_diagonal(static_cast<std::size_t>(n) + 1, 0);
  for (std::int32_t i = 1; i <= n; ++i) {
    const double d = std::abs(el(i, i));
    if (d > 0.0 && std::isfinite(d)) {
      s[static_cast<std::size_t>(i)] = 1.0 / std::sqrt(d);
      by_diagonal[static_cast<std::size_t>(i)] = 1;
    }
  }
  for (std::int32_t i = 1; i <= n; ++i) {
    if (by_diagonal[static_cast<std::size_t>(i)] || std::isnan(el(i, i))) continue;
    double against = 0.0, own = 0.0;
    for (std::int32_t j = 1; j <= n; ++j) {
      const double x = std::abs(el(i, j));
      if (j == i || !std::isfinite(x)) continue;
      own = std::max(own, x);
      if (by_diagonal[static_cast<std::size_t>(j)]) against = std::max(against, x * s[static_cast<std::size_t>(j)]);
    }
    if (against > 0.0)
      s[static_cast<std::size_t>(i)] = 1.0 / against;
    else if (own > 0.0)
      s[static_cast<std::size_t>(i)] = 1.0 / std::sqrt(own);
  }
  return s;
}

// The half-stored matrix times the scales from both sides, in place.
void scale_half(std::vector<double>& a, const std::vector<double>& s, std::int32_t n) {
  std::size_t pos = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double si = s[static_cast<std::size_t>(i)];
    for (std::int32_t j = i; j <= n; ++j) a[pos++] *= si * s[static_cast<std::size_t>(j)];
  }
}

// The generalised inverse G of the scaled matrix B = S A S back to the
// units of A (S G S, an inverse of A where G is one of B), and the log
// determinant of the pivoted rows of B to that of A (less 2 log s(i) for
// each: the rows of a dropped pivot hold nothing but zeros), unless the
// sweep gave it up (kept false: it stays 0).
void unscale_inverse(std::vector<double>& a, const std::vector<double>& s, std::int32_t n, double& logdet,
                     bool kept) {
  std::vector<char> pivoted(static_cast<std::size_t>(n) + 1, 0);
  std::size_t pos = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j)
      if (a[pos++] != 0.0) pivoted[static_cast<std::size_t>(i)] = pivoted[static_cast<std::size_t>(j)] = 1;
  scale_half(a, s, n);
  if (!kept) return;
  for (std::int32_t i = 1; i <= n; ++i)
    if (pivoted[static_cast<std::size_t>(i)]) logdet -= 2.0 * std::log(s[static_cast<std::size_t>(i)]);
}

void get_fmatrix() {
  const bool lap = iinversion.invmode == "LAP";
  if (!lap) densemme.how_factor = "direct";
  const std::int32_t limit = lap ? 90000 : 70000;
  if (run.n > limit) {
    errorlines.errl.put(1, " ... too many rows/columns for full-stored inversion");
    errorlines.errl.set(2, base::list_line("     current limit is set to: ", limit));
    stop_lines(2);
  }
  const std::int64_t n = run.n;
  const std::int64_t size = n * (n + 1) / 2;
  reported_alloc("MATRIX", {size}, [&] { run.matrix.assign(static_cast<std::size_t>(size), 0.0); });
  base::FreeReader in(run.name);
  std::int32_t i = 0, j = 0;
  double x = 0;
  GivenElements given(size);
  while (next_element(in, i, j, x, true)) {
    const std::int64_t p = (lap ? rfp_pos(i, j, n) : half_pos(i, j, n)) - 1;
    double& held = run.matrix[static_cast<std::size_t>(p)];
    given.add(p, i, j, x, held, in.line_number());
    held = x;
  }
}

// ---- Sparse storage

void get_spmatrix() {
  LinkedListBlock& ll = linked_list;
  const std::int32_t n = run.n;
  if (!ll.ifirst.allocated()) {
    try {
      ll.ifirst.allocate(n + 1);
      orders.invprm.allocate(n);
      orders.ivperm.allocate(n);
    } catch (const ProgrammedStop&) {
      throw ProgrammedStop("alloc ifirst");
    }
    reported_alloc("INEXT", {run.capacity}, [&] { ll.inext.allocate(std::max(run.capacity, 1)); });
    reported_alloc("IVCOL", {run.capacity}, [&] { ll.ivcol.allocate(std::max(run.capacity, 1)); });
    ll.lmxcol = static_cast<std::int32_t>(ll.ivcol.size());
    ll.lmx1st = n + 1;
  }
  ll.ifirst.fill(0);
  ll.inext.fill(0);
  ll.ivcol.fill(0);
  ll.nrczhz = 0;
  base::FreeReader in(run.name);
  std::int32_t i = 0, j = 0;
  double x = 0;
  const double none[1] = {0.0};
  while (next_element(in, i, j, x, false)) {
    if (i == j) continue;
    const std::int32_t col[1] = {std::min(i, j)};
    lnkzhz(std::max(i, j), 1, col, none, false);
  }
  numbers.nsrow = n;
}

// The symmetric adjacency structure of the pattern in the row linked list,
// in place: row i's neighbours at ivcol(ifirst(i) .. ifirst(i+1) - 1),
// first its own columns below i, then the rows above i that hold i.
void build_adj(std::int32_t n) {
  LinkedListBlock& ll = linked_list;
  sort_lnklst(n, static_cast<std::int32_t>(ll.inext.size()), ll.ifirst, ll.inext, ll.ivcol);
  const std::int64_t m = ll.ifirst(n + 1) - 1;
  const std::int64_t need = 2 * (static_cast<std::int64_t>(n) + m);
  if (need > std::numeric_limits<std::int32_t>::max() - 1) {
    errorlines.errl.put(1, "INVERSE - the pattern of the matrix is too large for the ordering:");
    errorlines.errl.set(2, base::list_line("   room needed =", static_cast<long long>(need), " (at most 2147483646)"));
    stop_lines(2);
  }
  if (ll.ivcol.size() < need) {
    base::Vec<std::int32_t> grown("ivcol");
    reported_alloc("IVCOL", {need}, [&] { grown.allocate(need); });
    grown.fill(0);
    for (std::int64_t p = 1; p <= m; ++p) grown(p) = ll.ivcol(p);
    ll.ivcol.swap(grown);
  }
  // own(i): the columns below i that row i holds; mirror(t): the rows below
  // t that hold t, which row t receives after its own columns.
  std::vector<std::int64_t> own(static_cast<std::size_t>(n) + 1), mirror(static_cast<std::size_t>(n) + 1, 0),
      start(static_cast<std::size_t>(n) + 2);
  for (std::int32_t i = 1; i <= n; ++i) own[static_cast<std::size_t>(i)] = ll.ifirst(i + 1) - ll.ifirst(i);
  for (std::int64_t p = 1; p <= m; ++p) ++mirror[static_cast<std::size_t>(ll.ivcol(p))];
  start[1] = 1;
  for (std::int32_t i = 1; i <= n; ++i)
    start[static_cast<std::size_t>(i) + 1] =
        start[static_cast<std::size_t>(i)] + own[static_cast<std::size_t>(i)] + mirror[static_cast<std::size_t>(i)];
  // Spread the rows, the last first: a row only moves up, past its own
  // old positions, onto room that the rows after it have left.
  for (std::int32_t i = n; i >= 1; --i) {
    const std::int64_t old = ll.ifirst(i), shift = start[static_cast<std::size_t>(i)] - old;
    for (std::int64_t p = old + own[static_cast<std::size_t>(i)] - 1; p >= old; --p) ll.ivcol(p + shift) = ll.ivcol(p);
  }
  for (std::int32_t i = 1; i <= n + 1; ++i) ll.ifirst(i) = static_cast<std::int32_t>(start[static_cast<std::size_t>(i)]);
  std::vector<std::int64_t> fill(static_cast<std::size_t>(n) + 1);
  for (std::int32_t i = 1; i <= n; ++i)
    fill[static_cast<std::size_t>(i)] = start[static_cast<std::size_t>(i)] + own[static_cast<std::size_t>(i)] - 1;
  for (std::int32_t q = 1; q <= n; ++q)
    for (std::int64_t p = start[static_cast<std::size_t>(q)]; p < start[static_cast<std::size_t>(q)] + own[static_cast<std::size_t>(q)]; ++p) {
      const std::int32_t t = ll.ivcol(p);
      ll.ivcol(++fill[static_cast<std::size_t>(t)]) = q;
    }
}

// Off-diagonal positions of the Cholesky factor of the adjacency structure
// under the order (elimination tree and row subtrees, in time and memory
// proportional to the pattern and the factor).
std::int64_t factor_size(std::int32_t n) {
  const LinkedListBlock& ll = linked_list;
  std::vector<std::int32_t> parent(static_cast<std::size_t>(n) + 1, 0), ancestor(static_cast<std::size_t>(n) + 1, 0),
      mark(static_cast<std::size_t>(n) + 1, 0);
  for (std::int32_t k = 1; k <= n; ++k) {
    const std::int32_t node = orders.ivperm(k);
    for (std::int64_t p = ll.ifirst(node); p < ll.ifirst(node + 1); ++p) {
      std::int32_t i = orders.invprm(ll.ivcol(p));
      while (i != 0 && i < k) {
        const std::int32_t next = ancestor[static_cast<std::size_t>(i)];
        ancestor[static_cast<std::size_t>(i)] = k;
        if (next == 0) parent[static_cast<std::size_t>(i)] = k;
        i = next;
      }
    }
  }
  std::int64_t total = 0;
  for (std::int32_t k = 1; k <= n; ++k) {
    mark[static_cast<std::size_t>(k)] = k;
    const std::int32_t node = orders.ivperm(k);
    for (std::int64_t p = ll.ifirst(node); p < ll.ifirst(node + 1); ++p) {
      std::int32_t j = orders.invprm(ll.ivcol(p));
      while (j != 0 && j < k && mark[static_cast<std::size_t>(j)] != k) {
        mark[static_cast<std::size_t>(j)] = k;
        ++total;
        j = parent[static_cast<std::size_t>(j)];
      }
    }
  }
  return total;
}

void get_spmatrix2() {
  sparse.xspars.fill(0.0);
  sparse.dia.fill(0.0);
  base::FreeReader in(run.name);
  std::int32_t i = 0, j = 0;
  double x = 0;
  const std::int64_t n = run.n;
  GivenElements given(n + static_cast<std::int64_t>(sparse.xspars.size()));
  while (next_element(in, i, j, x, true)) {
    const std::int32_t a = orders.ieqnew(i);
    if (i == j) {
      given.add(a - 1, i, j, x, sparse.dia(a), in.line_number());
      sparse.dia(a) = x;
      continue;
    }
    const std::int32_t b = orders.ieqnew(j);
    const std::int64_t p = isplok(a, b);
    if (p == 0) {
      errorlines.errl.set(1, base::list_line("ERROR: no space for element", i, j, a, b));
      stop_lines(1);
    }
    given.add(n + p - 1, i, j, x, sparse.xspars(p), in.line_number());
    sparse.xspars(p) = x;
  }
}

void sparse_branch() {
  const std::int32_t n = run.n;
  build_adj(n);
  if (!orders.ieqnew.allocated()) orders.ieqnew.allocate(n);
  bool preselected = false;
  assign_order(n, preselected);
  std::int32_t nofsub = 0;
  find_order(nofsub);
  get_spmatrix();
  build_adj(n);
  linked_list.inext.deallocate();
  // The subscripts of the factor never outnumber its positions: sized from
  // the exact count, the symbolic factorisation always has room.
  const std::int64_t positions = factor_size(n);
  const std::int64_t room = std::max<std::int64_t>(positions, 1);
  if (room > std::numeric_limits<std::int32_t>::max() - 1) {
    errorlines.errl.put(1, "INVERSE - the Cholesky factor of the matrix has too many elements:");
    errorlines.errl.set(2, base::list_line("   off-diagonal positions =", static_cast<long long>(positions)));
    stop_lines(2);
  }
  sparse.maxsub = static_cast<std::int32_t>(room);
  // One column beyond the matrix, without elements: the sparse inverse
  // takes its last row and column for the right-hand sides.
  reported_alloc("IXSUB", {sparse.maxsub}, [&] {
    sparse.ixvec1.allocate(n + 2);
    sparse.ixvec2.allocate(n + 2);
    sparse.ixsub.allocate(sparse.maxsub);
  });
  sparse.ixvec1.fill(0);
  sparse.ixvec2.fill(0);
  sparse.ixsub.fill(0);
  std::int32_t flag = 0;
  ssmbfct(n, linked_list.ifirst.data(), linked_list.ivcol.data(), orders.ivperm.data(), orders.invprm.data(),
          sparse.ixvec1.data(), sparse.maxlnz, sparse.ixvec2.data(), sparse.ixsub.data(), sparse.maxsub, flag);
  linked_list.ifirst.deallocate();
  linked_list.ivcol.deallocate();
  if (sparse.maxsub < sparse.ixsub.size()) {
    // Keep only the subscripts used.
    base::Vec<std::int32_t> used(std::max(sparse.maxsub, 1), "ixsub");
    for (std::int64_t p = 1; p <= sparse.maxsub; ++p) used(p) = sparse.ixsub(p);
    sparse.ixsub.swap(used);
  }
  sparse.ixvec1(n + 2) = sparse.ixvec1(n + 1);
  sparse.ixvec2(n + 2) = sparse.ixvec2(n + 1);
  const double nnops = opscount(n, sparse.ixvec1.data());
  std::cout << "    Sparse factor         = " << sparse.maxlnz << " elements, " << sparse.maxsub << " subscripts, "
            << static_cast<long long>(nnops) << " operations\n";
  reported_alloc("XSPARS", {sparse.maxlnz}, [&] {
    sparse.xspars.allocate(std::max<std::int64_t>(sparse.maxlnz, 1));
    sparse.dia.allocate(n + 1);
  });
  for (std::int32_t i = 1; i <= n; ++i) orders.ieqnew(i) = orders.invprm(i);
  get_spmatrix2();
  // Factorised with a unit diagonal (each row and column times 1 over the
  // square root of its diagonal element, where that is positive), so that
  // the pivots are judged relative to the matrix; the inverse is taken back
  // to the units of the matrix afterwards.
  std::vector<double> scale(static_cast<std::size_t>(n) + 2, 1.0);
  for (std::int32_t j = 1; j <= n; ++j) {
    const double d = sparse.dia(j);
    if (d > 0.0 && std::isfinite(d)) scale[static_cast<std::size_t>(j)] = 1.0 / std::sqrt(d);
  }
  // Times the scales from both sides: the matrix before the factor, its
  // inverse after the sparse inverse (Z = S Zs S).
  auto scale_both_sides = [&] {
    for (std::int32_t j = 1; j <= n; ++j) {
      const double sj = scale[static_cast<std::size_t>(j)];
      sparse.dia(j) *= sj * sj;
      std::int64_t t = sparse.ixvec2(j);
      for (std::int64_t p = sparse.ixvec1(j); p < sparse.ixvec1(j + 1); ++p, ++t)
        sparse.xspars(p) *= sj * scale[static_cast<std::size_t>(sparse.ixsub(t))];
    }
  };
  scale_both_sides();
  std::int32_t ierror = 0;
  ggsfct(0, n, sparse.ixvec1, sparse.xspars, sparse.ixvec2, sparse.ixsub, sparse.dia, ierror, numbers.zero,
         options.verbose);
  if (ierror != 0) {
    errorlines.errl.put(1, "***** ERROR in sparse matrix factorisation ");
    errorlines.errl.put(2, "      matrix is not positive definite !!!");
    std::string zero = base::list_line(numbers.zero);
    zero.pop_back();
    errorlines.errl.put(3, "      the pivot of row " + std::to_string(orders.ivperm(ierror)) + " of \"" + run.name +
                               "\" is not above the operational zero" + zero + " times its diagonal;");
    errorlines.errl.put(4, "      --invspa inverts positive definite matrices only: give --invert or --invrev for a");
    errorlines.errl.put(5, "      generalised inverse of a singular matrix");
    stop_lines(5);
  }
  // The inverse within the factor's pattern, through the project's sparse
  // inverse: the empty column n + 1 stands for its right-hand sides.
  sparse.dia(n + 1) = 1.0;
  solutions.solns.deallocate();
  solutions.solns.allocate(n + 1);
  takaha_inverse(n + 1);
  scale_both_sides();
  std::cout << "    Sparse inverse formed = its elements within the pattern of the factor, " << n << " rows\n";
}

// How the matrix is inverted, in words, for its option.
std::string inversion_method(const std::string& mode) {
  if (mode == "REV") return "pivots on the diagonal in reverse order";
  if (mode == "EIG") return "eigen-decomposition";
  if (mode == "LAP") return "Cholesky factor in packed storage (LAPACK)";
  if (mode == "SPA") return "sparse Cholesky factor, the inverse within its pattern";
  return "pivots on the largest diagonal element";
}

// The sparse inverse in the numbering of the file: for each row r, the
// elements (r, s), s < r, of the factor's pattern in ascending s, then the
// diagonal. Built from the factor's columns, each element once.
void write_sparse(base::TextOutFile& out) {
  const std::int32_t n = run.n;
  std::vector<std::int64_t> start(static_cast<std::size_t>(n) + 2, 0);
  for (std::int32_t j = 1; j <= n; ++j) {
    std::int64_t t = sparse.ixvec2(j);
    for (std::int64_t p = sparse.ixvec1(j); p < sparse.ixvec1(j + 1); ++p, ++t) {
      const std::int32_t a = orders.ivperm(sparse.ixsub(t)), b = orders.ivperm(j);
      ++start[static_cast<std::size_t>(std::max(a, b)) + 1];
    }
  }
  for (std::int32_t r = 1; r <= n + 1; ++r) start[static_cast<std::size_t>(r)] += start[static_cast<std::size_t>(r) - 1];
  const std::int64_t total = start[static_cast<std::size_t>(n) + 1];
  std::vector<std::int32_t> col(static_cast<std::size_t>(total));
  std::vector<std::int64_t> where(static_cast<std::size_t>(total));
  std::vector<std::int64_t> fill(start.begin(), start.end());
  for (std::int32_t j = 1; j <= n; ++j) {
    std::int64_t t = sparse.ixvec2(j);
    for (std::int64_t p = sparse.ixvec1(j); p < sparse.ixvec1(j + 1); ++p, ++t) {
      const std::int32_t a = orders.ivperm(sparse.ixsub(t)), b = orders.ivperm(j);
      const std::int64_t at = fill[static_cast<std::size_t>(std::max(a, b))]++;
      col[static_cast<std::size_t>(at)] = std::min(a, b);
      where[static_cast<std::size_t>(at)] = p;
    }
  }
  std::vector<std::int64_t> idx;
  std::int64_t count = 0;
  for (std::int32_t r = 1; r <= n; ++r) {
    const std::int64_t b = start[static_cast<std::size_t>(r)], e = start[static_cast<std::size_t>(r) + 1];
    idx.resize(static_cast<std::size_t>(e - b));
    for (std::int64_t k = b; k < e; ++k) idx[static_cast<std::size_t>(k - b)] = k;
    std::sort(idx.begin(), idx.end(),
              [&](std::int64_t x, std::int64_t y) { return col[static_cast<std::size_t>(x)] < col[static_cast<std::size_t>(y)]; });
    for (std::int64_t k : idx) {
      out << base::list_line(r, col[static_cast<std::size_t>(k)], sparse.xspars(where[static_cast<std::size_t>(k)]));
      ++count;
    }
    out << base::list_line(r, r, sparse.dia(orders.ieqnew(r)));
    ++count;
  }
  std::cout << base::list_line("   No. of non-zero elements =", static_cast<long long>(count));
}

// ---- Full storage

// An element of the inverse below 1e-12 in the units of the matrix (times
// 1 / (s(i) s(j)), the inverse of the matrix of unit diagonal) is rounding
// and written as 0.
void write_full(base::TextOutFile& out) {
  const std::int64_t n = run.n;
  const bool lap = densemme.how_factor == "dpftrf";
  std::int64_t count = 0, zero_diag = 0;
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = i; j <= n; ++j) {
      double& x = run.matrix[static_cast<std::size_t>((lap ? rfp_pos(i, j, n) : half_pos(i, j, n)) - 1)];
      const double unit = run.scale[static_cast<std::size_t>(i)] * run.scale[static_cast<std::size_t>(j)];
      if (std::abs(x) < 1e-12 * unit) x = 0.0;
      if (x != 0.0 || std::isnan(x)) {
        out << base::list_line(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), x);
        ++count;
      } else if (i == j) {
        ++zero_diag;
        std::cout << " Row " << i << " of the inverse has a zero diagonal (" << zero_diag
                  << (zero_diag == 1 ? " such row" : " such rows") << " so far)\n";
      }
    }
  std::cout << base::list_line("   No. of non-zero elements =", static_cast<long long>(count))
            << base::list_line("   Operational zero used    =", numbers.zero);
  if (run.has_rank && run.n > 0) std::cout << base::list_line("   Rank of matrix found     =", run.nrank);
  if (run.det != 0.0 || std::isnan(run.det)) std::cout << base::list_line("   Log determinant          =", run.det);
  if (run.floored) {
    std::string floor = base::list_line(run.floor);
    floor.pop_back();
    std::cout << base::list_line("   Eigenvalues below" + floor + " raised to it: the inverse is that of the matrix so "
                                 "modified, \"" + out_name(".new") + "\"");
  } else if (run.has_rank && run.nrank < run.n) {
    std::cout << base::list_line("   The matrix is singular (rank " + std::to_string(run.nrank) + " of " +
                                 std::to_string(run.n) +
                                 "): a generalised inverse, 0 in the rows and columns of the pivots left out");
  }
}

// matrix(i, j) = sum over k <= m of vv(i, k) vv(j, k) eig(k), half storage.
void vveigvv(const base::Vec<double>& eig, const base::Mat<double>& vv, std::int32_t n, std::int32_t m) {
  std::int64_t pos = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      double s = 0.0;
      for (std::int32_t k = 1; k <= m; ++k) s += vv(j, k) * vv(i, k) * eig(k);
      run.matrix[static_cast<std::size_t>(pos++)] = s;
    }
}

// Half storage through the 4-byte positions of the dense utilities.
void need_i4_positions(const char* option) {
  const std::int64_t n = run.n;
  if (n * (n + 1) / 2 <= std::numeric_limits<std::int32_t>::max()) return;
  errorlines.errl.put(1, std::string("INVERSE - option \"") + option + "\" handles matrices of at most 65535 rows;");
  errorlines.errl.set(2, base::list_line("   this one has", run.n, " - use --invrev or --invlap"));
  stop_lines(2);
}

void eigen_inverse() {
  const std::int32_t n = run.n;
  need_i4_positions("--inveig");
  if (n > 7000) {
    std::cout << base::list_line(" eigen-decomposition chosen for matrix >", 7000);
    // Without a terminal the caution is shown and its pause not made.
    trz_caution("an inversion by eigen-decomposition (--inveig) of a matrix of order above 7000",
                "the decomposition goes on; it needs much time and memory");
  }
  base::Vec<double> eig("eig"), half("matrix");
  base::Mat<double> vv("vv");
  try {
    eig.allocate(n);
    vv.allocate(n, n);
    half.allocate(static_cast<base::index_t>(run.matrix.size()));
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc eig");
  }
  std::copy(run.matrix.begin(), run.matrix.end(), half.begin());
  double sum = 0;
  std::int32_t below = 0;
  eigem(half, eig, numbers.zero, iinversion.eigmin, sum, n, vv, n, below);
  half.deallocate();
  // The floor given, in the units of the matrix; without one, a part of
  // the largest eigenvalue in size, so that the matrix in any units has the
  // same rank (and a zero matrix the floor itself).
  const double largest = std::max(std::abs(eig(1)), std::abs(eig(n)));
  const bool relative = !iinversion.eigmin_given && largest > 0.0 && std::isfinite(largest);
  const double floor = relative ? iinversion.eigmin * largest : iinversion.eigmin;
  run.floor = floor;
  run.has_rank = true;
  run.nrank = 0;
  run.det = 0.0;
  for (std::int32_t k = 1; k <= n; ++k)
    if (eig(k) >= floor) {
      ++run.nrank;
      run.det += std::log(eig(k));
    }
  if (options.verbose) {
    std::cout << base::list_line(" Eigen-decomposition of matrix of size ", n)
              << base::list_line(" Rank found                            ", run.nrank)
              << base::list_line(" Log determinant                       ", run.det)
              << base::list_line(" Operational zero                      ", numbers.zero)
              << base::list_line(" Minimum specified for eigenvalues     ", floor)
              << base::list_line(" Eigenvalues: ");
    for (std::int32_t k = 1; k <= n; k += 8) {
      std::string s;
      for (std::int32_t l = k; l <= std::min(n, k + 7); ++l) s += base::format_of("(g12.5)")(eig(l)).substr(0, 12);
      std::cout << s << '\n';
    }
  }
  if (run.nrank < n) {
    run.floored = true;
    for (std::int32_t k = 1; k <= n; ++k) eig(k) = std::max(eig(k), floor);
    vveigvv(eig, vv, n, n);
    const std::string name = out_name(".new");
    base::TextOutFile out(name);
    std::int64_t pos = 0;
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) {
        const double x = run.matrix[static_cast<std::size_t>(pos++)];
        if (x != 0.0 || std::isnan(x)) out << base::list_line(i, j, x);
      }
    out.commit();
    std::cout << base::list_line("INVERSE: \"New\" matrix written out to file\"" + name + "\"");
  }
  // The inverse from the positive eigenvalues (all of them above a positive
  // floor); the rank stays that of the matrix as read.
  std::int32_t m = 0;
  for (std::int32_t k = 1; k <= n; ++k)
    if (eig(k) > 0) {
      eig(k) = 1.0 / eig(k);
      ++m;
    }
  vveigvv(eig, vv, n, m);
}

// A pivot left out of the sweep whose row was not 0: the sweep gives no
// inverse of the matrix, and its rank is not that of the matrix.
[[noreturn]] void refuse_coupled(const SweepNotes& notes) {
  errorlines.errl.put(1, "INVERSE - the matrix of \"" + run.name + "\": the pivot of row " + std::to_string(notes.coupled) +
                             " is 0 (within the operational zero of its diagonal),");
  errorlines.errl.put(2, "   but not its element with row " + std::to_string(notes.partner) +
                             ": the matrix is indefinite, of a rank above the pivots found,");
  errorlines.errl.put(3, "   and the sweep gives no inverse of it");
  if (iinversion.invmode == "REV") {
    errorlines.errl.put(4, "   --invert, which pivots on the largest diagonal first, may invert it");
    stop_lines(4);
  }
  stop_lines(3);
}

// A negative pivot of the sweep on the largest diagonal: the matrix has a
// negative eigenvalue, no log determinant, and is not the positive
// (semi-)definite matrix --invert inverts (a covariance or relationship
// matrix); --invrev inverts it all the same. The pivot is given in the units
// of the matrix (the sweep works on it with a unit diagonal).
[[noreturn]] void refuse_indefinite(const NegativePivots& negative, std::int32_t pivots) {
  const std::int32_t r = negative.first_row;
  const double s = run.scale[static_cast<std::size_t>(r)];
  std::string value = base::list_line(negative.first_value / (s * s));
  value.pop_back();
  errorlines.errl.put(1, "INVERSE - the matrix of \"" + run.name + "\" is indefinite: the pivot of row " + std::to_string(r) +
                             " is" + value + " (" + std::to_string(negative.count) + " of its " +
                             std::to_string(pivots) + (negative.count == 1 ? " pivots is" : " pivots are") +
                             " negative),");
  errorlines.errl.put(2, "   so it has a negative eigenvalue and no log determinant; --invert inverts positive definite");
  errorlines.errl.put(3, "   and semi-definite matrices only: give --invrev to invert it all the same (without a log");
  errorlines.errl.put(4, "   determinant), or --inveig for the inverse with its negative eigenvalues raised to a floor");
  stop_lines(4);
}

// LAPACK's Cholesky factor and inverse in rectangular full packed storage.
// A factor whose pivot (the square of its diagonal element) is not above
// the operational zero times the diagonal element of the matrix belongs to
// a matrix that is singular or nearly so: its inverse would be rounding, so
// the run stops, naming the row.
void lapack_inverse() {
  const std::int32_t n = run.n;
  const std::int64_t nn64 = n;
  std::vector<double> diagonal(static_cast<std::size_t>(n) + 1);
  for (std::int32_t i = 1; i <= n; ++i)
    diagonal[static_cast<std::size_t>(i)] = run.matrix[static_cast<std::size_t>(rfp_pos(i, i, nn64) - 1)];
  int info = 0;
  const int nn = n;
  dpftrf_("N", "L", &nn, run.matrix.data(), &info, 1, 1);
  if (info != 0) lapack_rank(info, 6, "INVERT", 6, "DPFTRF", false);
  for (std::int32_t i = 1; i <= n; ++i) {
    const double l = run.matrix[static_cast<std::size_t>(rfp_pos(i, i, nn64) - 1)];
    const double a = diagonal[static_cast<std::size_t>(i)];
    if (l * l > numbers.zero * std::abs(a)) continue;
    std::string pivot = base::list_line(l * l), part = base::list_line(l * l / a), zero = base::list_line(numbers.zero);
    pivot.pop_back();
    part.pop_back();
    zero.pop_back();
    errorlines.errl.put(1, "INVERSE - the matrix of \"" + run.name + "\" is singular or nearly so: the pivot of row " +
                               std::to_string(i) + " is" + pivot + ",");
    errorlines.errl.put(2, "  " + part + " times its diagonal element, where it must exceed the operational zero" + zero +
                               " times it;");
    errorlines.errl.put(3, "   --invlap inverts positive definite matrices only: give --invert or --invrev for a");
    errorlines.errl.put(4, "   generalised inverse of a singular matrix");
    stop_lines(4);
  }
  dpftri_("N", "L", &nn, run.matrix.data(), &info, 1, 1);
  if (info != 0) lapack_rank(info, 6, "INVERT", 6, "DPFTRI", false);
}

}  // namespace inverse_only_internal

void inverse_only() {
  using namespace inverse_only_internal;
  run = Run{};
  errorlines.errl.put(1, "TARSIL: Run to invert a matrix only");
  write_errlines(1, 1, false);
  run.name = std::string(base::trim_right(filenames.invinfile));
  require_regular_input(run.name);
  {
    errno = 0;
    std::ifstream probe(run.name);
    if (!probe) {
      errorlines.errl.put(1, "INVERSE - Failed to open input file: \"" + run.name + "\": " + base::system_reason(errno));
      stop_lines(1);
    }
  }
  first_pass();
  if (iinversion.invmode == "LAP") densemme.how_factor = "dpftrf";
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, "INVERSION of  \"" + run.name + "\"");
  errl.set(2, base::list_line("   No. of elements read  = ", run.nrec));
  errl.set(3, base::list_line("   Max. row no. found    = ", run.maxrow));
  errl.set(4, base::list_line("   Max. column no. found = ", run.maxcol));
  errl.put(5, std::string("   Matrix storage        = ") + (iinversion.matmode == "SPAR" ? "sparse" : "full"));
  errl.put(6, "   Inversion             = " + inversion_method(iinversion.invmode));
  write_errlines(1, 6, false);

  const bool sparse_mode = iinversion.matmode == "SPAR";
  if (sparse_mode) {
    std::int32_t capacity = static_cast<std::int32_t>(
        std::min(static_cast<double>(static_cast<float>(run.nrec) * 1.25f), 2112345678.0));
    choose_zhz(capacity);
    run.capacity = std::min(capacity, 2112345678);
    get_spmatrix();
    sparse_branch();
  } else {
    get_fmatrix();
    const std::int32_t n = run.n;
    const bool lap = iinversion.invmode == "LAP";
    const std::int64_t nn64 = n;
    run.scale = row_scales(n, [&](std::int32_t i, std::int32_t j) {
      return run.matrix[static_cast<std::size_t>((lap ? rfp_pos(i, j, nn64) : half_pos(i, j, nn64)) - 1)];
    });
    if (lap) {
      lapack_inverse();
    } else if (iinversion.invmode == "EIG") {
      eigen_inverse();
    } else if (iinversion.invmode == "REV") {
      // The pivots are judged on the matrix of unit diagonal.
      const std::vector<std::int32_t> order = rev_order(run.matrix, n);
      scale_half(run.matrix, run.scale, n);
      run.has_rank = true;
      const SweepNotes notes = dqjyhf(run.matrix, order, run.det, numbers.zero, run.nrank, n);
      if (notes.coupled != 0) refuse_coupled(notes);
      unscale_inverse(run.matrix, run.scale, n, run.det, notes.positive == run.nrank);
    } else {
      need_i4_positions("--invert");
      scale_half(run.matrix, run.scale, n);
      base::Vec<double> half(static_cast<base::index_t>(run.matrix.size()), "matrix");
      std::copy(run.matrix.begin(), run.matrix.end(), half.begin());
      run.matrix.clear();
      run.matrix.shrink_to_fit();
      run.has_rank = true;
      NegativePivots negative;
      dqjxhf(half, run.det, numbers.zero, run.nrank, n, false, &negative);
      if (negative.count > 0) refuse_indefinite(negative, run.nrank);
      if (run.nrank < n) {
        // Short of full rank, the same pivots once more on the matrix read
        // again, so that a pivot left out whose row is not 0 (a matrix of a
        // rank above the pivots found) is seen.
        half.deallocate();
        get_fmatrix();
        scale_half(run.matrix, run.scale, n);
        double logdet = 0.0;
        const SweepNotes notes = dqjyhf(run.matrix, {}, logdet, numbers.zero, run.nrank, n, false);
        if (notes.coupled != 0) refuse_coupled(notes);
      } else {
        run.matrix.assign(half.begin(), half.end());
      }
      unscale_inverse(run.matrix, run.scale, n, run.det, true);
    }
  }
  const std::string name = out_name(".inv");
  base::TextOutFile out(name);
  std::cout << base::list_line("INVERSE: Output file is \"" + name + "\"");
  if (sparse_mode) {
    write_sparse(out);
  } else {
    write_full(out);
  }
  out.commit();
  tarsildone();
}

}  // namespace tarsil
