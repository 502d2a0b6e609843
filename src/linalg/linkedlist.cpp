#include "linalg/linkedlist.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/memory.h"
#include "base/team_chunks.h"
#include "base/stops.h"
#include "base/text_lines.h"
#include "base/text.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/singlestep.h"

#include <unistd.h>
#include <cstdio>
#include "state/parameters.h"

namespace tarsil {

namespace lnkzhz_internal {

// What the list being built holds, in words, from its label.
std::string list_name() {
  const std::string label(base::trim_right(linked_list.lnktxt));
  if (label == "NRMInv") return "Relationship inverse";
  if (label == "PAdjac" || label == "DAdjac" || label == "Adjac") return "Pattern of the equations";
  if (label == "LSQFix") return "Least-squares equations of the fixed effects";
  if (label == "build1" || label == "build2") return "Equations of the iterative solution";
  return "Mixed-model equations";
}

// The progress line of a list: its elements so far, of the room it has,
// at a row of its rows.
std::string progress_line(std::int64_t elements, std::int64_t room, std::int64_t row, std::int64_t rows) {
  return " " + list_name() + ": " + std::to_string(elements) + " elements of " + std::to_string(room) + ", at row " +
         std::to_string(row) + " of " + std::to_string(rows) + "\n";
}

// A progress line of the list's growth: on the screen (and so in the log);
// in a run of the iterative solution, whose screen says what was solved,
// in the log only unless verbose.
void progress_note(const std::string& line) {
  if (options.solvitonly) {
    log_note(line);
    return;
  }
  std::cout << line;
  std::cout.flush();
}

// Rows of the list are checked before they are used: a row beyond the row
// heads would write outside the arrays.
void check_row(std::int32_t irow) {
  LinkedListBlock& ll = linked_list;
  if (!ll.ifirst.allocated() || irow > ll.ifirst.ubound()) internal_fault("lnkzhz row/col no");
}

// Slots taken from one memory check of the list to the next: the arrays of
// a list may be sized for the worst case, and take memory as they are
// written, so the run checks the room for the next slots before it writes
// them.
constexpr std::int32_t slots_per_check = std::int32_t{1} << 22;

[[gnu::noinline]] void check_list_room(std::int32_t slot, bool lvals) {
  const LinkedListBlock& ll = linked_list;
  const std::uint64_t bytes = std::uint64_t{slots_per_check} * (lvals ? 16 : 8);
  base::check_memory_for(bytes, "the elements of the list \"" + std::string(base::trim_right(ll.lnktxt)) + "\" beyond " +
                                    std::to_string(slot - 1) + " (" + std::to_string(slots_per_check) + " more)");
}

// Creates element (irow, m) after predecessor (0: at the row head) and in
// front of current (0: at the end of the row); returns its slot.
std::int32_t add_element(std::int32_t irow, std::int32_t m, double value, bool lvals,
                         std::int32_t predecessor, std::int32_t current, bool ll_variant) {
  LinkedListBlock& ll = linked_list;
  // The limit: the values when carried (the least-squares pass always uses
  // lmxcol), never beyond the column and link arrays.
  std::int64_t limit = (lvals && !ll_variant) ? ll.zhz.size() : ll.lmxcol;
  limit = std::min<std::int64_t>(limit, std::min(ll.ivcol.size(), ll.inext.size()));
  if (lvals) limit = std::min<std::int64_t>(limit, ll.zhz.size());
  const std::int64_t s64 = static_cast<std::int64_t>(ll.nrczhz) + 1;
  if (ll_variant) {
    if (s64 > limit) lnk_toobig(irow, s64);
  }
  if (s64 > std::numeric_limits<std::int32_t>::max()) lnk_toobig(irow, s64);
  const std::int32_t s = static_cast<std::int32_t>(s64);
  if ((s & (slots_per_check - 1)) == 0) check_list_room(s, lvals);
  ll.nrczhz = s;
  if (ll.lnkint > 0 && s % ll.lnkint == 0) {
    progress_note(progress_line(s, ll_variant ? static_cast<std::int64_t>(ll.ivcol.size()) : ll.lmxcol, irow, ll.lmx1st));
  }
  if (!ll_variant && s64 > limit) lnk_toobig(irow, s64);
  ll.ivcol(s) = m;
  if (lvals) ll.zhz(s) = value;
  if (current > 0) {
    if (predecessor > 0) {
      ll.inext(s) = ll.inext(predecessor);
      ll.inext(predecessor) = s;
    } else {
      ll.inext(s) = ll.ifirst(irow);
      ll.ifirst(irow) = s;
    }
  } else {
    if (ll.ifirst(irow) == 0) {
      ll.ifirst(irow) = s;
    } else {
      ll.inext(predecessor) = s;
    }
    ll.inext(s) = 0;
  }
  return s;
}

void insert(std::int32_t irow, std::int32_t n, std::span<const std::int32_t> ivec,
            std::span<const double> rvec, bool lvals, bool ll_variant) {
  if (n < 1 || irow < 1) return;
  check_row(irow);
  LinkedListBlock& ll = linked_list;
  // A list with values must hold a value for every element it has.
  if (lvals && ll.zhz.size() < ll.nrczhz) internal_fault("lnkzhz: the list carries no values");
  // Views indexed from 1; an empty array is never indexed (a row of an
  // empty list has no elements).
  auto from_one = [](auto& v) { return v.size() > 0 ? v.data() - v.lbound() : nullptr; };
  std::int32_t* ifirst = from_one(ll.ifirst);
  std::int32_t* inext = from_one(ll.inext);
  std::int32_t* ivcol = from_one(ll.ivcol);
  double* zhz = lvals ? from_one(ll.zhz) : nullptr;
  std::int32_t current = ifirst[irow];
  std::int32_t predecessor = 0;
  for (std::int32_t l = 0; l < n; ++l) {
    const std::int32_t m = ivec[static_cast<std::size_t>(l)];
    while (current > 0 && ivcol[current] < m) {
      predecessor = current;
      current = inext[current];
    }
    if (current > 0 && ivcol[current] == m) {
      if (lvals) zhz[current] += rvec[static_cast<std::size_t>(l)];
      predecessor = current;
      current = inext[current];
    } else {
      const double v = lvals ? rvec[static_cast<std::size_t>(l)] : 0.0;
      const std::int32_t s = add_element(irow, m, v, lvals, predecessor, current, ll_variant);
      // The arrays are not reallocated by add_element, so the raw views stay valid.
      predecessor = s;
      current = inext[s];
    }
  }
}

template <class Swap>
void compress(std::int32_t nr, base::Vec<std::int32_t>& ifirst, base::Vec<std::int32_t>& inext,
              Swap swap_elements) {
  std::int32_t newplc = 0;
  for (std::int32_t r = 1; r <= nr; ++r) {
    std::int32_t nrow = 0;
    std::int32_t iplace = ifirst(r);
    while (iplace > 0) {
      ++newplc;
      while (iplace > 0 && iplace < newplc) iplace = inext(iplace);
      const std::int32_t jplace = inext(iplace);
      if (iplace != newplc) {
        inext(iplace) = inext(newplc);
        inext(newplc) = iplace;
        swap_elements(iplace, newplc);
      }
      ++nrow;
      iplace = jplace;
    }
    ifirst(r) = nrow;
  }
  std::int32_t k = 1;
  for (std::int32_t r = 1; r <= nr; ++r) {
    const std::int32_t c = ifirst(r);
    ifirst(r) = k;
    k += c;
  }
  ifirst(nr + 1) = k;
}

}  // namespace lnkzhz_internal

void lnkzhz(std::int32_t irow, std::int32_t n, std::span<const std::int32_t> ivec,
            std::span<const double> rvec, bool lvals, bool& lerror) {
  lerror = false;
  lnkzhz_internal::insert(irow, n, ivec, rvec, lvals, false);
}

void lnkzhz(std::int32_t irow, std::int32_t n, std::span<const std::int32_t> ivec,
            std::span<const double> rvec, bool lvals) {
  lnkzhz_internal::insert(irow, n, ivec, rvec, lvals, false);
}

void llnkzhz(std::int32_t irow, std::int32_t n, std::span<const std::int32_t> ivec,
             std::span<const double> rvec, bool lvals) {
  lnkzhz_internal::insert(irow, n, ivec, rvec, lvals, true);
}

void account_whole_rows(std::int32_t nrows, std::span<const std::int64_t> start, std::int64_t limit) {
  const LinkedListBlock& ll = linked_list;
  const std::int64_t total = nrows > 0 ? start[static_cast<std::size_t>(nrows)] : 0;
  // The row that slot s (1-based) falls in.
  const auto row_of = [&](std::int64_t s) {
    const auto it = std::upper_bound(start.begin(), start.begin() + nrows + 1, s - 1);
    return static_cast<std::int32_t>(it - start.begin());
  };
  // The progress lines of the slots up to the first that does not fit, then
  // the stop for it.
  constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
  const std::int64_t shown = std::min({total, limit + 1, most});
  if (ll.lnkint > 0)
    for (std::int64_t s = ll.lnkint; s <= shown; s += ll.lnkint)
      lnkzhz_internal::progress_note(lnkzhz_internal::progress_line(s, ll.lmxcol, row_of(s), ll.lmx1st));
  if (total > most && limit >= most) lnk_toobig(row_of(most + 1), most + 1);
  if (total > limit) lnk_toobig(row_of(limit + 1), limit + 1);
}

void insert_whole_rows(std::int32_t nrows, std::span<const std::int64_t> start, std::span<const std::int32_t> cols,
                       std::span<const double> vals, bool lvals) {
  LinkedListBlock& ll = linked_list;
  if (ll.nrczhz != 0 || (nrows > 0 && (!ll.ifirst.allocated() || ll.ifirst.ubound() < nrows)))
    internal_fault("insert_whole_rows: the row linked list is not empty or has too few row heads");
  const std::int64_t total = nrows > 0 ? start[static_cast<std::size_t>(nrows)] : 0;
  std::int64_t limit = lvals ? ll.zhz.size() : ll.lmxcol;
  limit = std::min<std::int64_t>(limit, std::min(ll.ivcol.size(), ll.inext.size()));
  account_whole_rows(nrows, start, limit);
  std::int32_t* ifirst = ll.ifirst.data() - ll.ifirst.lbound();
  std::int32_t* inext = total > 0 ? ll.inext.data() - ll.inext.lbound() : nullptr;
  std::int32_t* ivcol = total > 0 ? ll.ivcol.data() - ll.ivcol.lbound() : nullptr;
  double* zhz = lvals && total > 0 ? ll.zhz.data() - ll.zhz.lbound() : nullptr;
  const std::int64_t pieces = base::parallel_chunks(total + nrows);
  const int team = base::parallel_team(pieces);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (std::int64_t k = 0; k < pieces; ++k) {
    for (std::int64_t r = k * nrows / pieces + 1; r <= (k + 1) * nrows / pieces; ++r) {
      const std::int64_t b = start[static_cast<std::size_t>(r - 1)], e = start[static_cast<std::size_t>(r)];
      if (e <= b) continue;
      ifirst[r] = static_cast<std::int32_t>(b + 1);
      for (std::int64_t p = b; p < e; ++p) {
        const std::int32_t slot = static_cast<std::int32_t>(p + 1);
        ivcol[slot] = cols[static_cast<std::size_t>(p)];
        if (zhz) zhz[slot] = vals[static_cast<std::size_t>(p)];
        inext[slot] = p + 1 < e ? slot + 1 : 0;
      }
    }
  }
  ll.nrczhz = static_cast<std::int32_t>(total);
}

void lnk_toobig(std::int32_t irow, std::int64_t count) {
  MessageBuffer& errl = errorlines.errl;
  if (count < 0) count = linked_list.nrczhz;
  errl.put(1, "Error building linked list - allocated array not big enough!");
  errl.set(2, " ... " + lnkzhz_internal::list_name() + ": " + std::to_string(count) + " elements, at row " +
                  std::to_string(irow));
  errl.set(3, base::list_line(" ... current limit is", linked_list.lmxcol));
  errl.put(4, " ... use run option \"--choozhz\" to enlarge array ");
  write_errlines(1, 4, true);
  throw ProgrammedStop("lnk_toobig");  // not reached: write_errlines stops the run
}

void sort_lnklst(std::int32_t nr, std::int32_t /*nel*/, base::Vec<std::int32_t>& ifirst,
                 base::Vec<std::int32_t>& inext, base::Vec<std::int32_t>& ivcol) {
  lnkzhz_internal::compress(nr, ifirst, inext, [&](std::int32_t a, std::int32_t b) {
    std::swap(ivcol(a), ivcol(b));
  });
}

void sort_lnklst2(std::int32_t nr, std::int32_t /*nel*/, base::Vec<std::int32_t>& ifirst,
                  base::Vec<std::int32_t>& inext, base::Vec<std::int32_t>& ivcol,
                  base::Vec<double>& xvals) {
  lnkzhz_internal::compress(nr, ifirst, inext, [&](std::int32_t a, std::int32_t b) {
    std::swap(ivcol(a), ivcol(b));
    std::swap(xvals(a), xvals(b));
  });
}

// ---- Capacity ---------------------------------------------------------------

namespace set_mzhz_internal {

constexpr std::int32_t general_limit = 2112345678;

// The buffer of standard input as the program started: input read through
// another buffer (redirected in-process) counts as an answer.
const std::streambuf* const stdin_buffer = std::cin.rdbuf();

// x truncated toward zero; nullopt beyond the 4-byte range (or not a number).
std::optional<std::int32_t> truncated(double x) {
  if (!(x >= -2147483648.0 && x < 2147483648.0)) return std::nullopt;
  return static_cast<std::int32_t>(x);
}

}  // namespace set_mzhz_internal

void set_mzhz(std::int32_t& mzhz) {
  using set_mzhz_internal::general_limit;
  using set_mzhz_internal::truncated;
  double s = 0.0;
  if (geninverse.nnginv.allocated())
    for (std::int32_t v : geninverse.nnginv) s += v;
  // The single-step additions fill the triangle of the genotyped animals.
  bool hin = false;
  for (std::int32_t k = 1; model.kovrnd.allocated() && k <= numbers.krand && k <= model.kovrnd.ubound(); ++k)
    hin = hin || base::trim_right(model.kovrnd(k)) == "HIN";
  if (hin) s += 0.5 * singlestep.nanim22 * (singlestep.nanim22 + 1.0);
  const double q = numbers.nq;
  const double neq = mmequations.neqns;
  const double c = options.siremodel ? 100.0 : 33.0;
  const double xx = q > 0 ? 0.5 * q * (q + 1.0) * (s + neq * c / q) : 0.0;
  const std::optional<std::int32_t> base = truncated(xx);
  std::int32_t nn = 0;
  if (options.siremodel) {
    nn = base.value_or(general_limit);
    if (nn < 1) nn = general_limit;
    if (options.fa_model) nn /= 3;
    nn = std::min(nn, general_limit);
  } else {
    nn = base.value_or(general_limit);
    if (nn < 0) nn = general_limit;
    if (options.solvitonly || options.s5step) {
      std::optional<std::int32_t> from_file;
      require_regular_input(filenames.mzhzfile);
      std::FILE* probe = std::fopen(filenames.mzhzfile.c_str(), "r");
      if (probe != nullptr) {
        std::fclose(probe);
        // The count of elements of an earlier iterative solution, its first
        // value (what follows is not read: the count is a capacity, which
        // grows when it is too small). A file without such a count is not
        // used (said in one line) and the count is estimated; the run
        // rewrites the file.
        std::string why;
        try {
          base::FreeReader in(filenames.mzhzfile);
          std::int32_t v = 0;
          if (!in.try_read_int32(v)) {
            why = "it is empty";
          } else if (v < 1) {
            why = "its count " + std::to_string(v) + " is not 1 or more";
          } else {
            from_file = v;
          }
        } catch (const InternalFault&) {
          throw;  // a fault of the program, not of the file
        } catch (const ProgrammedStop& e) {
          why = e.text();
        }
        if (!from_file)
          ScreenAndLog() << base::list_line("\"" + filenames.mzhzfile + "\" is not used (" + why +
                                       "): the count of elements is estimated");
      }
      if (from_file) {
        std::cout << base::list_line("MaxNonZeros read =", *from_file);
        nn = *from_file;
      } else {
        const double x25 = q > 0 ? 0.5 * q * (q + 1.0) * (s + neq * 25.0 / q) : 0.0;
        const std::optional<std::int32_t> v = truncated(x25);
        nn = (v && *v >= 0) ? *v : parameters.maxzhzits;
      }
      nn = std::min(nn, parameters.maxzhzits);
    } else {
      const std::int64_t product = static_cast<std::int64_t>(nn) * (options.setuplrg ? 15 : 3);
      nn = (product < 1 || product > general_limit) ? general_limit : static_cast<std::int32_t>(product);
    }
  }
  choose_zhz(nn);
  mzhz = nn;
}

void choose_zhz(std::int32_t& nn) {
  if (!options.choosezhz) return;
  if (numbers.newczhz > 1) {
    nn = numbers.newczhz;
    return;
  }
  if (options.redoeqns) {
    nn = mmequations.savenn;
    if (options.verbose)
      std::cout << base::list_line("Max, no. of elements in ZHZ set to previously", "chosen value", nn);
    return;
  }
  const std::int32_t automatic = nn;
  // Nobody to answer: a batch run, or no terminal on standard input, takes
  // the automatic capacity instead of waiting.
  if (options.batchrun || (std::cin.rdbuf() == set_mzhz_internal::stdin_buffer && !isatty(fileno(stdin)))) {
    mmequations.savenn = nn;
    errorlines.errl.set(1, base::list_line("Variable MAXZHZ set to automatic value (no prompt in this run)= ", nn));
    write_errlines(1, 1, false);
    return;
  }
  for (;;) {
    std::cout << base::list_line("Type in your choice for max. no. of elements in ZHZ ");
    std::cout << base::list_line("... automatic choice would have been", automatic);
    std::cout << base::list_line("... maximum allowed is              ",
                                 options.solvitonly ? parameters.maxzhzits : set_mzhz_internal::general_limit);
    std::cout.flush();
    std::string line;
    std::optional<std::int32_t> value;
    // One integer in free format: the first item, blank lines passed over.
    while (std::getline(std::cin, line)) {
      const std::size_t b = line.find_first_not_of(" \t,\r");
      if (b == std::string::npos) continue;
      const std::size_t e = line.find_first_of(" \t,\r", b);
      value = base::to_int32(std::string_view(line).substr(b, e == std::string::npos ? e : e - b));
      break;
    }
    if (!value) {
      errorlines.errl.put(1, "Error when trying to read no. of NNZ required ");
      write_errlines(1, 1, true);
      throw ProgrammedStop("choose_zhz");  // not reached
    }
    nn = *value;
    if (nn >= 1) break;
    std::cout << base::list_line("Invalid integer no. given?", nn);
    std::cout << base::list_line("(value must be between 1 and", numbers.ibig, ")");
  }
  mmequations.savenn = nn;
  errorlines.errl.set(1, base::list_line("Variable MAXZHZ set to user-specified value= ", nn));
  write_errlines(1, 1, false);
  base::note_size_origin(nn,
                         "the capacity typed in for run option \"--choozhz\" (" + std::to_string(nn) +
                             " elements of the coefficient matrix)",
                         "type a smaller capacity, or leave the option out to let the run size it");
}

// ---- Row contributions -------------------------------------------------------

RowContributions::RowContributions(std::int32_t nrows)
    : nrows_(std::max(nrows, 0)),
      start_(1, std::max(nrows, 0) + 1, "row_contributions_start"),
      fill_("row_contributions_fill"),
      col_("row_contributions_col"),
      val_("row_contributions_val") {
  start_.fill(0);
}

void RowContributions::count(std::int32_t row) {
  if (row < 1 || row > nrows_) return;  // such rows are ignored, as by lnkzhz
  ++start_(row);
}

void RowContributions::start_adding() {
  std::int64_t k = 1;
  for (std::int32_t r = 1; r <= nrows_; ++r) {
    const std::int64_t c = start_(r);
    start_(r) = k;
    k += c;
  }
  start_(nrows_ + 1) = k;
  fill_.allocate(1, nrows_);
  for (std::int32_t r = 1; r <= nrows_; ++r) fill_(r) = start_(r);
  col_.allocate(1, k - 1);
  val_.allocate(1, k - 1);
}

void RowContributions::add(std::int32_t row, std::int32_t col, double value) {
  if (row < 1 || row > nrows_) return;
  const std::int64_t p = fill_(row)++;
#ifdef TARSIL_CHECKED
  if (p >= start_(row + 1)) internal_fault("row contributions: second pass differs from the first");
#endif
  col_(p) = col;
  val_(p) = value;
}

void RowContributions::insert_all(bool lvals) {
  std::vector<std::pair<std::int32_t, double>> entries;
  std::vector<std::int32_t> cols;
  std::vector<double> vals;
  for (std::int32_t r = 1; r <= nrows_; ++r) {
    const std::int64_t b = start_(r);
    const std::int64_t e = start_(r + 1);
    if (e <= b) continue;
    entries.clear();
    for (std::int64_t p = b; p < e; ++p) entries.emplace_back(col_(p), val_(p));
    // Stable by column: contributions to one element keep their order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    cols.clear();
    vals.clear();
    for (const auto& [c, v] : entries) {
      if (!cols.empty() && cols.back() == c) {
        vals.back() += v;
      } else {
        cols.push_back(c);
        vals.push_back(v);
      }
    }
    lnkzhz(r, static_cast<std::int32_t>(cols.size()), cols, vals, lvals);
  }
  start_.deallocate();
  fill_.deallocate();
  col_.deallocate();
  val_.deallocate();
}

}  // namespace tarsil
