// The estimates summary.
#pragma once

namespace tarsil {

// Writes the estimates summary (SumEstimates.out, or BestSoFar.out).
void write_estimates();

}  // namespace tarsil
