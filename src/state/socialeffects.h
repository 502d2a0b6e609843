// State block socialeffects: social (indirect genetic) effects.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"
#include "base/array3.h"

namespace tarsil {

struct SocialeffectsBlock {
  bool dilset = false;         // a dilution factor for social effects is given
  std::int32_t kksocial = -1;  // random effect of the social effect; -1 none
  std::string social_group;    // name (20 characters) of the data column of the social-group code
  std::int32_t mxmates = 0;  // largest social group: places per group
  base::Arr3<std::int32_t> idmates{"idmates"};  // (place, group, trait): level of the member, each animal once; 0 empty
  base::Mat<bool> social{"social"};  // (random effect, trait): the effect is a social effect
  // From the SPECIAL SOCIAL line, per trait: the social random effect (its
  // place among the trait's random effects) and the group effect (l > 0
  // fixed effect l, l <= 0 extra effect -l); the largest group allowed.
  base::Vec<std::int32_t> ksocial{"ksocial"}, lsocial{"lsocial"};
  std::int32_t mxsgsize = 0;
  std::string mxsg_place;  // where it was given: "line 31 of "social.par""
  // Further settings of the SPECIAL SOCIAL line: the social effect's name
  // (20 characters), the last column of the maximum-size word in the line,
  // the dilution factor (-99 with a table of factors) and its target
  // (4 characters: NTWO, NBAR, NUSR or blanks), and the table: for entry k,
  // dilfactor(1, k) the group size and dilfactor(2, k) its factor.
  std::string social_effect;
  std::int32_t i2soc = 0;
  double dilution = 0.0;
  std::string dilmode = "    ";
  std::int32_t ndilusr = 0;
  base::Mat<double> dilfactor{"dilfactor"};
  // Filled by the collection of the social groups.
  base::Mat<std::int32_t> nmates{"nmates"};    // (group, trait): places used, the animals of the group
  base::Vec<std::int32_t> nsgroups{"nsgroups"};  // per trait: groups with a member
  base::Vec<double> sgrbar{"sgrbar"};            // per trait: their mean size
};

inline SocialeffectsBlock socialeffects;

}  // namespace tarsil
