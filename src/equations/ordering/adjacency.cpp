// The non-zero pattern of the mixed-model equations for the ordering.
//
// While the pattern is built, every pair of rows that share a non-zero is
// held once, as the smaller row in the list of the larger one, without
// values and without diagonal entries (pattern_rows.h: compressed rows and
// the pairs found since, merged after each step). The part from the data
// and the covariance blocks is stored in adjacency.bin, in the layout of
// linked row lists, and taken over by later runs whose header fits, the key
// of the pattern's inputs (pattern_key) included; the second call of an
// ordering takes over what the first one built from memory. At the end the
// rows are spread into full adjacency lists. The blocks of the covariance
// and relationship matrices are in adjacency_blocks.cpp, the stored file
// and the key of its inputs in adjacency_file.cpp.

#include "equations/ordering/adjacency.h"
#include "equations/ordering/adjacency_internal.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/ordering/pattern_rows.h"
#include "linalg/linkedlist.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "state/denseadjac.h"
#include "state/errorlines.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/sparse.h"

namespace tarsil {

namespace adjac {

std::int64_t record_length(base::RecordReader& in) { return in.try_next_record_length(); }

bool file_exists(const std::string& name) { return std::filesystem::exists(name); }

std::string file_name(const std::string& field) { return std::string(base::trim_right(field)); }

std::string count_line(const std::string& text, std::int64_t count) {
  std::string s = " " + text;
  if (s.size() < 35) s.resize(35, ' ');
  std::string c = std::to_string(count);
  if (c.size() < 14) c.insert(0, 14 - c.size(), ' ');
  return s + c + "\n";
}

}  // namespace adjac

// ---- Driver -------------------------------------------------------------------

namespace adjac {

// The pattern the last call without the right-hand side built or took over
// (before that row), with its right-hand-side marks: the second call of the
// same ordering takes it over instead of reading adjacency.bin again.
struct KeptPattern {
  bool held = false;
  std::int32_t rows = 0, neqns = 0;
  std::int64_t key = 0;
  std::vector<std::int64_t> start;
  std::vector<std::int32_t> cols;
  std::vector<std::int32_t> marks;
};
KeptPattern kept;

// adjacency.bin written from the kept pattern by a thread of its own while
// the ordering runs; the kept pattern is not changed until it has ended,
// and a fault of the writing is raised then.
class KeptWriter {
 public:
  ~KeptWriter() {
    if (thread_.joinable()) thread_.join();
  }
  void start(const FileHeader& f) {
    finish();
    thread_ = std::thread([f] {
      try {
        write_pattern_file(f, kept.marks, kept.start, kept.cols);
      } catch (...) {
        failed_ = std::current_exception();
      }
    });
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
    if (failed_) {
      const std::exception_ptr f = failed_;
      failed_ = nullptr;
      std::rethrow_exception(f);
    }
  }

