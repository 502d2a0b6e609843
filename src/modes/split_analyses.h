// Splitting into analyses of subsets of traits.
#pragma once

namespace tarsil {

// Writes parameter files for analyses of subsets of the traits and ends the
// run; a model with too few traits for the split is refused.
void split_analyses();

}  // namespace tarsil
