// State block randasfix: pseudo-fixed levels of random effects and the
// covariance matrix among genetic groups.
#pragma once

#include <cstdint>
#include <vector>
#include <string>

#include "base/array.h"

namespace tarsil {

// Levels treated as fixed of one random effect on the traits' scale: the
// effect (0: none), the level of each group (1..ngroups), the group of each
// level (0 for an animal; 1..nlevels) and each level's proportions of the
// groups it descends from alone (a group's own is 1), held sparse: the
// shares of level l are share_group/share_value(share_start(l) ..
// share_start(l + 1) - 1), groups ascending, every value positive. Many
// animals descend from few groups, so they take the animals' shares in
// place of animals x groups numbers.
struct TraitsScaleShares {
  std::int32_t effect = 0;
  // The equations of each group: one per trait in an animal model, one
  // per coefficient of the effect's own regression in a random regression
  // (a direct and a maternal regression may be of different orders).
  std::int32_t width = 1;
  base::Vec<std::int32_t> level_of_group{"level_of_group"};
  base::Vec<std::int32_t> group_of_level{"group_of_level"};
  // Named for a memory report as a user reads it.
  base::Vec<std::int64_t> share_start{"share_start (where each animal's group proportions begin, PSEUDOFIX)"};
  base::Vec<std::int32_t> share_group{"share_group (the groups of the animals' proportions, PSEUDOFIX)"};
  base::Vec<double> share_value{"share_value (the animals' proportions of the groups, PSEUDOFIX)"};
};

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
  // A point taken as it stands in the factor form, its levels treated as
  // fixed on the scale of the traits (fixed_levels_on_traits_scale,
  // relationships/nrm_dispatch.h): per random effect that has them (each
  // effect of relationships from the pedigree, such as a direct and a
  // maternal effect, has a relationship matrix and levels of its own),
  // TraitsScaleShares.
  std::vector<TraitsScaleShares> traits_scale;
};
inline RandasfixBlock randasfix;

// The shares of random effect irand's levels treated as fixed on the
// traits' scale (none, of no groups, where it has none).
inline const TraitsScaleShares& traits_scale_shares(std::int32_t irand) {
  static const TraitsScaleShares none;
  for (const TraitsScaleShares& s : randasfix.traits_scale)
    if (s.effect == irand) return s;
  return none;
}

// The levels of random effect irand that have proportions of the groups (0
// where none are held).
inline std::int32_t share_levels(std::int32_t irand) {
  const TraitsScaleShares& rf = traits_scale_shares(irand);
  return rf.share_start.allocated() ? static_cast<std::int32_t>(rf.share_start.size() - 1) : 0;
}

// The number of levels of random effect irand treated as fixed (0 without a
// PSEUDOFIX block): they have no variance of their own, so they are no
// levels of the effect in log|G| and in the derivatives and EM steps of
// its variances.
inline std::int32_t pseudo_fixed_levels(std::int32_t irand) {
  const base::Vec<std::int32_t>& n = randasfix.nnpsfix;
  return n.allocated() && irand >= n.lbound() && irand <= n.ubound() ? n(irand) : 0;
}

// The groups' equations that the records of random effect irand take
// beside its own, one per group, where its levels treated as fixed stand
// on the scale of the traits (randasfix.traits_scale); 0 elsewhere.
inline std::int32_t traits_scale_groups(std::int32_t irand) {
  if (irand < 1 || randasfix.traits_scale.empty()) return 0;
  const TraitsScaleShares& rf = traits_scale_shares(irand);
  return rf.level_of_group.allocated() ? rf.level_of_group.ubound() : 0;
}

// Whether level l of random effect irand is a group's own level on the
// traits' scale: a record on it (a group as the sire of records in a sire
// model) takes the group's effect alone, nothing through the factor.
inline bool traits_scale_group_level(std::int32_t irand, std::int32_t l) {
  if (traits_scale_groups(irand) < 1 || l < 1) return false;
  const base::Vec<std::int32_t>& g = traits_scale_shares(irand).group_of_level;
  return l <= g.ubound() && g(l) > 0;
}

// The slots those groups take in a record of random effect irand: one per
// group in an animal model (the equation of the record's trait), one per
// group and coefficient in a random regression; 0 elsewhere.
inline std::int32_t traits_scale_slots(std::int32_t irand) {
  return traits_scale_groups(irand) * traits_scale_shares(irand).width;
}

}  // namespace tarsil
