// State block weightedanal: weighted analyses (fields used so far).
#pragma once

#include <string>

namespace tarsil {

struct weightedanal_block {
  std::string weigh_type = "XXXXXX";  // kind of weighting (6 characters); "XXXXXX" = none chosen
  bool useweights = false;            // records carry weights
  bool prescale = false;              // weights are applied to the records before the analysis
  bool scale2 = false;                // the per-record weighting applies its second scaling
};

inline weightedanal_block weightedanal;

}  // namespace tarsil
