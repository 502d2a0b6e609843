// The iterative-solution mode.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Builds the equations in linked lists and solves them iteratively. Ends
// the run.
void solvit_mme();

// The block of relationship-inverse element (ii, jj, xx) of random effect
// irand times zig (pattern llzig) in the row linked lists of the iterative
// solution: positions always, values with lvalues, blocks between
// different levels with loffdiag.
void lladd_block(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, const base::Mat<double>& zig,
                 const base::Mat<bool>& llzig, bool lident, bool lvalues, bool loffdiag);

}  // namespace tarsil
