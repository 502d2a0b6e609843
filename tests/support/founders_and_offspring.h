// A simulated pedigree of unrelated founders and their offspring, with the
// breeding values it implies, for the tests that draw records on it.
#pragma once

#include <cmath>
#include <vector>

#include "lcg.h"
#include "reference/reference_model.h"

namespace tarsil::testing {

// Appends founders 1..founders (no parents, breeding values of variance 1)
// and then animals founders + 1 .. founders + animals to pedigree, each of
// a sire drawn from the first half of the founders and a dam from the
// second, its value the parents' mean and a Mendelian sampling of variance
// 1/2; all drawn from r in that order. Returns the values by animal code
// (element 0 unused).
inline std::vector<double> founders_and_offspring(std::vector<reference::PedigreeLine>& pedigree, Lcg& r, int founders,
                                                  int animals) {
  std::vector<double> a(static_cast<std::size_t>(founders + animals + 1), 0.0);
  for (int i = 1; i <= founders; ++i) {
    pedigree.push_back({i, 0, 0});
    a[static_cast<std::size_t>(i)] = r.normal();
  }
  for (int i = founders + 1; i <= founders + animals; ++i) {
    const long s = 1 + static_cast<long>(r.uniform() * founders / 2),
               m = founders / 2 + 1 + static_cast<long>(r.uniform() * founders / 2);
    pedigree.push_back({i, s, m});
    a[static_cast<std::size_t>(i)] =
        0.5 * (a[static_cast<std::size_t>(s)] + a[static_cast<std::size_t>(m)]) + std::sqrt(0.5) * r.normal();
  }
  return a;
}

}  // namespace tarsil::testing
