// State block randasfix: pseudo-fixed levels of random effects and the
// covariance matrix among genetic groups.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct RandasfixBlock {
  double psfixfact = 0.0;
  std::int32_t npsfix = 0;
  base::Vec<std::string> psfixname{"psfixname"};   // 1..399
  base::Vec<std::int32_t> psfixcode{"psfixcode"};  // 1..399
  // 1..399: where each entry stands in the parameter file ("line 30 of ...").
  base::Vec<std::string> psfixplace{"psfixplace"};
  base::Vec<std::int32_t> nnpsfix{"nnpsfix"};      // 1..7
  base::Vec<bool> psfixrand{"psfixrand"};          // 1..mrand
  bool ggmatrix = false;
  std::int32_t ggrand = -1, ggfit = 0;
  base::Vec<double> covgg{"covgg"};
  base::Mat<double> siggg{"siggg"};
  base::Mat<std::int32_t> llziggg{"llziggg"};
  // Per running number 0..n of the relationship matrix being built: the
  // level is treated as fixed.
  base::Vec<bool> asfixed{"asfixed"};
};
inline RandasfixBlock randasfix;

// The number of levels of random effect irand treated as fixed (0 without a
// PSEUDOFIX block): they have no variance of their own, so they are no
// levels of the effect in log|G| and in the derivatives and EM steps of
// its variances.
inline std::int32_t pseudo_fixed_levels(std::int32_t irand) {
  const base::Vec<std::int32_t>& n = randasfix.nnpsfix;
  return n.allocated() && irand >= n.lbound() && irand <= n.ubound() ? n(irand) : 0;
}

}  // namespace tarsil
