// State block plpool: settings of the pooling run modes (the reader's part).
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct PlpoolBlock {
  std::int32_t nfam = 0;  // pseudo family size: order of each pseudo-family matrix
  std::int32_t nff = 0;   // stored elements of one such matrix
  base::Mat<double> pseucov{"pseucov"};  // (1..nff, 0..krand), half storage
  bool pseuped_set = false;  // a pseudo-pedigree is given
  double part_small = 0;     // operational zero of the pooling
  // The POOL block of the parameter file.
  double part_deltal = 5e-5;     // convergence criterion on the change in log L
  bool part_singlin = false;     // all partial estimates come from one file
  bool pseuped_inbuilt = false;  // an inbuilt pseudo-family structure is chosen
  bool make_pentarget = false;   // the pooling run builds the penalty target
  // The pseudo pedigree: structure ("pathalf", "fullsib", "userdef",
  // "family7", "bondari", "famil11", "famil17"), its numbers, and the
  // covariance matrices in the roles of a pseudo family (-1: no such role).
  std::string pseudoped;
  std::int32_t lsire = 1;  // pseudo sires, i.e. pseudo families
  std::int32_t ldam = 1;   // pseudo dams per sire (full-sib design)
  std::int32_t lpro = 1;   // pseudo progeny per sire (half-sib) or per dam (full-sib)
  std::int32_t ires = 0;   // residual role: the residual matrix
  std::int32_t igen = -1;  // direct additive genetic effect
  std::int32_t icsq = -1;  // maternal permanent environmental effect
  std::int32_t imat = -1;  // maternal additive genetic effect
  base::Vec<std::int32_t> kqvec{"kqvec"};  // (0..krand): k once effect k's coefficients are read
};
inline PlpoolBlock plpool;

}  // namespace tarsil
