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
// rows are spread into full adjacency lists.

#include "equations/ordering/adjacency.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/memory.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/spline_structure.h"
#include "equations/ordering/pattern_rows.h"
#include "linalg/linkedlist.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "relationships/ginverse.h"
#include "relationships/nrmstore.h"
#include "state/datavecs.h"
#include "state/denseadjac.h"
#include "state/estimates.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/residualvars.h"
#include "state/sparse.h"
#include "state/ssplines.h"

namespace tarsil {

namespace adjac {

constexpr std::int32_t block_length = 100000;
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Length of the next record, -2 when the file is damaged or cut short
// there (a stored file that does not fit is rebuilt, not a stop).
std::int64_t record_length(base::RecordReader& in) { return in.try_next_record_length(); }

bool file_exists(const std::string& name) { return std::filesystem::exists(name); }

std::string file_name(const std::string& field) { return std::string(base::trim_right(field)); }

// Allocates v(1..n), reporting a failure (and, with announce, the attempt)
// under name.
template <class T>
void allocate_reported(base::Vec<T>& v, std::int64_t n, std::string_view name, bool announce) {
  const std::int32_t dims[1] = {static_cast<std::int32_t>(std::min<std::int64_t>(n, int32_max))};
  const auto lname = static_cast<std::int32_t>(name.size());
  if (announce && options.details) trz_tryalloc(name, lname, 1, dims);
  std::int32_t status = 0;
  try {
    v.deallocate();
    v.allocate(1, n);
  } catch (const ProgrammedStop&) {
    status = 1;
  }
  trz_noalloc(status, name, lname, 1, dims);
}

// Free-format line of the progress output with a count at columns 36-49.
std::string count_line(const std::string& text, std::int64_t count) {
  std::string s = " " + text;
  if (s.size() < 35) s.resize(35, ' ');
  std::string c = std::to_string(count);
  if (c.size() < 14) c.insert(0, 14 - c.size(), ' ');
  return s + c + "\n";
}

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

// Name, size and time of last change of a file the pattern is read from
// (nothing when there is no such file): a file written again counts as
// changed, without reading it through.
void add_file_identity(base::Checksum& h, const std::string& name) {
  h.add_text(name);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(name, ec);
  if (ec) return;
  const auto time = std::filesystem::last_write_time(name, ec);
  if (ec) return;
  h.add(static_cast<std::uint64_t>(size));
  h.add(static_cast<std::int64_t>(time.time_since_epoch().count()));
}

template <class T>
T entry_or(const base::Vec<T>& v, std::int64_t i, T none) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? v(i) : none;
}

// The stored pattern does not fit the analysis: said in one line.
void announce_misfit(const std::string& name) {
  std::cout << " File \"" << name << "\" found - but no match for analysis: pattern of the equations built again\n";
}

// Why a stored pattern does not fit; empty when it fits.
std::string check_stored(const base::Vec<std::int32_t>& first, std::int32_t nrows, std::int32_t kzhz,
                         const base::Vec<std::int32_t>& next, const base::Vec<std::int32_t>& col) {
  const std::int64_t nfirst = first.size();
  for (std::int64_t i = 1; i <= nfirst; ++i)
    if (first(i) < 0 || first(i) > kzhz || (i > nrows && first(i) != 0)) return "row head";
  std::int64_t seen = 0;
  for (std::int32_t i = 1; i <= nrows; ++i) {
    std::int32_t last = 0;
    for (std::int32_t s = first(i); s > 0; s = next(s)) {
      if (s > kzhz || ++seen > kzhz) return "element chain";
      const std::int32_t c = col(s);
      if (c <= last || c >= i) return "column";
      last = c;
      if (next(s) < 0) return "element chain";
    }
  }
  if (seen != kzhz) return "element count";
  return {};
}

}  // namespace adjac

// ---- Key of the inputs ----------------------------------------------------------

namespace adjac {
std::int64_t pattern_key_with(bool pxem);
}  // namespace adjac

std::int64_t pattern_key() { return adjac::pattern_key_with(options.pxem); }

// A run without PX-EM iterates (one that continues from a stored point)
// needs only part of the pattern that those iterates take: the order and
// symbolic factor of the run before it, made with them, serve it as well.
std::int64_t wider_pattern_key() { return options.pxem ? 0 : adjac::pattern_key_with(true); }

