/*
 * Guards the inbreeding and relationship-inverse routines and builds the index structures they
 * share. The checks run before a calculation and end the run through the error lines, so the loops
 * after them can index by animal and parent number without bounds tests. The offspring lists and
 * the row builder both use one layout, a vector of running start positions over one packed vector
 * of entries. Rows are built in pieces by a team of threads, joined by merge, and only then
 * inserted or accounted for.
 */
#include "relationships/nrminverse_internal.h"

#include <charconv>
#include <iostream>

#include "base/format.h"
#include "base/stops.h"
#include "linalg/linkedlist.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/nnrminverse.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace tarsil::nrm_inverse_internal {

namespace {
// The throw keeps the noreturn promise to the compiler, since write_errlines with true as its last
// argument is expected to end the run itself.
[[noreturn]] void pedigree_stop(std::string_view routine, const std::string& what) {
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, std::string(routine) + ": pedigree arrays do not fit the relationship matrix");
  errl.put(2, what);
  write_errlines(1, 2, true);
  throw ProgrammedStop(std::string(routine));  // not reached
}

// With no animals nothing will be indexed, so even an unallocated array passes.
bool covers(const base::Mat<std::int32_t>& a, std::int32_t k, std::int32_t n) {
  if (n < 1) return true;
  return a.allocated() && a.lbound(1) <= 1 && a.ubound(1) >= n && a.lbound(2) <= k && a.ubound(2) >= k;
}
}  // namespace

// The lower bound must reach 0 because operator() also looks up element 0, for an unknown parent.
// Subtracting lbound lets the pointer be indexed by animal number directly. If the array does not
// span 0..n the pointer stays null and no parent is masked.
InbreedingParents::InbreedingParents(std::int32_t n) {
  const base::Vec<bool>& f = randasfix.asfixed;
  if (f.allocated() && f.lbound() <= 0 && f.ubound() >= n) fixed_ = f.data() - f.lbound();
}

void check_pedigree(std::int32_t k, std::int32_t n, bool need_sex, std::string_view routine) {
  if (n < 0) pedigree_stop(routine, "negative number of animals " + std::to_string(n));
  if (n == 0) return;
  const PedigreelistBlock& pl = pedigreelist;
  if (!covers(pl.jdwec, k, n) || !covers(pl.kdwec, k, n) || !covers(pl.idwec, k, n) ||
      (need_sex && !covers(pl.jwsex, k, n)))
    pedigree_stop(routine, "relationship matrix " + std::to_string(k) + " with " + std::to_string(n) +
                               " animals is not held in the pedigree list");
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t s = pl.jdwec(i, k);
    const std::int32_t d = pl.kdwec(i, k);
    // The ancestor walks and the single pass over animals rely on this order: a parent's
    // coefficient must be ready before its offspring is reached. Animal 5 may have parents 0 to 4,
    // while 5 itself or 7 stops the run.
    if (s >= i || d >= i) {
      MessageBuffer& errl = errorlines.errl;
      errl.put(1, std::string(routine) + ": parent not numbered below its offspring");
      errl.put(2, "animal no. " + std::to_string(i) + "  ID = " + std::to_string(pl.idwec(i, k)) +
                      "  sire no. " + std::to_string(s) + "  dam no. " + std::to_string(d));
      write_errlines(1, 2, true);
      throw ProgrammedStop(std::string(routine));  // not reached
    }
  }
}

// Unlike the other array checks this one has no exemption for n = 0, as the callers set inbrset(k)
// even for an empty pedigree.
void check_inbreed(std::int32_t k, std::int32_t n, std::string_view routine) {
  const NnrminverseBlock& nb = nnrminverse;
  const bool ok = nb.inbreed.allocated() && nb.inbreed.lbound(1) <= 1 && nb.inbreed.ubound(1) >= n &&
                  nb.inbreed.lbound(2) <= k && nb.inbreed.ubound(2) >= k && nb.inbrset.allocated() &&
                  nb.inbrset.lbound() <= k && nb.inbrset.ubound() >= k;
  if (!ok)
    pedigree_stop(routine, "no room for the inbreeding coefficients of relationship matrix " + std::to_string(k));
}

void check_nrmdiag(std::int32_t n, std::string_view routine) {
  const base::Vec<double>& d = nnrminverse.nrmdiag;
  if (n > 0 && !(d.allocated() && d.lbound() <= 1 && d.ubound() >= n))
    pedigree_stop(routine, "the diagonal vector has fewer than " + std::to_string(n) + " elements");
}

// Reads jwsex unchecked, so check_pedigree with need_sex must come first.
void check_sex_codes(std::int32_t k, std::int32_t n) {
  const PedigreelistBlock& pl = pedigreelist;
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t code = pl.jwsex(i, k);
    if (code != 1 && code != 2) {
      ScreenAndLog() << free_line("Invalid \"sex\" code: animal,code =", pl.idwec(i, k), code) << '\n';
      stoptarsil();
    }
  }
}

