// EM and parameter-expanded EM rounds of a reduced-rank model: three
// traits, the genetic matrix fitted by its leading two principal
// components. Each round may not lose log L, and the program's log L at
// each new point equals the dense log L computed here from the records
// (the genetic matrix L L' of rank two).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/text.h"
#include "covariances/covparams.h"
#include "estimation/em_algorithm.h"
#include "estimation/maximisers.h"
#include "estimation/pxem.h"
#include "estimation/pxem_setup.h"
#include "likelihood_fixture.h"
#include "state/densemme.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/options.h"
#include "state/px_lnklst.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

std::string pc_par() {
  return std::string(data_columns) +
         "ANALYSIS MUV PC 3\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
         "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
         "VAR animal 3 2\n0.2 0.05 0.03\n0.15 0.02\n0.1\nVAR residual 3\n0.3 0.08 0.04\n0.25 0.06\n0.2\n";
}

std::map<std::string, std::string> files() { return {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}}; }

// Matrix irand (0: residual) of the parameter vector p as a 3 x 3 matrix;
// a factor is multiplied out.
Dense matrix_of(base::Vec<double> p, int irand, std::int32_t& ipar) {
  base::Mat<double> vv(1, 3, 1, 3, "vv");
  bool bad = false;
  estimates.mestep = 1;
  parvec2covs(p, irand, ipar, 3, vv, bad);
  EXPECT_FALSE(bad);
  const bool factor = !base::same_text(estimates.para_form(irand), "Original");
  Dense m(3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double s = 0.0;
      if (factor)
        for (int k = 1; k <= 3; ++k) s += vv(i, k) * vv(j, k);
      else
        s = vv(i, j);
      m(i - 1, j - 1) = s;
    }
  return m;
}

// -2 log L of the parameter vector p, densely: the animal effect as two
// components per level with design coefficients L (3 x 2, L L' = G).
double dense_m2(const base::Vec<double>& p) {
  std::int32_t ipar = 0;
  const Dense r = matrix_of(p, 0, ipar);
  const Dense g = matrix_of(p, 1, ipar);
  // L from the two largest eigenvalues of G.
  std::vector<double> a(9), w(3), work(64);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[static_cast<std::size_t>(i + 3 * j)] = g(i, j);
  const int n = 3, lwork = 64;
  int info = 0;
  dsyev_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  EXPECT_LT(std::abs(w[0]), 1e-8 * w[2]) << "G not of rank two";
  double l[3][2];
  for (int t = 0; t < 3; ++t)
    for (int k = 0; k < 2; ++k)
      l[t][k] = a[static_cast<std::size_t>(t + 3 * (k + 1))] * std::sqrt(std::max(w[static_cast<std::size_t>(k + 1)], 0.0));
  DenseLikelihood d(mmequations.neqns);
  for (const Animal& an : animals(true)) {
    if (an.id < 13) continue;
    std::vector<Reference::Record> recs;
    std::vector<int> traits;
    for (int t = 0; t < 3; ++t) {
      if (an.y[t] == -99) continue;
      const int q = t + 1;
      Reference::Record rec;
      rec.y = options.ycenter ? an.y[t] - means.tr_xbar(q) : an.y[t];
      rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, an.herd), 1.0},
                    {mudmap.fx_start(2, q) + fixed_level(2, q, an.sex), 1.0}};
      for (int k = 0; k < 2; ++k)
        rec.design.push_back({mudmap.rn_start(1) + 2 * (animal_level(1, an.id) - 1) + k + 1, l[t][k]});
      recs.push_back(rec);
      traits.push_back(t);
    }
    if (recs.empty()) continue;
    Dense rs(static_cast<int>(traits.size()));
    for (std::size_t i = 0; i < traits.size(); ++i)
      for (std::size_t j = 0; j < traits.size(); ++j)
        rs(static_cast<int>(i), static_cast<int>(j)) = r(traits[i], traits[j]);
    d.subject(recs, rs);
  }
  Dense id(2);
  id(0, 0) = id(1, 1) = 1.0;
  d.random(mudmap.rn_start(1), id, relationship(pedigree(true), animal_ids(1)));
  return d.v_form();
}

}  // namespace

class PxemPc : public Likelihood {
 protected:
  void SetUp() override {
    Likelihood::SetUp();
#ifdef _OPENMP
    omp_set_num_threads(1);
#endif
  }
  void TearDown() override {
    options.principal = false;
    options.dense_mme = false;
    px_lnklst = PxLnklstBlock{};
    densemme.zhzfull.deallocate();
    densemme.zhzdia.deallocate();
    Likelihood::TearDown();
  }
  static void model_up(const std::vector<std::string>& extra) {
    set_up(pc_par(), files(), extra);
    ASSERT_TRUE(options.principal);
    ASSERT_EQ(model.krfit(1), 2);
    const Outcome s = capture([] {
      pxem_setup();
      alloc_resids();
    });
    ASSERT_FALSE(s.stopped) << s.stop << s.out;
  }
  // Single rounds, one call each: none loses log L, and the log L of each
  // new point is the dense one. Then rounds to convergence. Returns log L
  // after each single round.
  static std::vector<double> rounds(bool px, int single, int most) {
    maximise.emconv_like = 1e-10;
    options.reconstruct = false;
    const Value start = evaluate(1);
    EXPECT_NEAR(dense_m2(estimates.parvec), start.m2, 1e-8 * std::abs(start.m2));
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    std::int32_t iter = 0;
    double xlike = start.logl, last = start.logl;
    std::vector<double> got;
    for (int r = 0; r < single; ++r) {
      const Outcome out = capture([&] { em_algorithm(1, iter, xlike, 0.0); });
      EXPECT_FALSE(out.stopped) << out.stop << out.out;
      EXPECT_EQ(out.out.find("rejected"), std::string::npos) << out.out;
      EXPECT_EQ(options.pxem, px) << "expanded round " << iter << " rejected";
      const Value v = evaluate(-1);
      EXPECT_GE(v.logl, last - 1e-9) << "round " << iter << " lost log L";
      EXPECT_NEAR(dense_m2(estimates.parvec), v.m2, 1e-8 * std::abs(v.m2)) << "round " << iter;
      last = xlike = v.logl;
      got.push_back(xlike);
      if (::testing::Test::HasFailure()) return got;
    }
    if (most > 0) {
      const Outcome out = capture([&] { em_algorithm(most, iter, xlike, 0.0); });
      EXPECT_FALSE(out.stopped) << out.stop << out.out;
      EXPECT_EQ(out.out.find("wrong step"), std::string::npos) << out.out;
    }
    return got;
  }
};

// Plain EM and PX-EM rounds, from the starting values: every round gains
// log L and lands on a point whose log L is the dense one.
TEST_F(PxemPc, PlainAndExpandedRoundsGainAndMatchTheDenseLikelihood) {
  for (const bool px : {false, true}) {
    SCOPED_TRACE(px ? "PX-EM" : "EM");
    model_up({px ? "--pxem" : "--emalg"});
    const std::vector<double> got = rounds(px, 5, 0);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_GT(got.back(), got.front());
  }
}

}  // namespace tarsil::testing
