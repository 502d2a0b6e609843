// The relationship part of the derivative of the coefficient matrix: for
// one covariance parameter of a random effect, the effect's relationship
// inverse times the derivative of its covariance inverse, added through
// the block adders that build the equations themselves.

#include <iostream>
#include <string>

#include "base/text.h"
#include "equations/assembly/mmmrows.h"
#include "estimation/derivatives/derivatives.h"
#include "services/trzroutines.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randomvars.h"

namespace tarsil {

bool covariance_inverse_derivative(std::int32_t ieff, std::int32_t ipar, base::Mat<double>& zig,
                                   base::Mat<bool>& llzig) {
  RandomvarsBlock& rv = randomvars;
  const std::int32_t m = std::max(numbers.mfit, 1);
  zig = base::Mat<double>(m, m, "zig der1");
  llzig = base::Mat<bool>(m, m, "llzig der1");
  base::Mat<double> hh(m, m, "hh der1");
  // dG^-1 = -G^-1 (dG) G^-1, full products of the order-mfit slices.
  const base::ArrayND<double, 3>& td = options.canrreg && ieff == 2 ? rv.td0cc : rv.td0;
  for (std::int32_t j = 1; j <= m; ++j)
    for (std::int32_t i = 1; i <= m; ++i) {
      double s = 0.0;
      for (std::int32_t l = 1; l <= m; ++l) s += rv.sigs(i, l, ieff) * td(l, j, ipar);
      hh(i, j) = s;
    }
  bool any = false;
  for (std::int32_t j = 1; j <= m; ++j)
    for (std::int32_t i = 1; i <= m; ++i) {
      double s = 0.0;
      for (std::int32_t l = 1; l <= m; ++l) s += hh(i, l) * rv.sigs(l, j, ieff);
      zig(i, j) = -s;
      llzig(i, j) = !(zig(i, j) == 0.0);
      any = any || llzig(i, j);
    }
  return any;
}

void mmm_peds_der1(std::int32_t ieff, std::int32_t ipar) {
  base::Mat<double> zig;
  base::Mat<bool> llzig;
  if (!covariance_inverse_derivative(ieff, ipar, zig, llzig)) return;  // the parameter does not move this effect's matrix

  // "PEQ" and any other option have no relationship part. (A penalised
  // spline's structure goes to the sparse or the dense store alike.)
  add_relationship_blocks(ieff, llzig, zig);
}

}  // namespace tarsil
