// Normalised Legendre polynomials: sqrt(n + 1/2) P_n(x), orthonormal on
// [-1, 1]. Callers standardise their variable t to
// x = (2 / (t_max - t_min)) * (t - t_min) - 1 before evaluating.
#pragma once

#include <cstdint>
#include <span>

#include "base/array.h"

namespace tarsil {

// Replaces the table in legpolynomials by one for k polynomials (orders 0
// to k - 1). Stops with "deall leg" / "alloc leg" when the arrays cannot be
// released or allocated.
void setup_legendre(std::int32_t k);

// xvec[i - 1] = the normalised polynomial of order i - 1 at x, i = 1..k.
// Does nothing for k < 1; stops with "legendre" when k exceeds
// legpolynomials.kleg_max.
void legendre_pols(double x, std::int32_t k, std::span<double> xvec);
// The same into xvec(1..k).
void legendre_pols(double x, std::int32_t k, base::Vec<double>& xvec);

// The binomial coefficient C(n, k), 0 <= k <= n, as a real.
double binfac(std::int32_t n, std::int32_t k);

// n! as a real (1 for n < 2); infinite from 171! on.
double factrl(std::int32_t n);

namespace legendre {
// Orders up to this one are evaluated from the coefficient table; higher
// orders, whose power form loses accuracy to cancellation, by the
// three-term recurrence.
inline constexpr std::int32_t highest_tabled_order = 15;
}  // namespace legendre

}  // namespace tarsil
