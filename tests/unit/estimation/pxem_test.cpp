// The set-up of the parameter-expanded EM rounds and the check of an
// expansion matrix against the identity.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "estimation/em/emsteps.h"
#include "state/sparse.h"
#include "state/orders.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/em/pxem/pxem.h"
#include "estimation/em/pxem/pxem_setup.h"
#include "estimation/step_rules/convergence.h"
#include "likelihood_fixture.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/mudmap.h"
#include "state/estimates.h"
#include "state/numbers.h"
#include "state/maximise.h"
#include "state/options.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

}  // namespace

// The set-up of a PX-EM run on an animal model with a second random effect
// (the dam): the data part kept at the assembly, the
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
  EXPECT_TRUE(sparse.keep_data_part);
  EXPECT_FALSE(sparse.foff.allocated());  // no array of the factor's size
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
  const Outcome out = capture([&] { em_algorithm(Maximiser::pxem, false, 1, iter, xlike, 0.0); });
  EXPECT_FALSE(out.stopped) << out.stop;
  EXPECT_EQ(iter, 1);
}

// The joint solve on a worked case: two random effects of order 1 with two
// levels each; the second held fixed as a whole. Equations
//   [4 1] [a1]   [6]
//   [1 2] [a2] = [3]:
// with a2 held at 1 the first becomes 4 a1 = 6 - 1, a1 = 1.25, and the
// second keeps its parameter and solutions. The first effect's new
// variance is a1^2 S, S = (quads + traces) / levels = (3 + 1) / 2; its
// solutions become 1.25 u, and the saved copy stays as it was.
// Without levels to divide by, the step is refused.
TEST_F(Likelihood, PxemJointSolveOnAWorkedCase) {
  numbers.krand = 2;
  numbers.mfit = 1;
  model.kkfit.allocate(0, 2);
  model.krfit.allocate(0, 2);
  model.diagonal.allocate(0, 2);
  model.krandom.allocate(1, 2);
  model.kkfit.fill(1);
  model.krfit.fill(1);
  model.diagonal.fill(false);
  model.krandom(1) = "animal";
  model.krandom(2) = "litter";
  levels.rn_nlev.allocate(1, 2, 1, 1);
  levels.rn_nlev(1, 1) = levels.rn_nlev(2, 1) = 2;
  mudmap.rn_start.allocate(1, 2);
  mudmap.rn_start(1) = 0;
  mudmap.rn_start(2) = 2;
  orders.ieqnew.allocate(1, 4);
  for (int e = 1; e <= 4; ++e) orders.ieqnew(e) = 5 - e;  // ordered backwards
  solutions.solns.allocate(0, 4);
  solutions.solsave.allocate(0, 4);
  for (int e = 0; e <= 4; ++e) solutions.solns(e) = solutions.solsave(e) = e;
  estimates.nrparm = 1;
  estimates.nparm = 3;
  estimates.parvec.allocate(1, 3);
  estimates.parvec(1) = 9, estimates.parvec(2) = 0.5, estimates.parvec(3) = 0.7;
  fixparameters.fixedrand.allocate(0, 2);
  fixparameters.fixedrand.fill(false);
  fixparameters.fixedrand(2) = true;
  fixparameters.fix_ivarno.allocate(0, 1, 0, 2);
  fixparameters.fix_ivarno.fill(0);
  fixparameters.fix_ivarno(0, 2) = -99;
  options.pxem = true;
  options.principal = false;
  std::int32_t npx = 0;
  pxem_prepare(true, npx);
  ASSERT_EQ(npx, 2);
  base::Mat<double> quads(1, 2, "quads"), traces(1, 2, "traces");
  quads(1, 1) = 3, traces(1, 1) = 1, quads(1, 2) = 50, traces(1, 2) = 50;
  auto fill = [] {
    pxempc.pxlhs(1, 1) = 4, pxempc.pxlhs(1, 2) = pxempc.pxlhs(2, 1) = 1, pxempc.pxlhs(2, 2) = 2;
    pxempc.pxrhs(1) = 6, pxempc.pxrhs(2) = 3;
  };
  fill();
  aireml_terms.alpha = 0.0;
  bool alphopt = false;
  const Outcome out = capture([&] { pxem_solve_all(npx, 1, 2, 1, quads, traces, true, alphopt); });
  ASSERT_FALSE(out.stopped) << out.stop;
  EXPECT_NEAR(estimates.parvec(2), 1.25 * 1.25 * 2.0, 1e-12);
  EXPECT_EQ(estimates.parvec(3), 0.7);
  EXPECT_NEAR(aireml_terms.alpha, 0.25 * 0.25, 1e-12);  // the held effect is not counted
  EXPECT_FALSE(alphopt);
  // Effect 1: equations 1, 2 at positions 4, 3; effect 2 untouched.
  EXPECT_NEAR(solutions.solns(4), 1.25 * 4, 1e-12);
  EXPECT_NEAR(solutions.solns(3), 1.25 * 3, 1e-12);
  EXPECT_EQ(solutions.solns(2), 2.0);
  EXPECT_EQ(solutions.solns(1), 1.0);
  for (int e = 0; e <= 4; ++e) EXPECT_EQ(solutions.solsave(e), e);

  levels.rn_nlev(1, 1) = 0;
  fill();
  const Outcome none = capture([&] { pxem_solve_all(npx, 1, 2, 1, quads, traces, true, alphopt); });
  EXPECT_REFUSAL(none, "random effect 1 (animal) has no levels to estimate its covariances from");

  // Singular equations are refused in words, naming the effect whose
  // unknown depends on those before it; no routine name or internal label
  // is written.
  levels.rn_nlev(1, 1) = 2;
  fill();
  pxempc.pxlhs(1, 1) = 0, pxempc.pxlhs(1, 2) = pxempc.pxlhs(2, 1) = 0;
  const Outcome sing = capture([&] { pxem_solve_all(npx, 1, 2, 1, quads, traces, true, alphopt); });
  EXPECT_REFUSAL(sing,
                 "The equations of the parameter-expanded EM step are singular at the expansion matrix of random "
                 "effect 1 (\"animal\"): the records do not tell the elements of its expansion matrix apart; use the "
                 "plain EM algorithm (--emalg) or AI-REML (--aireml)");
  for (const char* word : {"Subroutine", "PXEM", "solve_all", "INVVRT", "LHS"}) {
    EXPECT_EQ(sing.out.find(word), std::string::npos) << word << ": " << sing.out;
    EXPECT_EQ(sing.stop.find(word), std::string::npos) << word << ": " << sing.stop;
  }
  pxem_release();
  fixparameters.fixedrand.deallocate();
  fixparameters.fix_ivarno.deallocate();
}

