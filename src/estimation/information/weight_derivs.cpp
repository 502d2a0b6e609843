// Derivatives through weights that are scaled by variances of the point:
// the map from the derivatives with respect to the residual elements to
// the part of a weight variance's derivative that runs through the
// residual covariances, its use on the gradient and on the
// average-information matrix, and the checks that refuse what it does not
// cover.
#include "estimation/information/weight_derivs.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "linalg/qjroutines.h"
#include "state/datavecs.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace weight_derivs {

std::string kind() { return weightedanal.weigh_type.substr(0, 6); }

bool fixed(std::int32_t p) {
  const base::Vec<bool>& f = fixparameters.fixcovparm;
  return f.allocated() && p >= f.lbound() && p <= f.ubound() && f(p);
}

// The element (i, j) of covariance matrix k at the point whose residual
// inverses were formed last.
double point_element(std::int32_t k, std::int32_t i, std::int32_t j) {
  const base::Mat<double>& point = weightedanal.point_cov;
  const bool formed = point.allocated() && k <= point.ubound(2);
  // (A diagonal matrix holds its variances by row.)
  if (model.diagonal.allocated() && model.diagonal(k)) return i == j ? (formed ? point : model.cov)(i, k) : 0.0;
  return (formed ? point : model.cov)(ihmssf(i, j, model.kkfit(k)), k);
}

// The parameter of element (i, i) of matrix k, 0 where none.
std::int32_t diagonal_parameter(std::int32_t k, std::int32_t i) {
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    if (estimates.iparnos(1, p) == k && estimates.iparnos(2, p) == i && estimates.iparnos(3, p) == i) return p;
  return 0;
}

// The row of trait q in matrix k (as the weights read it), 0 where none.
std::int32_t trait_row(std::int32_t k, std::int32_t q) { return weight_trait_row(k, q, false); }

struct Term {
  std::int32_t to, from;  // the weight variance's parameter, the residual parameter
  double coef;
};

// The non-zero elements of the map (MACE weights), for the free weight
// variances.
std::vector<Term> map_terms() {
  std::vector<Term> terms;
  if (!weights_follow_point() || kind() != "macewt") return terms;
  const std::int32_t km = weightedanal.imace;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    const std::int32_t row = trait_row(km, t);
    if (row < 1) continue;
    const std::int32_t pt = diagonal_parameter(km, row);
    if (pt < 1 || fixed(pt)) continue;
    const double s2 = point_element(km, row, row);
    if (!(s2 > 0.0) || !std::isfinite(s2)) continue;
    for (std::int32_t e = 1; e <= estimates.nparm; ++e) {
      if (estimates.iparnos(1, e) != 0) continue;
      const std::int32_t a = estimates.iparnos(2, e), b = estimates.iparnos(3, e);
      const double share = 0.5 * ((a == t ? 1.0 : 0.0) + (b == t ? 1.0 : 0.0));
      if (share == 0.0) continue;
      const double c = share * point_element(0, a, b) / s2;
      if (c != 0.0) terms.push_back({pt, e, c});
    }
  }
  return terms;
}

// The WEIGHT line of the parameter file whose weights follow the point, as
// users wrote it.
std::string weight_line() {
  const WeightedanalBlock& w = weightedanal;
  return "WEIGHT " + std::string(base::trim_right(w.weightname)) +
         (kind() == "macewt" ? " MACE " + std::string(base::trim_right(w.macevar)) : std::string(" SD-M"));
}

// For users first: the file, the line and what to give, then why (the
// routine asking last, for those who trace it).
[[noreturn]] void refuse(const char* who, const std::string& why) {
  throw ProgrammedStop("Parameter file \"" + std::string(base::trim_right(filenames.parfile)) + "\", " + weight_line() +
                       ": the weights follow the variances of the point, and " + why +
                       "; log L itself is: maximise it with run option --powell or --simplex (" + who + ")");
}

}  // namespace weight_derivs

bool weights_follow_point() {
  if (!options.weighted) return false;
  const std::string k = weight_derivs::kind();
  return k == "macewt" || k == "sirdam";
}

std::string point_weights_refusal() {
  using namespace weight_derivs;
  if (!weights_follow_point()) return "";
  if (kind() == "sirdam")
    return "the derivatives of log L and the average-information matrix do not take the dependence of the "
           "sire-dam weights on the sire, dam and residual variances; AI-REML is not available for this "
           "weighting";
  if (options.randreg || model.anal_type < 1 || model.anal_type > 2)
    return "derivatives under random regression are not available";
  if (residualvars.peq_model) return "derivatives with a PEQ effect carried by the residuals are not available";
  if (model.rr_resteps > 1) return "derivatives with a residual variance function are not available";
  for (std::int32_t k : {0, weightedanal.imace}) {
    const bool canonical = estimates.para_form.allocated() && base::same_text(estimates.para_form(k), "CanonDec");
    if (model.krfit(k) < model.kkfit(k) || canonical)
      return "derivatives where matrix \"" + std::string(base::trim_right(model.krandom(k))) +
             "\" is fitted at reduced rank or by its canonical decomposition are not available";
  }
  for (const Term& t : map_terms())
    if (fixed(t.from))
      return "the residual parameter " + std::to_string(t.from) + " is held fixed while variance parameter " +
             std::to_string(t.to) + ", which scales the weights, is estimated; not available";
  return "";
}

void check_point_weights(const char* who) {
  const std::string why = point_weights_refusal();
  if (!why.empty()) weight_derivs::refuse(who, why);
}

void add_weight_path_gradient(base::Vec<double>& g) {
  using namespace weight_derivs;
  const std::vector<Term> terms = map_terms();
  if (terms.empty()) return;
  const base::Vec<double> g0 = g;
  for (const Term& t : terms) g(t.to) += t.coef * g0(t.from);
}

void add_weight_path_info(base::Vec<double>& h) {
  using namespace weight_derivs;
  const std::vector<Term> terms = map_terms();
  if (terms.empty()) return;
  const std::int32_t n = estimates.nparm;
  base::Mat<double> full(n, n, "weight path info");
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) full(i, j) = h(ihmssf(i, j, n));
  // Rows: T H, then columns: (T H) T'.
  base::Mat<double> rows = full;
  for (const Term& t : terms)
    for (std::int32_t j = 1; j <= n; ++j) rows(t.to, j) += t.coef * full(t.from, j);
  base::Mat<double> both = rows;
  for (const Term& t : terms)
    for (std::int32_t i = 1; i <= n; ++i) both(i, t.to) += t.coef * rows(i, t.from);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) h(ihmssf(i, j, n)) = both(i, j);
}

double point_residual_factor(std::int32_t i) {
  using namespace weight_derivs;
  if (!weights_follow_point() || kind() != "macewt") return 1.0;
  const std::int32_t row = trait_row(weightedanal.imace, datavecs.ynq(i));
  if (row < 1) return 1.0;
  return point_element(weightedanal.imace, row, row) / weightedanal.weight(i);
}

void refuse_em_with_point_weights() {
  if (!weights_follow_point()) return;
  // AI-REML where it takes such weights, else the maximisers by log L
  // alone (a random regression, which every social layout is).
  const bool ai = point_weights_refusal().empty();
  throw ProgrammedStop(
      "EM and PX-EM rounds are not available with weights scaled by variances of the point (\"" +
      weightedanal.weigh_type +
      "\"): their residual step holds the weights fixed, which is no EM step when the weights depend on the "
      "variances; " +
      std::string(ai ? "use AI-REML (run option --aireml)" : "use run option --powell or --simplex"));
}

}  // namespace tarsil
