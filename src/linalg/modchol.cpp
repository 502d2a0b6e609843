// Schnabel-Eskow and Forsgren-Gill-Murray modified Cholesky factorisations,
// the Newton steps taken with them, and the solution with a pivoted factor.
#include "linalg/modchol.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "linalg/dense_support.h"

namespace tarsil {

void solve(std::int32_t ndim, std::int32_t n, const base::Mat<double>& a,
           const base::Vec<std::int32_t>& p, base::Vec<double>& x, const base::Vec<double>& b) {
  dense_support::check_full(a, ndim, n);
  base::Vec<double> y(n, "solve forward");
  base::Vec<double> z(n, "solve backward");
  y(1) = b(p(1)) / a(1, 1);
  for (std::int32_t i = 2; i <= n; ++i) {
    double sum = 0.0;
    for (std::int32_t j = 1; j < i; ++j) sum += a(i, j) * y(j);
    y(i) = (b(p(i)) - sum) / a(i, i);
  }
  z(n) = y(n) / a(n, n);
  for (std::int32_t i = n - 1; i >= 1; --i) {
    double sum = 0.0;
    for (std::int32_t j = i + 1; j <= n; ++j) sum += a(j, i) * z(j);
    z(i) = (y(i) - sum) / a(i, i);
  }
  for (std::int32_t i = 1; i <= n; ++i) x(p(i)) = z(i);
}

namespace {

// The variables of one Schnabel-Eskow factorisation and its steps.
struct Modchl {
  std::int32_t n;
  base::Mat<double>& a;
  base::Vec<std::int32_t>& p;
  base::Vec<double> g;  // negated lower Gerschgorin bounds of the remaining rows
  base::Vec<double> e;  // amount added to the pivot in each position
  double tau = 0;       // relative tolerance
  double gamma = 0;     // largest absolute diagonal element of the input
  double taugam = 0;    // pivot threshold
  double delta = 0;     // running diagonal addition, never decreasing
  bool phase1 = true;

  Modchl(std::int32_t order, base::Mat<double>& matrix, base::Vec<std::int32_t>& perm)
      : n(order), a(matrix), p(perm), g(order, "modchl bounds"), e(order, "modchl additions") {}

  void init(double exponent) {
    const double eps = std::numeric_limits<double>::epsilon() / 2;  // unit round-off, 2^-53
    tau = std::pow(eps + eps, exponent);
    phase1 = true;
    delta = 0.0;
    for (std::int32_t i = 1; i <= n; ++i) {
      p(i) = i;
      g(i) = 0.0;
      e(i) = 0.0;
    }
    gamma = 0.0;
    for (std::int32_t i = 1; i <= n; ++i) {
      gamma = std::max(gamma, std::abs(a(i, i)));
      if (a(i, i) < 0.0) phase1 = false;
    }
    // A matrix whose diagonal is all zero has no scale of its own; without
    // one a row of zeros would reach a pivot of zero and the factor could not
    // be used. Scale 1 keeps every pivot positive.
    if (gamma == 0.0) gamma = 1.0;
    taugam = tau * gamma;
    if (taugam < 1e-4) taugam *= 5.0;
  }

  void gersch(std::int32_t j) {
    for (std::int32_t i = j; i <= n; ++i) {
      double offrow = 0.0;
      for (std::int32_t k = j; k < i; ++k) offrow += std::abs(a(i, k));
      for (std::int32_t k = i + 1; k <= n; ++k) offrow += std::abs(a(k, i));
      g(i) = offrow - a(i, i);
    }
  }

  // Symmetric interchange of positions i > j within the lower triangle.
  void swap_rows(std::int32_t i, std::int32_t j) {
    for (std::int32_t k = 1; k < j; ++k) std::swap(a(j, k), a(i, k));
    for (std::int32_t k = j + 1; k < i; ++k) std::swap(a(k, j), a(i, k));
    for (std::int32_t k = i + 1; k <= n; ++k) std::swap(a(k, j), a(k, i));
    std::swap(a(j, j), a(i, i));
    std::swap(p(j), p(i));
  }

  void cholupd(std::int32_t j) {
    a(j, j) = std::sqrt(a(j, j));
    for (std::int32_t i = j + 1; i <= n; ++i) a(i, j) /= a(j, j);
    for (std::int32_t i = j + 1; i <= n; ++i)
      for (std::int32_t k = j + 1; k <= i; ++k) a(i, k) -= a(i, j) * a(k, j);
    if (j == n - 1) a(n, n) = std::sqrt(a(n, n));
  }

