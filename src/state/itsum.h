// State block itsum: the list of estimates files of subset analyses and
// their weights, read by get_filenames for the iterative-summation and the
// pooling runs, and the settings of the iterative summation.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct ItsumBlock {
  double itsum_diafact = 0;                  // factor applied to the diagonals
  std::int32_t nfiles = 0;                   // listed estimates files that exist
  base::Vec<std::string> fnames{"fnames"};   // (1..nfiles) their names, in list order
  base::Vec<double> weights{"weights"};      // (1..nfiles) their weights (1.0 when none given)
  std::int32_t nsubsets = 0;                 // subset matrices of the matrix being pooled
  // Length of a name in the list; a longer name is refused.
  static constexpr std::size_t fname_length = 60;
};

inline ItsumBlock itsum;

}  // namespace tarsil
