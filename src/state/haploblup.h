// State block haploblup: settings of marker-effect (SNP-BLUP) models (fields
// used so far).
#pragma once

#include <cstdint>

namespace tarsil {

struct HaploblupBlock {
  std::int32_t mxallel = 0;  // maximum number of alleles per marker
};

inline HaploblupBlock haploblup;

}  // namespace tarsil
