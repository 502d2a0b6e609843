// Orthogonal polynomials of the covariables fitted as powers.
#include "equations/recoding/power_basis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "base/text.h"
#include "equations/recoding/covarvec.h"
#include "state/covmeans.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/snp_analyses.h"
#include "units/covariable_units.h"
#include "units/data_scale.h"

namespace tarsil {

namespace {

// Classes of the standardised values: enough that distinct values of any
// covariable of whole numbers over a range of 65536 stay apart.
constexpr std::size_t classes = 65536;

// A polynomial whose part independent of the lower ones is below this
// fraction of its size is a combination of them to rounding.
constexpr double rounding = 1e-11;

bool snp_covariable(std::int32_t j, std::int32_t t) {
  if (!options.snipit) return false;
  for (std::int32_t k = 1; k <= snp_analyses.nqtl; ++k)
    if (snp_analyses.qtleff(t, k) == j) return true;
  return false;
}

// The range of the standardised values of covariable j of trait t.
void standardised_range(std::int32_t j, std::int32_t t, double& low, double& high) {
  if (within_levels(j, t)) {
    const CovmeansBlock& m = covmeans;
    low = high = 0.0;
    for (std::int32_t l = 1; l <= m.cnest_nrec.extent(1); ++l) {
      if (m.cnest_nrec(l, j, t) < 1) continue;
      low = std::min(low, standardised_value(j, t, m.cnest_xmin(l, j, t), l));
      high = std::max(high, standardised_value(j, t, m.cnest_xmax(l, j, t), l));
    }
    return;
  }
  low = standardised_value(j, t, means.cv_min(j, t), 1);
  high = standardised_value(j, t, means.cv_max(j, t), 1);
}

std::size_t at(std::int32_t i, std::int32_t k, std::int32_t n) {
  return static_cast<std::size_t>(i) + static_cast<std::size_t>(n + 1) * static_cast<std::size_t>(k);
}

// The evaluation of the polynomials at a value (basis_values) adds the
// rounding of each order to that of the orders below it; where the values
// cluster, that rounding can grow with the order until the polynomials
// evaluated at the records are no longer orthonormal over them, nor the
// polynomials of the map to the powers. The highest order whose
// polynomials still are, with all below it, to this accuracy of their
// cross-products, is the highest the covariable can be fitted to: the
// columns of the equations are then the polynomials to about that share
// of their size, which moves log L by far less than the stopping rule.
constexpr double evaluated_accuracy = 1e-6;

// Sets b.formed: the polynomials evaluated at the points z (with their
// weights) against the identity, order by order.
void formed_orders(PowerBasis& b, std::span<const double> z, std::span<const double> weight) {
  const std::int32_t m = b.n - b.p0 + 1;
  std::vector<long double> g(static_cast<std::size_t>(m) * static_cast<std::size_t>(m), 0.0L);
  std::vector<double> q(static_cast<std::size_t>(m));
  long double total = 0.0L;
  for (std::size_t i = 0; i < z.size(); ++i) {
    basis_values(b, z[i], q);
    total += weight[i];
    for (std::int32_t k = 0; k < m; ++k)
      for (std::int32_t l = 0; l <= k; ++l)
        g[static_cast<std::size_t>(k) * static_cast<std::size_t>(m) + static_cast<std::size_t>(l)] +=
            weight[i] * static_cast<long double>(q[static_cast<std::size_t>(k)]) * q[static_cast<std::size_t>(l)];
  }
  b.formed = b.n;
  for (std::int32_t k = 0; k < m; ++k) {
    if (k + b.p0 >= b.dead) break;  // 0 from here on: an exact dependency of the records
    for (std::int32_t l = 0; l <= k; ++l) {
      const long double x = g[static_cast<std::size_t>(k) * static_cast<std::size_t>(m) + static_cast<std::size_t>(l)] / total;
      if (std::fabs(static_cast<double>(x) - (k == l ? 1.0 : 0.0)) > evaluated_accuracy) {
        b.formed = k + b.p0 - 1;
        return;
      }
    }
  }
}

}  // namespace

bool power_basis_wanted(std::int32_t j, std::int32_t t) {
  if (means.units_at_one || !mudmap.cv_type.allocated()) return false;
  if (!base::same_text(mudmap.cv_type(j, t), "POL") || std::abs(model.nreg(j, t)) < 2) return false;
  return !snp_covariable(j, t);
}

const PowerBasis* power_basis_of(std::int32_t j, std::int32_t t) {
  for (const PowerBasis& b : power_bases.bases)
    if (b.j == j && b.t == t) return &b;
  return nullptr;
}

PowerBasisBuilder::PowerBasisBuilder() {
  power_bases.bases.clear();
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) {
      if (!power_basis_wanted(j, t)) continue;
      Classes c;
      c.j = j;
      c.t = t;
      standardised_range(j, t, c.low, c.high);
      if (!(c.high > c.low) || !std::isfinite(c.high - c.low)) continue;  // one value: nothing to span
      c.count.assign(classes, 0.0);
      c.sum.assign(classes, 0.0);
      wanted_.push_back(std::move(c));
    }
}

