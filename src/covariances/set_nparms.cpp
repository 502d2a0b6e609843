// Number of parameters of every covariance matrix and the run-wide totals.
#include <algorithm>
#include <new>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "state/combinations.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/singlestep.h"
#include "state/usrdefcovs.h"

namespace tarsil {

// The bounds are tested before the element is read, so a k outside the array, or a call before its
// allocation, gives false.
bool common_variance(std::int32_t k) {
  const auto& d = model.diagon1;
  return d.allocated() && k >= d.lbound() && k <= d.ubound() && d(k);
}

// True for at most one matrix, the diagonal one of the marker effect under SNP-BLUP;
// transform_covs then writes no jparnos entries for its parameters.
bool parameters_unnumbered(std::int32_t k) {
  const auto& d = model.diagonal;
  return options.snpblup && k >= 1 && k == singlestep.krndmark && d.allocated() && k >= d.lbound() && k <= d.ubound() &&
         d(k);
}

// Leaves out the order of an unnumbered marker matrix, which may be very large; the result is at
// least 1.
std::int32_t numbered_order() {
  std::int32_t m = 1;
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    if (!parameters_unnumbered(k)) m = std::max(m, model.kkfit(k));
  return m;
}

void set_nparms(std::int32_t& nparms) {
  const std::int32_t krand = numbers.krand;
  if (!estimates.nnparm.allocated()) {
    try {
      estimates.nnparm.allocate(0, krand);
    } catch (const std::bad_alloc&) {
      internal_fault("all nnparm");
    }
    estimates.nnparm.fill(0);
  }
  nparms = 0;
  estimates.ngparm = 0;
  estimates.nrparm1 = 0;
  estimates.nrparm2 = 0;
  estimates.nsigs = 0;

  const std::int32_t q = numbers.nq;
  const std::int32_t s = model.rr_resteps;
  for (std::int32_t i = 0; i <= krand; ++i) {
    const std::int32_t k = model.kkfit(i);
    // m counts the parameters of matrix i, c its covariance elements; they differ where elements
    // are held at zero or the rank is reduced.
    std::int32_t m = 0;
    std::int32_t c = 0;
    if (options.randreg && i == 0 && q > 1 && combinations.rrmecovs0) {
      // Variances only: with s = 2 and q = 3, m is 6 while c is 12.
      m = s * q;
      c = s * q * (q + 1) / 2;
    } else if (options.randreg && i == 0) {
      m = s * q * (q + 1) / 2;
      c = m;
    } else if (residualvars.peq_model && i == residualvars.krndpeq) {
      if (k != q) throw ProgrammedStop("peq: nq /= kfit");
      // Pairs with a trait recorded twice for some individual; of a
      // diagonal matrix only the variances.
      for (std::int32_t a = 1; a <= k; ++a)
        for (std::int32_t b = a; b <= k; ++b)
          if ((b == a || !model.diagonal(i)) && (numbers.mxobs(a) > 1 || numbers.mxobs(b) > 1)) ++m;
      c = m;
    } else if (model.diagon1(i)) {
      m = 1;
      c = 1;
    } else if (model.diagonal(i)) {
      m = k;
      c = k;
    } else {
      const std::int32_t r = model.krfit(i);
      // Elements on and below the diagonal in the first r columns of the factor: k = 4, r = 2
      // gives 4 + 3 = 7, against c = 10. At r = k both agree.
      m = (2 * k - r + 1) * r / 2;
      c = k * (k + 1) / 2;
    }
    nparms += m;
    estimates.nnparm(i) = m;
    estimates.nsigs += c;
    if (i == 0) estimates.nrparm1 = m;
    if (i >= 1 && base::same_text(model.kovrnd(i), "PEQ")) estimates.nrparm2 = m;
  }
  estimates.nrparm = estimates.nrparm1 + estimates.nrparm2;
  estimates.ngparm = nparms - estimates.nrparm1 - estimates.nrparm2;
  estimates.nparm = nparms;

  numbers.mfit = 0;
  for (std::int32_t i = 0; i <= krand; ++i) numbers.mfit = std::max(numbers.mfit, model.kkfit(i));
  estimates.nsigz = estimates.nsigs + usrdefcovs.naddsigs;
  // Needs mfit from the loop above: an mfit of 3 adds 6.
  if (model.anal_type <= 2) estimates.nsigz += numbers.mfit * (numbers.mfit + 1) / 2;
}

}  // namespace tarsil