  // The last 2 x 2 block, raised through its smaller eigenvalue.
  void fin2x2() {
    const double t1 = a(n - 1, n - 1) + a(n, n);
    const double t2 = a(n - 1, n - 1) - a(n, n);
    const double t3 = std::sqrt(t2 * t2 + 4.0 * a(n, n - 1) * a(n, n - 1));
    const double lmbd1 = (t1 - t3) / 2.0;
    const double lmbd2 = (t1 + t3) / 2.0;
    const double lmbdhi = std::max(lmbd1, lmbd2);
    const double lmbdlo = std::min(lmbd1, lmbd2);
    double delta1 = (lmbdhi - lmbdlo) / (1.0 - tau);
    delta1 = std::max(delta1, gamma);
    delta1 = tau * delta1 - lmbdlo;
    delta = std::max(delta, 0.0);
    delta = std::max(delta, delta1);
    if (delta > 0.0) {
      a(n - 1, n - 1) += delta;
      a(n, n) += delta;
      e(n - 1) = delta;
      e(n) = delta;
    }
    a(n - 1, n - 1) = std::sqrt(a(n - 1, n - 1));
    a(n, n - 1) /= a(n - 1, n - 1);
    a(n, n) = std::sqrt(a(n, n) - a(n, n - 1) * a(n, n - 1));
  }

  void factorise() {
    if (n == 1) {
      const double d = tau * std::abs(a(1, 1)) - a(1, 1);
      if (d > 0.0) e(1) = d;
      if (a(1, 1) == 0.0) e(1) = tau;
      a(1, 1) = std::sqrt(a(1, 1) + e(1));
      return;
    }
    for (std::int32_t j = 1; j <= n - 1; ++j) {
      if (phase1) {
        double maxd = a(j, j);
        std::int32_t imaxd = j;
        for (std::int32_t i = j + 1; i <= n; ++i)
          if (maxd < a(i, i)) {
            maxd = a(i, i);
            imaxd = i;
          }
        if (imaxd != j) swap_rows(imaxd, j);
        if (a(j, j) > 0.0) {
          double jdmin = a(j + 1, j + 1);
          for (std::int32_t i = j + 1; i <= n; ++i) {
            const double temp = a(i, j) * a(i, j) / a(j, j);
            jdmin = std::min(jdmin, a(i, i) - temp);
          }
          if (jdmin < taugam) phase1 = false;
        } else {
          phase1 = false;
        }
        if (phase1) {
          cholupd(j);
          continue;
        }
        gersch(j);
      }
      if (j == n - 1) {
        fin2x2();
        continue;
      }
      std::int32_t iming = j;
      double least = g(j);
      for (std::int32_t i = j + 1; i <= n; ++i)
        if (least > g(i)) {
          least = g(i);
          iming = i;
        }
      if (iming != j) {
        swap_rows(iming, j);
        std::swap(g(j), g(iming));
      }
      double normj = 0.0;
      for (std::int32_t i = j + 1; i <= n; ++i) normj += std::abs(a(i, j));
      const double delta1 = std::max(0.0, std::max(normj, taugam) - a(j, j));
      delta = std::max(delta1, delta);
      e(j) = delta;
      a(j, j) += e(j);
      if (a(j, j) != normj) {
        const double temp = normj / a(j, j) - 1.0;
        for (std::int32_t i = j + 1; i <= n; ++i) g(i) += std::abs(a(i, j)) * temp;
      }
      cholupd(j);
    }
  }
};

// Damps the first element of largest magnitude by 0.8 when it dominates the
// elements before it (their largest magnitude yy; nothing before it counts
// as dominated). An all-zero step is left alone.
template <class Dominates>
void damp_dominant(base::Vec<double>& x, std::int32_t n, Dominates dominates) {
  double xx = 0.0;
  double yy = 0.0;
  std::int32_t ii = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    if (xx < std::abs(x(i))) {
      yy = xx;
      xx = std::abs(x(i));
      ii = i;
    }
  if (ii != 0 && dominates(xx, yy)) x(ii) *= 0.8;
}

// The full symmetric n x n copy of a half-stored matrix.
void expand(const base::Vec<double>& hess, base::Mat<double>& a, std::int32_t n) {
  std::int32_t k = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      ++k;
      a(i, j) = hess(k);
      a(j, i) = hess(k);
    }
}

void scatter(const base::Vec<double>& x, std::int32_t n, const base::Vec<std::int32_t>& parameter_at,
             base::Vec<double>& newtsteps) {
  newtsteps.fill(0.0);
  for (std::int32_t i = 1; i <= n; ++i) newtsteps(parameter_at(i)) = x(i);
}

// The variables of one Forsgren-Gill-Murray factorisation and its steps.
struct ForsgrenParchol {
  std::int32_t n;
  base::Mat<double>& a;
  base::Vec<std::int32_t>& p;