bool PowerBasisBuilder::wants(std::int32_t j, std::int32_t t) const {
  return std::any_of(wanted_.begin(), wanted_.end(), [&](const Classes& c) { return c.j == j && c.t == t; });
}

void PowerBasisBuilder::add(std::int32_t j, std::int32_t t, double z) {
  for (Classes& c : wanted_) {
    if (c.j != j || c.t != t) continue;
    const double f = (z - c.low) / (c.high - c.low) * static_cast<double>(classes);
    const auto k = static_cast<std::size_t>(std::clamp(f, 0.0, static_cast<double>(classes - 1)));
    c.count[k] += 1.0;
    c.sum[k] += z;
    return;
  }
}

void PowerBasisBuilder::finish() {
  for (const Classes& c : wanted_) {
    std::vector<double> z, w;
    for (std::size_t k = 0; k < classes; ++k)
      if (c.count[k] > 0.0) {
        z.push_back(c.sum[k] / c.count[k]);
        w.push_back(c.count[k]);
      }
    if (z.empty()) continue;
    PowerBasis b = orthonormal_polynomials(model.nreg0(c.j, c.t), std::abs(model.nreg(c.j, c.t)), z, w);
    formed_orders(b, z, w);
    b.j = c.j;
    b.t = c.t;
    power_bases.bases.push_back(std::move(b));
  }
}

PowerBasis orthonormal_polynomials(std::int32_t p0, std::int32_t n, std::span<const double> z,
                                   std::span<const double> weight) {
  PowerBasis b;
  b.p0 = p0;
  b.n = n;
  b.dead = n + 1;
  b.h.assign(at(n, n, n) + 1, 0.0);
  b.a.assign(at(n, n, n) + 1, 0.0L);
  const std::size_t m = z.size();
  double total = 0.0;
  for (const double x : weight) total += x;
  const auto dot = [&](const std::vector<double>& f, const std::vector<double>& g) {
    long double s = 0.0L;
    for (std::size_t i = 0; i < m; ++i) s += static_cast<long double>(weight[i]) * f[i] * g[i];
    return static_cast<double>(s / total);
  };
  // The values of q_0 .. q_n at the points; q_0 = 1 seeds q_1 also where it
  // is not in the basis.
  std::vector<std::vector<double>> q(static_cast<std::size_t>(n) + 1);
  q[0].assign(m, 1.0);
  b.a[at(0, 0, n)] = 1.0L;
  for (std::int32_t k = 1; k <= n; ++k) {
    std::vector<double> v(m);
    for (std::size_t i = 0; i < m; ++i) v[i] = z[i] * q[static_cast<std::size_t>(k - 1)][i];
    const double size = std::sqrt(dot(v, v));
    // Against the lower polynomials of the basis, twice.
    for (int pass = 0; pass < 2; ++pass)
      for (std::int32_t i = p0; i < k; ++i) {
        const std::vector<double>& qi = q[static_cast<std::size_t>(i)];
        const double c = dot(v, qi);
        b.h[at(i, k, n)] += c;
        for (std::size_t r = 0; r < m; ++r) v[r] -= c * qi[r];
      }
    const double rest = std::sqrt(dot(v, v));
    if (!(size > 0.0) || !(rest > rounding * size)) {
      b.dead = k;
      break;
    }
    b.h[at(k, k, n)] = rest;
    for (double& x : v) x /= rest;
    q[static_cast<std::size_t>(k)] = std::move(v);
    // Its coefficients in the powers.
    for (std::int32_t p = 1; p <= k; ++p) b.a[at(k, p, n)] = b.a[at(k - 1, p - 1, n)];
    for (std::int32_t i = p0; i < k; ++i)
      for (std::int32_t p = 0; p <= i; ++p) b.a[at(k, p, n)] -= static_cast<long double>(b.h[at(i, k, n)]) * b.a[at(i, p, n)];
    for (std::int32_t p = 0; p <= k; ++p) b.a[at(k, p, n)] /= static_cast<long double>(rest);
  }
  return b;
}

