// State block combinations: the trait combinations of the data, a
// combination being one pattern of numbers of records per trait of a
// subject.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct CombinationsBlock {
  bool rrmecovs0 = false;  // ME covariances between RR traits are zero
  std::int32_t ncombi = 0;                             // combinations found
  base::Vec<std::string> xcombi{"xcombi"};             // key of each combination
  base::Mat<std::int32_t> nqcombi{"nqcombi"};          // (trait, combination): records
  base::Vec<std::int32_t> nncombi{"nncombi"};          // subjects per combination
  base::Mat<std::int32_t> pairs{"pairs"};              // (b, a) subjects, (a, b) record pairs
};
inline CombinationsBlock combinations;

}  // namespace tarsil
