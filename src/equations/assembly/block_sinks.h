// The stores other than the sparse store of the factor that the
// relationship blocks of the assembly go to: the row linked lists of the
// iterative solution and the stores of the single-step equations. Both are
// equation building of those run modes and are defined with them.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// The block of relationship-inverse element (ii, jj, xx) of random effect
// irand times zig (pattern llzig) in the row linked lists of the iterative
// solution: positions always, values with lvalues, blocks between
// different levels with loffdiag.
void lladd_block(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, const base::Mat<double>& zig,
                 const base::Mat<bool>& llzig, bool lident, bool lvalues, bool loffdiag);

// The block of relationship-inverse element (ii, jj, xx) of random effect
// irand times zig (pattern llzig) in the stores of the single-step
// equations: positions always, values with lvalues.
void s1add_block(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, const base::Mat<double>& zig,
                 const base::Mat<bool>& llzig, bool lident, bool lvalues);

}  // namespace tarsil
