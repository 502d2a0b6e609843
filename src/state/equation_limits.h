// The largest number of equations of the mixed model, in the iterative-
// solution modes and else: the numbering stops beyond them, and the model
// mapping refuses a term that alone would need more.
#pragma once

#include <cstdint>

namespace tarsil {

inline constexpr std::int64_t max_equations_solvit = 1511133200;
inline constexpr std::int64_t max_equations = 7555666;

}  // namespace tarsil
