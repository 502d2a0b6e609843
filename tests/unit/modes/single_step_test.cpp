// The set-up of the single-step run: the choice of the animal effect, the
// refusals before any work, the single-step numbering of the animal
// effect, and the routing into the dense stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "modes/singlestep/single_step.h"
#include "scratch_dir.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/orders.h"
#include "solve/llbuild.h"
#include "state/px_lnklst.h"
#include "state/singlestep.h"

namespace tarsil::testing {
namespace {

class SingleStepTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    singlestep = SinglestepBlock{};
    geneticgroups = GeneticgroupsBlock{};
  }
  static void set_codes(const std::vector<std::string>& codes) {
    numbers.krand = static_cast<std::int32_t>(codes.size());
    model.kovrnd.allocate(1, numbers.krand);
    model.krandom.allocate(1, numbers.krand);
    for (std::int32_t k = 1; k <= numbers.krand; ++k) {
      model.kovrnd(k) = codes[static_cast<std::size_t>(k - 1)];
      model.krandom(k) = "effect" + std::to_string(k);
    }
  }
};

TEST_F(SingleStepTest, AnimalEffectChosenOrRefused) {
  struct Case {
    std::vector<std::string> codes;
    std::int32_t given;  // krndgin on entry
    std::int32_t want;   // chosen effect, 0 for a stop
    const char* stop;
  };
  const Case cases[] = {
      {{"NRM", "GIN", "NRM"}, -1, 2, ""},
      {{"GIN", "NRM", "GIN"}, -1, 0, "More than one \"GIN\" effect found in model"},
      {{"GIN", "GIN", "IDE"}, 3, 3, ""},
      {{"NRM", "IDE", "NRM"}, -1, 0, "More than one \"NRM\" effect found in model"},
      {{"IDE", "IDE"}, -1, 0, "Could not determine \"animal\" effect automatically"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codes.size());
    singlestep = SinglestepBlock{};
    singlestep.krndgin = c.given;
    set_codes(c.codes);
    levels.rn_nlev.assign(numbers.krand, 1, 4);
    const Outcome r = capture([] { s1step_setup1(); });
    if (c.want == 0) {
      EXPECT_REFUSAL(r, c.stop);
      continue;
    }
    ASSERT_FALSE(r.stopped) << r.stop << r.out;
    EXPECT_EQ(singlestep.krndgin, c.want);
    // No types supplied: every animal counts as not genotyped.
    EXPECT_EQ(singlestep.nanim22, 0);
    EXPECT_EQ(numbers.nanim, 4);
    EXPECT_EQ(levels.rn_nlev(c.want, 1), 4);
  }
  // Genetic groups on an effect that is not "IDE": the parameter file's
  // reader refuses every such input (the GENGROUPS line and the effect's
  // RAN line named), so here it is a fault of the program, said in words.
  singlestep = SinglestepBlock{};
  set_codes({"NRM", "NRM"});
  geneticgroups.gengroups = true;
  geneticgroups.krndggrp = 2;
  geneticgroups.rr_ggroups = "effect2";
  EXPECT_INTERNAL_FAULT(capture([] { s1step_setup1(); }),
                        "the single-step equations take the genetic groups of GENGROUPS (effect \"effect2\") as an "
                        "effect of option IDE, and its matrix has the option \"NRM\"");
}

TEST_F(SingleStepTest, SingleStepEffectAndInCoreOptionsRefusedFirst) {
  set_codes({"IDE", "HIN"});
  EXPECT_REFUSAL(capture([] { s1step_precheck(); }), "option \"GIN\" with the files");
  set_codes({"IDE", "NRM"});
  EXPECT_FALSE(capture([] { s1step_precheck(); }).stopped);
  // Without a GIN effect: two NRM effects, or none, are refused; beside a
  // GIN animal effect an NRM effect is solved as any relationship inverse.
  set_codes({"NRM", "IDE", "NRM"});
  EXPECT_REFUSAL(capture([] { s1step_precheck(); }), "VAR effect1+effect3 2 (covariance 0 where uncorrelated)");
  set_codes({"NRM", "NRM", "NRM"});
  EXPECT_REFUSAL(capture([] { s1step_precheck(); }), "3 random effects have the covariance option \"NRM\"");
  EXPECT_REFUSAL(capture([] { s1step_precheck(); }), "effect) only as a pair with it: solve this model with --blup");
  set_codes({"IDE", "IDE"});
  EXPECT_REFUSAL(capture([] { s1step_precheck(); }), "no random effect has the covariance option \"GIN\" or \"NRM\"");
  set_codes({"GIN", "NRM", "NRM"});
  std::ofstream("effect1.codes") << "1 1 2\n";
  EXPECT_FALSE(capture([] { s1step_precheck(); }).stopped);
  // A marker effect (named under --s5step) has no design in the build.
  singlestep.krndmark = 2;
  EXPECT_REFUSAL(capture([] { s1step_precheck(); }), "the marker effect \"effect2\" is not fitted");
  singlestep.krndmark = -9;
  options.nrm_incore = true;
  EXPECT_REFUSAL(capture([] { s1step_precheck(); }), "\"S1STEP\": in-core storage options not available");
}

