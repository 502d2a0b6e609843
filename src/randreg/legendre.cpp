// The table of normalised Legendre polynomials and their evaluation.
#include "randreg/legendre.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

#include "base/memory.h"
#include "base/stops.h"
#include "state/legpolynomials.h"
#include "state/options.h"

namespace tarsil {

// The three arrays belong together: leg_coeffs(j, i) is the coefficient of x^(j - 1) in the
// polynomial of order i - 1, lleg_not0 flags the nonzero ones, and avec is scratch space for the
// powers of x in legendre_pols.
void setup_legendre(std::int32_t k) {
  LegpolynomialsBlock& lp = legpolynomials;
  if (lp.leg_coeffs.allocated()) {
    if (!lp.lleg_not0.allocated() || !lp.avec.allocated()) internal_fault("deall leg");
    lp.leg_coeffs.deallocate();
    lp.lleg_not0.deallocate();
    lp.avec.deallocate();
  }
  try {
    const base::SizedBy by("Legendre polynomials of order " + std::to_string(k - 1) +
                           ", the highest order of fit on them that the model gives (a covariable or a random "
                           "regression)");
    lp.leg_coeffs.allocate(k, k);
    lp.lleg_not0.allocate(k, k);
    lp.avec.allocate(k);
  } catch (const ProgrammedStop&) {
    lp.leg_coeffs.deallocate();
    lp.lleg_not0.deallocate();
    lp.avec.deallocate();
    // With kleg_max at 0, legendre_pols refuses every k of 1 or more rather than read a table that
    // is not there.
    lp.kleg_max = 0;
    internal_fault("alloc leg");
  }
  lp.kleg_max = k;
  lp.leg_coeffs.fill(0.0);
  lp.lleg_not0.fill(false);

  // P_l(x) = 2^-l sum_{m=0}^{l/2} (-1)^m C(l, m) C(2l - 2m, l) x^(l - 2m),
  // scaled by sqrt(l + 1/2).
  for (std::int32_t l = 0; l < k; ++l) {
    const double c = std::sqrt(l + 0.5) / std::pow(2.0, l);
    for (std::int32_t m = l / 2; m >= 0; --m) {
      const double s = (m % 2 == 0) ? 1.0 : -1.0;
      // For l = 2, c = sqrt(2.5) / 4: m = 1 stores -2c for x^0 and m = 0 stores 6c for x^2,
      // together sqrt(2.5) (3x^2 - 1) / 2. Powers of the other parity keep the zero filled in
      // above.
      lp.leg_coeffs(l - 2 * m + 1, l + 1) = s * c * binfac(l, m) * binfac(2 * (l - m), l);
    }
  }
  for (std::int32_t i = 1; i <= k; ++i) {
    for (std::int32_t j = 1; j <= k; ++j) lp.lleg_not0(j, i) = lp.leg_coeffs(j, i) != 0.0;
  }
  if (options.details) std::cout << " END setup_legendre" << std::endl;
}

void legendre_pols(double x, std::int32_t k, std::span<double> xvec) {
  if (k < 1) return;
  LegpolynomialsBlock& lp = legpolynomials;
  if (k > lp.kleg_max) internal_fault("legendre");
#ifdef TARSIL_CHECKED
  if (xvec.size() < static_cast<std::size_t>(k)) {
    internal_fault("legendre_pols: result vector holds " + std::to_string(xvec.size()) +
                   " elements, " + std::to_string(k) + " required");
  }
#endif
  // avec is shared state that each call overwrites with avec(j) = x^(j - 1), so calls must not
  // overlap.
  lp.avec(1) = 1.0;
  for (std::int32_t j = 2; j <= k; ++j) lp.avec(j) = x * lp.avec(j - 1);

  // Low orders from the table, the powers shared among them; only the
  // flagged coefficients beyond the constant are visited.
  const std::int32_t ntab = std::min(k, legendre::highest_tabled_order + 1);
  for (std::int32_t i = 1; i <= ntab; ++i) {
    double p = lp.leg_coeffs(1, i);
    for (std::int32_t j = 2; j <= i; ++j) {
      if (lp.lleg_not0(j, i)) p = p + lp.leg_coeffs(j, i) * lp.avec(j);
    }
    xvec[static_cast<std::size_t>(i - 1)] = p;
  }
  if (k <= ntab) return;

  // Higher orders: (n + 1) P_{n+1} = (2n + 1) x P_n - n P_{n-1}.
  double pm1 = 1.0;  // P_{n-1}
  double p = x;      // P_n
  for (std::int32_t n = 1; n < k - 1; ++n) {
    const double next = ((2.0 * n + 1.0) * x * p - n * pm1) / (n + 1.0);
    pm1 = p;
    p = next;
    // The recurrence has to start from orders 0 and 1, but orders below ntab already came from the
    // table. p now has order n + 1, hence the factor sqrt((n + 1) + 1/2).
    if (n + 1 >= ntab) xvec[static_cast<std::size_t>(n + 1)] = std::sqrt(n + 1.5) * p;
  }
}

void legendre_pols(double x, std::int32_t k, base::Vec<double>& xvec) {
  if (k < 1) return;
  legendre_pols(x, k, std::span<double>(xvec.ptr(1), static_cast<std::size_t>(xvec.ubound())));
}

double binfac(std::int32_t n, std::int32_t k) {
  if (k == 0 || k == n) return 1.0;
  const double fn = factrl(n);
  // When n! is finite, the two smaller factorials are too, so one test is enough: C(5, 2) = 120 /
  // (6 * 2) = 10.
  if (std::isfinite(fn)) return fn / (factrl(n - k) * factrl(k));
  // Beyond 170! the factorials overflow: form the quotient as a product of
  // ratios instead.
  const std::int32_t kk = std::min(k, n - k);
  double c = 1.0;
  // Each partial product is itself a binomial coefficient, so it stays near the size of the
  // result: C(5, 2) runs 4 / 1 = 4, then 4 * 5 / 2 = 10.
  for (std::int32_t i = 1; i <= kk; ++i) c = c * (n - kk + i) / i;
  return c;
}

double factrl(std::int32_t n) {
  double f = 1.0;
  for (std::int32_t i = 2; i <= n; ++i) f = f * i;
  return f;
}

}  // namespace tarsil
