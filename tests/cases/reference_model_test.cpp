// The dense reference of the mixed model checked against closed forms: the
// textbook animal model's solutions, the REML estimates of a balanced
// one-way model, relationships of inbred pedigrees by each recursion, the
// log likelihood against V formed element by element, and its derivatives
// against central differences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "case_models.h"
#include "dense_loglike.h"
#include "lcg.h"
#include "reference/reference_cases.h"
#include "reference/reference_model.h"
#include "row_matrix.h"
#include "two_trait_regressions.h"
#include "lower_rank_runs.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

using namespace reference;

// The textbook calves: animal model with sex fixed, at the book's variances.
Description textbook(bool sire_model) {
  Description d;
  d.columns = {{"calf", 0}, {"sex", 2}, {"sire", 0}, {"dam", 0}, {"gain", 0}};
  d.trait_columns = {"gain"};
  d.missing = {-99};
  for (const Calf& c : calves()) d.lines.push_back({0, {double(c.id), double(c.sex), double(c.sire), double(c.dam), c.gain}});
  d.fixed = {{"sex", "", {}}};
  if (sire_model) {
    d.pedigree = {{1, 0, 0}, {3, 0, 0}, {4, 1, 0}};
    d.pedigree_kind = PedigreeKind::sire;
    d.randoms = {{"sire", Structure::nrm, {}}};
    d.matrices = {{{0}, from_upper(1, {5.0})}};
    d.residual = {{0, 0, from_upper(1, {55.0})}};
  } else {
    d.pedigree = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 1, 0}, {5, 3, 2}, {6, 1, 2}, {7, 4, 5}, {8, 3, 6}};
    d.randoms = {{"calf", Structure::nrm, {}}};
    d.matrices = {{{0}, from_upper(1, {20.0})}};
    d.residual = {{0, 0, from_upper(1, {40.0})}};
  }
  return d;
}

TEST(ReferenceModel, TextbookAnimalModelSolutions) {
  Reference ref(textbook(false));
  ref.solve();
  // Fixed: the two sexes, observations about their mean (add it back).
  double mean = 0.0;
  for (const auto& o : ref.observations()) mean += o.raw;
  mean /= static_cast<double>(ref.observations().size());
  std::map<std::string, double> sex;
  for (std::size_t c = 0; c < ref.fixed_columns().size(); ++c)
    sex[ref.fixed_columns()[c].code] = ref.fixed_solutions()[c].value + mean;
  EXPECT_NEAR(sex.at("1"), 4.35850233, 1e-7);
  EXPECT_NEAR(sex.at("2"), 3.40443010, 1e-7);
  const double book[8] = {0.09844458, -0.01877010, -0.04108420, -0.00866312,
                          -0.18573210, 0.17687209, -0.24945855, 0.18261469};
  for (std::size_t i = 0; i < ref.random_levels().size(); ++i) {
    const RandomLevel& l = ref.random_levels()[i];
    EXPECT_NEAR(ref.random_solutions()[i].value, book[l.code - 1], 1e-7) << "animal " << l.code;
  }
  // Fitted values and residuals add up to the observations.
  for (const Fit& f : ref.fits()) EXPECT_NEAR(f.residual + f.fitted, f.observation, 1e-12);
}

TEST(ReferenceModel, PredictionErrorVariancesAreTheInverseOfTheEquations) {
  // Animal 1 of the textbook model: PEV from the inverse of the mixed-model
  // equations formed here (X, Z, A^-1 by Henderson's rules).
  Reference ref(textbook(false));
  ref.solve();
  const auto cs = calves();
  const int ne = 2 + 8;
  std::vector<std::vector<double>> c(ne, std::vector<double>(ne, 0.0));
  const double alpha = 40.0 / 20.0;
  for (const Calf& k : cs) {
    const int s = k.sex - 1, a = 2 + k.id - 1;
    c[s][s] += 1, c[a][a] += 1, c[s][a] += 1, c[a][s] += 1;
  }
  const int ped[8][2] = {{0, 0}, {0, 0}, {0, 0}, {1, 0}, {3, 2}, {1, 2}, {4, 5}, {3, 6}};
  for (int i = 0; i < 8; ++i) {
    const int s = ped[i][0], d = ped[i][1];
    const double dinv = 1.0 / (1.0 - 0.25 * ((s > 0) + (d > 0)));
    std::vector<std::pair<int, double>> v = {{2 + i, 1.0}};
    if (s > 0) v.push_back({2 + s - 1, -0.5});
    if (d > 0) v.push_back({2 + d - 1, -0.5});
    for (auto [p, x] : v)
      for (auto [q, y] : v) c[p][q] += alpha * dinv * x * y;
  }
  const auto inv = inverse(c);
  for (std::size_t i = 0; i < ref.random_levels().size(); ++i) {
    const long code = ref.random_levels()[i].code;
    EXPECT_NEAR(ref.random_solutions()[i].pev, inv[2 + code - 1][2 + code - 1] * 40.0, 1e-9) << code;
  }
  for (std::size_t k = 0; k < ref.fixed_columns().size(); ++k) {
    const int s = std::stoi(ref.fixed_columns()[k].code) - 1;
    EXPECT_NEAR(ref.fixed_solutions()[k].se, std::sqrt(inv[s][s] * 40.0), 1e-9);
  }
}

