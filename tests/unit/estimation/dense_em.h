// Pieces of the dense EM rounds that the EM tests form in the test: the
// projection P of a model whose fixed part is one herd effect, the EM
// updates of the variance of a random effect and of the residual variance
// from it, and the fixture that compares the program's rounds with them.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "dense_likelihood.h"
#include "likelihood_fixture.h"
#include "state/maximise.h"

namespace tarsil::testing {

// P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1 with X the incidence of herd
// (0-based, nherd levels) of the records; with m2, also -2 log L =
// log|V| + log|X'V^-1 X| + y'Py.
inline Dense herd_projection(const Dense& v, const std::vector<int>& herd, int nherd, const std::vector<double>& y,
                             double* m2 = nullptr) {
  const int n = v.n;
  const Dense vi = spd_inverse(v);
  Dense vx(n), xvx(nherd);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) vx(i, herd[static_cast<std::size_t>(j)]) += vi(i, j);
  for (int i = 0; i < n; ++i)
    for (int h = 0; h < nherd; ++h) xvx(herd[static_cast<std::size_t>(i)], h) += vx(i, h);
  const Dense xi = spd_inverse(xvx);
  Dense pm = vi;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int h = 0; h < nherd; ++h)
        for (int g = 0; g < nherd; ++g) pm(i, j) -= vx(i, h) * xi(h, g) * vx(j, g);
  if (m2) {
    *m2 = spd_logdet(v) + spd_logdet(xvx);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) *m2 += y[static_cast<std::size_t>(i)] * pm(i, j) * y[static_cast<std::size_t>(j)];
  }
  return pm;
}

// The EM update (u'A^-1 u + tr(A^-1 C)) / q of the variance s of a random
// effect with q levels and relationship matrix a (inverse ai), from P, Py
// and Z G (records by levels, column by column): u = G Z'Py and
// C = G - G Z'P Z G.
inline double em_effect_variance(const Dense& pm, const std::vector<double>& py, const std::vector<double>& zg,
                                 const Dense& a, const Dense& ai, double s) {
  const int n = pm.n, q = a.n;
  std::vector<double> pzg(static_cast<std::size_t>(n) * q, 0.0);
  for (int l = 0; l < q; ++l)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) pzg[static_cast<std::size_t>(l) * n + i] += pm(i, j) * zg[static_cast<std::size_t>(l) * n + j];
  std::vector<double> u(static_cast<std::size_t>(q), 0.0);
  for (int l = 0; l < q; ++l)
    for (int i = 0; i < n; ++i) u[static_cast<std::size_t>(l)] += zg[static_cast<std::size_t>(l) * n + i] * py[static_cast<std::size_t>(i)];
  double sum = 0.0;
  for (int l = 0; l < q; ++l)
    for (int m = 0; m < q; ++m) {
      const double g = ai(l, m);
      if (g == 0.0) continue;
      double c = s * a(m, l);
      for (int i = 0; i < n; ++i) c -= zg[static_cast<std::size_t>(m) * n + i] * pzg[static_cast<std::size_t>(l) * n + i];
      sum += g * (u[static_cast<std::size_t>(l)] * u[static_cast<std::size_t>(m)] + c);
    }
  return sum / q;
}

// The product m x of a square matrix and a vector.
inline std::vector<double> dense_times(const Dense& m, const std::vector<double>& x) {
  std::vector<double> r(static_cast<std::size_t>(m.n), 0.0);
  for (int a = 0; a < m.n; ++a)
    for (int b = 0; b < m.n; ++b) r[static_cast<std::size_t>(a)] += m(a, b) * x[static_cast<std::size_t>(b)];
  return r;
}

// The EM update of the residual variance r: the mean over the records of
// e^2 + r - r^2 P_ii with e = r P y.
inline double em_residual_variance(const Dense& pm, const std::vector<double>& py, double r) {
  double out = 0.0;
  for (int i = 0; i < pm.n; ++i) {
    const double e = r * py[static_cast<std::size_t>(i)];
    out += e * e + r - r * r * pm(i, i);
  }
  return out / pm.n;
}

// EM rounds on one thread against a dense model that gives
// p_matrix(theta, &m2) (with m2 = -2 log L at theta).
class DenseEmRounds : public OneThreadLikelihood {
 protected:
  // The program's -2 log L at the start against the dense one, the state
  // of convergence cleared for the rounds; returns the program's log L.
  template <class Model>
  static double start_rounds(const Model& dense, const std::vector<double>& start) {
    const Value v0 = evaluate(1);
    double m2 = 0.0;
    dense.p_matrix(start, &m2);
    EXPECT_NEAR(v0.m2, m2, 1e-8 * std::abs(m2)) << "the log L of the start";
    maximise.converged = false;
    maximise.cchanges.fill(0.0);
    return v0.logl;
  }
  // The program's point after a round against the dense update, component
  // by component; where names the round.
  static void expect_point(const std::vector<double>& got, const std::vector<double>& want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k)
      EXPECT_NEAR(got[k], want[k], 1e-9 * (1 + std::abs(want[k]))) << where << "component " << k;
  }
};

}  // namespace tarsil::testing