std::int64_t adjac::pattern_key_with(bool pxem) {
  // The rules that decide which coefficients enter the pattern: raised
  // whenever they change, so that the pattern files of an earlier build of
  // the program are rebuilt rather than taken over (2: every loading of a
  // reduced-rank factor is present, also one that starts at zero).
  constexpr std::int32_t pattern_rules = 2;
  base::Checksum h;
  h.add(pattern_rules);
  h.add(datavecs.recoded_key);
  h.add(mmequations.neqns);
  h.add(mmequations.nzero);
  for (std::int32_t k = 1; k <= mmequations.nzero; ++k) h.add(adjac::entry_or(mmequations.ieqzero, k, 0));
  for (const bool flag : {options.principal, pxem, options.randreg, options.carry_tvar, options.fa_model,
                          residualvars.peq_model, options.semipar, options.socialint, geneticgroups.gengroups,
                          denseadjac.dense_adjacency})
    h.add(static_cast<std::int32_t>(flag));
  if (denseadjac.dense_adjacency) h.add_text(base::trim_right(denseadjac.dense_name));
  // Which parameters are zero: zero covariances leave records or levels
  // unlinked.
  for (std::int32_t i = 1; i <= estimates.nparm; ++i)
    h.add(static_cast<std::int32_t>(adjac::entry_or(estimates.parvec, i, 0.0) == 0.0));
  bool single_step = false;
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    const std::string kov = (adjac::entry_or(model.kovrnd, r, std::string()) + "   ").substr(0, 3);
    h.add_text(kov);
    h.add(adjac::entry_or(model.krfit, r, 0));
    h.add(adjac::entry_or(mudmap.rn_start, r, 0));
    h.add(static_cast<std::int32_t>(adjac::entry_or(model.diagonal, r, false)));
    const base::Mat<std::int32_t>& nlev = levels.rn_nlev;
    h.add(nlev.allocated() && r >= nlev.lbound(1) && r <= nlev.ubound(1) && nlev.lbound(2) <= 1 ? nlev(r, 1) : 0);
    h.add(adjac::entry_or(nnrminverse.nrmsum, r, std::int64_t{0}));
    if (kov == "GIN") {
      const std::string text = ginverse_internal::gin_name(r, ".gin");
      const bool is_text = std::filesystem::is_regular_file(text);
      adjac::add_file_identity(h, is_text ? text : ginverse_internal::gin_name(r, ".bin"));
    }
    if (kov == "HIN") single_step = true;
  }
  if (single_step) adjac::add_file_identity(h, adjac::file_name(filenames.h22addfile));
  if (options.semipar)
    for (std::int32_t l = 1; l <= ssplines.nbspl; ++l) {
      const std::string code = ssplines.bsplcov(l).substr(0, 3);
      if (code == "XXX") continue;
      adjac::add_file_identity(h, spline_file_name(l));
    }
  return static_cast<std::int64_t>(h.value());
}