namespace {

// The relative change of the parameter vector, scaled by the new vector:
// free of the parameters' unit (the same for a vector times 1e-6 or 1e6,
// where a sum of squares of 1e-8 or less once gave the undefined value),
// undefined (-999, never a small change) only where the new vector is zero.
TEST(PxemCheck, RelativeParameterChange) {
  struct Case {
    std::vector<double> old_vec, new_vec;
    double change;  // sqrt(sum (old - new)^2 / sum new^2) by hand
  };
  const Case cases[] = {{{1, 2}, {1, 2}, 0.0},      {{1, 2}, {0, 0}, -999.0}, {{2}, {1}, 1.0},
                        {{1}, {2}, 0.5},            {{}, {}, -999.0},         {{5}, {1}, 4.0},
                        {{1 + 1e-9}, {1}, 1e-9},    {{3, 4}, {0, 5}, std::sqrt(10.0) / 5.0}};
  for (const Case& c : cases)
    for (const double unit : {1.0, 1e-6, 3e-4, 0.02, 37.0, 1e6}) {
      const int n = static_cast<int>(c.new_vec.size());
      base::Vec<double> a(1, std::max(n, 1), "old"), b(1, std::max(n, 1), "new");
      for (int i = 1; i <= n; ++i)
        a(i) = unit * c.old_vec[static_cast<std::size_t>(i - 1)], b(i) = unit * c.new_vec[static_cast<std::size_t>(i - 1)];
      const double change = step_rules::relative_change(n, a, b);
      if (c.change < 0.0)
        EXPECT_EQ(change, -999.0) << n << " unit " << unit;
      else
        EXPECT_NEAR(change, c.change, 1e-12 * std::max(1.0, c.change)) << n << " unit " << unit;
    }
}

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