 private:
  std::thread thread_;
  static inline std::exception_ptr failed_;
};
KeptWriter kept_writer;

void keep_pattern(const PatternRows& p) {
  kept_writer.finish();
  kept = KeptPattern{};
  try {
    kept.start = p.start();
    kept.cols = p.columns();
    const std::int64_t n = sparse.llxrhs.allocated() ? sparse.llxrhs.rows() : 0;
    kept.marks.assign(sparse.llxrhs.data(), sparse.llxrhs.data() + n);
  } catch (const std::bad_alloc&) {
    kept = KeptPattern{};
    return;
  }
  kept.held = true;
  kept.rows = p.rows();
  kept.neqns = mmequations.neqns;
  kept.key = orders.pattern_key;
}

// Takes over the kept pattern for a call with the right-hand side (rows
// one more than kept).
bool take_kept(PatternRows& p) {
  kept_writer.finish();
  if (!kept.held || kept.rows != numbers.nsrow - 1 || kept.neqns != mmequations.neqns || kept.key != orders.pattern_key ||
      static_cast<std::int64_t>(kept.marks.size()) != mmequations.neqns) {
    kept = KeptPattern{};
    return false;
  }
  const std::int32_t dims[2] = {mmequations.neqns, 1};
  std::int32_t status = 0;
  try {
    sparse.llxrhs.deallocate();
    sparse.llxrhs.allocate(1, mmequations.neqns, 1, 1);
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  trz_noalloc(status, "Adj-LLXRHS", 10, 2, dims);
  std::copy(kept.marks.begin(), kept.marks.end(), sparse.llxrhs.data());
  p.assign(std::move(kept.start), std::move(kept.cols));
  kept = KeptPattern{};
  return true;
}

// Progress lines of the pattern: one each time the count of pairs passes a
// multiple of linked_list.lnkint, from before to after, with the row that
// holds that pair.
void progress_lines(const PatternRows& p, std::int64_t before, std::int64_t after) {
  const LinkedListBlock& ll = linked_list;
  if (ll.lnkint <= 0) return;
  for (std::int64_t s = (before / ll.lnkint + 1) * ll.lnkint; s <= after; s += ll.lnkint)
    std::cout << " Pattern of the equations: " << s << " elements of " << ll.lmxcol << ", at row " << p.row_of(s - 1)
              << " of " << ll.lmx1st << '\n';
  std::cout.flush();
}

}  // namespace adjac

void forget_kept_pattern() {
  adjac::kept_writer.finish();
  adjac::kept = adjac::KeptPattern{};
}

std::optional<PatternDigest> kept_pattern_digest() {
  const adjac::KeptPattern& k = adjac::kept;
  if (!k.held) return std::nullopt;
  base::Checksum sum;
  sum.add(k.rows);
  sum.add(k.neqns);
  sum.add(std::span<const std::int64_t>(k.start));
  sum.add(std::span<const std::int32_t>(k.cols));
  sum.add(std::span<const std::int32_t>(k.marks));
  return PatternDigest{sum.value(), k.rows, static_cast<std::int64_t>(k.cols.size())};
}

void merge_pattern() {
  PatternRows& p = pattern_rows();
  const std::int64_t before = p.pairs();
  const std::int64_t after = p.merge();
  linked_list.nrczhz = static_cast<std::int32_t>(after);
  adjac::progress_lines(p, before, after);
}

void adjacency(std::int32_t n, std::int32_t mzhz, bool true_res, bool true_ran, bool lrhs, bool lprint,
               bool lfind, bool say_misfit) {
  using adjac::allocate_reported;
  using adjac::count_line;
  LinkedListBlock& ll = linked_list;
  PatternRows& pat = pattern_rows();
  const std::int32_t nsrow = numbers.nsrow;
  if (options.details)
    std::cout << base::list_line("start ADJACENCY", "true_res", true_res, "true_ran", true_ran);
  if (!ll.ifirst.allocated() || ll.ifirst.size() < static_cast<std::int64_t>(nsrow) + 1)
    throw ProgrammedStop("adjacency: the row heads are not allocated for " + std::to_string(nsrow) + " rows");

  // 1-3. The capacity is shown in the progress lines; the pattern itself
  // takes the room it needs.
  ll.ifirst.fill(0);
  ll.lmxcol = std::max(mzhz, 0);
  ll.lmx1st = static_cast<std::int32_t>(ll.ifirst.ubound());
  ll.lnktxt = "Adjac ";
  // The rows of the equations: all rows but the right-hand side.
  const std::int32_t rows = lrhs ? nsrow - 1 : nsrow;

  // 5.
  bool adjfound = false;
  if (lfind && lrhs) adjfound = adjac::take_kept(pat);
  if (lfind && !adjfound) find_adjacency(lrhs, adjfound, say_misfit);

  // 6.
  if (!adjfound) {
    std::int32_t nxrhs = 1;
    if (options.details) std::cout << base::list_line("start building adjacency", n, nxrhs);
    if (denseadjac.dense_adjacency) set_dense_nos(numbers.nsrow, nxrhs);
    {
      const std::int32_t dims[2] = {n, nxrhs};
      if (options.details) trz_tryalloc("Adj-LLXRHS", 10, 2, dims);
      std::int32_t status = 0;
      try {
        sparse.llxrhs.deallocate();
        sparse.llxrhs.assign(n, nxrhs, 0);
      } catch (const ProgrammedStop&) {
        status = 1;
      }
      trz_noalloc(status, "Adj-LLXRHS", 10, 2, dims);
    }
    pat.start(rows);
    ll.nrczhz = 0;
    // The file of a relationship inverse is read meanwhile.
    struct EndReadAhead {
      ~EndReadAhead() { adjac::end_read_ahead(); }
    } end_ahead;
    adjac::read_ahead();
    if (options.details) std::cout << base::list_line("next is call to data2adj", true_res, lprint, nxrhs);
    data2adjac(true_res, lprint, nxrhs);
    if (options.details) std::cout << count_line("Elements of the equations after the data ", ll.nrczhz);
    if (lprint) std::cout << count_line("Elements of the equations after the data ", ll.nrczhz);
    std::int32_t iwhich = 0;
    for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
      covar2adjac(true_ran, irand, iwhich);
      merge_pattern();
      if (lprint) {
        std::string t = "Elements of the equations after random effect ";
        std::string num = std::to_string(irand);
        if (num.size() < 4) num.insert(0, 4 - num.size(), ' ');
        std::cout << count_line(t + num, ll.nrczhz);
      }
    }
    // The first call of an ordering stores its pattern while the ordering
    // runs; the second (with the right-hand side) stores it at once.
    if (options.savebins && lrhs) write_adjacency();
  }
  if (!lrhs) {
    adjac::keep_pattern(pat);
    if (!adjfound && options.savebins) {
      if (adjac::kept.held)
        adjac::kept_writer.start(adjac::file_header());
      else
        write_adjacency();
    }
  }

