// The average information of a random regression whose equations carry the
// animal's matrix by its factor at full order, as a continuation from a
// point with rows at zero sets them up: one trait on Legendre polynomials of
// order 3 of days, the factor at rank 1 and at rank 2 of 3 (exact zero
// columns) and at full rank; two traits recorded on one day, order 2 each,
// at rank 1 and 2 of 4 and at full rank; in the records' units and in units
// a hundred times smaller. Against the dense information 1/2 B'PB of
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
#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "estimation/information/average_info.h"
#include "estimation/information/average_info_internal.h"
#include "likelihood_fixture.h"
#include "state/options.h"
#include "state/phimat.h"

namespace tarsil::testing {

namespace {

int day_of(int id, int t) { return 10 + 20 * ((id + t) % 5); }

// Record t (from 0) of animal a: one trait's on day_of(a.id, t); of two
// traits, trait t + 1's, both on day_of(a.id, 0).
double record_of(const Animal& a, int t, int traits) {
  if (traits == 2 && t == 1) return a.y[2] + 0.001 * a.id;
  return a.y[0] + 0.3 * t + 0.2 * std::cos(a.id * t) - 0.1 * t * t;
}
int records_of(int traits) { return traits == 1 ? 3 : 2; }
int day_of_record(int id, int t, int traits) { return day_of(id, traits == 1 ? t : 0); }
int order_of(int traits) { return traits == 1 ? 3 : 2; }

// The records of every animal with data on days of 10 .. 90: one trait
// three records, each on a line; two traits one line of both. unit: the
// factor of the records.
std::string data(double unit, int traits) {
  std::ostringstream s;
  s.precision(17);
  for (const Animal& a : animals(false)) {
    if (a.id < 13) continue;
    if (traits == 1)
      for (int t = 0; t < 3; ++t) s << a.id << " " << a.herd << " " << day_of(a.id, t) << " " << unit * record_of(a, t, 1) << "\n";
    else
      s << a.id << " " << a.herd << " " << day_of(a.id, 0) << " " << unit * record_of(a, 0, 2) << " "
        << unit * record_of(a, 1, 2) << "\n";
  }
  return s.str();
}

std::string par(double unit, int traits) {
  std::ostringstream s;
  s.precision(17);
  const double u2 = unit * unit;
  if (traits == 1)
    s << "DATA d.dat\nanimal\nherd 3\ndim 300\ny\nEND\nPEDS p.ped\nANALYSIS RR PC\nMODEL\nFIX herd\n"
         "RAN animal(3,LEG) NRM\nRRC dim\nTR y\nEND\nVAR animal 3 3\n"
      << 0.6 * u2 << " " << 0.1 * u2 << " 0.0\n" << 0.3 * u2 << " 0.0\n" << 0.2 * u2 << "\nVAR residual 1 HOM\n"
      << 0.4 * u2 << "\n";
  else
    s << "DATA d.dat\nanimal\nherd 3\ndim 300\ny1\ny2\nEND\nPEDS p.ped\nANALYSIS MRR PC 2\nMODEL EQ\nFIX herd\n"
         "RAN animal(2,LEG) NRM\nRRC dim\nTR y1 1\nTR y2 2\nEND\nVAR animal 4 4\n"
      << 0.6 * u2 << " " << 0.1 * u2 << " " << 0.1 * u2 << " 0.0\n" << 0.3 * u2 << " 0.0 0.0\n" << 0.5 * u2 << " "
      << 0.1 * u2 << "\n" << 0.2 * u2 << "\nVAR residual 2 HOM\n" << 0.4 * u2 << " " << 0.1 * u2 << "\n" << 0.5 * u2
      << "\n";
  return s.str();
}

// The normalised Legendre polynomials of orders 0 .. order - 1 at day d of
// the range 10 .. 90.
std::vector<double> legendre(int d, int order) {
  const double x = -1.0 + 2.0 * (d - 10) / 80.0;
  std::vector<double> p = {std::sqrt(0.5), std::sqrt(1.5) * x, std::sqrt(2.5) * 0.5 * (3.0 * x * x - 1.0)};
  p.resize(static_cast<std::size_t>(order));
  return p;
}

// The factor by its columns, each over the rows in the factor's order of
// pivots (a column's rows before its own place are not parameters, and
// are 0).
struct Point {
  const char* name;
  int traits;
  std::vector<std::vector<double>> columns;
};

// The information's data pass by a team from the smallest pass on, in
// chunks of three subjects; one thread again at the end.
struct TeamPass {
  std::int64_t info = averinfo::parallel_pass_min;
  double per_thread = pass_records_per_thread;
  std::int32_t chunk = recoded_chunk_subjects;
  TeamPass() {
    averinfo::parallel_pass_min = 0;
    pass_records_per_thread = 0;
    recoded_chunk_subjects = 3;
  }
  ~TeamPass() {
    averinfo::parallel_pass_min = info;
    pass_records_per_thread = per_thread;
    recoded_chunk_subjects = chunk;
    omp_set_num_threads(1);
  }
};

class LowerRankInformation : public OneThreadLikelihood, public ::testing::WithParamInterface<Point> {
 protected:
  void TearDown() override {
    options.given_factor_form = false;
    options.principal = false;
    options.principal_not_asked = false;
    options.superai = false;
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
    for (int d = 10; d <= 90; d += 20)
      for (int c = 1; c <= order; ++c)
        ASSERT_NEAR(phimat.phi(1)((d - 10) / 20 + 1, c), legendre(d, order)[static_cast<std::size_t>(c - 1)], 1e-12) << d;
    int placed = 0;
    for (int p = 1; p <= estimates.nparm; ++p) {
      if (estimates.iparnos(1, p) != 1) continue;
      ASSERT_FALSE(estimates.parlogs(p)) << "parameter " << p;
      const int column = estimates.iparnos(2, p), row = estimates.iparnos(3, p);
      const std::size_t c = static_cast<std::size_t>(column - 1);
      estimates.parvec(p) = c < point.columns.size() ? unit * point.columns[c][static_cast<std::size_t>(row - 1)] : 0.0;
      ++placed;
    }
    ASSERT_EQ(placed, q * (q + 1) / 2);
    evaluate(1);
    const Outcome o = capture([] { average_info(1); });
    ASSERT_FALSE(o.stopped) << o.stop << o.out;

    DenseAi d;
    int s = 0;
    for (const Animal& a : animals(false)) {
      if (a.id < 13) continue;
      ++s;
      const int level = animal_level(1, a.id);
      for (int t = 0; t < records_of(traits); ++t) {
        // The trait of the record, and its coefficients among the level's
        // (those of trait 1, then of trait 2).
        const int trait = traits == 1 ? 1 : t + 1, first = (trait - 1) * order;
        Reference::Record rec;
        rec.y = unit * record_of(a, t, traits);
        rec.design = {{mudmap.fx_start(1, trait) + fixed_level(1, trait, a.herd), 1.0}};
        const std::vector<double> phi = legendre(day_of_record(a.id, t, traits), order);
        for (int k = 1; k <= order; ++k)
          rec.design.push_back({mudmap.rn_start(1) + q * (level - 1) + first + k, phi[static_cast<std::size_t>(k - 1)]});
        if (model.mean(trait)) rec.design.push_back({mmequations.neq_mean(trait), 1.0});
        d.record(rec, s, trait);
      }
    }
    d.effect(1, mudmap.rn_start(1), relationship(pedigree(false), animal_ids(1)));
    d.by_differences(true);
    ASSERT_NO_FATAL_FAILURE(expect_ai_matrix(d, 1e-8));

    // The same bits from a team in which every thread forms chunks of three
    // subjects, at any number of threads.
    std::vector<double> one;
    for (std::int64_t m = 1; m <= derivs.devl2.size(); ++m) one.push_back(derivs.devl2(m));
    const TeamPass team;
    for (const int threads : {2, 4, 16}) {
      omp_set_num_threads(threads);
      evaluate(1);
      const Outcome t = capture([] { average_info(1); });
      ASSERT_FALSE(t.stopped) << t.stop << t.out;
      std::vector<double> many;
      for (std::int64_t m = 1; m <= derivs.devl2.size(); ++m) many.push_back(derivs.devl2(m));
      EXPECT_EQ(many, one) << threads << " threads";
    }
  }
}

// One trait: rank 1 the generating loadings of the continuation's case,
// rank 2 the second column beside it, full rank a third, small. Two
// traits: the same ranks of a matrix of order 4.
INSTANTIATE_TEST_SUITE_P(
    Ranks, LowerRankInformation,
    ::testing::Values(Point{"RankOne", 1, {{1.1, 0.4, -0.2}}},
                      Point{"RankTwo", 1, {{1.1, 0.4, -0.2}, {0.0, 0.6, 0.3}}},
                      Point{"FullRank", 1, {{1.1, 0.4, -0.2}, {0.0, 0.6, 0.3}, {0.0, 0.0, 0.05}}},
                      Point{"TwoTraitsRankOne", 2, {{1.1, 0.4, -0.2, 0.5}}},
                      Point{"TwoTraitsRankTwo", 2, {{1.1, 0.4, -0.2, 0.5}, {0.0, 0.6, 0.3, 0.2}}},
                      Point{"TwoTraitsFullRank", 2,
                            {{1.1, 0.4, -0.2, 0.5}, {0.0, 0.6, 0.3, 0.2}, {0.0, 0.0, 0.5, 0.1}, {0.0, 0.0, 0.0, 0.3}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace tarsil::testing
