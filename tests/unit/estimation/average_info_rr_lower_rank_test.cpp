// The average information of a random regression whose equations carry the
// animal's matrix by its factor at full order, as a continuation from a
// point with rows at zero sets them up: one trait on Legendre polynomials of
// order 3 of days, the factor at rank 1 and at rank 2 of 3 (its other
// columns held at zero, exact zeros in the equations, as a continuation
// holds them) and at full rank; two traits recorded on one day, order 2
// each, at rank 1 and 2 of 4 and at full rank; in the records' units and in
// units a hundred times smaller, at the point the test names (no parameter
// moved by the set-up). Against the dense information 1/2 B'PB of
// V = Z (L L' x A) Z' + R built in the test, B = dV/dtheta P y in the
// factor's elements; and the same bits from a team of 2, 4 and 16 threads
// that form the subjects.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <omp.h>

#include "average_info_dense.h"
#include "covariances/pivot_limit.h"
#include "factor_form_rr.h"
#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "estimation/information/average_info.h"
#include "estimation/information/average_info_internal.h"
#include "likelihood_fixture.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"

namespace tarsil::testing {

namespace {

using namespace factor_rr;

class LowerRankInformation : public OneThreadLikelihood, public ::testing::WithParamInterface<Point> {
 protected:
  void TearDown() override {
    options.given_factor_form = false;
    options.principal = false;
    options.principal_not_asked = false;
    options.superai = false;
    estimates.at_zero.deallocate();
    OneThreadLikelihood::TearDown();
  }
};

TEST_P(LowerRankInformation, EqualsTheDenseInformationInTheFactorsElements) {
  const Point& point = GetParam();
  for (const double unit : {1.0, 1e-2}) {
    SCOPED_TRACE(::testing::Message() << "records times " << unit);
    const int traits = point.traits, order = order_of(traits), q = traits * order;
    set_up(par(unit, traits), {{"d.dat", data(unit, traits)}, {"p.ped", ped_text(false)}}, {"--nologd"});
    ASSERT_TRUE(options.randreg);
    ASSERT_TRUE(options.principal);
    ASSERT_EQ(model.kkfit(1), q);
    ASSERT_EQ(model.krfit(1), q);
    // As a continuation from a point with rows at zero sets the equations
    // up: the factor form at full order, taken by the program itself, with
    // no run option for the information.
    options.given_factor_form = true;
    options.principal_not_asked = true;
    options.superai = false;
    // The analysis runs in standard units, where the limit for small
    // pivots is a share of each trait's variance; the in-process set-up
    // keeps the records' units as they stand, so the limit is put in them.
    numbers.psmall = 1e-3 * unit * unit;
    numbers.xlsmall = 0.5 * std::log(numbers.psmall);
    for (int d = 10; d <= 90; d += 20)
      for (int c = 1; c <= order; ++c)
        ASSERT_NEAR(phimat.phi(1)((d - 10) / 20 + 1, c), legendre(d, order)[static_cast<std::size_t>(c - 1)], 1e-12) << d;
    // The columns left out held at zero, as a continuation holds them.
    estimates.at_zero.assign(1, estimates.nparm, false);
    int placed = 0;
    for (int p = 1; p <= estimates.nparm; ++p) {
      if (estimates.iparnos(1, p) != 1) continue;
      ASSERT_FALSE(estimates.parlogs(p)) << "parameter " << p;
      const int column = estimates.iparnos(2, p), row = estimates.iparnos(3, p);
      const std::size_t c = static_cast<std::size_t>(column - 1);
      const bool zero = c >= point.columns.size();
      estimates.parvec(p) = zero ? 0.0 : unit * point.columns[c][static_cast<std::size_t>(row - 1)];
      estimates.at_zero(p) = zero;
      ++placed;
    }
    ASSERT_EQ(placed, q * (q + 1) / 2);
    const base::Vec<double> given = estimates.parvec;
    evaluate(1);
    const Outcome o = capture([] { average_info(1); });
    ASSERT_FALSE(o.stopped) << o.stop << o.out;
    // The point the program holds is the one named: the columns at zero
    // stand, and no parameter (the residual's neither) moved.
    EXPECT_EQ(columns_at_zero(1), point.at_zero);
    for (int p = 1; p <= estimates.nparm; ++p) EXPECT_EQ(estimates.parvec(p), given(p)) << "parameter " << p << " moved";

    DenseAi d;
    dense_records(d, unit, traits);
    d.by_differences(true);
    ASSERT_NO_FATAL_FAILURE(expect_ai_matrix(d, 1e-8));

    // The same bits from a team in which every thread forms chunks of three
    // subjects, at any number of threads.
    std::vector<double> one;
    for (std::int64_t m = 1; m <= derivs.devl2.size(); ++m) one.push_back(derivs.devl2(m));
    const DataPassTeam team;
    for (const int threads : {2, 4, 16}) {
      omp_set_num_threads(threads);
      evaluate(1);
      const Outcome t = capture([] { average_info(1); });
      ASSERT_FALSE(t.stopped) << t.stop << t.out;
      std::vector<double> many;
      for (std::int64_t m = 1; m <= derivs.devl2.size(); ++m) many.push_back(derivs.devl2(m));
      EXPECT_EQ(many, one) << threads << " threads";
      for (int p = 1; p <= estimates.nparm; ++p) EXPECT_EQ(estimates.parvec(p), given(p)) << "parameter " << p;
    }
  }
}

// One trait: rank 1 the generating loadings of the continuation's case,
// rank 2 the second column beside it, full rank a third, small. Two
// traits: the same ranks of a matrix of order 4.
INSTANTIATE_TEST_SUITE_P(
    Ranks, LowerRankInformation,
    ::testing::Values(Point{"RankOne", 1, {{1.1, 0.4, -0.2}}, 2},
                      Point{"RankTwo", 1, {{1.1, 0.4, -0.2}, {0.0, 0.6, 0.3}}, 1},
                      Point{"FullRank", 1, {{1.1, 0.4, -0.2}, {0.0, 0.6, 0.3}, {0.0, 0.0, 0.05}}, 0},
                      Point{"TwoTraitsRankOne", 2, {{1.1, 0.4, -0.2, 0.5}}, 3},
                      Point{"TwoTraitsRankTwo", 2, {{1.1, 0.4, -0.2, 0.5}, {0.0, 0.6, 0.3, 0.2}}, 2},
                      Point{"TwoTraitsFullRank", 2,
                            {{1.1, 0.4, -0.2, 0.5}, {0.0, 0.6, 0.3, 0.2}, {0.0, 0.0, 0.5, 0.1}, {0.0, 0.0, 0.0, 0.3}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace tarsil::testing
