// Random-regression analyses: the residual covariance matrix of every step
// of the residual variance function, half-stored in residualvars.eevec,
// its elements in parameter order, and under "Cholesky" on request the
// derivative of each step's matrix with respect to each of its parameters.
#include <cstdint>

#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/residualcovs_internal.h"
#include "state/combinations.h"
#include "state/estimates.h"
#include "state/numbers.h"
#include "state/model.h"
#include "state/residualvars.h"

namespace tarsil::residualcovs {

// Walks the steps in order, turning each step's stretch of the parameter vector into a residual
// matrix, storing it, checking its variances and, on request, differentiating it. The first
// inadmissible step ends the walk with invalid set, so later steps keep their old contents. On
// success sige is left holding the last step's matrix.
void rinv_ranreg(Host& h) {
  auto& rv = residualvars;
  const std::int32_t mq = h.mq;
  const std::int32_t steps = model.rr_resteps;
  const bool mecovs0 = combinations.rrmecovs0;
  const bool derivatives =
      h.iopt >= 1 && base::same_text(estimates.para_form(0), "Cholesky") && rv.qqemat.allocated();
  const bool logs = estimates.logdiagonals(0);
  std::int32_t pos = 0;
  // Runs on across steps, whereas ij restarts in each.
  std::int32_t r = 0;
  auto& vr = rv.varvecres;
  for (estimates.mestep = 1; estimates.mestep <= steps; ++estimates.mestep) {
    const std::int32_t s = estimates.mestep;
    parvec2covs(h.xvec, 0, pos, mq, h.vv, h.invalid);
    if (h.invalid) return;
    rv.sige = h.vv;
    chol2resvar(mq, rv.sige);
    std::int32_t ij = 0;
    for (std::int32_t i = 1; i <= mq; ++i)
      for (std::int32_t j = i; j <= mq; ++j) {
        rv.eevec(++ij, s) = rv.sige(j, i);
        // Zero covariances take no place in varvecres but keep theirs in eevec: with mq = 2, a
        // step then adds two values to the former, three to the latter.
        if (i != j && mecovs0 && rv.sige(j, i) == 0.0) continue;
        ++r;
        if (vr.allocated() && r <= vr.ubound()) vr(r) = rv.sige(j, i);
      }
    if (!variances_usable(rv.sige, mq, s)) {
      h.invalid = true;
      return;
    }
    if (!derivatives) continue;

    // The factor itself is needed here; sige has already been converted to covariances.
    h.qmat = h.vv;
    const std::int32_t jj = (s - 1) * mq;
    std::int32_t ijpar = 0;
    for (std::int32_t ipar = 1; ipar <= mq; ++ipar)
      for (std::int32_t jpar = ipar; jpar <= mq; ++jpar) {
        if (mecovs0 && jpar > ipar) break;
        ++ijpar;
        const std::int32_t ll = estimates.index(jpar + jj, 0);
        // A pivot held as a logarithm has itself as derivative, hence the factor c.
        const double c = logs && jpar == ipar ? h.qmat(ll, ipar) : 1.0;
        for (std::int32_t b = 1; b <= numbers.nq; ++b)
          for (std::int32_t a = 1; a <= numbers.nq; ++a) {
            double x = 0.0;
            // Both terms meet at a = b = ll: with c = 1, ll = 1 and column (2, 0.5), element (1,1)
            // is 4, (1,2) is 0.5 and (2,2) is 0.
            if (a == ll) x += c * h.qmat(b, ipar);
            if (b == ll) x += c * h.qmat(a, ipar);
            rv.qqemat(a, b, ijpar, s) = x;
          }
      }
  }
  rv.sigr.fill(0.0);
}

}  // namespace tarsil::residualcovs
