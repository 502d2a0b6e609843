// The relationship inverse among sires of a sire model against the inverse
// of the matrix built by the tabular method from sires and maternal
// grandsires (and granddams).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "base/records.h"
#include "nrm_fixture.h"
#include "relationships/gen_inverses.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrmstore.h"
#include "state/geninverse.h"
#include "state/levels.h"

namespace tarsil::testing {
namespace {

struct SireLevel {
  std::int32_t sire, mgs, mgd;
};

// The relationship matrix that the sire model defines, by the recursion
// u_i = 1/2 u_s + 1/4 u_mgs (+ 1/4 u_mgd) + m_i: the coefficients merged
// where one ancestor stands on two paths (a sire that is also the maternal
// grandsire: 3/4), m_i of variance d by the ancestors known (1 less 1/4 for
// the sire and 1/16 for each grandparent), inbreeding taken as zero there.
Dense tabular_sire(const std::vector<SireLevel>& ped, bool granddam, std::vector<double>& d) {
  const int n = static_cast<int>(ped.size());
  Dense a = zeros(n);
  d.assign(static_cast<std::size_t>(n), 1.0);
  for (int i = 0; i < n; ++i) {
    std::map<int, double> c;
    const int s = ped[i].sire, g = ped[i].mgs, m = granddam ? ped[i].mgd : 0;
    double& di = d[static_cast<std::size_t>(i)];
    if (s > 0) c[s - 1] += 0.5, di -= 0.25;
    if (g > 0) c[g - 1] += 0.25, di -= 1.0 / 16;
    if (m > 0) c[m - 1] += 0.25, di -= 1.0 / 16;
    for (int j = 0; j < i; ++j) {
      double v = 0;
      for (auto [p, w] : c) v += w * a[p][j];
      a[i][j] = a[j][i] = v;
    }
    double v = di;
    for (auto [p, w] : c)
      for (auto [q, x] : c) v += w * x * a[p][q];
    a[i][i] = v;
  }
  return a;
}

class SireTest : public NrmTest {
 protected:
  void SetUp() override {
    NrmTest::SetUp();
    geninverse = GeninverseBlock{};
    levels = LevelsBlock{};
    options.pedigrees = true;
    options.siremodel = true;
  }
  Outcome run(const std::vector<SireLevel>& ped, bool granddam) {
    std::vector<Animal> as;
    for (const SireLevel& l : ped) as.push_back({l.sire, l.mgs, 1});
    set_pedigree(as);
    options.siremgd = granddam;
    pedigreelist.ldwec.allocate(1, n_, 1, 1);
    for (std::int32_t i = 1; i <= n_; ++i) pedigreelist.ldwec(i, 1) = ped[static_cast<std::size_t>(i - 1)].mgd;
    nnrminverse.inbreed.deallocate();
    nnrminverse.inbrset.deallocate();
    nnrminverse.nrmdiag.deallocate();
    randasfix.asfixed.deallocate();
    linked_list = LinkedListBlock{};
    numbers.krand = 1;
    model.kovrnd.assign(1, 1, "NRM");
    model.krandom.assign(1, 1, "sire");
    levels.rn_nlev.assign(1, 1, n_);
    return capture([] { gen_inverses(); });
  }
  Dense stored(std::vector<double>& diag, double& detl) {
    std::int32_t k = 0, nnrm = 0;
    base::RecordReader in = open_nrm44(1, k, nnrm, detl, false);
    base::Vec<double> dv(n_, "diag");
    in.read(dv);
    diag.assign(dv.begin(), dv.end());
    Dense a = zeros(n_);
    for (std::int32_t e = 0; e < nnrm; ++e) {
      std::int32_t c = 0, r = 0;
      double v = 0.0;
      in.read(c, r, v);
      a[r - 1][c - 1] = a[c - 1][r - 1] = v;
    }
    return a;
  }
};

TEST_F(SireTest, WorkedExampleOfThreeSires) {
  // Sires 1, 3 and 4 as levels 1..3; sire 4 is a son of sire 1.
  Outcome o = run({{0, 0, 0}, {0, 0, 0}, {1, 0, 0}}, false);
  ASSERT_FALSE(o.stopped) << o.stop;
  EXPECT_NE(o.out.find(" sire model"), std::string::npos);
  std::vector<double> diag;
  double detl = 0;
  const Dense got = stored(diag, detl);
  const Dense want = {{4.0 / 3, 0, -2.0 / 3}, {0, 1, 0}, {-2.0 / 3, 0, 4.0 / 3}};
  expect_matrix_near(got, want, 1e-14, "sire inverse");
  EXPECT_NEAR(detl, std::log(0.75), 1e-14);
  EXPECT_NEAR(geninverse.detginv(1), std::log(0.75), 1e-14);
}

TEST_F(SireTest, EveryKindOfLevelAgainstTheTabularMatrix) {
  // Both ancestors, sire only, grandsire only, sire equal to grandsire,
  // sire and grandsire related.
  const std::vector<SireLevel> ped = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 2, 0},
                                      {0, 2, 1}, {3, 3, 2}, {4, 3, 2}, {6, 5, 1}};
  for (bool granddam : {false, true}) {
    SCOPED_TRACE(granddam ? "sire, grandsire and granddam" : "sire and grandsire");
    std::filesystem::remove("nrminvers1.bin");
    Outcome o = run(ped, granddam);
    ASSERT_FALSE(o.stopped) << o.stop;
    std::vector<double> d;
    const Dense a = tabular_sire(ped, granddam, d);
    double logdet = 0;
    const Dense want = dense_inverse(a, logdet);
    std::vector<double> diag;
    double detl = 0;
    expect_matrix_near(stored(diag, detl), want, 1e-12, "sire inverse");
    EXPECT_NEAR(detl, logdet, 1e-12);
    for (std::size_t i = 0; i < d.size(); ++i) EXPECT_NEAR(diag[i], 1.0 / d[i], 1e-14) << i + 1;
    // The diagonal of the matrix, kept for the prior variances of the
    // sires in the solution files, and its inbreeding: not formed in the
    // set-up, which does not read it.
    ASSERT_TRUE(nnrminverse.own_column.allocated());
    EXPECT_EQ(nnrminverse.own_column(1), 0);
    keep_sire_model_diagonals();
    const std::int32_t c = nnrminverse.own_column(1);
    ASSERT_GE(c, 1);
    for (int i = 1; i <= n_; ++i) {
      EXPECT_NEAR(nnrminverse.own_diag(i, c), a[i - 1][i - 1], 1e-14) << i;
      EXPECT_NEAR(nnrminverse.own_inbreed(i, c), a[i - 1][i - 1] - 1.0, 1e-14) << i;
    }
    if (!granddam) {
      // 6: the son of sire 3 and a daughter of his (F = 1/4); 7: a sire and
      // a grandsire related by 1/4.
      EXPECT_NEAR(a[5][5], 1.25, 1e-15);
      EXPECT_NEAR(a[6][6], 1.0625, 1e-15);
    }
  }
}