  void swap_rows(std::int32_t i1, std::int32_t i2) {
    for (std::int32_t k = 1; k < i2; ++k) std::swap(a(i2, k), a(i1, k));
    for (std::int32_t k = i2 + 1; k < i1; ++k) std::swap(a(k, i2), a(i1, k));
    for (std::int32_t k = i1 + 1; k <= n; ++k) std::swap(a(k, i2), a(k, i1));
    std::swap(a(i2, i2), a(i1, i1));
    std::swap(p(i2), p(i1));
  }

  void cholupd(std::int32_t j) {
    a(j, j) = std::sqrt(a(j, j));
    const double tempjj = a(j, j);
    for (std::int32_t i = j + 1; i <= n; ++i) a(i, j) /= tempjj;
    for (std::int32_t i = j + 1; i <= n; ++i) {
      const double temp = a(i, j);
      for (std::int32_t k = j + 1; k <= i; ++k) a(i, k) -= temp * a(k, j);
    }
  }

  // Returns the number of columns factorised.
  std::int32_t factorise() {
    constexpr double factor = 0.998;
    std::int32_t nrank = 0;
    for (std::int32_t jj = 1; jj <= n; ++jj) {
      double maxd = a(jj, jj);
      std::int32_t imaxd = jj;
      for (std::int32_t i = jj + 1; i <= n; ++i)
        if (a(i, i) > maxd) {
          maxd = a(i, i);
          imaxd = i;
        }
      // Multipliers already stored in the candidate's row count as well.
      double offdia = 0.0;
      for (std::int32_t k = 1; k < imaxd; ++k) offdia = std::max(offdia, std::abs(a(imaxd, k)));
      for (std::int32_t k = imaxd + 1; k <= n; ++k) offdia = std::max(offdia, std::abs(a(k, imaxd)));
      // A largest remaining diagonal that is not positive is refused too: a
      // zero one (with a zero row) would give a zero pivot to divide by.
      if (!(maxd > 0.0) || maxd < factor * offdia) {
        for (std::int32_t k = jj; k <= n; ++k) {
          a(k, k) = 1.0;
          for (std::int32_t i = k + 1; i <= n; ++i) a(i, k) = 0.0;
        }
        break;
      }
      if (imaxd != jj) swap_rows(imaxd, jj);
      cholupd(jj);
      nrank = jj;
    }
    return nrank;
  }
};

}  // namespace

void modchl(std::int32_t ndim, std::int32_t n, base::Mat<double>& a, base::Vec<std::int32_t>& p,
            double& tau) {
  dense_support::check_full(a, ndim, n);
  Modchl f(n, a, p);
  f.init(tau);
  if (!f.phase1) f.gersch(1);
  f.factorise();
  tau = f.e(n);
}

void eskow_modchol(double& tau, std::int32_t n, const base::Vec<double>& hess,
                   const base::Vec<double>& grad, const base::Vec<std::int32_t>& parameter_at,
                   base::Vec<double>& newtsteps, bool principal) {
  if (n < 1) {  // nothing free to step in
    tau = 0.0;
    newtsteps.fill(0.0);
    return;
  }
  base::Mat<double> a(n, n, "eskow_modchol A");
  base::Vec<std::int32_t> ivec(n, "eskow_modchol IVEC");
  base::Vec<double> xvec(n, "eskow_modchol XVEC");
  expand(hess, a, n);
  tau = principal ? 0.6 : 0.5;
  modchl(n, n, a, ivec, tau);
  solve(n, n, a, ivec, xvec, grad);
  damp_dominant(xvec, n, [](double xx, double yy) { return yy == 0.0 || xx / yy > 25.0; });
  scatter(xvec, n, parameter_at, newtsteps);
}

void forsgren_parchol(double& tau, std::int32_t n, const base::Vec<double>& hess,
                      const base::Vec<double>& grad, const base::Vec<std::int32_t>& parameter_at,
                      base::Vec<double>& newtsteps) {
  tau = 0.0;
  if (n < 1) {  // nothing free to step in
    newtsteps.fill(0.0);
    return;
  }
  base::Mat<double> a(n, n, "forsgren_parchol A");
  base::Vec<std::int32_t> p(n, "forsgren_parchol p");
  base::Vec<double> xvec(n, "forsgren_parchol XVEC");
  for (std::int32_t i = 1; i <= n; ++i) p(i) = i;
  expand(hess, a, n);
  ForsgrenParchol f{n, a, p};
  const std::int32_t nrank = f.factorise();
  dense_support::show("forsgren", n, nrank);
  solve(n, n, a, p, xvec, grad);
  damp_dominant(xvec, n, [](double xx, double yy) { return xx > 25.0 * yy; });
  scatter(xvec, n, parameter_at, newtsteps);
}

}  // namespace tarsil
