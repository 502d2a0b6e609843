// The single-step mode.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Sets up and solves the single-step equations. Ends the run.
void single_step();

// The block of relationship-inverse element (ii, jj, xx) of random effect
// irand times zig (pattern llzig) in the stores of the single-step
// equations: positions always, values with lvalues.
void s1add_block(std::int32_t ii, std::int32_t jj, std::int32_t irand, double xx, const base::Mat<double>& zig,
                 const base::Mat<bool>& llzig, bool lident, bool lvalues);

}  // namespace tarsil