// A founder sire treated as fixed (a genetic group) loses its own term (1
// on its diagonal) and counts as an unknown ancestor in the own terms of its
// offspring, whose coefficients stay: the inverse is the sum over the other
// levels of (1/d) v v', v = 1 for the level and minus the coefficient of each
// ancestor. A factor of 0 takes the place of the group's own term; a
// negative one (groups with a covariance matrix of their own) puts nothing
// there, the level being known by its negative stored diagonal.
TEST_F(SireTest, LevelTreatedAsFixed) {
  const std::vector<SireLevel> ped = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {3, 1, 0}, {1, 1, 0}, {5, 3, 0}};
  const int n = static_cast<int>(ped.size());
  // The diagonal of the relationships among the values of the levels less
  // the group's part (the group adds no variance): the recursion over the
  // ancestors that are not the group.
  Dense random_part = zeros(n);
  for (int i = 1; i < n; ++i) {
    std::map<int, double> c;
    double di = 1.0;
    if (ped[i].sire > 1) c[ped[i].sire - 1] += 0.5, di -= 0.25;
    if (ped[i].mgs > 1) c[ped[i].mgs - 1] += 0.25, di -= 1.0 / 16;
    for (int j = 0; j < i; ++j) {
      double v = 0;
      for (auto [p, w] : c) v += w * random_part[p][j];
      random_part[i][j] = random_part[j][i] = v;
    }
    random_part[i][i] = di;
    for (auto [p, w] : c)
      for (auto [q, x] : c) random_part[i][i] += w * x * random_part[p][q];
  }
  EXPECT_DOUBLE_EQ(random_part[6][6], 1.125);  // 7: sire 5 and grandsire 3, 5 a son of 3
  Dense want = zeros(n);
  std::vector<double> d(static_cast<std::size_t>(n), 1.0);
  double logdet = 0;
  for (int i = 1; i < n; ++i) {
    std::map<int, double> c;
    if (ped[i].sire > 0) c[ped[i].sire - 1] += 0.5;
    if (ped[i].mgs > 0) c[ped[i].mgs - 1] += 0.25;
    double& di = d[static_cast<std::size_t>(i)];
    for (auto [p, w] : c)
      if (p != 0) di -= w * w;
    logdet += std::log(di);
    std::vector<std::pair<int, double>> v = {{i, 1.0}};
    for (auto [p, w] : c) v.push_back({p, -w});
    for (auto [p, x] : v)
      for (auto [q, y] : v) want[p][q] += x * y / di;
  }
  EXPECT_DOUBLE_EQ(d[2], 1.0);        // 3: sire fixed
  EXPECT_DOUBLE_EQ(d[3], 15.0 / 16);  // 4: sire fixed, grandsire 2
  EXPECT_DOUBLE_EQ(d[4], 0.75);       // 5: sire 3, grandsire fixed
  EXPECT_DOUBLE_EQ(d[5], 1.0);        // 6: sire and grandsire the fixed level, 3/4 of it
  EXPECT_DOUBLE_EQ(want[5][0], -0.75);
  for (double factor : {0.0, -1.0}) {
    SCOPED_TRACE(factor);
    std::filesystem::remove("nrminvers1.bin");
    options.pseudofix = true;
    randasfix.psfixfact = factor;
    randasfix.npsfix = 1;
    randasfix.psfixname.assign(1, 1, "sire");
    randasfix.psfixcode.assign(1, 1, 1010);  // level 1
    randasfix.psfixrand.assign(1, 1, true);
    Outcome o = run(ped, false);
    ASSERT_FALSE(o.stopped) << o.stop;
    std::vector<double> diag;
    double detl = 0;
    expect_matrix_near(stored(diag, detl), want, 1e-12, "sire inverse");
    EXPECT_EQ(diag[0], -1.0);
    for (std::size_t i = 1; i < d.size(); ++i) EXPECT_NEAR(diag[i], 1.0 / d[i], 1e-14) << i + 1;
    EXPECT_NEAR(detl, logdet, 1e-12);
    keep_sire_model_diagonals();
    const std::int32_t c = nnrminverse.own_column(1);
    ASSERT_GE(c, 1);
    EXPECT_EQ(nnrminverse.own_diag(1, c), 1.0);  // the group
    for (int i = 2; i <= n; ++i) EXPECT_NEAR(nnrminverse.own_diag(i, c), random_part[i - 1][i - 1], 1e-14) << i;
  }
}

