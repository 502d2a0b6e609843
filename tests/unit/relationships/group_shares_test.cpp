// The groups' proportions of every level, held sparse (form_share_lists),
// against proportions worked by hand and against a value per level and
// group formed by the recursion over a dense table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "base/array.h"
#include "relationships/nrm_dispatch.h"

namespace tarsil::testing {
namespace {

using Shares = std::map<std::int32_t, double>;

struct Lists {
  base::Vec<std::int64_t> start{"start"};
  base::Vec<std::int32_t> group{"group"};
  base::Vec<double> value{"value"};
  Shares of(std::int32_t l) const {
    Shares s;
    std::int32_t last = 0;
    for (std::int64_t i = start(l); i < start(l + 1); ++i) {
      EXPECT_GT(group(i), last) << "groups of level " << l << " not ascending";
      EXPECT_GT(value(i), 0.0) << "a share of level " << l << " is not positive";
      last = group(i);
      s[group(i)] = value(i);
    }
    return s;
  }
};

// Every level's list holds the dense recursion's shares to the bit, and
// no more entries than its nonzero shares.
void expect_lists_hold_the_dense_shares(const Lists& l, const std::vector<std::vector<double>>& dense, std::int32_t n,
                                        std::int32_t ng) {
  std::int64_t nonzero = 0;
  for (std::int32_t a = 1; a <= n; ++a) {
    const Shares s = l.of(a);
    for (std::int32_t g = 1; g <= ng; ++g) {
      nonzero += dense[a][g] != 0.0 ? 1 : 0;
      const auto it = s.find(g);
      EXPECT_EQ(it == s.end() ? 0.0 : it->second, dense[a][g]) << "level " << a << ", group " << g;
    }
  }
  EXPECT_EQ(l.start(n + 1) - l.start(1), nonzero);
}

Lists lists_of(const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
               const std::vector<std::int32_t>& group, std::int32_t ng) {
  Lists l;
  form_share_lists(sire, dam, group, ng, l.start, l.group, l.value);
  return l;
}

TEST(GroupShares, HalfOfEachParentByHand) {
  // Levels 1..3 are groups; 4 of groups 1 and 2; 5 of 4 and group 3; 6 of
  // 5 and an unknown dam; 7 of unknown parents; 8 of 6 twice; 9 of a sire
  // numbered above it (taken as unknown) and of 4.
  const std::vector<std::int32_t> sire{0, 0, 0, 0, 1, 4, 5, 0, 6, 10, 0};
  const std::vector<std::int32_t> dam{0, 0, 0, 0, 2, 3, 0, 0, 6, 4, 0};
  const std::vector<std::int32_t> group{0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0};
  const Lists l = lists_of(sire, dam, group, 3);
  ASSERT_EQ(l.start.size(), 11);
  EXPECT_EQ(l.of(1), (Shares{{1, 1.0}}));
  EXPECT_EQ(l.of(3), (Shares{{3, 1.0}}));
  EXPECT_EQ(l.of(4), (Shares{{1, 0.5}, {2, 0.5}}));
  EXPECT_EQ(l.of(5), (Shares{{1, 0.25}, {2, 0.25}, {3, 0.5}}));
  EXPECT_EQ(l.of(6), (Shares{{1, 0.125}, {2, 0.125}, {3, 0.25}}));
  EXPECT_TRUE(l.of(7).empty());
  EXPECT_EQ(l.of(8), (Shares{{1, 0.125}, {2, 0.125}, {3, 0.25}}));
  EXPECT_EQ(l.of(9), (Shares{{1, 0.25}, {2, 0.25}}));
  EXPECT_TRUE(l.of(10).empty());
  // Every share once: 1 + 1 + 1 + 2 + 3 + 3 + 0 + 3 + 2 + 0.
  EXPECT_EQ(l.start(11) - l.start(1), 16);
}

TEST(GroupShares, TheDenseRecursionToTheBit) {
  // A pedigree of 6 groups and 400 animals whose parents are drawn from
  // the levels below them (or unknown): every share equals the value of a
  // table of levels x groups formed by the recursion, zeros held nowhere.
  const std::int32_t ng = 6, n = 406;
  std::vector<std::int32_t> sire(n + 1, 0), dam(n + 1, 0), group(n + 1, 0);
  std::uint32_t x = 12345;
  const auto draw = [&](std::int32_t below) {
    x = x * 1103515245u + 12345u;
    const std::int32_t r = static_cast<std::int32_t>((x >> 8) % static_cast<std::uint32_t>(below + 3));
    return r >= below ? 0 : r + 1;  // about 3 in below + 3 unknown
  };
  for (std::int32_t g = 1; g <= ng; ++g) group[g] = g;
  for (std::int32_t a = ng + 1; a <= n; ++a) {
    sire[a] = draw(a - 1);
    dam[a] = draw(a - 1);
  }
  std::vector<std::vector<double>> dense(n + 1, std::vector<double>(ng + 1, 0.0));
  for (std::int32_t a = 1; a <= n; ++a) {
    if (group[a] > 0) {
      dense[a][group[a]] = 1.0;
      continue;
    }
    for (const std::int32_t p : {sire[a], dam[a]})
      if (p >= 1)
        for (std::int32_t g = 1; g <= ng; ++g) dense[a][g] += 0.5 * dense[p][g];
  }
  const Lists l = lists_of(sire, dam, group, ng);
  expect_lists_hold_the_dense_shares(l, dense, n, ng);
}

// A sire model's lists: 1/2 of the sire's shares, 1/4 of the maternal
// grandsire's and of the maternal granddam's.
Lists sire_lists_of(const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& mgs,
                    const std::vector<std::int32_t>& mgd, const std::vector<std::int32_t>& group, std::int32_t ng) {
  Lists l;
  const ShareParent parents[3] = {{sire, 0.5}, {mgs, 0.25}, {mgd, 0.25}};
  form_share_lists(parents, group, ng, l.start, l.group, l.value);
  return l;
}

TEST(GroupShares, SireModelByHand) {
  // Levels 1..3 are groups; 4 of sire group 1 and grandsire group 2; 5 of
  // sire 4 and grandsire 4 (a sire mated to his own daughter: 3/4 of 4's);
  // 6 of sire group 3, grandsire 4 and granddam group 2; 7 of an unknown
  // sire and grandsire group 1; 8 of sire 5, grandsire 6, granddam 6.
  const std::vector<std::int32_t> sire{0, 0, 0, 0, 1, 4, 3, 0, 5};
  const std::vector<std::int32_t> mgs{0, 0, 0, 0, 2, 4, 4, 1, 6};
  const std::vector<std::int32_t> mgd{0, 0, 0, 0, 0, 0, 2, 0, 6};
  const std::vector<std::int32_t> group{0, 1, 2, 3, 0, 0, 0, 0, 0};
  const Lists l = sire_lists_of(sire, mgs, mgd, group, 3);
  ASSERT_EQ(l.start.size(), 9);
  EXPECT_EQ(l.of(2), (Shares{{2, 1.0}}));
  EXPECT_EQ(l.of(4), (Shares{{1, 0.5}, {2, 0.25}}));
  EXPECT_EQ(l.of(5), (Shares{{1, 0.375}, {2, 0.1875}}));
  EXPECT_EQ(l.of(6), (Shares{{1, 0.125}, {2, 0.0625 + 0.25}, {3, 0.5}}));
  EXPECT_EQ(l.of(7), (Shares{{1, 0.25}}));
  // 1/2 of 5's, 1/4 + 1/4 of 6's.
  EXPECT_EQ(l.of(8), (Shares{{1, 0.1875 + 0.0625}, {2, 0.09375 + 0.15625}, {3, 0.25}}));
  // The two parents' lists as the animal model takes them are those of the
  // first two at 1/2 each, as before.
  const Lists a = lists_of(sire, mgs, group, 3);
  EXPECT_EQ(a.of(4), (Shares{{1, 0.5}, {2, 0.5}}));
  EXPECT_EQ(a.of(5), (Shares{{1, 0.5}, {2, 0.5}}));
}

TEST(GroupShares, SireModelTheDenseRecursionToTheBit) {
  // 5 groups and 300 sires whose three ancestors are drawn from the levels
  // below them (or unknown), often the same one twice: every share equals
  // the value of a table of levels x groups formed by the recursion
  // u = 1/2 u_sire + 1/4 u_mgs + 1/4 u_mgd, summed in that order.
  const std::int32_t ng = 5, n = 305;
  std::vector<std::int32_t> sire(n + 1, 0), mgs(n + 1, 0), mgd(n + 1, 0), group(n + 1, 0);
  std::uint32_t x = 54321;
  const auto draw = [&](std::int32_t below) {
    x = x * 1103515245u + 12345u;
    const std::int32_t r = static_cast<std::int32_t>((x >> 8) % static_cast<std::uint32_t>(below + 3));
    return r >= below ? 0 : r + 1;
  };
  for (std::int32_t g = 1; g <= ng; ++g) group[g] = g;
  for (std::int32_t a = ng + 1; a <= n; ++a) {
    sire[a] = draw(a - 1);
    mgs[a] = a % 7 == 0 ? sire[a] : draw(a - 1);
    mgd[a] = a % 11 == 0 ? mgs[a] : draw(a - 1);
  }
  std::vector<std::vector<double>> dense(n + 1, std::vector<double>(ng + 1, 0.0));
  for (std::int32_t a = 1; a <= n; ++a) {
    if (group[a] > 0) {
      dense[a][group[a]] = 1.0;
      continue;
    }
    for (std::int32_t g = 1; g <= ng; ++g) {
      double v = 0.0;
      if (sire[a] >= 1) v += 0.5 * dense[sire[a]][g];
      if (mgs[a] >= 1) v += 0.25 * dense[mgs[a]][g];
      if (mgd[a] >= 1) v += 0.25 * dense[mgd[a]][g];
      dense[a][g] = v;
    }
  }
  const Lists l = sire_lists_of(sire, mgs, mgd, group, ng);
  expect_lists_hold_the_dense_shares(l, dense, n, ng);
}

TEST(GroupShares, AShareThatHalvesToZeroIsLeftOut) {
  // A line of single sires from group 1: the share of generation k is
  // 2^-k down to the smallest number (k = 1074) and 0 beyond, left out.
  const std::int32_t n = 1080;
  std::vector<std::int32_t> sire(n + 1, 0), dam(n + 1, 0), group(n + 1, 0);
  group[1] = 1;
  for (std::int32_t a = 2; a <= n; ++a) sire[a] = a - 1;
  const Lists l = lists_of(sire, dam, group, 1);
  EXPECT_EQ(l.of(1075), (Shares{{1, std::ldexp(1.0, -1074)}}));
  EXPECT_TRUE(l.of(1076).empty());
  EXPECT_TRUE(l.of(n).empty());
}

}  // namespace
}  // namespace tarsil::testing
