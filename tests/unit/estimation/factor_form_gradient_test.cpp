// The first derivatives of log L in the elements of the animal's factor of
// a random regression whose equations carry that matrix by its factor at
// full order (as a continuation from a point with rows at zero sets them
// up): one trait on Legendre polynomials of order 3 of days and two traits
// of order 2 each, at full rank and with a column held at zero, in the
// records' units and in units a thousand times larger. Against central differences
// of the dense log L of V = Z (L L' x A) Z' + R built in the test; and the
// same bits from teams of 2 and 4 threads that form the subjects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <omp.h>

#include "average_info_dense.h"
#include "covariances/pivot_limit.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/information/average_info.h"
#include "factor_form_rr.h"
#include "likelihood_fixture.h"
#include "state/derivs.h"
#include "state/options.h"

namespace tarsil::testing {

namespace {

using namespace factor_rr;

class FactorFormGradient : public FactorFormLikelihood, public ::testing::WithParamInterface<Point> {
 protected:
  // The program's d log L / d theta of every parameter, the factor form
  // set up as a continuation sets it (the information first, as in an
  // iterate).
  static std::vector<double> program_gradient() {
    evaluate(1);
    const Outcome ai = capture([] { average_info(1); });
    EXPECT_FALSE(ai.stopped) << ai.stop << ai.out;
    const Outcome run = capture([] { derivatives_mmm(); });
    EXPECT_FALSE(run.stopped) << run.stop << run.out;
    release_adjoints();
    std::vector<double> g;
    for (int p = 1; p <= estimates.nparm; ++p) g.push_back(derivs.devl1(p));
    return g;
  }
};

TEST_P(FactorFormGradient, EqualsCentralDifferencesOfTheDenseLogL) {
  const Point& point = GetParam();
  for (const double unit : {1.0, 1e3}) {
    SCOPED_TRACE(::testing::Message() << "records times " << unit);
    const int traits = point.traits, q = traits * order_of(traits);
    set_up(par(unit, traits), {{"d.dat", data(unit, traits)}, {"p.ped", ped_text(false)}}, {"--nologd"});
    ASSERT_TRUE(options.randreg);
    ASSERT_TRUE(options.principal);
    ASSERT_EQ(model.krfit(1), q);
    options.given_factor_form = true;
    options.principal_not_asked = true;
    // The columns left out held at zero, as a continuation holds them.
    estimates.at_zero.assign(1, estimates.nparm, false);
    std::vector<int> factor;  // the parameters of the animal's factor
    for (int p = 1; p <= estimates.nparm; ++p) {
      if (estimates.iparnos(1, p) != 1) continue;
      ASSERT_FALSE(estimates.parlogs(p)) << "parameter " << p;
      const std::size_t c = static_cast<std::size_t>(estimates.iparnos(2, p) - 1);
      const int row = estimates.iparnos(3, p);
      const bool zero = c >= point.columns.size();
      estimates.parvec(p) = zero ? 0.0 : unit * point.columns[c][static_cast<std::size_t>(row - 1)];
      estimates.at_zero(p) = zero;
      factor.push_back(p);
    }
    const base::Vec<double> given = estimates.parvec;
    ASSERT_EQ(static_cast<int>(factor.size()), q * (q + 1) / 2);
    const std::vector<double> got = program_gradient();
    EXPECT_EQ(columns_at_zero(1), point.at_zero);
    for (const int p : factor) EXPECT_EQ(estimates.parvec(p), given(p)) << "parameter " << p << " moved";

    // -2 log L of the dense model at the program's parameters, moved by
    // central differences of 1e-4 (times the unit) in each element.
    DenseAi d;
    dense_records(d, unit, traits);
    const base::Vec<double> at = estimates.parvec;
    auto m2_moved = [&](int p, double h) {
      estimates.parvec(p) = at(p) + h;
      d.compute();
      estimates.parvec = at;
      return d.m2();
    };
    std::vector<double> want;
    double big = 0.0;
    for (const int p : factor) {
      const double h = 1e-4 * unit;
      want.push_back(-0.25 * (m2_moved(p, h) - m2_moved(p, -h)) / h);
      big = std::max(big, std::abs(want.back()));
    }
    ASSERT_GT(big, 0.0);
    for (std::size_t i = 0; i < factor.size(); ++i) {
      const int p = factor[i];
      EXPECT_NEAR(got[static_cast<std::size_t>(p - 1)], want[i], 1e-6 * big)
          << "parameter " << p << " (column " << estimates.iparnos(2, p) << ", row " << estimates.iparnos(3, p) << ")";
    }

    // The same bits from a team in which every thread forms chunks of
    // three subjects.
    const DataPassTeam team;
    for (const int threads : {2, 4}) {
      omp_set_num_threads(threads);
      EXPECT_EQ(program_gradient(), got) << threads << " threads";
    }
  }
}

// One trait: full rank, and the third column at zero (the continuation's
// case); two traits: full rank, and the last column at zero.
INSTANTIATE_TEST_SUITE_P(
    Points, FactorFormGradient,
    ::testing::Values(Point{"FullRank", 1, {{1.1, 0.4, -0.2}, {0.0, 0.6, 0.3}, {0.0, 0.0, 0.05}}, 0},
                      Point{"ColumnAtZero", 1, {{1.1, 0.4, -0.2}, {0.0, 0.6, 0.3}}, 1},
                      Point{"TwoTraitsFullRank", 2,
                            {{1.1, 0.4, -0.2, 0.5}, {0.0, 0.6, 0.3, 0.2}, {0.0, 0.0, 0.5, 0.1}, {0.0, 0.0, 0.0, 0.3}},
                            0},
                      Point{"TwoTraitsColumnAtZero", 2,
                            {{1.1, 0.4, -0.2, 0.5}, {0.0, 0.6, 0.3, 0.2}, {0.0, 0.0, 0.5, 0.1}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace tarsil::testing
