// Helpers shared by the inbreeding and relationship-inverse routines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"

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

// The progress line of the long passes: text, i in 10 columns, "  of", n in
// 10 columns; to standard output only.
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
