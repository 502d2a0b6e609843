// Reduced-rank (principal-component) fits of effects whose relationship
// matrix is given by its inverse: three traits, a plant effect of rank 2
// with a user-supplied inverse. The working variables come from the
// residual sums carried through the relationship matrix, which the
// singular covariance matrix cannot give from the predicted effects (nor,
// at full rank, the solutions of the components). The average-information
// matrix in the factor elements equals the dense one of
// V = Z (L L' x A) Z' + R built in the test, from two starting points, at
// rank 2 and at full rank; at rank 2 AI-REML from both starts reaches one
// point where the dense gradient vanishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "average_info_dense.h"
#include "estimation/em/pxem/pxem_setup.h"
#include "estimation/information/average_info.h"
#include "estimation/maximisers/maximisers.h"
#include "likelihood_fixture.h"
#include "linalg/qjroutines.h"
#include "state/levels.h"
#include "state/maximise.h"
#include "state/options.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

constexpr int plants = 12;

int plant_of(int id) { return 101 + id % plants; }

// The inverse among the plants: neighbours linked, diagonally dominant.
Dense plant_inverse() {
  Dense k(plants);
  for (int r = 0; r < plants; ++r) {
    k(r, r) = 2.0;
    if (r > 0) k(r - 1, r) = k(r, r - 1) = -0.6;
    if (r > 2) k(r - 3, r) = k(r, r - 3) = 0.3;
  }
  return k;
}

std::map<std::string, std::string> files() {
  std::ostringstream gin, codes, dat;
  const Dense k = plant_inverse();
  gin << "0.0\n";
  for (int r = 1; r <= plants; ++r) {
    codes << r << " " << 100 + r << "\n";
    for (int c = 1; c <= r; ++c)
      if (k(r - 1, c - 1) != 0.0) gin << c << " " << r << " " << k(r - 1, c - 1) << "\n";
  }
  dat.precision(17);
  for (const Animal& a : animals(true))
    if (a.id >= 13)
      dat << a.id << " " << plant_of(a.id) << " " << a.herd << " " << a.y[0] << " " << a.y[1] << " " << a.y[2] << "\n";
  return {{"d.dat", dat.str()}, {"plant.gin", gin.str()}, {"plant.codes", codes.str()}};
}

std::string par(const char* starts) {
  return std::string("DATA d.dat\nanimal\nplant 12\nherd 3\ny1\ny2\ny3\nEND\nANALYSIS MUV PC 3\nMODEL EQ\n"
                     "SUBJ animal\nFIX herd\nRAN plant GIN\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\n"
                     "END MODEL\n") +
         starts;
}

// The records of the three traits, herd fixed per trait, the plant effect.
DenseAi dense_records() {
  const std::array<double, 3> means = trait_means(true);
  DenseAi d;
  int s = 0;
  for (const Animal& a : animals(true)) {
    if (a.id < 13) continue;
    ++s;
    int level = 0;
    for (int l = 1; l <= levels.rn_nlev(1, 1); ++l)
      if (levels.rn_codes(l, 1, 1) == plant_of(a.id)) level = l;
    EXPECT_GE(level, 1);
    for (int t = 0; t < 3; ++t) {
      if (a.y[t] == -99) continue;
      const int q = t + 1;
      Reference::Record rec;
      rec.y = a.y[t] - means[static_cast<std::size_t>(t)];
      rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, a.herd), 1.0},
                    {mudmap.rn_start(1) + 3 * (level - 1) + q, 1.0}};
      if (model.mean(q)) rec.design.push_back({mmequations.neq_mean(q), 1.0});
      d.record(rec, s, q);
    }
  }
  d.effect(1, mudmap.rn_start(1), spd_inverse(plant_inverse()));
  d.by_differences(true);
  return d;
}

struct Fit {
  const char* name;
  const char* rank;  // the order and rank of the plant matrix
  bool estimate;
};

std::string start(const Fit& f, bool second) {
  return std::string("VAR plant ") + f.rank +
         (second ? "\n0.3 -0.1 0.05\n0.4 0.1\n0.2\nVAR residual 3\n0.5 0.05 0.02\n0.4 0.05\n0.6\n"
                 : "\n0.8 0.3 0.1\n0.6 0.2\n0.5\nVAR residual 3\n0.9 0.2 0.1\n0.7 0.1\n0.8\n");
}

