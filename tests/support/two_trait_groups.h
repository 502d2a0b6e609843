// Records of two traits on fifteen groups of six, for the tests of a
// group matrix with a row at zero: trait 1 with a group effect of
// variance 4 (times the unit squared), trait 2 whose group means are drawn
// closer together than its records within groups allow (each record less
// 0.8 of its group's mean deviation), so that log L falls out of a group
// variance of 0 for it, plus share of trait 1's group effect.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "lcg.h"

namespace tarsil::testing {

inline constexpr int kGroupsOfTwoTraits = 15, kPerGroupOfTwoTraits = 6;

struct TwoTraitGroups {
  std::vector<double> y1, y2;  // group by group
};

inline TwoTraitGroups two_trait_groups(double unit, double share) {
  Lcg r{20270104};
  TwoTraitGroups d;
  for (int g = 0; g < kGroupsOfTwoTraits; ++g) {
    const double a = 2.0 * r.normal();
    std::array<double, kPerGroupOfTwoTraits> e{};
    double mean = 0.0;
    for (double& x : e) mean += (x = 2.0 * r.normal()) / kPerGroupOfTwoTraits;
    for (int k = 0; k < kPerGroupOfTwoTraits; ++k) {
      d.y1.push_back(unit * (10.0 + a + 1.5 * r.normal()));
      d.y2.push_back(unit * (20.0 + e[static_cast<std::size_t>(k)] - 0.8 * mean + share * a));
    }
  }
  return d;
}

}  // namespace tarsil::testing
