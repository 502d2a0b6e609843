// Splitting into analyses of subsets of traits.
#pragma once

namespace tarsil {

// Writes parameter files for analyses of subsets of the traits and ends the
// run; returns at once when the model has too few traits for the split.
void split_analyses();

}  // namespace tarsil
