// Helpers shared by the inbreeding and relationship-inverse routines.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/team_chunks.h"

namespace tarsil::nrm_inverse_internal {

// Checks that relationship matrix k with n animals lies within the pedigree
// arrays (identities, sires, dams; sex codes with need_sex) and that every
// known parent of animal i is numbered 1..i-1; a parent number below 1
// counts as unknown. Stops the run naming the animal otherwise, so that the
// routines can index their work arrays with the parents unchecked.
void check_pedigree(std::int32_t k, std::int32_t n, bool need_sex, std::string_view routine);

// Checks that nnrminverse.inbreed has a column k and n rows and that
// nnrminverse.inbrset has an element k.
void check_inbreed(std::int32_t k, std::int32_t n, std::string_view routine);

// Checks that nnrminverse.nrmdiag has elements 1..n.
void check_nrmdiag(std::int32_t n, std::string_view routine);

// Checks that the sex code of each of the n animals of relationship matrix
// k is 1 or 2; stops the run naming the first that is not.
void check_sex_codes(std::int32_t k, std::int32_t n);

// Pedigrees of at least this many animals have their inbreeding by Tier's
// algorithm traced generation by generation in a team of threads (the
// tests lower it to drive the team on small pedigrees).
inline std::int32_t tirbo_team_min = 20000;

// A parent number with every value below 1 taken as unknown (0).
inline std::int32_t parent(std::int32_t p) { return p > 0 ? p : 0; }

// Parents as the inbreeding and the Mendelian-sampling variances see them.
// A level treated as fixed (randasfix.asfixed, when it is set for the n
// animals of the matrix) stands for a group of unknown parents, not for an
// animal: as a parent it counts as unknown, so that its offspring are no
// more related through it than founders are. The inverse builders give the
// offspring of such a level the matching parent weights.
class InbreedingParents {
 public:
  explicit InbreedingParents(std::int32_t n);
  std::int32_t operator()(std::int32_t p) const {
    p = parent(p);
    return fixed_ != nullptr && fixed_[p] ? 0 : p;
  }

 private:
  const bool* fixed_ = nullptr;  // indexed 0..n
};

// The offspring of every animal (numbered 1..n, parents below their
// offspring), ascending: an animal is an offspring of each of its known
// parents, once when both are the same.
class OffspringLists {
 public:
  OffspringLists(std::int32_t n, const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam);
  std::span<const std::int32_t> of(std::int32_t p) const {
    const std::size_t u = static_cast<std::size_t>(p);
    return {list_.data() + start_[u], static_cast<std::size_t>(start_[u + 1] - start_[u])};
  }

 private:
  std::vector<std::int64_t> start_;  // 0..n+1
  std::vector<std::int32_t> list_;
};

// The rows of a sparse symmetric matrix built row by row by a team of
// threads: each row's contributions (column, value) come in their order,
// and the contributions to one column are summed in that order, so the
// rows are those that RowContributions makes from the same contributions
// in the same order, at any number of threads.
class RowBuilder {
 public:
  explicit RowBuilder(std::int32_t n) : n_(n) {}
  // fill(r, put) calls put(column, value) for each contribution to row r in
  // order; without values only the columns are kept.
  template <class Fill>
  void build(Fill&& fill, bool values = true);
  // The number of elements.
  std::int64_t elements() const { return start_.empty() ? 0 : start_.back(); }
  // Into the empty row list linked_list (insert_whole_rows).
  void insert(bool lvals);
  // The progress lines and the limit of a list of limit slots for them.
  void account(std::int64_t limit);

 private:
  struct Piece {
    std::vector<std::int32_t> cols;
    std::vector<double> vals;
    std::vector<std::int32_t> count;  // per row of the piece
  };
  void merge(std::vector<Piece>& pieces, std::int64_t npieces, bool values);

  std::int32_t n_;
  std::vector<std::int64_t> start_;  // 0..n: row r holds start_[r-1] .. start_[r]-1
  std::vector<std::int32_t> cols_;
  std::vector<double> vals_;
};

template <class Fill>
void RowBuilder::build(Fill&& fill, bool values) {
  const std::int64_t npieces = base::parallel_chunks(n_);
  const int team = base::parallel_team(npieces);
  std::vector<Piece> pieces(static_cast<std::size_t>(npieces));
#pragma omp parallel num_threads(team) if (team > 1)
  {
    std::vector<std::pair<std::int32_t, double>> entries;
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t k = 0; k < npieces; ++k) {
      Piece& piece = pieces[static_cast<std::size_t>(k)];
      const std::int64_t b = base::chunk_begin(k, npieces, n_), e = base::chunk_begin(k + 1, npieces, n_);
      piece.count.assign(static_cast<std::size_t>(e - b), 0);
      for (std::int64_t r = b + 1; r <= e; ++r) {
        entries.clear();
        fill(static_cast<std::int32_t>(r), [&](std::int32_t col, double v) { entries.emplace_back(col, v); });
        // By column, stable: contributions to one element keep their order.
        const auto by_column = [](const auto& x, const auto& y) { return x.first < y.first; };
        if (entries.size() <= 32) {
          for (std::size_t i = 1; i < entries.size(); ++i)
            for (std::size_t j = i; j > 0 && by_column(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
        } else {
          std::stable_sort(entries.begin(), entries.end(), by_column);
        }
        std::int32_t count = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (i > 0 && entries[i].first == entries[i - 1].first) {
            if (values) piece.vals.back() += entries[i].second;
            continue;
          }
          piece.cols.push_back(entries[i].first);
          if (values) piece.vals.push_back(entries[i].second);
          ++count;
        }
        piece.count[static_cast<std::size_t>(r - b - 1)] = count;
      }
    }
  }
  merge(pieces, npieces, values);
}

// The progress line of the long passes: text, i in 10 columns, "  of", n in
// 10 columns; to standard output (in a run of the iterative solution to the
// log, and to the screen only when verbose).
void progress_line(std::string_view text, std::int32_t i, std::int32_t n);

// A record of free-format numbers as list-directed output writes them (a
// leading blank, the items separated by blanks, reals in the shortest form
// that reads back exactly), built in place for files of many records.
class FreeRecord {
 public:
  FreeRecord& operator<<(long long v);
  FreeRecord& operator<<(std::int32_t v) { return *this << static_cast<long long>(v); }
  FreeRecord& operator<<(double v);
  FreeRecord& operator<<(std::string_view text);  // as it stands, after one blank
  FreeRecord& operator<<(const char* text) { return *this << std::string_view(text); }
  FreeRecord& operator<<(const std::string& text) { return *this << std::string_view(text); }
  const std::string& str() const { return s_; }
  std::string line() const { return s_ + "\n"; }

 private:
  std::string s_;
};

// One free-format line (without its line end) of the items in order.
template <class... A>
std::string free_line(const A&... a) {
  std::string s = base::list_line(a...);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace tarsil::nrm_inverse_internal
