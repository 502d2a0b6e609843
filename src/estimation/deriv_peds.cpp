// The relationship part of the derivative of the coefficient matrix: for
// one covariance parameter of a random effect, the effect's relationship
// inverse times the derivative of its covariance inverse, added through
// the block adders that build the equations themselves.

#include <cstdio>
#include <iostream>
#include <string>

#include "base/records.h"
#include "base/text.h"
#include "equations/assembly/mmmrows.h"
#include "estimation/derivatives.h"
#include "main/trzroutines.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randomvars.h"
#include "state/ssplines.h"

namespace tarsil {

void mmm_peds_der1(std::int32_t ieff, std::int32_t ipar) {
  RandomvarsBlock& rv = randomvars;
  const std::int32_t m = std::max(numbers.mfit, 1);
  base::Mat<double> zig(m, m, "zig der1"), hh(m, m, "hh der1");
  base::Mat<bool> llzig(m, m, "llzig der1");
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
  if (!any) return;  // the parameter does not move this effect's matrix

  const std::string kov = (model.kovrnd(ieff) + "   ").substr(0, 3);
  if (kov == "IDE") {
    const std::int32_t nlev = levels.rn_nlev(ieff, 1);
    for (std::int32_t i = 1; i <= nlev; ++i) add_block(i, i, ieff, 1.0, zig, llzig, true);
  } else if (kov == "NRM" || kov == "SEX") {
    nrm44(ieff, llzig, zig, true, true, "REGMMM");
  } else if (kov == "HIN") {
    // The numerator relationship inverse with the single-step additions,
    // as the equations hold it.
    nrm44(ieff, llzig, zig, true, true, "REGMMM");
    hinv47(ieff, llzig, zig, true, true, "REGMMM");
  } else if (kov == "GIN") {
    gin45(ieff, llzig, zig, true, true, "REGMMM");
  } else if (model.semiprnd.allocated() && ieff <= model.semiprnd.ubound() && model.semiprnd(ieff) != 0) {
    if (options.dense_mme) {
      std::cout << " dense add block cov\n";
      trz_notyet();
    }
    const std::int32_t k = model.semipno(ieff);
    const std::string code = (ssplines.bsplcov(k) + "   ").substr(0, 3);
    char num[8];
    std::snprintf(num, sizeof num, "%02d", k % 100);
    base::RecordReader in("bsplcovar" + code + num + ".bin");
    in.read(rv.detl(ieff));
    while (!in.at_end()) {
      if (in.next_record_length() != 16) break;
      std::int32_t a = 0, b = 0;
      double v = 0.0;
      in.read(a, b, v);
      add_block_cov(a, b, k, v, zig, llzig);
    }
  }
  // "PEQ" and any other option: no relationship part.
}

}  // namespace tarsil
