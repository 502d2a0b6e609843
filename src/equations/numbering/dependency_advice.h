// What to tell a user whose mixed-model equations cannot be factorised
// because effects of the model may be confounded: the dependencies that
// the least-squares check of the fixed effects did not resolve.
#pragma once

#include <string>
#include <vector>

namespace tarsil {

// Free-format lines (a leading blank) for the end of such a message:
// - with levels treated as fixed (PSEUDOFIX), the levels and the fixed
//   effects they may be confounded with, why the check does not take them
//   where it does not, and what to do (ZEROOUT, or leave one group out);
// - under run option --nolsq, that the check was skipped and what to do;
// - otherwise that effects the data cannot tell apart make the equations
//   singular, and ZEROOUT.
std::vector<std::string> dependency_advice();

}  // namespace tarsil