// Animal effect 2 after K = 5 equations; the types of the animals and the
// new numbers of the effect's equations, and the sub-block of each
// equation of the genotyped block.
TEST_F(SingleStepTest, GenotypedEquationsNumberedFirst) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> types;
    std::int32_t nfit;
    bool principal;
    std::vector<std::int32_t> want;  // ieqnew of equations 6..
    std::vector<std::int32_t> sub;   // ieqsub of the genotyped block
  };
  const Case cases[] = {
      {"types 2 1 2", {2, 1, 2}, 1, false, {6, 8, 7}, {1, 1}},
      {"none genotyped", {1, 1}, 2, false, {6, 7, 8, 9}, {}},
      {"all genotyped", {2, 2}, 2, false, {6, 7, 8, 9}, {1, 1, 1, 1}},
      {"two components", {2, 2, 2}, 2, true, {6, 9, 7, 10, 8, 11}, {1, 1, 1, 2, 2, 2}},
      {"mixed, by animal", {1, 2}, 2, false, {8, 9, 6, 7}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    singlestep = SinglestepBlock{};
    options.principal = c.principal;
    singlestep.krndgin = 2;
    singlestep.itvec.allocate(1, static_cast<std::int32_t>(c.types.size()));
    std::int32_t n22 = 0;
    for (std::size_t a = 0; a < c.types.size(); ++a) {
      singlestep.itvec(static_cast<std::int32_t>(a) + 1) = c.types[a];
      n22 += c.types[a] == 2;
    }
    singlestep.nanim22 = n22;
    numbers.nanim = static_cast<std::int32_t>(c.types.size());
    model.krfit.assign(1, 2, c.nfit);
    mudmap.rn_start.assign(1, 2, 5);
    mmequations.neqns = 5 + numbers.nanim * c.nfit + 2;  // two equations after the effect
    s1step_numbering();
    EXPECT_EQ(singlestep.kkstart, 5);
    EXPECT_EQ(singlestep.kkend, 5 + n22 * c.nfit);
    EXPECT_EQ(singlestep.ndensub, c.principal ? c.nfit : 1);
    EXPECT_EQ(singlestep.kkeqnsub, c.principal ? n22 : n22 * c.nfit);
    for (std::int32_t e = 1; e <= 5; ++e) EXPECT_EQ(orders.ieqnew(e), e);
    for (std::size_t e = 0; e < c.want.size(); ++e) EXPECT_EQ(orders.ieqnew(6 + static_cast<std::int32_t>(e)), c.want[e]) << e;
    for (std::int32_t e = mmequations.neqns - 1; e <= mmequations.neqns; ++e) EXPECT_EQ(orders.ieqnew(e), e);
    ASSERT_EQ(singlestep.ieqsub.size(), static_cast<std::int64_t>(c.sub.size()));
    for (std::size_t e = 0; e < c.sub.size(); ++e) EXPECT_EQ(singlestep.ieqsub(6 + static_cast<std::int32_t>(e)), c.sub[e]);
    EXPECT_FALSE(dense_range(5));
    EXPECT_EQ(dense_range(singlestep.kkend), n22 > 0);
  }
  options.principal = false;
}

TEST_F(SingleStepTest, DenseStoresTakeEitherOrderOfAPair) {
  SinglestepBlock& s = singlestep;
  s.kkstart = 10;
  s.kkeqnsub = 3;
  s.ndensub = 2;
  s.kkeqns = 6;
  s.kkend = 16;
  s.zhzddd.assign(1, 18, 0.0);
  add_dense(12, 13, 1, 1.5);
  add_dense(13, 12, 1, 0.25);
  add_dense(15, 14, 2, 2.0);
  add_dense(16, 16, 2, 4.0);
  EXPECT_EQ(s.zhz(2, 3, 1), 1.75);
  EXPECT_EQ(s.zhz(3, 2, 1), 0.0);
  EXPECT_EQ(s.zhz(1, 2, 2), 2.0);
  EXPECT_EQ(s.zhz(3, 3, 2), 4.0);
  geneticgroups.kghg1 = 20;
  geneticgroups.kghg2 = 22;
  geneticgroups.ghg.allocate(20, 22, 20, 22);
  geneticgroups.ghg.fill(0.0);
  add_gdense(22, 20, 1.0);
  add_gdense(20, 22, 2.0);
  EXPECT_EQ(geneticgroups.ghg(20, 22), 3.0);
  EXPECT_EQ(geneticgroups.ghg(22, 20), 0.0);
  EXPECT_TRUE(gdense_range(20));
  EXPECT_TRUE(gdense_range(22));
  EXPECT_FALSE(gdense_range(23));
}

