// The program's own maximisers (AI-REML, EM, PX-EM: their own derivatives
// and average information, nothing replaced) on small two- and three-trait
// animal models with missing values, against the REML maximum of the dense
// computation of dense_reml.h: from starts with the residual covariances at
// zero, which the program holds there (the dense maximum is then taken with
// them held at zero), and from non-zero starts with negative covariances
// (the free maximum); the larger variances on the first or on the last
// trait, so that the factor of a matrix is pivoted or not. At every iterate
// the log L the program reports must be the dense log L at the covariance
// matrices that its parameters give, built in the test.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "estimation/get_estimates.h"
#include "likelihood_fixture.h"
#include "estimation/maximisers/print_iterate.h"
#include "state/maximise.h"
#include "state/options.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

namespace {

// Animals 1..200: 40 founders, 80 offspring of them, 80 of the first
// offspring; records on 41..200, three traits with genetic and residual
// correlations, herd and sex effects, values missing in a pattern that
// leaves every pair of traits recorded together on some animals. scale:
// the variances of the three traits.
std::vector<Animal> three_trait_animals(const std::array<double, 3>& scale) {
  std::mt19937 gen(20261219);
  auto normal = [&] {
    const double u1 = (gen() + 1.0) / 4294967297.0, u2 = (gen() + 1.0) / 4294967297.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  // Factors of the correlation matrices (genetic 0.2 -0.1 0.1, residual
  // 0.3 0.2 0.25), rows of lower triangles.
  auto correlated = [&](const double (&c)[3]) {
    const double l11 = 1.0, l21 = c[0], l22 = std::sqrt(1 - c[0] * c[0]);
    const double l31 = c[1], l32 = (c[2] - c[1] * c[0]) / l22, l33 = std::sqrt(1 - l31 * l31 - l32 * l32);
    const double z1 = normal(), z2 = normal(), z3 = normal();
    return std::array<double, 3>{l11 * z1, l21 * z1 + l22 * z2, l31 * z1 + l32 * z2 + l33 * z3};
  };
  const double gc[3] = {0.2, -0.1, 0.1}, ec[3] = {0.3, 0.2, 0.25};
  std::vector<Animal> a;
  std::vector<std::array<double, 3>> bv(201);
  for (int i = 1; i <= 200; ++i) {
    Animal x{i, 0, 0, 10 + i % 3, 1 + i % 2, {-99, -99, -99}};
    if (i > 40 && i <= 120) {
      x.sire = 1 + i % 10;
      x.dam = 11 + (i * 7) % 30;
    } else if (i > 120) {
      x.sire = 41 + 2 * (i % 12);
      x.dam = 42 + 2 * ((i * 5) % 39);
    }
    const std::array<double, 3> m = correlated(gc);
    std::array<double, 3> g{};
    for (int t = 0; t < 3; ++t) {
      const double sd = std::sqrt(1.0 * scale[static_cast<std::size_t>(t)]);
      const double pa = x.sire ? 0.5 * (bv[static_cast<std::size_t>(x.sire)][static_cast<std::size_t>(t)] +
                                       bv[static_cast<std::size_t>(x.dam)][static_cast<std::size_t>(t)])
                               : 0.0;
      g[static_cast<std::size_t>(t)] = pa + (x.sire ? std::sqrt(0.5) : 1.0) * sd * m[static_cast<std::size_t>(t)];
    }
    bv[static_cast<std::size_t>(i)] = g;
    if (i > 40) {
      const std::array<double, 3> e = correlated(ec);
      const bool missing[3] = {i % 9 == 4, i % 7 == 2, i % 5 == 1};
      for (int t = 0; t < 3; ++t) {
        if (missing[t]) continue;
        const double sd = std::sqrt(scale[static_cast<std::size_t>(t)]);
        x.y[t] = 10.0 + 0.4 * (x.herd - 11) * sd - 0.3 * x.sex * sd + g[static_cast<std::size_t>(t)] +
                 sd * e[static_cast<std::size_t>(t)];
      }
    }
    a.push_back(x);
  }
  return a;
}

std::string animals_data(const std::vector<Animal>& animals) {
  std::ostringstream s;
  s.precision(17);
  for (const Animal& a : animals)
    if (a.id > 40)
      s << a.id << " " << a.dam << " " << a.herd << " " << a.sex << " " << a.y[0] << " " << a.y[1] << " " << a.y[2]
        << "\n";
  return s.str();
}

std::string animals_ped(const std::vector<Animal>& animals) {
  std::ostringstream s;
  for (const Animal& a : animals) s << a.id << " " << a.sire << " " << a.dam << "\n";
  return s.str();
}

// The dense model of the set-up's equations: herd and sex within trait,
// the animal with its relationship matrix, the traits' records of an
// animal one subject.
DenseReml dense_model(const std::vector<Animal>& animals, int ntraits) {
  std::vector<double> ys[3];
  for (const Animal& a : animals)
    for (int t = 0; t < ntraits; ++t)
      if (a.id > 40 && a.y[t] != -99) ys[t].push_back(a.y[t]);
  std::vector<DenseReml::Subject> subjects;
  std::vector<PedLine> ped;
  for (const Animal& a : animals) {
    ped.push_back({a.id, a.sire, a.dam});
    if (a.id <= 40) continue;
    DenseReml::Subject s;
    for (int t = 0; t < ntraits; ++t) {
      if (a.y[t] == -99) continue;
      const int q = t + 1;
      Reference::Record rec;
      rec.y = a.y[t] - mean_of(ys[t]);
      rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, a.herd), 1.0},
                    {mudmap.fx_start(2, q) + fixed_level(2, q, a.sex), 1.0},
                    {mudmap.rn_start(1) + ntraits * (animal_level(1, a.id) - 1) + q, 1.0}};
      if (model.mean(q)) rec.design.push_back({mmequations.neq_mean(q), 1.0});
      s.recs.push_back(rec);
      s.traits.push_back(q);
    }
    if (!s.recs.empty()) subjects.push_back(s);
  }
  std::vector<DenseReml::Random> randoms{{1, mudmap.rn_start(1), ntraits, relationship(ped, animal_ids(1))}};
  return DenseReml(subjects, randoms, DenseReml::model_elements());
}

