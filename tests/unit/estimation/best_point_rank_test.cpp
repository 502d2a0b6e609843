// The best point of a run is never a point whose log L left eigenvalues of
// a covariance matrix out of its log determinant (such a log L is too high
// by their logarithms), unless no other point is held.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "covariances/covparams.h"
#include "units/data_scale.h"
#include "likelihood_fixture.h"
#include "state/estimates.h"
#include "state/numbers.h"
#include "state/randomvars.h"

namespace tarsil::testing {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(BestPointRank, WhichPointBecomesTheBest) {
  struct Case {
    const char* what;
    double xbest, xbest_left_out, logl;
    bool left_out, taken;
  };
  const Case cases[] = {
      {"no point yet, sound", -5e35, nan, -100, false, true},
      {"no point yet, eigenvalues left out", -1e36, nan, -100, true, true},
      {"sound above sound", -100, nan, -99, false, true},
      {"sound below sound", -100, nan, -101, false, false},
      {"sound equal to sound", -100, nan, -100, false, false},
      {"left out above sound", -100, nan, -70, true, false},
      {"sound below a best with eigenvalues left out", -70, -70, -100, false, true},
      {"left out above left out", -70, -70, -60, true, true},
      {"left out below left out", -70, -70, -80, true, false},
      // The mark belongs to another log L than the best one's: stale.
      {"stale mark, sound below", -100, -70, -101, false, false},
      {"stale mark, left out above", -100, -70, -60, true, false},
  };
  const double saved = estimates.xbest, saved_mark = estimates.xbest_left_out;
  for (const Case& c : cases) {
    estimates.xbest = c.xbest;
    estimates.xbest_left_out = c.xbest_left_out;
    EXPECT_EQ(better_best_point(c.logl, c.left_out), c.taken) << c.what;
  }
  estimates.xbest = saved;
  estimates.xbest_left_out = saved_mark;
}

class BestPointEvaluations : public Likelihood {};

// Two traits, the animal matrix as the product of its factor: a point
// whose covariance matrix has an eigenvalue that the conversion of the
// parameters lets pass and the log determinant leaves out is marked so by
// the likelihood, and the best point stays the start; a sound point after
// it is taken.
TEST_F(BestPointEvaluations, APointWithAnEigenvalueLeftOutIsNotKept) {
  const std::string par = std::string(data_columns) +
                          "ANALYSIS MUV 2\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n"
                          "TRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\n"
                          "VAR animal 2\n2.0 0.5\n1.5\nVAR residual 2\n3.0 0.8\n2.5\n";
  set_up(par, {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}}, {"--aireml"});
  ASSERT_EQ(estimates.para_form(1), "Variance");
  ASSERT_FALSE(estimates.logdiagonals(1));
  const base::Vec<double> start = estimates.parvec;
  const Value first = evaluate(-1);
  ASSERT_FALSE(randomvars.eigenvalues_left_out) << first.out.out;
  ASSERT_EQ(estimates.xbest, first.logl);

  // The factor L = (a 0, b c) of the animal matrix (rows in its pivot
  // order, which leaves the eigenvalues of L L' as they are) and the
  // parameter of c.
  int pa = 0, pb = 0, pivot = 0;
  for (int p = 1; p <= estimates.nparm; ++p) {
    if (estimates.iparnos(1, p) != 1) continue;
    const int i = estimates.iparnos(2, p), j = estimates.iparnos(3, p);
    if (i == 1 && j == 1) pa = p;
    if (i == 1 && j == 2) pb = p;
    if (i == 2 && j == 2) pivot = p;
  }
  ASSERT_TRUE(pa > 0 && pb > 0 && pivot > 0);
  // c such that the smaller eigenvalue of L L', T / 2 - sqrt(T^2 / 4 - D)
  // with T = a^2 + b^2 + c^2 and D = a^2 c^2, is 1.005 times the
  // operational zero: above the limit of the conversion of the parameters,
  // below that of the log determinant (1.01 times it). By bisection.
  const double a = start(pa), b = start(pb), target = 1.005 * numbers.zero;
  auto smaller = [&](double c) {
    const double t = a * a + b * b + c * c, d = a * a * c * c;
    return d / (0.5 * t + std::sqrt(0.25 * t * t - d));  // the same, without cancellation
  };
  double lo = 0.0, hi = 1.0;
  for (int it = 0; it < 200; ++it) (smaller(0.5 * (lo + hi)) < target ? lo : hi) = 0.5 * (lo + hi);
  // The pivot limit lowered (as --pivot does) so that the point is taken
  // as it stands; a limit given keeps every matrix at it, none going down to
  // zero (whose factor would give the inverse and log determinant exactly).
  const NumbersBlock saved = numbers;
  numbers.psmall = 1e-16;
  numbers.xlsmall = 0.5 * std::log(numbers.psmall);
  numbers.psmall_given = true;
  estimates.rank_road.fill(false);
  estimates.parvec(pivot) = 0.5 * (lo + hi);
  const Value spurious = evaluate(0);
  EXPECT_TRUE(randomvars.eigenvalues_left_out) << spurious.out.out;
  EXPECT_NE(spurious.out.out.find("Ignored eigenvalue(s) in calculating log determinant of"), std::string::npos)
      << spurious.out.out;
  EXPECT_EQ(estimates.xbest, first.logl);
  for (int p = 1; p <= estimates.nparm; ++p) EXPECT_EQ(estimates.parbest(p), start(p)) << p;

  // A sound point above the start is taken.
  estimates.parvec = start;
  estimates.parvec(pivot) = 1.1 * start(pivot);
  const Value sound = evaluate(-1);
  ASSERT_FALSE(randomvars.eigenvalues_left_out);
  EXPECT_EQ(estimates.xbest, std::max(first.logl, sound.logl));
  numbers = saved;
}

}  // namespace

}  // namespace tarsil::testing
