// The table of normalised Legendre polynomials.
//
// Column i of leg_coeffs holds the coefficients of the polynomial of order
// i - 1: entry (j, i) multiplies x^(j - 1). lleg_not0 flags the non-zero
// entries; avec is the evaluation's scratch of powers of x. All three are
// sized by the last setup_legendre, kleg_max polynomials (0 before any).
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct LegpolynomialsBlock {
  std::int32_t kleg_max = 0;
  base::Mat<double> leg_coeffs{"leg_coeffs"};
  base::Mat<bool> lleg_not0{"lleg_not0"};
  base::Vec<double> avec{"avec"};
};

inline LegpolynomialsBlock legpolynomials;

}  // namespace tarsil
