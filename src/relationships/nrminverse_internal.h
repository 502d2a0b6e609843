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

// A parent number with every value below 1 taken as unknown (0).
inline std::int32_t parent(std::int32_t p) { return p > 0 ? p : 0; }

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