// 30 groups of 6 records and a mean, with the sums of squares between and
// within the groups.
struct OneWay {
  Description d;
  int groups = 30, k = 6;
  double ssb = 0, ssw = 0;
};
OneWay balanced_one_way() {
  OneWay w;
  Description& d = w.d;
  const int groups = w.groups, k = w.k;
  d.columns = {{"g", 40}, {"y", 0}};
  d.trait_columns = {"y"};
  d.missing = {-99};
  Lcg rng{7};
  for (int g = 1; g <= groups; ++g) {
    const double u = 1.5 * rng.normal();
    for (int j = 0; j < k; ++j) d.lines.push_back({0, {double(g), 10.0 + u + 2.0 * rng.normal()}});
  }
  d.randoms = {{"g", Structure::identity, {}}};
  d.matrices = {{{0}, from_upper(1, {1.0})}};
  d.residual = {{0, 0, from_upper(1, {1.0})}};
  // A mean: a fixed effect of one level.
  d.columns.push_back({"mu", 1});
  for (auto& l : d.lines) l.values.push_back(1.0);
  d.fixed = {{"mu", "", {}}};
  double grand = 0.0;
  std::vector<double> gm(groups, 0.0);
  for (std::size_t i = 0; i < d.lines.size(); ++i) {
    grand += d.lines[i].values[1];
    gm[static_cast<std::size_t>(d.lines[i].values[0]) - 1] += d.lines[i].values[1] / k;
  }
  grand /= static_cast<double>(d.lines.size());
  for (std::size_t i = 0; i < d.lines.size(); ++i) {
    const double m = gm[static_cast<std::size_t>(d.lines[i].values[0]) - 1];
    w.ssw += (d.lines[i].values[1] - m) * (d.lines[i].values[1] - m);
  }
  for (double m : gm) w.ssb += k * (m - grand) * (m - grand);
  return w;
}

TEST(ReferenceModel, BalancedOneWayModelReachesTheAnovaEstimates) {
  // REML = ANOVA where both are positive.
  const OneWay w = balanced_one_way();
  const Description& d = w.d;
  const int groups = w.groups, k = w.k;
  const double msb = w.ssb / (groups - 1), msw = w.ssw / (groups * (k - 1));
  ASSERT_GT(msb, msw);
  for (double start : {0.2, 5.0}) {
    Description s = d;
    s.matrices[0].value = from_upper(1, {start});
    s.residual[0].value = from_upper(1, {start * 2});
    Reference ref(s);
    ref.maximise();
    const auto pt = ref.point();
    EXPECT_NEAR(pt[0](0, 0), msw, 1e-6 * msw) << "start " << start;
    EXPECT_NEAR(pt[1](0, 0), (msb - msw) / k, 1e-6 * msw) << "start " << start;
    for (double g : ref.gradient()) EXPECT_NEAR(g, 0.0, 1e-5);
  }
}

// The inverse-Wishart penalty against its closed form, and the penalised
// maximum of the balanced one-way model against its score equations: with
// lambda = s2e + k s2g, -2 log L = (a - 1) log lambda + SSB / lambda +
// a (k - 1) log s2e + SSW / s2e + c, and the penalty on s2g adds
// f s (T / s2g + w log s2g).
TEST(ReferenceModel, PenalisedMaximumSolvesTheScoreEquations) {
  {
    // Sigma = 2 I, T = I, order 2, factor 4: w = 7 / 4 and P = 1 + w 2 ln 2.
    Description d;
    d.columns = {{"g", 3}, {"y1", 0}, {"y2", 0}};
    d.trait_columns = {"y1", "y2"};
    d.missing = {-99, -99};
    d.ntraits = 2;
    for (int i = 0; i < 6; ++i) d.lines.push_back({0, {double(1 + i % 3), 0.3 * i, 1.0 - 0.2 * i}});
    d.randoms = {{"g", Structure::identity, {}}};
    d.matrices = {{{0}, from_upper(2, {2.0, 0.0, 2.0})}};
    d.residual = {{0, 0, from_upper(2, {1.0, 0.2, 1.0})}};
    Reference ref(d);
    ref.set_penalty({{1}, from_upper(2, {1.0, 0.0, 1.0}), 4.0, 0.5, 7.0 / 4.0});
    EXPECT_NEAR(ref.penalty_term(), -0.5 * 4.0 * 0.5 * (1.0 + 1.75 * 2.0 * std::log(2.0)), 1e-12);
    EXPECT_NEAR(ref.penalised_logl() - ref.logl(), ref.penalty_term(), 1e-12);
  }
  OneThread one;
  const OneWay w = balanced_one_way();
  const double a = w.groups, k = w.k;
  struct Case {
    double factor, target;
  };
  for (const Case& c : std::vector<Case>{{2.0, 1.0}, {10.0, 30.0}, {0.5, 0.01}}) {
    const double weight = (c.factor + 2.0) / c.factor;  // order 1
    // The score equations in (log s2e, log s2g), solved by Newton steps on
    // differences.
    auto score = [&](double le, double lg) {
      const double e = std::exp(le), g = std::exp(lg), lambda = e + k * g;
      const double between = (a - 1) / lambda - w.ssb / (lambda * lambda);
      return std::pair{e * (between + a * (k - 1) / e - w.ssw / (e * e)),
                       g * (k * between + c.factor * (-c.target / (g * g) + weight / g))};
    };
    double le = std::log(w.ssw / (a * (k - 1))), lg = 0.0;
    for (int it = 0; it < 100; ++it) {
      const auto [f1, f2] = score(le, lg);
      const double h = 1e-6;
      const auto [a1, a2] = score(le + h, lg);
      const auto [b1, b2] = score(le, lg + h);
      const double j11 = (a1 - f1) / h, j21 = (a2 - f2) / h, j12 = (b1 - f1) / h, j22 = (b2 - f2) / h;
      const double det = j11 * j22 - j12 * j21;
      le -= std::clamp((j22 * f1 - j12 * f2) / det, -1.0, 1.0);
      lg -= std::clamp((j11 * f2 - j21 * f1) / det, -1.0, 1.0);
    }
    ASSERT_LT(std::abs(score(le, lg).first) + std::abs(score(le, lg).second), 1e-9);
    Reference ref(w.d);
    ref.set_penalty({{1}, from_upper(1, {c.target}), c.factor, 1.0, weight});
    const double top = ref.maximise();
    const auto pt = ref.point();
    EXPECT_NEAR(pt[0](0, 0), std::exp(le), 1e-3 * std::exp(le)) << "factor " << c.factor << " target " << c.target;
    EXPECT_NEAR(pt[1](0, 0), std::exp(lg), 1e-3 * std::exp(lg)) << "factor " << c.factor << " target " << c.target;
    Reference at(w.d);
    at.set_penalty({{1}, from_upper(1, {c.target}), c.factor, 1.0, weight});
    at.set_point({from_upper(1, {std::exp(le)}), from_upper(1, {std::exp(lg)})});
    EXPECT_NEAR(top, at.penalised_logl(), 1e-5) << "factor " << c.factor << " target " << c.target;
    EXPECT_LE(top, at.penalised_logl() + 1e-9);
  }
}