class SuperReducedRank : public OneThreadLikelihood, public ::testing::WithParamInterface<Fit> {
 protected:
  void TearDown() override {
    options.principal = false;
    OneThreadLikelihood::TearDown();
  }
  static void model_up(const std::string& starts, int rank) {
    set_up(par(starts.c_str()), files(), {"--super"});
    ASSERT_TRUE(options.principal);
    ASSERT_TRUE(options.superai);
    ASSERT_EQ(model.kkfit(1), 3);
    ASSERT_EQ(model.krfit(1), rank);
    const Outcome s = capture([] {
      pxem_setup();
      alloc_resids();
    });
    ASSERT_FALSE(s.stopped) << s.stop << s.out;
  }
};

TEST_P(SuperReducedRank, InformationEqualsTheDenseOneAndEstimatesAgreeFromTwoStarts) {
  const Fit& fit = GetParam();
  std::vector<double> ends;
  std::vector<std::vector<double>> points;
  for (const bool second : {false, true}) {
    SCOPED_TRACE(start(fit, second));
    model_up(start(fit, second), fit.rank[2] - '0');
    if (HasFatalFailure()) return;
    evaluate(1);
    const Outcome o = capture([] { average_info(1); });
    ASSERT_FALSE(o.stopped) << o.stop << o.out;
    DenseAi d = dense_records();
    ASSERT_NO_FATAL_FAILURE(expect_ai_matrix(d, 1e-7));
    const int np = estimates.nparm;

    // Estimation from this start.
    if (!fit.estimate) continue;
    const Outcome run = ai_reml_from_here(40, 1e-8, 1e-9);
    ASSERT_FALSE(run.stopped) << run.stop << run.out;
    ASSERT_TRUE(maximise.converged) << run.out;
    ends.push_back(evaluate(-1).logl);
    DenseAi at = dense_records();
    at.compute();
    for (int p = 0; p < np; ++p) EXPECT_NEAR(at.gradient()[static_cast<std::size_t>(p)], 0.0, 1e-3) << "parameter " << p + 1;
    // The covariance matrices reached (the factors may differ in sign).
    std::vector<double> m;
    std::vector<double> theta(static_cast<std::size_t>(np) + 1);
    for (int p = 1; p <= np; ++p) theta[static_cast<std::size_t>(p)] = estimates.parvec(p);
    for (int k : {0, 1}) {
      const Dense s = DenseAi::sigma(theta, k, 3);
      for (double x : s.v) m.push_back(x);
    }
    points.push_back(m);
  }
  if (!fit.estimate) return;
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_NEAR(ends[0], ends[1], 1e-6);
  for (std::size_t i = 0; i < points[0].size(); ++i) EXPECT_NEAR(points[0][i], points[1][i], 2e-3) << "element " << i;
}

// At rank 1 and 2 of 3, from two starts, the run that ends by the change of
// log L at the usual criterion stands within that criterion of the
// maximum: iterates with a tight criterion from there gain less, and end
// where the dense gradient vanishes.
TEST_F(SuperReducedRank, ConvergenceByTheChangeOfLogLStandsAtTheDenseMaximum) {
  for (const char* rank : {"3 1", "3 2"}) {
    for (const bool second : {false, true}) {
      const Fit fit{"", rank, true};
      SCOPED_TRACE(start(fit, second));
      model_up(start(fit, second), rank[2] - '0');
      if (HasFatalFailure()) return;
      const Outcome run = ai_reml_from_here(30, 1e-8, 5e-4);
      ASSERT_FALSE(run.stopped) << run.stop << run.out;
      ASSERT_TRUE(maximise.converged) << run.out;
      const double called = evaluate(-1).logl;
      const Outcome on = ai_reml_from_here(40, 1e-8, 1e-9);
      ASSERT_FALSE(on.stopped) << on.stop << on.out;
      ASSERT_TRUE(maximise.converged) << on.out;
      const double top = evaluate(-1).logl;
      EXPECT_LT(top - called, 5e-4);
      DenseAi at = dense_records();
      at.compute();
      for (int p = 0; p < estimates.nparm; ++p)
        EXPECT_NEAR(at.gradient()[static_cast<std::size_t>(p)], 0.0, 1e-3) << "parameter " << p + 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ranks, SuperReducedRank,
                         ::testing::Values(Fit{"RankTwo", "3 2", true}, Fit{"FullRank", "3 3", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace tarsil::testing