// ---- The watch on the iterates ----------------------------------------------

// Every iterate or round the program records: its log L against the dense
// log L at the matrices of the point it reports (the new point of an AI
// iterate, the parameters after an EM round).
struct IterateWatch {
  const DenseReml* dense = nullptr;
  std::vector<DenseReml::Element> elements;
  int seen = 0;
  std::vector<std::string> mismatches;

  static IterateWatch*& current() {
    static IterateWatch* w = nullptr;
    return w;
  }
  static void observe(std::int32_t iter, double flnew) {
    IterateWatch& w = *current();
    const bool ai = options.aireml && !options.emalgorithm && iter > 0;
    const base::Vec<double>& point = ai ? estimates.parnew : estimates.parvec;
    const DenseReml::Result r = w.dense->evaluate(DenseReml::element_values(point, w.elements), false);
    ++w.seen;
    const double want = r.ok ? -0.5 * r.m2 : -1e300;
    if (!(std::abs(flnew - want) <= 1e-7 * (1.0 + std::abs(want)))) {
      std::ostringstream s;
      s.precision(12);
      s << (ai ? "AI" : options.pxem ? "PX" : "EM") << " iterate " << iter << ": log L " << flnew << ", dense "
        << want;
      w.mismatches.push_back(s.str());
    }
  }
  IterateWatch(const DenseReml& d) : dense(&d), elements(DenseReml::model_elements()) {
    current() = this;
    print_iterate_internal::observer = observe;
  }
  ~IterateWatch() {
    print_iterate_internal::observer = nullptr;
    current() = nullptr;
  }
};

// ---- The cases --------------------------------------------------------------

// Every covariance zero (the residual ones are then held), the residual
// covariance of traits 1 and 2 alone zero, or none.
enum class Start { ZeroCovariances, ZeroFirstResidualCovariance, NonZero };

struct HeldCase {
  const char* name;
  const char* algorithm;  // the run option
  int ntraits;
  bool larger_last;  // the larger variances on the last trait, else on the first
  Start start;
};

std::array<double, 3> scales(const HeldCase& c) {
  return c.larger_last ? std::array<double, 3>{1.0, 2.0, 5.0} : std::array<double, 3>{5.0, 2.0, 1.0};
}

// The parameter file: starting variances away from the truth; covariances
// zero, or of both signs.
std::string held_par(const HeldCase& c) {
  const std::array<double, 3> s = scales(c);
  const int n = c.ntraits;
  std::ostringstream p;
  p << data_columns << "ANALYSIS MUV " << n << "\nMODEL EQ\nFIX herd\nFIX sex\nRAN animal NRM\n";
  for (int t = 1; t <= n; ++t) p << "TRAIT y" << t << " " << t << " -99\n";
  p << "END MODEL\n";
  const double g_corr[3] = {-0.2, 0.3, 0.1}, e_corr[3] = {0.4, -0.3, 0.2};  // (1,2) (1,3) (2,3)
  auto matrix = [&](const char* name, double var, const double (&corr)[3], bool residual) {
    p << "VAR " << name << " " << n << "\n";
    for (int i = 0; i < n; ++i) {
      for (int j = i; j < n; ++j) {
        const double vi = var * s[static_cast<std::size_t>(i)], vj = var * s[static_cast<std::size_t>(j)];
        const int pair = i == 0 ? j - 1 : 2;
        const bool zero = c.start == Start::ZeroCovariances ||
                          (residual && c.start == Start::ZeroFirstResidualCovariance && pair == 0);
        p << (i == j ? vi : zero ? 0.0 : corr[pair] * std::sqrt(vi * vj)) << " ";
      }
      p << "\n";
    }
  };
  matrix("animal", 0.35, g_corr, false);
  matrix("residual", 0.8, e_corr, true);
  return p.str();
}

