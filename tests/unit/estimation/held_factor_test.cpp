// The factor of the mixed-model equations held from the last point: a point
// a few times 1e-9 away from it, in one component or in all, gets its own
// log L (that of the dense computation at that point), and the change from
// the held point's log L is the slope times the move.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "likelihood_fixture.h"

namespace tarsil::testing {

namespace {

// -2 log L of the univariate animal model (herd and sex fixed, the animal
// with its relationship matrix) at residual variance r and genetic
// variance g, by the dense V form.
double dense_m2(double r, double g) {
  DenseLikelihood d(mmequations.neqns);
  add_trait1_subjects(d, false, r);
  Dense gm(1);
  gm(0, 0) = g;
  d.random(mudmap.rn_start(1), gm, relationship(pedigree(false), animal_ids(1)));
  return d.v_form();
}

class HeldFactor : public OneThreadLikelihood {};

TEST_F(HeldFactor, NearbyPointGetsItsOwnLogL) {
  const double r0 = 3.0, g0 = 2.0;
  const std::string par = std::string(data_columns) +
                          "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                          "VAR animal 1\n2.0\nVAR residual 1\n3.0\n";
  set_up(par, {{"d.dat", data_text(false)}, {"p.ped", ped_text(false)}});
  ASSERT_EQ(estimates.nparm, 2);
  ASSERT_EQ(estimates.nrparm, 1);
  // The residual variance first, then the genetic one, as given.
  ASSERT_EQ(estimates.parvec(1), r0);
  ASSERT_EQ(estimates.parvec(2), g0);
  const base::Vec<double> start = estimates.parvec;

  // The slopes of -2 log L at the held point, by central differences of
  // the dense computation (their error, of order h^2, is far below what
  // the moves below can show).
  const double h = 1e-4;
  const double slope_r = (dense_m2(r0 + h, g0) - dense_m2(r0 - h, g0)) / (2 * h);
  const double slope_g = (dense_m2(r0, g0 + h) - dense_m2(r0, g0 - h)) / (2 * h);
  const double held_dense = dense_m2(r0, g0);

  struct Move {
    const char* what;
    double dr, dg;
  };
  const std::vector<Move> moves = {
      {"residual by 1e-9", 1e-9, 0.0},   {"residual by -3e-9", -3e-9, 0.0}, {"residual by 5e-9", 5e-9, 0.0},
      {"genetic by 3e-9", 0.0, 3e-9},    {"genetic by -5e-9", 0.0, -5e-9},  {"both by 1e-9", 1e-9, 1e-9},
      {"both by 5e-9", 5e-9, -5e-9},     {"both by 9e-9", 9e-9, 9e-9},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.what);
    // The factor of the start is the one held.
    estimates.parvec = start;
    const Value held = evaluate(-1);
    ASSERT_NEAR(held.m2, held_dense, 1e-9 * std::abs(held_dense)) << held.out.out;

    for (const std::int32_t mode : {0, -1, 1}) {
      SCOPED_TRACE("evaluation mode " + std::to_string(mode));
      estimates.parvec = start;
      evaluate(-1);
      estimates.parvec(1) = r0 + m.dr;
      estimates.parvec(2) = g0 + m.dg;
      const std::int32_t factorised = likelihoods.nfactor;
      const Value moved = evaluate(mode);
      EXPECT_EQ(likelihoods.nfactor, factorised + 1) << "the factor of the held point was used";
      const double want = dense_m2(r0 + m.dr, g0 + m.dg);
      // The program's and the dense value differ by rounding, the same at
      // both points: the change is compared, and the value itself.
      EXPECT_NEAR(moved.m2, want, 1e-9 * std::abs(want)) << moved.out.out;
      const double change = moved.m2 - held.m2;
      const double predicted = slope_r * m.dr + slope_g * m.dg;
      EXPECT_NEAR(change, want - held_dense, 2e-11) << "change " << change << ", slope x move " << predicted;
      EXPECT_NEAR(change, predicted, 2e-11 + 1e-3 * std::abs(predicted));
    }
  }
  estimates.parvec = start;
}

// A point that differs from the held one only in the last digits of its
// components (as a point rebuilt through its covariance matrices does) is
// answered from the factor held, and its log L is its own to rounding.
TEST_F(HeldFactor, PointEqualToRoundingKeepsTheFactor) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS UNI\nMODEL\nFIX herd\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\n"
                          "VAR animal 1\n2.0\nVAR residual 1\n3.0\n";
  set_up(par, {{"d.dat", data_text(false)}, {"p.ped", ped_text(false)}});
  ASSERT_EQ(estimates.nparm, 2);
  const base::Vec<double> start = estimates.parvec;
  const double up = std::numeric_limits<double>::infinity(), down = -up;
  struct Near {
    const char* what;
    int ulps_r, ulps_g;  // steps to the next double, up (> 0) or down
  };
  const std::vector<Near> nears = {
      {"residual one ulp up", 1, 0}, {"genetic two ulps down", 0, -2}, {"both, one ulp each", 1, -1}};
  for (const Near& n : nears) {
    SCOPED_TRACE(n.what);
    estimates.parvec = start;
    evaluate(-1);
    const std::int32_t factorised = likelihoods.nfactor, reused = likelihoods.nreuse;
    for (int k = 0; k < std::abs(n.ulps_r); ++k)
      estimates.parvec(1) = std::nextafter(estimates.parvec(1), n.ulps_r > 0 ? up : down);
    for (int k = 0; k < std::abs(n.ulps_g); ++k)
      estimates.parvec(2) = std::nextafter(estimates.parvec(2), n.ulps_g > 0 ? up : down);
    const Value v = evaluate(1);
    EXPECT_EQ(likelihoods.nfactor, factorised);
    EXPECT_EQ(likelihoods.nreuse, reused + 1);
    const double want = dense_m2(estimates.parvec(1), estimates.parvec(2));
    EXPECT_NEAR(v.m2, want, 1e-9 * std::abs(want)) << v.out.out;
  }
  estimates.parvec = start;
}

}  // namespace

}  // namespace tarsil::testing