// The penalty on the spread of the canonical eigenvalues against closed
// forms: of two matrices of order 1 lambda = a / (a + b); of diagonal
// matrices lambda_i = a_ii / (a_ii + b_ii); of full matrices of order 2
// the roots of det(A - lambda (A + B)) = 0. The term is -f / (2 q) sum_i
// (lambda_i - mean)^2, -f / 8 (lambda_1 - lambda_2)^2 of order 2, 0 of
// order 1 and -inf where A + B is singular. The maximiser over factors of
// given ranks reaches the balanced one-way model's REML maximum at each
// rank of the groups' variance: the ANOVA estimates at rank 1, at rank 0
// the residual variance SS / (N - 1).
TEST(ReferenceModel, CanonicalEigenvaluePenaltyAgainstItsClosedForms) {
  struct Pair {
    std::vector<double> a, b;  // upper triangles
  };
  for (const Pair& c : std::vector<Pair>{{{2.0}, {6.0}}, {{1e-6}, {3.0}}, {{0.0}, {0.5}}, {{40.0}, {1e-3}}}) {
    const std::vector<double> l = Reference::canonical_eigenvalues(from_upper(1, c.a), from_upper(1, c.b));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NEAR(l[0], c.a[0] / (c.a[0] + c.b[0]), 1e-14);
  }
  for (const Pair& c : std::vector<Pair>{{{2.0, 0.0, 0.0}, {6.0, 0.0, 1.0}}, {{0.3, 0.0, 5.0}, {0.7, 0.0, 5.0}}}) {
    const std::vector<double> l = Reference::canonical_eigenvalues(from_upper(2, c.a), from_upper(2, c.b));
    std::vector<double> want{c.a[0] / (c.a[0] + c.b[0]), c.a[2] / (c.a[2] + c.b[2])};
    std::sort(want.begin(), want.end());
    ASSERT_EQ(l.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(l[i], want[i], 1e-14);
  }
  for (const Pair& c : std::vector<Pair>{{{1.0, 0.6, 0.36}, {2.0, -0.3, 1.0}}, {{3.0, 1.0, 2.0}, {1.0, 0.5, 4.0}}}) {
    const double s11 = c.a[0] + c.b[0], s12 = c.a[1] + c.b[1], s22 = c.a[2] + c.b[2];
    const double qa = s11 * s22 - s12 * s12, qb = -(c.a[0] * s22 + c.a[2] * s11 - 2.0 * c.a[1] * s12),
                 qc = c.a[0] * c.a[2] - c.a[1] * c.a[1];
    const double root = std::sqrt(qb * qb - 4.0 * qa * qc);
    const std::vector<double> l = Reference::canonical_eigenvalues(from_upper(2, c.a), from_upper(2, c.b));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NEAR(l[0], (-qb - root) / (2.0 * qa), 1e-12);
    EXPECT_NEAR(l[1], (-qb + root) / (2.0 * qa), 1e-12);
  }
  EXPECT_TRUE(Reference::canonical_eigenvalues(from_upper(2, {1.0, 1.0, 1.0}), from_upper(2, {0.0, 0.0, 0.0})).empty());
  {
    // Two traits, a random effect of three groups: A the groups' matrix, B
    // the residual's.
    Description d;
    d.columns = {{"g", 3}, {"y1", 0}, {"y2", 0}};
    d.trait_columns = {"y1", "y2"};
    d.missing = {-99, -99};
    d.ntraits = 2;
    for (int i = 0; i < 6; ++i) d.lines.push_back({0, {double(1 + i % 3), 0.3 * i, 1.0 - 0.2 * i}});
    d.randoms = {{"g", Structure::identity, {}}};
    d.matrices = {{{0}, from_upper(2, {2.0, 0.0, 0.5})}};
    d.residual = {{0, 0, from_upper(2, {6.0, 0.0, 0.5})}};
    Reference ref(d);
    const double plain = ref.logl();
    ref.set_canonical_penalty({1, 0, 8.0});
    // lambda = 1/4 and 1/2.
    EXPECT_NEAR(ref.penalty_term(), -8.0 / 8.0 * 0.25 * 0.25, 1e-13);
    EXPECT_NEAR(ref.penalised_logl(), plain - 0.0625, 1e-12);
    ref.set_point({from_upper(2, {1.0, 0.0, 1.0}), from_upper(2, {1.0, 1.0, 1.0})});
    // A = 1 1', B = I: lambda = 0 (along (1, -1)) and 2 / 3 (along 1).
    EXPECT_NEAR(ref.penalty_term(), -8.0 / 8.0 * (2.0 / 3.0) * (2.0 / 3.0), 1e-13);
    ref.set_point({from_upper(2, {0.0, 0.0, 0.0}), from_upper(2, {1.0, 1.0, 1.0})});
    EXPECT_EQ(ref.penalty_term(), -std::numeric_limits<double>::infinity());
  }
  OneThread one;
  const OneWay w = balanced_one_way();
  const double n = static_cast<double>(w.groups * w.k), msw = w.ssw / (w.groups * (w.k - 1)), msb = w.ssb / (w.groups - 1);
  ASSERT_GT(msb, msw);
  for (const int rank : {1, 0}) {
    Reference ref(w.d);
    ref.set_point({from_upper(1, {2.0 * msw}), from_upper(1, {0.3 * msw})});
    const double top = ref.maximise_by_factors({-1, rank});
    const auto pt = ref.point();
    const double ve = rank == 1 ? msw : (w.ssb + w.ssw) / (n - 1), vg = rank == 1 ? (msb - msw) / w.k : 0.0;
    EXPECT_NEAR(pt[0](0, 0), ve, 1e-7 * ve) << "rank " << rank;
    EXPECT_NEAR(pt[1](0, 0), vg, 1e-7 * ve) << "rank " << rank;
    Reference at(w.d);
    at.set_point({from_upper(1, {ve}), from_upper(1, {vg})});
    EXPECT_NEAR(top, at.logl(), 1e-9) << "rank " << rank;
  }
}

// The slopes of the penalised log L in the elements of the factors that
// the climb over factors steps on (the analytic gradient in the components
// carried by the chain rule) against central differences of the penalised
// log L in those elements, the matrices formed here as sum_k L_k L_k': a
// random regression of two traits, two regressions each, at its starting
// values (positive definite), G1 (matrix 1) or G2 (matrix 2) cut to a
// lower rank or none, with the canonical eigenvalue penalty at factor 0
// or 1.5, in two units of the records. The differences at h = 1e-3 of the
// matrix's scale and h / 2 extrapolated ((4 D(h / 2) - D(h)) / 3, whose
// truncation is of order h^4): it and the rounding (some 1e-13 of log L
// over h) stay below 1e-7 (1 + |slope|).
TEST(ReferenceModel, SlopesInTheElementsOfFactorsAgainstDifferences) {
  OneThread one;
  const std::vector<Dense> truth{from_upper(2, {0.3, 0.05, 0.4}), from_upper(4, {1.2, 0.3, 0.5, 0.1, 0.6, 0.1, 0.2, 1.4, 0.3, 0.7}),
                                 from_upper(4, {1.5, 0.2, 0.3, 0.0, 1.0, 0.0, 0.1, 1.5, 0.2, 1.0})};
  const GeneratedCase g = two_trait_regressions(truth, 5, 8, 20);
  struct Case {
    std::vector<int> ranks;
    double factor;
  };
  for (const double unit : {0.007, 37.0})
    for (const Case& c : std::vector<Case>{{{-1, -1, -1}, 0.0}, {{-1, 3, -1}, 0.0}, {{-1, 3, -1}, 1.5}, {{-1, -1, 2}, 1.5}, {{-1, 2, -1}, 0.0}}) {
      SCOPED_TRACE("unit " + std::to_string(unit) + ", ranks " + std::to_string(c.ranks[1]) + " " + std::to_string(c.ranks[2]) +
                   ", factor " + std::to_string(c.factor));
      Reference ref(lower_rank::in_units(g.description, {unit, unit}));
      ref.set_canonical_penalty({1, 2, c.factor});
      const Reference::FactorSlopes s = ref.slopes_by_factors(c.ranks);
      ASSERT_EQ(s.slopes.size(), s.values.size());
      // 3 elements of the residual's factor, 4 + 3 + ... of r columns of
      // each other.
      std::size_t expected = 3;
      for (int m = 1; m < 3; ++m) {
        const int r = c.ranks[static_cast<std::size_t>(m)] < 0 ? 4 : c.ranks[static_cast<std::size_t>(m)];
        expected += static_cast<std::size_t>(r * (9 - r) / 2);
      }
      ASSERT_EQ(s.values.size(), expected);
      const std::vector<Dense> start = ref.point();
      const auto at = [&](const std::vector<double>& y) {
        std::vector<Dense> pt = start;
        for (const auto& p : s.places) std::fill(pt[static_cast<std::size_t>(p.matrix)].a.begin(), pt[static_cast<std::size_t>(p.matrix)].a.end(), 0.0);
        for (std::size_t a = 0; a < y.size(); ++a)
          for (std::size_t b = 0; b < y.size(); ++b)
            if (s.places[a].matrix == s.places[b].matrix && s.places[a].col == s.places[b].col)
              pt[static_cast<std::size_t>(s.places[a].matrix)](s.places[a].row, s.places[b].row) += y[a] * y[b];
        ref.set_point(pt);
        return ref.penalised_logl();
      };
      for (std::size_t a = 0; a < s.values.size(); ++a) {
        SCOPED_TRACE("element " + std::to_string(a));
        const Dense& m = start[static_cast<std::size_t>(s.places[a].matrix)];
        const double h = 1e-3 * std::sqrt(m(0, 0) + m(1, 1)), x = s.values[a];
        const auto central = [&](double step) {
          std::vector<double> up = s.values, down = s.values;
          up[a] = x + step;
          down[a] = x - step;
          return (at(up) - at(down)) / (2.0 * step);
        };
        const double want = (4.0 * central(h / 2.0) - central(h)) / 3.0;
        EXPECT_NEAR(s.slopes[a], want, 1e-7 * (1.0 + std::abs(want)));
      }
    }
}

TEST(ReferenceModel, RelationshipsOfInbredPedigrees) {
  // 3 = 1 x 2, 4 = 1 x 3 (F = 1/4), 5 = 4 x 3 (F = 3/8).
  Description d;
  d.columns = {{"a", 0}, {"y", 0}};
  d.trait_columns = {"y"};
  d.missing = {-99};
  for (int a = 1; a <= 5; ++a) d.lines.push_back({0, {double(a), double(a)}});
  d.pedigree = {{1, 0, 0, 1}, {2, 0, 0, 2}, {3, 1, 2, 2}, {4, 1, 3, 1}, {5, 4, 3, 2}};
  d.randoms = {{"a", Structure::nrm, {}}};
  d.matrices = {{{0}, from_upper(1, {1.0})}};
  d.residual = {{0, 0, from_upper(1, {1.0})}};
  {
    Reference ref(d);
    const Dense& a = ref.relationship(0);
    EXPECT_DOUBLE_EQ(a(3, 3), 1.25);
    EXPECT_DOUBLE_EQ(a(2, 3), 0.75);
    EXPECT_DOUBLE_EQ(a(4, 4), 1.0 + 0.5 * a(3, 2));
    EXPECT_DOUBLE_EQ(a(4, 4), 1.375);
  }
  // X-linked: a female gets her sire's X whole: 3 (female of 1 x 2) has
  // covariance 1/2 with her sire (his variance 1/2) and 1/2 with her dam;
  // the male 4 (of 1 x 3) gets nothing from his sire: 1/2 with his dam 3.
  {
    Description x = d;
    x.randoms[0].structure = Structure::xlinked;
    Reference ref(x);
    const Dense& s = ref.relationship(0);
    EXPECT_DOUBLE_EQ(s(0, 0), 0.5);
    EXPECT_DOUBLE_EQ(s(2, 0), 0.5);
    EXPECT_DOUBLE_EQ(s(2, 1), 0.5);
    EXPECT_DOUBLE_EQ(s(2, 2), 1.0);
    EXPECT_DOUBLE_EQ(s(3, 3), 0.5);
    EXPECT_DOUBLE_EQ(s(3, 0), 0.25);  // through his dam 3 alone
    EXPECT_DOUBLE_EQ(s(3, 2), 0.5);
    // 5: female of 4 x 3: her two X are identical with the chance s(4, 3).
    EXPECT_DOUBLE_EQ(s(4, 4), 1.0 + s(3, 2));
  }
  // Sire model, u = u_s / 2 + u_mgs / 4 + m with var(m) = 11/16 when both
  // are known: a sire whose sire is his maternal grandsire (3 of sire 1 and
  // MGS 1) has variance 9/16 + 11/16.
  {
    Description s = d;
    s.pedigree_kind = PedigreeKind::sire;
    s.pedigree = {{1, 0, 0}, {2, 1, 0}, {3, 1, 1}, {4, 2, 1}, {5, 0, 0}};
    Reference ref(s);
    const Dense& a = ref.relationship(0);
    EXPECT_DOUBLE_EQ(a(1, 1), 1.0);
    EXPECT_DOUBLE_EQ(a(2, 2), 1.25);
    EXPECT_DOUBLE_EQ(a(2, 0), 0.75);
    // 4: sire 2, MGS 1, related by 1/2: 1/4 + 1/16 + 2 (1/8)(1/2) + 11/16.
    EXPECT_DOUBLE_EQ(a(3, 3), 1.125);
  }
}

// Two traits with missing values, an animal effect and a litter effect:
// log L against V formed element by element and [X y], and the gradient
// against central differences.
Description two_trait_case() {
  Description d;
  d.ntraits = 2;
  d.columns = {{"animal", 0}, {"litter", 60}, {"sex", 2}, {"age", 0}, {"y1", 0}, {"y2", 0}};
  d.trait_columns = {"y1", "y2"};
  d.missing = {-99, -99};
  Lcg rng{11};
  // 40 founders (10 sires, 30 dams), 200 offspring in 50 litters of 4
  // (a dam and a sire each), the animal values and litter effects drawn.
  std::vector<double> u1(241, 0.0), u2(241, 0.0);
  for (int a = 1; a <= 40; ++a) {
    d.pedigree.push_back({a, 0, 0});
    u1[a] = rng.normal();
    u2[a] = 0.3 * u1[a] + 1.3 * rng.normal();
  }
  for (int l = 0; l < 50; ++l) {
    const long s = 1 + static_cast<long>(rng.uniform() * 10), dam = 11 + static_cast<long>(rng.uniform() * 30);
    const double c1 = 0.6 * rng.normal(), c2 = 0.8 * rng.normal();
    for (int k = 0; k < 4; ++k) {
      const int a = 41 + 4 * l + k;
      d.pedigree.push_back({a, s, dam});
      u1[a] = 0.5 * (u1[s] + u1[dam]) + 0.7 * rng.normal();
      u2[a] = 0.5 * (u2[s] + u2[dam]) + 0.3 * (u1[a] - 0.5 * (u1[s] + u1[dam])) + 0.9 * rng.normal();
      const double y1 = 2.0 + u1[a] + c1 + 1.2 * rng.normal();
      const double y2 = rng.uniform() < 0.3 ? -99 : 5.0 + u2[a] + c2 + 1.7 * rng.normal();
      d.lines.push_back({0, {double(a), double(l + 1), double(1 + a % 2), 20.0 + 10 * rng.uniform(), y1, y2}});
    }
  }
  d.fixed = {{"sex", "", {}}};
  d.covariables = {{"age", 1, Basis::pol, "", {}}};
  d.randoms = {{"animal", Structure::nrm, {}}, {"litter", Structure::identity, {}}};
  d.matrices = {{{0}, from_upper(2, {1.0, 0.3, 2.0})}, {{1}, from_upper(2, {0.4, 0.1, 0.6})}};
  d.residual = {{0, 0, from_upper(2, {1.5, 0.4, 3.0})}};
  return d;
}

TEST(ReferenceModel, LogLikelihoodAgainstTheCovarianceOfTheRecords) {
  const Description d = two_trait_case();
  Reference ref(d);
  const auto& obs = ref.observations();
  const int n = static_cast<int>(obs.size());
  const Dense& a = ref.relationship(0);
  const auto codes = ref.level_codes(0);
  std::map<long, int> at;
  for (std::size_t i = 0; i < codes.size(); ++i) at[codes[i]] = static_cast<int>(i);
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const auto& li = d.lines[static_cast<std::size_t>(obs[i].line)].values;
      const auto& lj = d.lines[static_cast<std::size_t>(obs[j].line)].values;
      const int ti = obs[i].trait - 1, tj = obs[j].trait - 1;
      double x = d.matrices[0].value(ti, tj) * a(at.at(long(li[0])), at.at(long(lj[0])));
      if (li[1] == lj[1]) x += d.matrices[1].value(ti, tj);
      if (obs[i].line == obs[j].line) x += d.residual[0].value(ti, tj);
      v[static_cast<std::size_t>(j) * n + i] = x;
    }
  // X: sex by trait, age about its mean by trait.
  std::vector<double> xy;
  for (int t = 1; t <= 2; ++t) {
    double mean = 0.0;
    int c = 0;
    for (const auto& o : obs)
      if (o.trait == t) mean += d.lines[static_cast<std::size_t>(o.line)].values[3], ++c;
    mean /= c;
    for (int s = 1; s <= 2; ++s)
      for (const auto& o : obs) xy.push_back(o.trait == t && d.lines[static_cast<std::size_t>(o.line)].values[2] == s);
    for (const auto& o : obs) xy.push_back(o.trait == t ? d.lines[static_cast<std::size_t>(o.line)].values[3] - mean : 0.0);
  }
  for (const auto& o : obs) xy.push_back(o.raw);
  EXPECT_NEAR(ref.logl(), -0.5 * reml_minus2logl(v, xy, n, 6), 1e-9);

  const auto g = ref.gradient();
  const auto gd = ref.gradient_by_differences(1e-4);
  ASSERT_EQ(g.size(), 9u);
  for (std::size_t c = 0; c < g.size(); ++c) EXPECT_NEAR(g[c], gd[c], 1e-5 * (1.0 + std::abs(g[c]))) << c;
  // The average information is positive definite and its Newton step
  // promises a gain.
  EXPECT_GT(ref.promised_gain(), 0.0);
  const double start = ref.logl();
  const double top = ref.maximise();
  EXPECT_GT(top, start);
  EXPECT_LT(ref.promised_gain(), 1e-8);
  const auto gd2 = ref.gradient_by_differences(1e-4);
  for (double x : gd2) EXPECT_NEAR(x, 0.0, 1e-4);
}