class HeldResidualFit : public Likelihood, public ::testing::WithParamInterface<HeldCase> {
 protected:
  void SetUp() override {
    Likelihood::SetUp();
#ifdef _OPENMP
    omp_set_num_threads(1);  // small models: threads only cost on a loaded machine
#endif
  }
};

TEST_P(HeldResidualFit, ReachesTheDenseMaximum) {
  const HeldCase& c = GetParam();
  const std::vector<Animal> animals = three_trait_animals(scales(c));
  set_up(held_par(c), {{"d.dat", animals_data(animals)}, {"p.ped", animals_ped(animals)}}, {c.algorithm});
  const DenseReml dense = dense_model(animals, c.ntraits);
  const std::vector<DenseReml::Element> elements = DenseReml::model_elements();
  const std::vector<double> start = DenseReml::element_values(estimates.parvec, elements);

  // The residual covariances held at zero: those that start there.
  std::vector<bool> held;
  for (std::size_t m = 0; m < elements.size(); ++m) {
    const auto& e = elements[m];
    const bool covariance = e.matrix == 0 && e.row != e.col;
    held.push_back(covariance && (c.start == Start::ZeroCovariances ||
                                  (c.start == Start::ZeroFirstResidualCovariance && e.row == 1 && e.col == 2)));
    if (held.back()) {
      EXPECT_EQ(start[m], 0.0);
    }
  }
  double m2max = 0;
  const std::vector<double> want = dense.maximise(start, m2max, held);
  // The fixture's maximum lies inside the parameter space: every matrix
  // positive definite.
  for (int k = 0; k <= numbers.krand; ++k) {
    const int q = model.kkfit(k);
    Dense mat(q);
    for (std::size_t m = 0; m < elements.size(); ++m)
      if (elements[m].matrix == k)
        mat(elements[m].row - 1, elements[m].col - 1) = mat(elements[m].col - 1, elements[m].row - 1) = want[m];
    int info = 0;
    dpotrf_("L", &q, mat.v.data(), &q, &info, 1);
    ASSERT_EQ(info, 0) << "the dense maximum of matrix " << k << " is not positive definite";
  }

  maximise.ncycle = 1;
  maximise.aireml_its = 40;
  maximise.aiconv_norm = 1e-7;
  maximise.aiconv_like = 1e-10;
  maximise.pxem_its = 20000;
  maximise.emconv_like = 1e-13;
  Outcome out;
  int iterates = 0;
  std::vector<std::string> mismatches;
  {
    IterateWatch watch(dense);
    out = capture([] { get_estimates(chosen_road()); });
    iterates = watch.seen;
    mismatches = watch.mismatches;
  }
  ASSERT_FALSE(out.stopped) << out.stop << out.out.substr(0, 4000);
  EXPECT_TRUE(maximise.converged) << out.out.substr(0, 4000);
  EXPECT_GT(iterates, 1);
  for (const std::string& m : mismatches) ADD_FAILURE() << m;

  const std::vector<double> got = DenseReml::element_values(estimates.parvec, elements);
  for (std::size_t m = 0; m < want.size(); ++m) {
    const auto& e = elements[m];
    EXPECT_NEAR(got[m], want[m], 1e-4 * std::max(std::abs(want[m]), 0.1))
        << "matrix " << e.matrix << " element " << e.row << "," << e.col;
    if (held[m]) {
      EXPECT_EQ(got[m], 0.0) << "held residual covariance " << e.row << "," << e.col;
    }
  }
  EXPECT_NEAR(estimates.xbest, -0.5 * m2max, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldResidualFit,
    ::testing::Values(
        HeldCase{"AiTwoTraitsZeroFirstLarger", "--aireml", 2, false, Start::ZeroCovariances},
        HeldCase{"AiTwoTraitsZeroLastLarger", "--aireml", 2, true, Start::ZeroCovariances},
        HeldCase{"AiTwoTraitsNegativeLastLarger", "--aireml", 2, true, Start::NonZero},
        HeldCase{"AiThreeTraitsZeroLastLarger", "--aireml", 3, true, Start::ZeroCovariances},
        HeldCase{"AiThreeTraitsNegativeFirstLarger", "--aireml", 3, false, Start::NonZero},
        // The factor pivots trait 3 first: its column would carry the held
        // covariance of traits 1 and 2 away from zero.
        HeldCase{"AiThreeTraitsOneZeroLastLarger", "--aireml", 3, true, Start::ZeroFirstResidualCovariance},
        HeldCase{"EmTwoTraitsNegativeFirstLarger", "--emalg", 2, false, Start::NonZero},
        HeldCase{"EmThreeTraitsZeroLastLarger", "--emalg", 3, true, Start::ZeroCovariances},
        HeldCase{"PxTwoTraitsNegativeFirstLarger", "--pxem", 2, false, Start::NonZero},
        HeldCase{"PxThreeTraitsZeroLastLarger", "--pxem", 3, true, Start::ZeroCovariances}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace tarsil::testing
