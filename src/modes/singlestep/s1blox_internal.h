// The block preconditioner of the single-step equations: what its dense
// blocks (s1blox.cpp) and its random-effect level blocks (s1blox_levels.cpp)
// share: the count of the equations preconditioned by 0 and the stop on a
// block that is not positive definite.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil::s1blox_internal {

// Counts equation i as preconditioned by 0 (s1blox.nsmall, the first in
// s1blox.first_small).
void note_small(std::int32_t i);
// Inverse of a diagonal element d, or 0 (counted) when d is not above eigzer.
double inverse_or_zero(std::int32_t i, double d);
// Stops the run: the block what of the coefficient matrix is not positive
// definite (LAPACK routine, its info).
[[noreturn]] void not_positive_definite(std::int32_t info, const std::string& what, const char* routine);

}  // namespace tarsil::s1blox_internal
