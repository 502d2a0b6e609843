// State block letters: one-letter labels of the covariance matrices in the
// names of covariance components.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarsil {

struct LettersBlock {
  // "Z" for the residual matrix 0, "A" .. "M" for random-effect matrices
  // 1 .. 13. Matrices beyond 13 take the lower-case letters "a", "b", ...,
  // so that their names stay distinct from all others (also from the
  // names of sums, which carry "T").
  static constexpr std::string_view table = "ZABCDEFGHIJKLM";
  char aa(std::int32_t i) const {
    if (i >= 0 && i < static_cast<std::int32_t>(table.size())) return table[static_cast<std::size_t>(i)];
    if (i >= 14 && i < 14 + 26) return static_cast<char>('a' + (i - 14));
    return '?';
  }
  char letter(std::int32_t i) const { return aa(i); }
};
inline LettersBlock letters;

}  // namespace tarsil