// The SSOR sweeps over the three stores against dense triangular solves.
// First layout: equations 1..2 and 7 sparse, 3..6 the genotyped block in
// two sub-blocks of two, 8..9 genetic groups. Second layout: sub-blocks of
// 1,100 rows, so that a sweep crosses several panels of rows and ends in a
// short one. Pairs inside one dense block are held there, every other pair
// (those across two sub-blocks too) in the sparse rows.
TEST_F(SingleStepTest, SweepsOverTheThreeStoresInvertTheTriangles) {
  struct Layout {
    int kkstart, ndensub, kkeqnsub, gap, kkgrps;
  };
  const Layout layouts[] = {{2, 2, 2, 1, 2}, {5, 2, 1100, 3, 2}};
  for (const Layout& lay : layouts) {
    SCOPED_TRACE(lay.kkeqnsub);
    SinglestepBlock& s = singlestep;
    s = SinglestepBlock{};
    s.kkstart = lay.kkstart;
    s.ndensub = lay.ndensub;
    s.kkeqnsub = lay.kkeqnsub;
    s.kkeqns = lay.ndensub * lay.kkeqnsub;
    s.kkend = s.kkstart + s.kkeqns;
    const int n = s.kkend + lay.gap + lay.kkgrps;
    s.ieqsub.allocate(s.kkstart + 1, s.kkend);
    for (int i = s.kkstart + 1; i <= s.kkend; ++i) s.ieqsub(i) = (i - s.kkstart - 1) / s.kkeqnsub + 1;
    s.zhzddd.assign(1, std::int64_t{s.kkeqnsub} * s.kkeqnsub * s.ndensub, 0.0);
    GeneticgroupsBlock& g = geneticgroups;
    g = GeneticgroupsBlock{};
    g.kghg1 = n - lay.kkgrps + 1;
    g.kghg2 = n;
    g.kkgrps = lay.kkgrps;
    g.ghg.allocate(g.kghg1, g.kghg2, g.kghg1, g.kghg2);
    g.ghg.fill(0.0);
    // Strict lower triangle L(i, j), i > j, of a scaled matrix, entries of
    // size up to 1.8 / n.
    const std::size_t nn = static_cast<std::size_t>(n) + 1;
    std::vector<double> low(nn * nn, 0.0);
    auto L = [&](int i, int j) -> double& { return low[static_cast<std::size_t>(i) * nn + static_cast<std::size_t>(j)]; };
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j < i; ++j) L(i, j) = ((i * 7 + j * 3) % 5 == 0) ? 0.0 : 0.45 / n * ((i * 13 + j * 5) % 9 - 4);
    std::vector<std::int32_t> first{0}, cols{0};
    std::vector<double> vals{0.0};
    for (int i = 1; i <= n; ++i) {
      first.push_back(static_cast<std::int32_t>(cols.size()));
      for (int j = 1; j < i; ++j) {
        const bool geno = dense_range(i) && dense_range(j) && s.ieqsub(i) == s.ieqsub(j);
        const bool grp = gdense_range(i) && gdense_range(j);
        if (geno) {
          const int kk = s.kkstart + (s.ieqsub(i) - 1) * s.kkeqnsub;
          s.zhz(j - kk, i - kk, s.ieqsub(i)) = L(i, j);
        } else if (grp) {
          g.ghg(j, i) = L(i, j);
        } else if (L(i, j) != 0.0) {
          cols.push_back(j);
          vals.push_back(L(i, j));
        }
      }
    }
    first.push_back(static_cast<std::int32_t>(cols.size()));
    px_lnklst.jfirst.assign(1, n + 1, 0);
    for (int i = 1; i <= n + 1; ++i) px_lnklst.jfirst(i) = first[static_cast<std::size_t>(i)];
    const int m = static_cast<int>(cols.size()) - 1;
    px_lnklst.jvcol.assign(1, std::max(m, 1), 0);
    px_lnklst.zhz.assign(1, std::max(m, 1), 0.0);
    for (int k = 1; k <= m; ++k) {
      px_lnklst.jvcol(k) = cols[static_cast<std::size_t>(k)];
      px_lnklst.zhz(k) = vals[static_cast<std::size_t>(k)];
    }
    base::Vec<double> x(1, n, "x"), y(1, n, "y");
    for (int i = 1; i <= n; ++i)
      x(i) = n < 20 ? 1.0 + 0.3 * i - 0.07 * i * i : 1.0 + 0.3 * (i % 11) - 0.07 * (i % 7) * (i % 5);
    // Forward: (I + L) y = x; stale contents of y must not matter.
    y.fill(99.0);
    multw_h5srt(n, false, x, y);
    int bad = 0;
    for (int i = 1; i <= n && bad < 5; ++i) {
      double t = y(i);
      for (int j = 1; j < i; ++j) t += L(i, j) * y(j);
      EXPECT_NEAR(t, x(i), 1e-13) << "forward row " << i;
      if (std::abs(t - x(i)) > 1e-13) ++bad;
    }
    // Backward: (I + L') y = x.
    multw_h5srt(n, true, x, y);
    for (int i = 1; i <= n && bad < 5; ++i) {
      double t = y(i);
      for (int j = i + 1; j <= n; ++j) t += L(j, i) * y(j);
      EXPECT_NEAR(t, x(i), 1e-13) << "backward row " << i;
      if (std::abs(t - x(i)) > 1e-13) ++bad;
    }
  }
}