void basis_values(const PowerBasis& b, double z, std::span<double> out) {
  const std::int32_t n = b.n;
  double small[64];
  std::vector<double> large;
  double* q = small;
  if (n >= 64) {
    large.assign(static_cast<std::size_t>(n) + 1, 0.0);
    q = large.data();
  }
  q[0] = 1.0;
  for (std::int32_t k = 1; k <= n; ++k) {
    if (k >= b.dead) {
      q[k] = 0.0;
      continue;
    }
    double v = z * q[k - 1];
    for (std::int32_t i = b.p0; i < k; ++i) v -= b.h[at(i, k, n)] * q[i];
    q[k] = v / b.h[at(k, k, n)];
  }
  for (std::int32_t k = b.p0; k <= n; ++k) out[static_cast<std::size_t>(k - b.p0)] = q[k];
}

std::vector<double> powers_of_basis(const PowerBasis& b, std::span<const double> beta) {
  const std::int32_t n = b.n, m = n - b.p0 + 1;
  std::vector<double> gamma(static_cast<std::size_t>(m), 0.0);
  for (std::int32_t p = b.p0; p <= n; ++p) {
    long double s = 0.0L;
    for (std::int32_t k = p; k <= n && k < b.dead; ++k) s += b.a[at(k, p, n)] * beta[static_cast<std::size_t>(k - b.p0)];
    gamma[static_cast<std::size_t>(p - b.p0)] = static_cast<double>(s);
  }
  return gamma;
}

std::vector<double> power_covariances(const PowerBasis& b, std::span<const double> v) {
  const std::int32_t n = b.n, p0 = b.p0, m = n - p0 + 1;
  const auto a = [&](std::int32_t k, std::int32_t p) { return k < b.dead ? b.a[at(k, p, n)] : 0.0L; };
  std::vector<double> out(static_cast<std::size_t>(m) * static_cast<std::size_t>(m), 0.0);
  for (std::int32_t p = p0; p <= n; ++p)
    for (std::int32_t r = p0; r <= n; ++r) {
      long double s = 0.0L;
      for (std::int32_t k = p; k <= n; ++k)
        for (std::int32_t l = r; l <= n; ++l)
          s += a(k, p) * a(l, r) * v[static_cast<std::size_t>(k - p0) + static_cast<std::size_t>(m) * (l - p0)];
      out[static_cast<std::size_t>(p - p0) + static_cast<std::size_t>(m) * (r - p0)] = static_cast<double>(s);
    }
  return out;
}

double basis_lead(std::int32_t j, std::int32_t t, std::int32_t k) {
  const PowerBasis* b = power_basis_of(j, t);
  if (b == nullptr || k < b->p0 || k > b->n || k >= b->dead) return 1.0;
  return static_cast<double>(b->a[at(k, k, b->n)]);
}

}  // namespace tarsil
