// The X-linked relationship matrix of a small pedigree built densely in
// the test, and the sexes of the animals of likelihood_fixture.h.
#pragma once

#include <cstddef>
#include <vector>

#include "../equations/mme_fixture.h"

namespace tarsil::testing {

// The X-linked relationship matrix of the pedigree with sexes, from the
// chromosomes: a male carries one X (from its dam), a female two (her
// sire's and one of her dam's); each X carries half the variance of a
// female founder.
inline int sex_of(int id) { return id <= 4 ? 1 : id <= 12 ? 2 : (id % 2 == 1 ? 1 : 2); }

inline Dense xlinked(const std::vector<PedLine>& ped, const std::vector<int>& ids) {
  std::vector<std::vector<int>> chrom(ped.size() + 1);  // chromosomes of each animal (by id)
  std::vector<std::vector<double>> k;                   // covariances of the chromosomes (IBD)
  auto fresh = [&] {
    for (auto& row : k) row.push_back(0.0);
    k.emplace_back(k.size() + 1, 0.0);
    k.back().back() = 1.0;
    return static_cast<int>(k.size()) - 1;
  };
  auto copy_of_mix = [&](const std::vector<int>& from) {  // one of the dam's X at random
    const int c = fresh();
    for (std::size_t o = 0; o < k.size(); ++o) {
      if (static_cast<int>(o) == c) continue;
      double s = 0.0;
      for (int f : from) s += k[o][static_cast<std::size_t>(f)];
      k[o][static_cast<std::size_t>(c)] = k[static_cast<std::size_t>(c)][o] = s / static_cast<double>(from.size());
    }
    return c;
  };
  for (const PedLine& p : ped) {
    auto& mine = chrom[static_cast<std::size_t>(p.id)];
    if (sex_of(p.id) == 2) mine.push_back(p.sire > 0 ? chrom[static_cast<std::size_t>(p.sire)][0] : fresh());
    mine.push_back(p.dam > 0 ? copy_of_mix(chrom[static_cast<std::size_t>(p.dam)]) : fresh());
  }
  const int n = static_cast<int>(ids.size());
  Dense a(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int ci : chrom[static_cast<std::size_t>(ids[static_cast<std::size_t>(i)])])
        for (int cj : chrom[static_cast<std::size_t>(ids[static_cast<std::size_t>(j)])])
          s += k[static_cast<std::size_t>(ci)][static_cast<std::size_t>(cj)];
      a(i, j) = 0.5 * s;
    }
  return a;
}

}  // namespace tarsil::testing