// The average information of the two-trait model with residual variances
// scaled by a weight of each line, and the sampling covariances from it
// (of full rank, and with the animal matrix of rank 1), against
// 1/2 y'P V_a P V_b P y with V and its derivatives formed element by
// element.
TEST(ReferenceModel, AverageInformationAgainstTheCovarianceOfTheRecords) {
  Description d = two_trait_case();
  d.columns.push_back({"w", 0});
  Lcg rng{5};
  for (auto& l : d.lines) l.values.push_back(0.5 + rng.uniform());
  d.weight = "w";
  for (int rank : {2, 1}) {
    if (rank == 1) {
      d.matrices[0].value = from_upper(2, {1.0, 1.2, 1.44});
      d.matrices[0].rank = 1;
      d.reduced_rank = true;
    }
    Reference ref(d);
    const auto& obs = ref.observations();
    const int n = static_cast<int>(obs.size());
    const Dense& a = ref.relationship(0);
    const auto codes = ref.level_codes(0);
    std::map<long, int> at;
    for (std::size_t i = 0; i < codes.size(); ++i) at[codes[i]] = static_cast<int>(i);
    // The components in the reference's order: the residual's, the
    // animal's, the litter's upper triangles (matrix 0 animal, 1 litter,
    // 2 residual here).
    struct Comp {
      int matrix, r, c;
    };
    const std::vector<Comp> comps = {{2, 0, 0}, {2, 0, 1}, {2, 1, 1}, {0, 0, 0}, {0, 0, 1},
                                     {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 1}};
    auto dv = [&](const Comp& k, int i, int j) {
      const auto& li = d.lines[static_cast<std::size_t>(obs[i].line)].values;
      const auto& lj = d.lines[static_cast<std::size_t>(obs[j].line)].values;
      const int ti = obs[i].trait - 1, tj = obs[j].trait - 1;
      if (!((ti == k.r && tj == k.c) || (ti == k.c && tj == k.r))) return 0.0;
      if (k.matrix == 0) return a(at.at(long(li[0])), at.at(long(lj[0])));
      if (k.matrix == 1) return li[1] == lj[1] ? 1.0 : 0.0;
      return obs[i].line == obs[j].line ? li[6] : 0.0;  // var(e) = w s2
    };
    const Dense* mats[3] = {&d.matrices[0].value, &d.matrices[1].value, &d.residual[0].value};
    Matrix v = zeros(n);
    std::vector<Matrix> dvs;
    for (const Comp& k : comps) {
      Matrix m = zeros(n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          m[i][j] = dv(k, i, j);
          v[i][j] += (*mats[k.matrix])(k.r, k.c) * m[i][j];
        }
      dvs.push_back(std::move(m));
    }
    // X: sex by trait, age about its mean by trait; P = V^-1 - V^-1 X
    // (X'V^-1 X)^-1 X'V^-1.
    std::vector<std::vector<double>> xcols;
    for (int t = 1; t <= 2; ++t) {
      double mean = 0.0;
      int c = 0;
      for (const auto& o : obs)
        if (o.trait == t) mean += d.lines[static_cast<std::size_t>(o.line)].values[3], ++c;
      mean /= c;
      for (int sx = 1; sx <= 2; ++sx) {
        std::vector<double> col;
        for (const auto& o : obs) col.push_back(o.trait == t && d.lines[static_cast<std::size_t>(o.line)].values[2] == sx);
        xcols.push_back(col);
      }
      std::vector<double> col;
      for (const auto& o : obs) col.push_back(o.trait == t ? d.lines[static_cast<std::size_t>(o.line)].values[3] - mean : 0.0);
      xcols.push_back(col);
    }
    const Matrix vinv = inverse(v);
    const int p = static_cast<int>(xcols.size());
    Matrix vx = zeros(n, p), xvx = zeros(p);
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < p; ++c)
        for (int k = 0; k < n; ++k) vx[i][c] += vinv[i][k] * xcols[c][k];
    for (int b = 0; b < p; ++b)
      for (int c = 0; c < p; ++c)
        for (int k = 0; k < n; ++k) xvx[b][c] += xcols[b][k] * vx[k][c];
    const Matrix xvxi = inverse(xvx);
    Matrix pm = vinv;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        for (int b = 0; b < p; ++b)
          for (int c = 0; c < p; ++c) pm[i][j] -= vx[i][b] * xvxi[b][c] * vx[j][c];
    std::vector<double> py(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) py[i] += pm[i][k] * obs[k].raw;
    const int nc = static_cast<int>(comps.size());
    Matrix w = zeros(nc, n), ai = zeros(nc);  // V_a P y, then 1/2 (V_a P y)' P (V_b P y)
    for (int x = 0; x < nc; ++x)
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k) w[x][i] += dvs[x][i][k] * py[k];
    for (int x = 0; x < nc; ++x)
      for (int y = 0; y < nc; ++y)
        for (int i = 0; i < n; ++i)
          for (int k = 0; k < n; ++k) ai[x][y] += 0.5 * w[x][i] * pm[i][k] * w[y][k];
    const auto got = ref.average_information();
    ASSERT_EQ(static_cast<int>(got.size()), nc);
    for (int x = 0; x < nc; ++x)
      for (int y = 0; y < nc; ++y) EXPECT_NEAR(got[x][y], ai[x][y], 1e-9 * (std::abs(ai[x][x]) + std::abs(ai[y][y]))) << x << " " << y;
    // The sampling covariances: AI^-1; at rank 1 through the factor
    // (f1, f2) of the animal matrix, G = f f', J (J' AI J)^-1 J'.
    Matrix h = zeros(nc);
    if (rank == 2) {
      h = inverse(ai);
    } else {
      const double f1 = 1.0, f2 = 1.2;
      const int np = 8;
      Matrix j = zeros(nc, np);
      for (int k = 0; k < 3; ++k) j[k][k] = 1.0, j[6 + k][5 + k] = 1.0;
      j[3][3] = 2.0 * f1;          // G11 = f1 f1
      j[4][3] = f2, j[4][4] = f1;  // G12 = f1 f2
      j[5][4] = 2.0 * f2;          // G22 = f2 f2
      Matrix m = zeros(np);
      for (int x = 0; x < np; ++x)
        for (int y = 0; y < np; ++y)
          for (int c = 0; c < nc; ++c)
            for (int e = 0; e < nc; ++e) m[x][y] += j[c][x] * ai[c][e] * j[e][y];
      const Matrix mi = inverse(m);
      for (int c = 0; c < nc; ++c)
        for (int e = 0; e < nc; ++e)
          for (int x = 0; x < np; ++x)
            for (int y = 0; y < np; ++y) h[c][e] += j[c][x] * mi[x][y] * j[e][y];
    }
    const auto s = ref.sampling_covariances();
    for (int x = 0; x < nc; ++x)
      for (int y = 0; y < nc; ++y)
        EXPECT_NEAR(s.h[x][y], h[x][y], 1e-8 * std::sqrt(h[x][x] * h[y][y])) << "rank " << rank << ": " << x << " " << y;
  }
}