  // 7. The right-hand-side row.
  if (lrhs) {
    std::vector<std::int32_t> ivec;
    for (std::int32_t i = 1; i <= nsrow - 1; ++i)
      if (sparse.llxrhs(i, 1) != 0) ivec.push_back(i);
    const std::int64_t before = pat.pairs();
    ll.lnktxt = "Adjac ";
    pat.append_row(ivec);
    ll.nrczhz = static_cast<std::int32_t>(pat.pairs());
    adjac::progress_lines(pat, before, pat.pairs());
    if (lprint) std::cout << count_line("Elements of the equations after the right-hand side ", ll.nrczhz);
  }

  // 8.
  sparse.llxrhs.deallocate();
  denseadjac.idense_nos.deallocate();
  denseadjac.idense_seq.deallocate();

  // 9-11. The rows in ifirst and ivcol, with room for the full lists and
  // working room behind them; positions are 4-byte integers.
  const std::int64_t m = pat.pairs();
  const std::int64_t need = 2 * (std::int64_t{nsrow} + m);
  if (need > adjac::int32_max) {
    errorlines.errl.put(1, "Pattern of the mixed model equations too large for 4-byte positions:");
    errorlines.errl.put(2, " the full adjacency lists need " + std::to_string(need) + " entries, more than " +
                               std::to_string(adjac::int32_max));
    write_errlines(1, 2, true);
  }
  // A fifth more than the minimum as elbow room for the orderings.
  const std::int64_t want = std::min(need + m / 5, adjac::int32_max);
  if (!ll.ivcol.allocated() || ll.ivcol.size() < need) {
    ll.ivcol.deallocate();
    adjac::allocate_reported(ll.ivcol, std::max<std::int64_t>(want, 1), "Adj-IVCOL", false);
  }
  ll.inext.deallocate();
  {
    const std::vector<std::int64_t>& start = pat.start();
    const std::int32_t have = pat.rows();
    for (std::int32_t i = 1; i <= nsrow + 1; ++i)
      ll.ifirst(i) = static_cast<std::int32_t>(start[static_cast<std::size_t>(std::min(i - 1, have))] + 1);
    std::copy(pat.columns().begin(), pat.columns().end(), ll.ivcol.data());
  }
  ll.nrczhz = static_cast<std::int32_t>(m);
  pat.release();
  // 12.
  adjac2full(nsrow);
}


// ---- Full adjacency -------------------------------------------------------------

void adjac2full(std::int32_t n) {
  LinkedListBlock& ll = linked_list;
  const std::int64_t m = ll.nrczhz;
  if (n < 0) return;
  const auto nz = static_cast<std::size_t>(n);
  std::int32_t* first = ll.ifirst.data() - 1;  // 1-based views
  std::int32_t* col = ll.ivcol.size() > 0 ? ll.ivcol.data() - 1 : nullptr;
  // Row i of the full lists: its own columns (all below i, ascending), then
  // the rows above i that hold i, ascending. The rows are split into one
  // part per thread; a thread reads every row for the pairs of its part.
  const int team = team_for_work(static_cast<double>(m + n), static_cast<double>(pattern_merge_per_thread));
  std::vector<std::int32_t> half(static_cast<std::size_t>(m)), own(nz + 2, 0), above(nz + 2, 0);
  for (std::int32_t i = 1; i <= n + 1; ++i) own[static_cast<std::size_t>(i)] = first[i];
  if (m > 0) std::copy(col + 1, col + 1 + m, half.data());
  auto part_first = [&](int t, int parts) { return static_cast<std::int32_t>(1 + std::int64_t{n} * t / parts); };
  auto rows_above = [&](std::int32_t lo, std::int32_t hi, auto&& take) {
    for (std::int32_t i = lo + 1; i <= n; ++i)
      for (std::int32_t p = own[static_cast<std::size_t>(i)]; p < own[static_cast<std::size_t>(i) + 1]; ++p) {
        const std::int32_t c = half[static_cast<std::size_t>(p) - 1];
        if (c >= lo && c < hi) take(c, i);
      }
  };
#pragma omp parallel num_threads(team) if (team > 1)
  {
    const int parts = omp_get_num_threads(), t = omp_get_thread_num();
    const std::int32_t lo = part_first(t, parts), hi = part_first(t + 1, parts);
    rows_above(lo, hi, [&](std::int32_t c, std::int32_t) { ++above[static_cast<std::size_t>(c)]; });
#pragma omp barrier
#pragma omp single
    {
      std::int32_t at = 1;
      for (std::int32_t i = 1; i <= n; ++i) {
        first[i] = at;
        at += (own[static_cast<std::size_t>(i) + 1] - own[static_cast<std::size_t>(i)]) + above[static_cast<std::size_t>(i)];
      }
      first[n + 1] = at;
    }
    // above becomes the next free place of each row.
    for (std::int32_t i = lo; i < hi; ++i) {
      const std::int32_t a = own[static_cast<std::size_t>(i)], b = own[static_cast<std::size_t>(i) + 1];
      if (b > a) std::copy(half.data() + (a - 1), half.data() + (b - 1), col + first[i]);
      above[static_cast<std::size_t>(i)] = first[i] + (b - a);
    }
    rows_above(lo, hi, [&](std::int32_t c, std::int32_t i) { col[above[static_cast<std::size_t>(c)]++] = i; });
  }
}

// ---- Dense equations ------------------------------------------------------------

void set_dense_nos(std::int32_t nsrow, std::int32_t& nxrhs) {
  const std::string want(base::trim_right(denseadjac.dense_name));
  std::int64_t nn = 0;
  for (std::int32_t iq = 1; iq <= numbers.nq; ++iq)
    for (std::int32_t ifix = 1; ifix <= numbers.nfix(iq); ++ifix)
      if (base::trim_right(model.fixed(ifix, iq)) == want) nn += levels.fx_nlev(ifix, iq);
  if (nn <= 0) {
    denseadjac.dense_adjacency = false;
    return;
  }
  try {
    denseadjac.idense_nos.deallocate();
    denseadjac.idense_seq.deallocate();
    denseadjac.idense_nos.assign(1, nn + 1, 0);
    denseadjac.idense_seq.assign(1, std::max(nsrow, 0), 0);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc idense");
  }
  denseadjac.idense_nos(1) = -nsrow;
  for (std::int32_t iq = 1; iq <= numbers.nq; ++iq)
    for (std::int32_t ifix = 1; ifix <= numbers.nfix(iq); ++ifix) {
      if (base::trim_right(model.fixed(ifix, iq)) != want) continue;
      for (std::int32_t m = 1; m <= levels.fx_nlev(ifix, iq); ++m) {
        const std::int32_t irow = orders.jeq(mudmap.fx_start(ifix, iq) + m);
        if (irow > 0) {
          ++nxrhs;
          denseadjac.idense_nos(nxrhs) = irow;
          denseadjac.idense_seq(irow) = nxrhs;
        }
      }
    }
  std::string line = " Adjacency: Dense equations " + std::to_string(nxrhs) + "\n";
  for (std::int32_t v : denseadjac.idense_nos) line += " " + std::to_string(v);
  std::cout << line << "\n";
  if (options.details) trz_pause();
}

}  // namespace tarsil
