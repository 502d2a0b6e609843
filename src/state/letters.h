// State block letters: one letter per covariance matrix for parameter names.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

struct LettersBlock {
  // Z for the residual matrix (0), A to M for random effects 1 to 13.
  std::string aa = "ZABCDEFGHIJKLM";
  // The letter of matrix i; matrices beyond the list get '?'.
  char letter(std::int32_t i) const {
    return i >= 0 && i < static_cast<std::int32_t>(aa.size()) ? aa[static_cast<std::size_t>(i)]
                                                               : '?';
  }
};
inline LettersBlock letters;

}  // namespace tarsil