// A deep pedigree of inbred sires, many sharing their sire, some their
// sire and grandsire, some a sire who is also their grandsire, behind a
// long run of unrelated levels: the ancestors of the young sires lie far
// apart in the numbering (one group of 64 x 64 levels and more between
// them), and each sire's diagonal must still be that of the tabular
// matrix.
TEST_F(SireTest, DiagonalOfDeepInbredPedigreeAcrossUnrelatedLevels) {
  constexpr int founders = 12, gap = 4500, generations = 14, per_generation = 20;
  std::vector<SireLevel> ped(founders + gap, SireLevel{0, 0, 0});
  std::uint64_t r = 7;
  auto draw = [&](int below) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((r >> 33) % static_cast<std::uint64_t>(below));
  };
  // The levels that can be ancestors: the founders and the generations
  // after the unrelated run; sires from the last two generations (few of
  // them, so that half-sibs are many), grandsires from the last four.
  std::vector<int> pool;
  for (int i = 1; i <= founders; ++i) pool.push_back(i);
  for (int g = 0; g < generations; ++g) {
    const int born = static_cast<int>(pool.size());
    for (int k = 0; k < per_generation; ++k) {
      const int recent = std::min(born, 2 * per_generation), older = std::min(born, 4 * per_generation);
      const int s = pool[static_cast<std::size_t>(born - 1 - draw(std::min(recent, 6)))];
      int mgs = pool[static_cast<std::size_t>(born - 1 - draw(older))];
      if (k % 7 == 3) mgs = s;          // a sire mated to his own daughter
      if (k % 11 == 5) mgs = 0;         // an unknown grandsire
      const int mgd = pool[static_cast<std::size_t>(born - 1 - draw(older))];
      ped.push_back({s, mgs, mgd});
      pool.push_back(static_cast<int>(ped.size()));
    }
  }
  // The tabular matrix on the levels that can be ancestors (the unrelated
  // run has no ancestors and is no one's).
  std::map<int, int> at;
  for (std::size_t k = 0; k < pool.size(); ++k) at[pool[k]] = static_cast<int>(k) + 1;
  std::vector<SireLevel> related;
  for (int level : pool) {
    const SireLevel& l = ped[static_cast<std::size_t>(level - 1)];
    auto to = [&](int p) { return p > 0 ? at.at(p) : 0; };
    related.push_back({to(l.sire), to(l.mgs), to(l.mgd)});
  }
  for (bool granddam : {false, true}) {
    SCOPED_TRACE(granddam ? "sire, grandsire and granddam" : "sire and grandsire");
    std::filesystem::remove("nrminvers1.bin");
    ASSERT_FALSE(run(ped, granddam).stopped);
    std::vector<double> d;
    const Dense a = tabular_sire(related, granddam, d);
    const base::Vec<double> diag = sire_model_diagonal(1, 1);
    ASSERT_EQ(diag.size(), static_cast<std::int64_t>(ped.size()));
    double largest = 0.0;
    for (std::size_t k = 0; k < pool.size(); ++k) {
      EXPECT_NEAR(diag(pool[k]), a[k][k], 1e-13) << pool[k];
      largest = std::max(largest, a[k][k]);
    }
    for (int i = founders + 1; i <= founders + gap; ++i) ASSERT_EQ(diag(i), 1.0) << i;
    EXPECT_GT(largest, 1.3);  // inbred well beyond one mating of a sire to his daughter
  }
}

}  // namespace
}  // namespace tarsil::testing
