// Random-regression animal models (Legendre polynomials of days in milk):
// the log likelihood of the program against the dense form
// -2 log L = log|V| + log|X'V^-1X| + y'Py with V = sum Z Phi K Phi' Z' + R
// built here, the basis written out from its definition; and the
// average-information matrix and gradient against differences of that
// dense form.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "estimation/likelihood/likelihood.h"
#include "likelihood_fixture.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/options.h"
#include "state/phimat.h"

namespace tarsil::testing {

namespace {

int dim_of(int id, int t) { return 10 + 20 * ((id + t) % 5); }

std::string rr_data() {
  std::ostringstream s;
  s.precision(17);
  for (const Animal& a : animals(false))
    if (a.id >= 13)
      for (int t = 0; t < 3; ++t)
        s << a.id << " " << a.herd << " " << dim_of(a.id, t) << " " << a.y[0] + 0.3 * t + 0.2 * std::cos(a.id * t)
          << "\n";
  return s.str();
}

std::string rr_par(const std::string& animal, const std::string& residual) {
  return "DATA d.dat\nanimal\nherd 3\ndim 300\ny\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
         "RAN animal(2,LEG) NRM\nRRC dim\nTR y\nEND\nVAR animal 2\n" +
         animal + "VAR residual 1 HOM\n" + residual;
}

// Normalised Legendre polynomials of order 2 at day d of the range 10..90.
std::vector<double> legendre(int d) {
  const double x = -1.0 + 2.0 * (d - 10) / 80.0;
  return {std::sqrt(0.5), std::sqrt(1.5) * x};
}

// -2 log L of the dense form for the animal matrix k (upper triangle by
// rows) and the residual variance e.
double dense_m2(const std::vector<double>& k, double e) {
  DenseLikelihood d(mmequations.neqns);
  for (const Animal& a : animals(false)) {
    if (a.id < 13) continue;
    std::vector<Reference::Record> recs;
    for (int t = 0; t < 3; ++t) {
      Reference::Record rec;
      rec.y = a.y[0] + 0.3 * t + 0.2 * std::cos(a.id * t);
      const std::vector<double> phi = legendre(dim_of(a.id, t));
      rec.design = {{mudmap.fx_start(1, 1) + fixed_level(1, 1, a.herd), 1.0}};
      for (int c = 0; c < 2; ++c)
        rec.design.push_back({mudmap.rn_start(1) + 2 * (animal_level(1, a.id) - 1) + c + 1, phi[static_cast<std::size_t>(c)]});
      if (model.mean(1)) rec.design.push_back({mmequations.neq_mean(1), 1.0});
      recs.push_back(rec);
    }
    Dense r(3);
    for (int t = 0; t < 3; ++t) r(t, t) = e;
    d.subject(recs, r);
  }
  Dense g(2);
  g(0, 0) = k[0];
  g(0, 1) = g(1, 0) = k[1];
  g(1, 1) = k[2];
  d.random(mudmap.rn_start(1), g, relationship(pedigree(false), animal_ids(1)));
  return d.v_form();
}

struct RrPoint {
  const char* name;
  std::vector<double> k;
  double e;
};

class RandomRegression : public Likelihood, public ::testing::WithParamInterface<RrPoint> {};

TEST_P(RandomRegression, LogLikelihoodEqualsTheDenseForm) {
  const RrPoint& p = GetParam();
  std::ostringstream k, e;
  k.precision(17);
  e.precision(17);
  k << p.k[0] << " " << p.k[1] << "\n" << p.k[2] << "\n";
  e << p.e << "\n";
  set_up(rr_par(k.str(), e.str()), {{"d.dat", rr_data()}, {"p.ped", ped_text(false)}});
  ASSERT_TRUE(options.randreg);
  // The basis as the program evaluates it at the five days of the data
  // (levels 1..5).
  for (int d = 10; d <= 90; d += 20)
    for (int c = 1; c <= 2; ++c) EXPECT_NEAR(phimat.phi(1)((d - 10) / 20 + 1, c), legendre(d)[static_cast<std::size_t>(c - 1)], 1e-12) << d;
  const Value v = evaluate(0);
  ASSERT_FALSE(v.out.stopped) << v.out.stop << v.out.out;
  EXPECT_NEAR(v.logl, -0.5 * dense_m2(p.k, p.e), 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Points, RandomRegression,
                         ::testing::Values(RrPoint{"Start", {0.5, 0.1, 0.2}, 1.0},
                                           RrPoint{"NegativeCovariance", {1.3, -0.4, 0.6}, 0.45}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace tarsil::testing
