// State block power_bases: the orthogonal polynomials through which the
// equations carry the powers of a covariable (equations/recoding/
// power_basis.h).
#pragma once

#include <cstdint>
#include <vector>

namespace tarsil {

// The polynomials q_p0 .. q_n of the standardised covariable z of
// covariable j of trait t, orthonormal over its records: q_0 = 1 where the
// term of order 0 is fitted, and for k >= 1
//   q_k = (z q_{k-1} - sum_{i = p0}^{k-1} h(i, k) q_i) / h(k, k)
// (q_0 = 1 in the product for k = 1 also where it is not fitted), so q_k
// is a polynomial of degree k in z, without a constant where p0 = 1.
struct PowerBasis {
  std::int32_t j = 0, t = 0;
  std::int32_t p0 = 0, n = 0;
  // h(i, k) at i + (n + 1) k, i, k from 0.
  std::vector<double> h;
  // The orders from which on the records do not hold a polynomial of
  // their degree independent of the lower ones (n + 1: none): q_k is 0
  // there.
  std::int32_t dead = 0;
  // The highest order whose polynomials, evaluated at the records, are
  // orthonormal over them to the precision the analysis needs (n: every
  // order); a higher order is refused.
  std::int32_t formed = 0;
  // a(k, p) at k + (n + 1) p: the coefficient of z^p in q_k.
  std::vector<long double> a;
};

struct PowerBasesBlock {
  std::vector<PowerBasis> bases;
};

inline PowerBasesBlock power_bases;

}  // namespace tarsil