// A reduced-rank fit of two components, animals typed 2 1 2: each
// relationship element pairs a component only with itself; pairs of
// genotyped equations go to the dense sub-block of their component, the
// rest to the sparse rows and their diagonal. Placing pass, packing and
// value pass rebuild A (x) I in the single-step numbering.
TEST_F(SingleStepTest, ReducedRankRelationshipBlocksRoutedToTheirStores) {
  SinglestepBlock& s = singlestep;
  options.principal = true;
  s.krndgin = 1;
  s.itvec.allocate(1, 3);
  s.itvec(1) = 2;
  s.itvec(2) = 1;
  s.itvec(3) = 2;
  s.nanim22 = 2;
  numbers.nanim = 3;
  numbers.krand = 1;
  model.krfit.assign(1, 1, 2);
  mudmap.rn_start.assign(1, 1, 1);
  mmequations.neqns = 7;
  s1step_numbering();
  const int n = 7;
  const std::vector<std::array<double, 3>> elements = {{1, 1, 2.0}, {2, 1, -1.0}, {1, 3, 0.5}, {2, 2, 3.0}, {3, 3, 1.5}};
  double want[8][8] = {};
  for (const auto& e : elements)
    for (int c = 1; c <= 2; ++c) {
      const int r = orders.ieqnew(1 + (static_cast<int>(e[0]) - 1) * 2 + c);
      const int q = orders.ieqnew(1 + (static_cast<int>(e[1]) - 1) * 2 + c);
      want[r][q] += e[2];
      if (r != q) want[q][r] += e[2];
    }
  base::Mat<double> zig(2, 2, "zig");
  base::Mat<bool> llzig(2, 2, "llzig");
  zig.fill(0.0);
  llzig.fill(false);
  for (int i = 1; i <= 2; ++i) {
    zig(i, i) = 1.0;
    llzig(i, i) = true;
  }
  px_lnklst.nrczhz = 0;
  ll_pattern.clear(16);
  for (const auto& e : elements)
    s1add_block(static_cast<int>(e[0]), static_cast<int>(e[1]), 1, e[2], zig, llzig, false, false);
  ll_pattern.to_rows(n);
  // Only the genotyped-with-not-genotyped pairs of each component.
  EXPECT_EQ(px_lnklst.nrczhz, 2);
  px_lnklst.zhz.assign(1, std::max(px_lnklst.nrczhz, 1), 0.0);
  px_lnklst.zdia.assign(1, n, 0.0);
  s.zhzddd.assign(1, s.kkeqnsub * s.kkeqnsub * s.ndensub, 0.0);
  for (const auto& e : elements)
    s1add_block(static_cast<int>(e[0]), static_cast<int>(e[1]), 1, e[2], zig, llzig, false, true);
  double got[8][8] = {};
  for (int i = 1; i <= n; ++i) {
    if (dense_range(i)) {
      const int kk = s.kkstart + (s.ieqsub(i) - 1) * s.kkeqnsub;
      for (int j = kk + 1; j <= i; ++j) {
        got[i][j] = s.zhz(j - kk, i - kk, s.ieqsub(i));
        got[j][i] = got[i][j];
      }
      EXPECT_EQ(px_lnklst.zdia(i), 0.0);
    } else {
      got[i][i] = px_lnklst.zdia(i);
    }
    for (int k = px_lnklst.jfirst(i); k < px_lnklst.jfirst(i + 1); ++k) {
      got[i][px_lnklst.jvcol(k)] += px_lnklst.zhz(k);
      got[px_lnklst.jvcol(k)][i] += px_lnklst.zhz(k);
    }
  }
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) EXPECT_EQ(got[i][j], want[i][j]) << i << ", " << j;
  options.principal = false;
}

}  // namespace
}  // namespace tarsil::testing