TEST(ReferenceModel, DiagonalAndReducedRankMatricesReachTheirMaxima) {
  // The litter matrix diagonal (log scale), then the animal matrix of rank
  // 1: the maximum of each is a stationary point of its own parameters.
  Description d = two_trait_case();
  d.matrices[1].diagonal = true;
  d.matrices[1].value = from_upper(2, {0.4, 0.0, 0.6});
  Reference diag(d);
  diag.maximise();
  EXPECT_LT(diag.promised_gain(), 1e-8);
  EXPECT_DOUBLE_EQ(diag.point()[2](0, 1), 0.0);

  d.matrices[0].rank = 1;
  d.matrices[0].value = from_upper(2, {1.0, 1.2, 2.0});
  Reference rr(d);
  const double top = rr.maximise();
  const Dense g = rr.point()[1];
  EXPECT_NEAR(g(0, 0) * g(1, 1) - g(0, 1) * g(0, 1), 0.0, 1e-10 * g(0, 0) * g(1, 1));
  // Moving the factor's elements lowers log L.
  for (double f : {0.98, 1.02}) {
    std::vector<Dense> pt = rr.point();
    for (double& x : pt[1].a) x *= f;
    rr.set_point(pt);
    EXPECT_LT(rr.logl(), top);
  }
}

