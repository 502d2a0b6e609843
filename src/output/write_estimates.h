// Estimates and model summaries.
#pragma once

namespace tarsil {

// Writes the estimates summary (SumEstimates.out, or BestSoFar.out).
void write_estimates();

// Writes SumModel.out.
void write_modelsum();

}  // namespace tarsil