void progress_line(std::string_view text, std::int32_t i, std::int32_t n) {
  static const base::Format f("(a,i10,a,i10)");
  // A run of the iterative solution shows its counters only when verbose
  // (they go to the log): its screen says what was solved.
  if (options.solvitonly) {
    log_note(f(text, i, "  of", n));
    return;
  }
  std::cout << f(text, i, "  of", n);
  std::cout.flush();
}

FreeRecord& FreeRecord::operator<<(long long v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s_ += ' ';
  s_.append(buf, r.ptr);
  return *this;
}

FreeRecord& FreeRecord::operator<<(double v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s_ += ' ';
  s_.append(buf, r.ptr);
  return *this;
}

FreeRecord& FreeRecord::operator<<(std::string_view text) {
  s_ += ' ';
  s_.append(text);
  return *this;
}

OffspringLists::OffspringLists(std::int32_t n, const std::vector<std::int32_t>& sire,
                               const std::vector<std::int32_t>& dam) {
  const std::size_t n1 = static_cast<std::size_t>(std::max(n, 0)) + 1;
  start_.assign(n1 + 1, 0);
  for (std::size_t a = 1; a < n1; ++a) {
    // Counts go one place above the parent, so that the running sum turns start_[p] into the first
    // position of p. If animal 3 of 3 has sire 1 and dam 2, start_ becomes 0, 0, 1, 2, 2: one
    // entry each for 1 and 2, none for 3.
    if (sire[a] > 0) ++start_[static_cast<std::size_t>(sire[a]) + 1];
    if (dam[a] > 0 && dam[a] != sire[a]) ++start_[static_cast<std::size_t>(dam[a]) + 1];
  }
  for (std::size_t p = 1; p <= n1; ++p) start_[p] += start_[p - 1];
  list_.resize(static_cast<std::size_t>(start_[n1]));
  // A moving copy of the starts, as start_ itself must stay intact for of(). Filling by rising a
  // leaves each list ascending.
  std::vector<std::int64_t> next(start_.begin(), start_.end() - 1);
  for (std::size_t a = 1; a < n1; ++a) {
    if (sire[a] > 0) list_[static_cast<std::size_t>(next[static_cast<std::size_t>(sire[a])]++)] = static_cast<std::int32_t>(a);
    if (dam[a] > 0 && dam[a] != sire[a])
      list_[static_cast<std::size_t>(next[static_cast<std::size_t>(dam[a])]++)] = static_cast<std::int32_t>(a);
  }
}

// Pieces must arrive in row order and together cover rows 1..n. Row counts of 2, 1 in one piece
// and 3 in the next give start_ = 0, 2, 3, 6 and first = 0, 3, 6.
void RowBuilder::merge(std::vector<Piece>& pieces, std::int64_t npieces, bool values) {
  start_.assign(static_cast<std::size_t>(std::max(n_, 0)) + 1, 0);
  std::vector<std::int64_t> first(static_cast<std::size_t>(npieces) + 1, 0);
  std::size_t r = 1;
  for (std::int64_t k = 0; k < npieces; ++k) {
    const Piece& piece = pieces[static_cast<std::size_t>(k)];
    first[static_cast<std::size_t>(k) + 1] = first[static_cast<std::size_t>(k)] + static_cast<std::int64_t>(piece.cols.size());
    for (const std::int32_t c : piece.count) {
      start_[r] = start_[r - 1] + c;
      ++r;
    }
  }
  cols_.resize(static_cast<std::size_t>(elements()));
  if (values) vals_.resize(static_cast<std::size_t>(elements()));
  const int team = base::parallel_team(npieces);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  // Each piece copies into its own range, from first[k] up to first[k + 1], so the threads need no
  // lock and the result does not depend on their timing.
  for (std::int64_t k = 0; k < npieces; ++k) {
    Piece& piece = pieces[static_cast<std::size_t>(k)];
    std::copy(piece.cols.begin(), piece.cols.end(), cols_.begin() + first[static_cast<std::size_t>(k)]);
    if (values) std::copy(piece.vals.begin(), piece.vals.end(), vals_.begin() + first[static_cast<std::size_t>(k)]);
    // Drops the piece's storage once copied, which limits how long both copies of the matrix are
    // held.
    piece = Piece();
  }
}

void RowBuilder::insert(bool lvals) { insert_whole_rows(n_, start_, cols_, vals_, lvals); }

void RowBuilder::account(std::int64_t limit) { account_whole_rows(n_, start_, limit); }

}  // namespace tarsil::nrm_inverse_internal
