// Canonical-decomposition starting values: a pair of covariance matrices
// enters the parameter vector as its canonical eigenvalues and the
// transformation matrix.
#include <cmath>
#include <iostream>
#include <span>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil::covs2pv {

void place_canon(std::int32_t n, const base::Vec<double>& lambda, const base::Mat<double>& tt) {
  // (The lower end by the lower margin of the penalty and factor,
  // caneig_lower_margin: a continued maximum below 0.0001 stays.)
  const double small = numbers.caneig_margin, low = caneig_lower_margin();
  const std::int32_t base_pos = estimates.npreres;
  const std::string& form = penalties.can_form;
  const std::string prefix = form == "ORIGINAL" ? "CEIG" : form == "LOGARITH" ? "LEIG" : "TEIG";
  for (std::int32_t i = 1; i <= n; ++i) {
    double x = lambda(i);
    if (x < low) x = 1.01 * low;
    if (x > 1.0 - small) x = 1.0 - 1.01 * small;
    double p = x;
    if (form == "LOGARITH") {
      p = std::log(x);
    } else if (form == "LOGISTIC") {
      p = std::log(x / (1.0 - x));
    }
    estimates.parvec(base_pos + i) = p;
    estimates.parnames(base_pos + i) = component_name(prefix, 'Q', {i});
  }
  for (std::int32_t i = 1; i <= n; ++i) {
    for (std::int32_t j = 1; j <= n; ++j) {
      const std::int32_t pos = base_pos + n + (i - 1) * n + j;
      estimates.parvec(pos) = tt(j, i);
      estimates.parnames(pos) = component_name("CTRA", 'Q', {i, j});
    }
  }
}

void covs2canon() {
  const std::int32_t n = numbers.mfit;
  if (options.details)
    std::cout << " Canonical decomposition of the covariance matrices (penalty form " << penalties.pen_form
              << ", canonical form " << penalties.can_form << ")\n";
  if (!penalties.caneig.allocated()) {
    try {
      penalties.caneig.allocate(1, n);
    } catch (const ProgrammedStop&) {
      internal_fault("alloc caneig");
    }
  }
  // The second matrix of the pair: the residual, or under random
  // regression the second random effect, which such a model must have.
  const std::int32_t second = options.randreg ? 2 : 0;
  const std::string where = "Parameter file \"" + std::string(base::trim_right(filenames.parfile)) +
                            "\", its PENALTY line of canonical eigenvalues (CANEIG, KANEIG)";
  if (second > numbers.krand)
    throw ProgrammedStop(where + ": a random regression model needs two random effects for it, the model has " +
                         std::to_string(numbers.krand) +
                         "\n ... the eigenvalues are those of the first random effect's matrix against the second's: "
                         "give two random effects, or leave the penalty out");
  const std::int32_t len = n * (n + 1) / 2;
  for (std::int32_t k : {1, second}) {
    if (model.kkfit(k) != n)
      throw ProgrammedStop(where + ": the covariance matrices of " +
                           (k == 0 ? std::string("the residual")
                                  : model.krandom.allocated() && k <= model.krandom.ubound()
                                      ? "\"" + std::string(base::trim_right(model.krandom(k))) + "\""
                                      : "random effect " + std::to_string(k)) +
                           " (order " + std::to_string(model.kkfit(k)) + ") and of the largest order (" +
                           std::to_string(n) + ") differ" +
                           "\n ... the penalty takes the first random effect's matrix against " +
                           (second == 0 ? "the residual's" : "the second random effect's") +
                           ", both of one order: give them the same order, or leave the penalty out");
  }
  base::Mat<double> tt(n, n, "tt");
  base::Vec<double> g(1, len, "caneig g"), e(1, len, "caneig e");
  for (std::int32_t i = 1; i <= len; ++i) {
    g(i) = model.cov(i, 1);
    e(i) = model.cov(i, second);
  }
  get_caneig(n, g, e, tt, penalties.caneig);
  estimates.npreres = options.randreg ? estimates.nrparm1 : 0;
  // The scale of the eigenvalues: that of the PENALTY line, or themselves
  // where the estimation of the factor in hand took them so.
  PenaltiesBlock& pe = penalties;
  if (pe.can_form_given.empty()) pe.can_form_given = pe.can_form;
  pe.can_form = pe.eigenvalues_as_themselves ? std::string("ORIGINAL") : pe.can_form_given;
  place_canon(n, penalties.caneig, tt);
}

}  // namespace tarsil::covs2pv
