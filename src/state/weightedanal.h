// State block weightedanal: weighted analyses (fields used so far).
#pragma once

#include <string>

namespace tarsil {

struct WeightedanalBlock {
  std::string weigh_type = "XXXXXX";  // kind of weighting (6 characters); "XXXXXX" = none chosen
  bool useweights = false;            // records carry weights
  bool prescale = false;              // weights are applied to the records before the analysis
  bool scale2 = false;                // the per-record weighting applies its second scaling
};

inline WeightedanalBlock weightedanal;

}  // namespace tarsil
