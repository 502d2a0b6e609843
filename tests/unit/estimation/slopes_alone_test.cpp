// The first derivatives alone (no information pass before them, as a probe
// of the slopes takes them) against the derivatives of an iterate (the
// information first) and against central differences of the dense log L
// built in the test, every parameter on the scale of the parameter vector:
// a random regression whose equations carry the animal's matrix by its
// factor at full order (one trait on Legendre polynomials of order 3 of
// days, two traits of order 2 each; at full rank and with a column at
// zero, in the records' units and a thousand times larger), and repeated
// records with a permanent environment carried by the residual covariances
// (PEQ), at two points. Each point is reached from another at which an
// iterate's derivatives were taken, as a probe follows an iterate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "average_info_dense.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/maximisers/ai_reml.h"
#include "estimation/maximisers/jacobians.h"
#include "factor_form_rr.h"
#include "likelihood_fixture.h"
#include "repeated_records_dense.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil::testing {

namespace {

using namespace factor_rr;

// The slopes in the parameter vector at the point evaluated with the
// factor kept: the first derivatives alone, or those of an iterate.
std::vector<double> slopes(bool alone) {
  const Outcome run = capture([alone] {
    if (alone)
      ai_reml_internal::form_first_derivatives(1);
    else
      ai_reml_internal::form_derivatives(1, true);
    jacob_var2chol(false, aireml_terms.myjacob);
  });
  EXPECT_FALSE(run.stopped) << run.stop << run.out;
  release_adjoints();
  std::vector<double> g;
  for (int p = 1; p <= estimates.nparm; ++p) g.push_back(derivs.der1(p));
  return g;
}

class SlopesAlone : public FactorFormLikelihood {
 protected:
  // At the program's parameters x: an iterate's derivatives at x moved
  // (every parameter a tenth of its size towards zero), then the slopes
  // alone at x and an iterate's at x, each against -1/2 the central
  // differences of the dense -2 log L in every parameter (steps of 1e-4 of
  // the parameter's size, at least of scale).
  static void expect_slopes(DenseAi& d, const base::Vec<double>& point, double scale) {
    const base::Vec<double> x = point;  // point may be the parameter vector itself
    aireml_terms.myjacob = options.randreg ? "spsjacob" : "newjacob";
    for (int p = 1; p <= estimates.nparm; ++p) estimates.parvec(p) = 0.9 * x(p);
    evaluate(1);
    slopes(false);
    estimates.parvec = x;
    evaluate(1);
    const std::vector<double> alone = slopes(true);
    estimates.parvec = x;
    evaluate(1);
    const std::vector<double> full = slopes(false);
    estimates.parvec = x;

    std::vector<double> want;
    double big = 0.0;
    for (int p = 1; p <= estimates.nparm; ++p) {
      const double h = 1e-4 * std::max(std::abs(x(p)), scale);
      auto m2_at = [&](double dx) {
        estimates.parvec(p) = x(p) + dx;
        d.compute();
        estimates.parvec = x;
        return d.m2();
      };
      want.push_back(-0.25 * (m2_at(h) - m2_at(-h)) / h);
      big = std::max(big, std::abs(want.back()));
    }
    ASSERT_GT(big, 0.0);
    for (int p = 1; p <= estimates.nparm; ++p) {
      const std::size_t i = static_cast<std::size_t>(p - 1);
      SCOPED_TRACE(::testing::Message() << "parameter " << p << " (matrix " << estimates.iparnos(1, p) << ", "
                                        << estimates.iparnos(2, p) << ", " << estimates.iparnos(3, p) << ")");
      EXPECT_NEAR(alone[i], want[i], 1e-6 * big) << "the first derivatives alone";
      EXPECT_NEAR(full[i], want[i], 1e-6 * big) << "an iterate's derivatives";
      EXPECT_NEAR(alone[i], full[i], 1e-9 * big);
    }
  }
};

TEST_F(SlopesAlone, RandomRegressionInTheFactorForm) {
  const std::vector<Point> points = {
      Point{"FullRank", 1, {{1.1, 0.4, -0.2}, {0.0, 0.6, 0.3}, {0.0, 0.0, 0.05}}, 0},
      Point{"ColumnAtZero", 1, {{1.1, 0.4, -0.2}, {0.0, 0.6, 0.3}}, 1},
      Point{"TwoTraitsColumnAtZero", 2, {{1.1, 0.4, -0.2, 0.5}, {0.0, 0.6, 0.3, 0.2}, {0.0, 0.0, 0.5, 0.1}}, 1}};
  for (const Point& point : points)
    for (const double unit : {1.0, 1e3}) {
      SCOPED_TRACE(::testing::Message() << point.name << ", records times " << unit);
      const int traits = point.traits;
      set_up(par(unit, traits), {{"d.dat", data(unit, traits)}, {"p.ped", ped_text(false)}}, {"--nologd"});
      ASSERT_TRUE(options.randreg);
      ASSERT_TRUE(options.principal);
      options.given_factor_form = true;
      options.principal_not_asked = true;
      estimates.at_zero.assign(1, estimates.nparm, false);
      for (int p = 1; p <= estimates.nparm; ++p) {
        ASSERT_FALSE(estimates.parlogs(p)) << "parameter " << p;
        if (estimates.iparnos(1, p) != 1) continue;
        const std::size_t c = static_cast<std::size_t>(estimates.iparnos(2, p) - 1);
        const int row = estimates.iparnos(3, p);
        const bool zero = c >= point.columns.size();
        estimates.parvec(p) = zero ? 0.0 : unit * point.columns[c][static_cast<std::size_t>(row - 1)];
        estimates.at_zero(p) = zero;
      }
      DenseAi d;
      dense_records(d, unit, traits);
      expect_slopes(d, estimates.parvec, 0.1 * unit);
    }
}

TEST_F(SlopesAlone, RepeatedRecordsWithPermanentEnvironment) {
  const std::vector<RepeatedRecord> reps = repeated_records();
  const std::string dat = repeated_records_text(reps);
  // The start, and a point with the permanent environment small beside
  // the other variances.
  for (const char* vars : {"VAR animal 1\n2.0\nVAR pe 1\n1.0\nVAR residual 1\n3.0\n",
                           "VAR animal 1\n0.8\nVAR pe 1\n0.02\nVAR residual 1\n1.5\n"}) {
    SCOPED_TRACE(vars);
    const std::string par =
        "DATA d.dat\nanimal\npe 100\nherd 3\ny\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX herd\nRAN animal NRM\n"
        "RAN pe PEQ\nTRAIT y -99\nEND MODEL\n" +
        std::string(vars);
    set_up(par, {{"d.dat", dat}, {"p.ped", ped_text(true)}});
    ASSERT_GE(residualvars.krndpeq, 1);
    DenseAi d;
    add_repeated_records(d, reps);
    expect_slopes(d, estimates.parvec, 0.1);
  }
}

}  // namespace

}  // namespace tarsil::testing
