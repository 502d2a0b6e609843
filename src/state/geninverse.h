// State block geninverse: user-supplied relationship inverses and kernel matrices (fields used so far).
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"

namespace tarsil {

struct GeninverseBlock {
  std::int32_t nginprn = 0;  // interval, in elements, of progress lines while reading inverses
  bool ggkernel = false;     // a random effect uses a Gaussian-kernel relationship matrix
  // Per random effect: element count of its relationship inverse and the
  // log determinant of its relationship matrix.
  base::Vec<std::int32_t> nnginv{"nnginv"};
  base::Vec<double> detginv{"detginv"};
  // Per random effect with a general inverse: a checksum of the file's
  // log determinant and elements, taken while they are checked (0 for
  // other effects); part of the identity of the data of the best point.
  base::Vec<std::uint64_t> ginsum{"ginsum"};
  // Per random effect: its pedigree-based inverse, its general inverse is
  // held in memory.
  base::Vec<bool> nrmcore{"nrmcore"};
  base::Vec<bool> gincore{"gincore"};
  bool bin45 = false;      // the general inverse read last is the binary form
  bool log_bandw = false;  // kernel bandwidths held as their logarithm
  base::Vec<bool> gkernel{"gkernel"};
  base::Vec<double> gkband{"gkband"};
  // Random effect of the first SPECIAL KERNEL line; -1 none.
  std::int32_t krndgk = -1;
  // In-memory copies of general inverses: copy numbers per effect (-1
  // none), dense copies in half storage, sparse copies in compressed rows.
  base::Vec<std::int32_t> ginno_den{"ginno_den"};
  base::Vec<std::int32_t> ginno_spa{"ginno_spa"};
  base::Mat<double> ggincore{"ggincore"};
  base::Mat<std::int32_t> cor_jfirst{"cor_jfirst"};
  base::Mat<std::int32_t> cor_jvcol{"cor_jvcol"};
  base::Mat<double> cor_gzhz{"cor_gzhz"};
  // Per random effect with a general inverse whose codes file does not
  // list its rows in ascending order of the codes: the level (rank of the
  // code) of each row of the file, element 0 unused; empty where the rows
  // are the levels. The element readers hand on levels.
  std::vector<std::vector<std::int32_t>> level_of_row;
};

inline GeninverseBlock geninverse;

}  // namespace tarsil