namespace adjac {

// What adjacency.bin holds besides the rows: the header, taken when the
// pattern is complete, and the number of row heads.
struct FileHeader {
  std::int32_t h[9] = {};
  std::int64_t key = 0;
  std::int64_t heads = 0;
};

FileHeader file_header() {
  FileHeader f;
  const std::int32_t h[9] = {numbers.nq,         numbers.nsrow,       numbers.nrankx,
                             numbers.lim1,       mmequations.neqns,   mmequations.neq_fix,
                             mmequations.neq_rnd, mmequations.neq_cov, numbers.krand};
  std::copy(h, h + 9, f.h);
  f.key = orders.pattern_key;
  f.heads = std::max<std::int64_t>(linked_list.ifirst.size(), 0);
  return f;
}

// Writes adjacency.bin: the header, the right-hand-side marks and the rows
// (start, cols) as linked lists, each row's pairs in consecutive slots,
// ascending, chained from its head (0 for an empty row) to 0.
void write_pattern_file(const FileHeader& f, std::span<const std::int32_t> marks, const std::vector<std::int64_t>& start,
                        const std::vector<std::int32_t>& cols) {
  base::RecordWriter out = base::RecordWriter::handover(file_name(filenames.adjacfile));
  out.write(f.h[0], f.h[1], f.h[2], f.h[3], f.h[4], f.h[5], f.h[6], f.h[7], f.h[8], f.key);
  out.write(marks);
  const auto rows = static_cast<std::int32_t>(start.size()) - 1;
  std::vector<std::int32_t> heads(static_cast<std::size_t>(f.heads), 0);
  for (std::int32_t r = 1; r <= rows && static_cast<std::size_t>(r) <= heads.size(); ++r)
    if (start[static_cast<std::size_t>(r)] > start[static_cast<std::size_t>(r) - 1])
      heads[static_cast<std::size_t>(r) - 1] = static_cast<std::int32_t>(start[static_cast<std::size_t>(r) - 1] + 1);
  out.write(heads);
  const auto m = static_cast<std::int32_t>(cols.size());
  const std::int32_t kk = (m + block_length - 1) / block_length;
  out.write(m, kk, block_length);
  std::vector<std::int32_t> block;
  std::size_t r = 1;
  for (std::int32_t k = 1; k <= kk; ++k) {
    const std::int64_t lo = std::int64_t{k - 1} * block_length + 1;
    const std::int64_t hi = std::min<std::int64_t>(std::int64_t{k} * block_length, m);
    block.resize(static_cast<std::size_t>(hi - lo + 1));
    for (std::int64_t p = lo; p <= hi; ++p) {
      while (start[r] < p) ++r;
      block[static_cast<std::size_t>(p - lo)] = start[r] == p ? 0 : static_cast<std::int32_t>(p + 1);
    }
    out.write(block);
  }
  for (std::int32_t k = 1; k <= kk; ++k) {
    const std::int64_t lo = std::int64_t{k - 1} * block_length + 1;
    const std::int64_t hi = std::min<std::int64_t>(std::int64_t{k} * block_length, m);
    out.write(std::span<const std::int32_t>(cols.data() + (lo - 1), static_cast<std::size_t>(hi - lo + 1)));
  }
  out.commit();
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
  static const base::Format f("(a6,i16,i16,a,i10,i10)");
  std::string label = ll.lnktxt.substr(0, 6);
  label.resize(6, ' ');
  for (std::int64_t s = (before / ll.lnkint + 1) * ll.lnkint; s <= after; s += ll.lnkint)
    std::cout << f(label, static_cast<long long>(s), ll.lmxcol, "  at row", p.row_of(s - 1), ll.lmx1st);
  std::cout.flush();
}

}  // namespace adjac

void forget_kept_pattern() {
  adjac::kept_writer.finish();
  adjac::kept = adjac::KeptPattern{};
}

void merge_pattern() {
  PatternRows& p = pattern_rows();
  const std::int64_t before = p.pairs();
  const std::int64_t after = p.merge();
  linked_list.nrczhz = static_cast<std::int32_t>(after);
  adjac::progress_lines(p, before, after);
}

