// The set-up of the parameter-expanded EM rounds and the check of an
// expansion matrix against the identity.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "linalg/emsteps.h"
#include "state/sparse.h"
#include "state/orders.h"
#include "estimation/em_algorithm.h"
#include "estimation/maximisers.h"
#include "estimation/pxem.h"
#include "likelihood_fixture.h"
#include "state/maximise.h"
#include "state/options.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

}  // namespace

// The set-up of a PX-EM run on an animal model with a second random effect
// (the dam): the copies of the data part sized as the equations, the
// fixed-effect list, the flags of effects without links across levels,
// and a first round of the regression.
TEST_F(Likelihood, PxemSetUpOfAnAnimalAndDamModel) {
  set_up(std::string(data_columns) +
             "ANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\nRAN dam NRM\nTRAIT y1 -99\nEND MODEL\n"
             "VAR animal 1\n0.3\nVAR dam 1\n0.2\nVAR residual 1\n0.5\n",
         {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}}, {"--pxem"});
  ASSERT_TRUE(options.pxem);
  const Outcome f4 = capture([] {
    set_f4px();
    set_f4px();  // a second call keeps what exists
  });
  ASSERT_FALSE(f4.stopped) << f4.stop;
  EXPECT_EQ(sparse.fdia.size(), numbers.nsrow);
  EXPECT_EQ(sparse.foff.size(), sparse.maxlnz);
  const Value v = evaluate(1);
  // The data part: the diagonal of an animal with a record holds 1/residual
  // variance, an animal without records 0 (no relationship terms).
  const std::vector<int> ids = animal_ids(1);
  const std::vector<Animal> all = animals(true);
  for (std::size_t l = 1; l <= ids.size(); ++l) {
    const int e = orders.ieqnew(mudmap.rn_start(1) + static_cast<int>(l));
    const Animal& a = all[static_cast<std::size_t>(ids[l - 1] - 1)];
    double x = -1.0;
    get_lhs2elm(x, e, e);
    EXPECT_NEAR(x, a.id >= 13 && a.y[0] != -99 ? 1.0 / 0.5 : 0.0, 1e-12) << "animal " << a.id;
  }
  const Outcome fx = capture([] {
    collect_fxnos();
    set_noacross2();
  });
  ASSERT_FALSE(fx.stopped) << fx.stop;
  std::int32_t want = model.mean(1) ? 1 : 0;
  for (int l = 1; l <= levels.fx_nlev(1, 1); ++l) want += orders.ieqnew(mudmap.fx_start(1, 1) + l) > 0;
  EXPECT_EQ(pxempc.nnfx, want);
  // One record per animal: no element links two animals or two dams.
  EXPECT_TRUE(pxempc.noacross(1));
  EXPECT_TRUE(pxempc.noacross(2));

  std::int32_t iter = 0;
  double xlike = v.logl;
  const Outcome out = capture([&] { em_algorithm(1, iter, xlike, 0.0); });
  EXPECT_FALSE(out.stopped) << out.stop;
  EXPECT_EQ(iter, 1);
}

namespace {

// The expansion-matrix check on the worked cases of order 1 and 2.
TEST(PxemCheck, AlphaResetAboveTheDeviationLimit) {
  struct Case {
    std::vector<double> a;  // order n, column-major
    int n;
    double add;
    bool reset;
  };
  const Case cases[] = {{{2.5}, 1, 2.25, false},       {{2.6}, 1, 2.56, true},
                        {{-0.5}, 1, 2.25, false},      {{-0.6}, 1, 2.56, true},
                        {{1, 2, 2, 1}, 2, 8.0, false}, {{1, 2.2, 2.2, 1}, 2, 9.68, true}};
  for (const Case& c : cases) {
    pxempc.alpha.deallocate();
    pxempc.alpha.allocate(1, 3, 1, 3);
    pxempc.alpha.fill(7.0);
    for (int j = 1; j <= c.n; ++j)
      for (int i = 1; i <= c.n; ++i) pxempc.alpha(i, j) = c.a[static_cast<std::size_t>((j - 1) * c.n + i - 1)];
    double total = 1.0;
    options.verbose = false;
    check_alpha(c.n, total);
    EXPECT_NEAR(total, 1.0 + c.add, 1e-12);
    if (c.reset) {
      for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(pxempc.alpha(i, j), i == j && i <= c.n ? 1.0 : 0.0);
    } else {
      EXPECT_EQ(pxempc.alpha(1, 1), c.a[0]);
    }
  }
  pxempc.alpha.deallocate();
}

}  // namespace

}  // namespace tarsil::testing
