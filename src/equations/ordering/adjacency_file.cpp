// The stored pattern of the equations (adjacency.bin): the key of the
// inputs it was built from, its header, writing it, and taking it over in a
// later run whose header and key fit.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/checksum.h"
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
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/denseadjac.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars.h"
#include "state/sparse.h"
#include "state/ssplines.h"

namespace tarsil {

namespace adjac {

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

// ---- Reuse file ---------------------------------------------------------------

void find_adjacency(bool lrhs, bool& adjfound, bool say_misfit) {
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
    if (say_misfit) adjac::announce_misfit(name);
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

}  // namespace tarsil
