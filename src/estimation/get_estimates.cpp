// The estimation driver: the first evaluation at the starting values and
// the road of the search type.
#include "estimation/get_estimates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/residualcovs.h"
#include "estimation/likelihood.h"
#include "estimation/maximisers.h"
#include "main/trzroutines.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil {

namespace get_estimates_internal {

void invalid_start() {
  const std::int32_t mfit = numbers.mfit;
  base::Mat<double> w(mfit, mfit, "invalid start factor"), m(mfit, mfit, "invalid start matrix");
  std::cout << base::list_line("invalid_start");
  MessageBuffer& errl = errorlines.errl;
  static const base::Format value_line("(i4,2x,a,f25.10)");
  std::int32_t last = 0;
  // Lines past the 125 of the buffer are not made.
  auto put = [&](const std::string& text) {
    if (last < MessageBuffer::nlines) errl.set(++last, text);
  };
  put(base::list_line("Invalid code returned when trying to compute log L for"));
  put(base::list_line("starting values - something has gone drastically wrong!"));
  put(base::list_line("Vector of parameters:"));
  for (std::int32_t i = 1; i <= estimates.nparm; ++i)
    put(value_line(i, base::pad(estimates.parnames(i), 14), estimates.parvec(i)));
  put(base::list_line("Residual covariance components:"));
  bool bad = false;
  rinverse(estimates.parvec, estimates.nparm, 0, bad);
  for (std::int32_t i = 1; i <= estimates.nrparm; ++i)
    put(value_line(i, base::pad(estimates.covnames(i), 14), residualvars.varvecres(i)));
  estimates.mestep = 1;
  std::int32_t ipos = estimates.nrparm;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (base::same_text(model.kovrnd(k), "PEQ")) continue;
    bool invalid = false;
    parvec2covs(estimates.parvec, k, ipos, mfit, w, invalid);
    const std::string& form = estimates.para_form(k);
    if (base::same_text(form, "Variance") || base::same_text(form, "Cholesky")) {
      for (std::int32_t j = 1; j <= mfit; ++j)
        for (std::int32_t i = 1; i <= mfit; ++i) {
          double s = 0.0;
          for (std::int32_t l = 1; l <= mfit; ++l) s += w(i, l) * w(j, l);
          m(i, j) = s;
        }
    } else {
      m = w;
    }
    put(base::list_line("Covariance components for random effect:", k));
    if (invalid) put(base::list_line(" Invalid flag returned for this matrix "));
    const std::int32_t q = model.kkfit(k);
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        if (model.diagonal(k) && j != i) continue;
        put(base::list_line(i, j, m(i, j)));
      }
  }
  write_errlines(1, last, true);
  throw ProgrammedStop("invalid_start");  // not reached: write_errlines stops the run
}

}  // namespace get_estimates_internal

void get_estimates() {
  // The copies of the factor for parameter-expanded EM (nothing to do
  // without it).
  if (options.pxem && !options.principal) set_f4px();
  const std::int32_t type = maximise.search_type;
  const std::int32_t option = type == 0 ? 0 : 1;
  likelihoods.lcall = 0;
  double fvalue = 0.0, xlike = 0.0;
  loglike(estimates.parvec, estimates.nparm, fvalue, xlike, option);
  if (std::abs(fvalue - 1e36) < 0.1) get_estimates_internal::invalid_start();

  maximise.converged = false;
  options.serrors = false;
  options.aireml = false;
  maximise.fakeconv = false;
  maximise.cchanges.fill(0.0);
  if (estimates.parlogs.allocated()) estimates.parlogs.fill(false);
  aireml_terms.alpha = 1.0;
  derivs.nparm2 = estimates.nparm;
  aireml_terms.tau = 0.0;
  std::int32_t iter = 0;
  if ((type == 1 || type == 6) && maximise.aireml_its == 0)
    maximise.aireml_its = std::max(10, static_cast<std::int32_t>(1.4 * estimates.nparm));
  aireml_terms.myjacob = options.randreg ? "spsjacob" : "newjacob";

  if (type == 0) {
    std::cout << base::list_line("Single log L evaluation:", xlike);
    writebestpoint(-1, 0);
    tarsildone();
  }
  // The other roads: their maximisers, the restarts from the best point,
  // the final evaluation and the final average-information matrix are not
  // built yet; the run stops at the first maximiser of the road.
  bool converged = false;
  switch (type) {
    case 1:
    case 8:
      ai_reml(maximise.aireml_its, iter, xlike);
      break;
    case 2:
    case 10:
      simplex(fvalue, estimates.parvec, estimates.nparm);
      break;
    case 3:
    case 9:
      powell(fvalue, estimates.parvec, estimates.nparm, maximise.powell_its, converged);
      break;
    case 5:
    case 6:
      em_algorithm(maximise.pxem_its, iter, xlike, 2.0);
      break;
    default:
      break;
  }
  throw ProgrammedStop("\"get_estimates\" is not yet available in this version of TARSIL (search type " +
                       std::to_string(type) + ")");
}

}  // namespace tarsil