void adjacency(std::int32_t n, std::int32_t mzhz, bool true_res, bool true_ran, bool lrhs, bool lprint,
               bool lfind) {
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
  if (lfind && !adjfound) find_adjacency(lrhs, adjfound);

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
    if (options.details) std::cout << count_line("Elements in MMM - after data ", ll.nrczhz);
    if (lprint) std::cout << count_line("Elements in MMM - after data ", ll.nrczhz);
    std::int32_t iwhich = 0;
    for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
      covar2adjac(true_ran, irand, iwhich);
      merge_pattern();
      if (lprint) {
        std::string t = "Elements in MMM - after RE ";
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
    if (lprint) std::cout << count_line("Elements in MMM - after RHS ", ll.nrczhz);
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

// ---- Reuse file ---------------------------------------------------------------

void find_adjacency(bool lrhs, bool& adjfound) {
  LinkedListBlock& ll = linked_list;
  adjfound = false;
  const std::string name = adjac::file_name(filenames.adjacfile);
  if (!adjac::file_exists(name)) return;
  base::RecordReader in(name);
  const std::int32_t n = mmequations.neqns;
  bool reached_heads = false;
  auto fail = [&]() {
    sparse.llxrhs.deallocate();
    pattern_rows().release();
    if (reached_heads) ll.ifirst.fill(0);
    adjac::announce_misfit(name);
  };
  std::string why;
  if (!in.verify_checksum(why)) {
    std::cout << " File \"" << name << "\" found - but " << why << ": pattern of the equations built again\n";
    return;
  }
  std::int32_t h[9] = {};
  std::int64_t key = 0;
  if (adjac::record_length(in) != 44 ||
      !in.try_read(h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], key))
    return fail();
  // nq, nsrow, nrankx, lim1, neqns, neq_fix, neq_rnd, neq_cov, krand, and
  // the key of what the pattern was built from
  if (h[4] != n || h[5] != mmequations.neq_fix || h[7] != mmequations.neq_cov || h[0] != numbers.nq ||
      h[2] != numbers.nrankx || h[3] != numbers.lim1 || h[8] != numbers.krand || !pattern_key_fits(key))
    return fail();
  const std::int32_t stored_rows = h[1];
  if (lrhs ? numbers.nsrow != stored_rows + 1 : stored_rows != numbers.nsrow) return fail();
  if (stored_rows < 0 || stored_rows > n) return fail();

  if (adjac::record_length(in) != 4LL * n) return fail();
  {
    const std::int32_t dims[2] = {n, 1};
    std::int32_t status = 0;
    try {
      sparse.llxrhs.deallocate();
      sparse.llxrhs.allocate(1, n, 1, 1);
    } catch (const ProgrammedStop&) {
      status = 1;
    }
    trz_noalloc(status, "Adj-LLXRHS", 10, 2, dims);
  }
  if (!in.try_read(sparse.llxrhs)) return fail();
  for (std::int64_t i = 1; i <= n; ++i)
    if (sparse.llxrhs(i, 1) != 0 && sparse.llxrhs(i, 1) != -1) return fail();

  reached_heads = true;
  if (adjac::record_length(in) != 4 * ll.ifirst.size() || !in.try_read(ll.ifirst)) return fail();

  std::int32_t kzhz = 0, kk = 0, kfactor = 0;
  if (adjac::record_length(in) != 12 || !in.try_read(kzhz, kk, kfactor)) return fail();
  if (kzhz < 0 || kfactor < 1 || kk != (kzhz + std::int64_t{kfactor} - 1) / kfactor) return fail();

  // The chains and columns are read into work arrays of their own and
  // checked before they are taken over.
  base::Vec<std::int32_t> next("Adj-INEXT"), col("Adj-IVCOL");
  adjac::allocate_reported(next, std::max<std::int32_t>(kzhz, 1), "Adj-INEXT", false);
  adjac::allocate_reported(col, std::max<std::int32_t>(kzhz, 1), "Adj-IVCOL", false);
  auto read_blocks = [&](base::Vec<std::int32_t>& v) {
    for (std::int32_t k = 1; k <= kk; ++k) {
      const std::int64_t lo = std::int64_t{k - 1} * kfactor + 1;
      const std::int64_t hi = std::min<std::int64_t>(std::int64_t{k} * kfactor, kzhz);
      if (adjac::record_length(in) != 4 * (hi - lo + 1)) return false;
      std::span<std::int32_t> part(v.data() + (lo - 1), static_cast<std::size_t>(hi - lo + 1));
      if (!in.try_read(part)) return false;
    }
    return true;
  };
  if (!read_blocks(next)) return fail();
  if (!read_blocks(col)) return fail();
  if (!adjac::check_stored(ll.ifirst, stored_rows, kzhz, next, col).empty()) return fail();
  // The chains, each ascending, become the rows of the pattern.
  std::vector<std::int64_t> start(static_cast<std::size_t>(stored_rows) + 1, 0);
  std::vector<std::int32_t> cols;
  cols.reserve(static_cast<std::size_t>(kzhz));
  for (std::int32_t i = 1; i <= stored_rows; ++i) {
    for (std::int32_t p = ll.ifirst(i); p > 0; p = next(p)) cols.push_back(col(p));
    start[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(cols.size());
  }
  pattern_rows().assign(std::move(start), std::move(cols));
  adjfound = true;
  ll.nrczhz = kzhz;
}

void write_adjacency() {
  const std::int64_t n = sparse.llxrhs.allocated() ? sparse.llxrhs.rows() : 0;
  adjac::write_pattern_file(adjac::file_header(),
                            std::span<const std::int32_t>(sparse.llxrhs.data(), static_cast<std::size_t>(n)),
                            pattern_rows().start(), pattern_rows().columns());
}

// ---- Covariance and relationship blocks -------------------------------------------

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