// Groups treated as fixed beside a matrix of reduced rank lie in the space
// of its leading components, which moves with the matrix: the gradient,
// with the part through that space, against central differences of log L,
// at the starting point and at the truth.
TEST(ReferenceModel, GroupsOfAReducedRankMatrixGradientAgainstDifferences) {
  const GeneratedCase g = generate({Feature::two_traits, Feature::groups_fixed, Feature::reduced_rank}, 7);
  Reference ref(g.description);
  for (int at = 0; at < 2; ++at) {
    SCOPED_TRACE(at == 0 ? "start" : "truth");
    if (at == 1) ref.set_point(g.truth);
    const auto grad = ref.gradient();
    const auto gd = ref.gradient_by_differences(1e-5);
    ASSERT_EQ(grad.size(), gd.size());
    for (std::size_t c = 0; c < grad.size(); ++c) EXPECT_NEAR(grad[c], gd[c], 1e-4 * (1.0 + std::abs(gd[c]))) << c;
  }
}

// The reference holds nothing of the program: its sources, and the files of
// tests/support they include, include the standard library and tests/support
// alone (the build links it without the program's library: the program
// reference_alone takes in every object of it and links nothing else).
TEST(ReferenceSources, IncludeNothingOfTheProgram) {
  const std::filesystem::path support = source_path("tests/support");
  std::vector<std::filesystem::path> open;
  for (const auto& e : std::filesystem::directory_iterator(support / "reference")) open.push_back(e.path());
  ASSERT_GT(open.size(), 10u);
  std::set<std::filesystem::path> seen(open.begin(), open.end());
  while (!open.empty()) {
    const std::filesystem::path file = open.back();
    open.pop_back();
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::size_t at = line.find("#include \"");
      if (at == std::string::npos || line.find_first_not_of(" \t") != at) continue;
      const std::string name = line.substr(at + 10, line.find('"', at + 10) - (at + 10));
      const std::filesystem::path found = support / name;
      EXPECT_TRUE(std::filesystem::exists(found) && name.find("..") == std::string::npos)
          << file.filename() << " line " << number << " includes \"" << name << "\", which is not in tests/support";
      if (std::filesystem::exists(found) && seen.insert(found).second) open.push_back(found);
      const std::filesystem::path beside = std::filesystem::path(found).replace_extension(".cpp");
      if (std::filesystem::exists(beside) && seen.insert(beside).second) open.push_back(beside);
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
