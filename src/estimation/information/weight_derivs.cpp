// Derivatives through weights that are scaled by variances of the point:
// the map from the derivatives with respect to the residual elements to
// the part of a weight variance's derivative that runs through the
// residual covariances, its use on the gradient and on the
// average-information matrix, and the checks that refuse what it does not
// cover.
#include "estimation/information/weight_derivs.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "linalg/blas_lapack.h"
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
#include "units/data_scale.h"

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

// The element (i, j) of matrix k in covs (point_matrices' layout).
double element_of(const base::Mat<double>& covs, std::int32_t k, std::int32_t i, std::int32_t j) {
  if (model.diagonal.allocated() && model.diagonal(k)) return i == j ? covs(i, k) : 0.0;
  return covs(ihmssf(i, j, model.kkfit(k)), k);
}

// The map where the parameters are the elements of the factors of the
// matrices (the factor form): the derivatives come by those elements, and
// the map goes through them. With a_t(p) the slope of s2_t (trait t's
// variance in the matrix of the weights) in parameter p, and v_t the
// direction of the residual's parameters that moves R0 by
// (E_tt R0 + R0 E_tt) / 2 (the residual's part of the slope of s2_t, R0
// scaled on row and column t by the root of s2_t's change), the slope of
// log L in p takes sum_t a_t(p) (v_t' g) / s2_t, g the slopes with the
// weights held: terms a_t(p) v_t(q) / s2_t from q to p. The slopes of the
// matrices in the parameters come by central differences of the matrices
// of the point (exact for the elements of a factor, which the matrices are
// quadratic in, but for rounding: steps of 1e-4 of the element, or of a
// hundredth of the largest of its matrix, 1e-8 relative at worst); v_t by
// least squares on the residual's slopes (exact: the free elements of the
// residual's factor span every direction that keeps its elements held at
// zero, which this one does).
std::vector<Term> factor_map_terms() {
  std::vector<Term> terms;
  const std::int32_t km = weightedanal.imace;
  const auto& e = estimates;
  const std::int32_t n = e.nparm;
  // (The point whose residual inverses were formed last, whose variances
  // the weights took.)
  const base::Vec<double>& point = weightedanal.point_x;
  if (!point.allocated() || point.size() < n) return terms;
  base::Vec<double> x = point;
  base::Mat<double> covs("weight path point");
  point_matrices(x, covs);
  // The largest element of each matrix's parameters, for the steps.
  std::vector<double> largest(static_cast<std::size_t>(numbers.krand + 1), 0.0);
  for (std::int32_t p = 1; p <= n; ++p) {
    const std::int32_t k = e.iparnos(1, p);
    if (k >= 0 && k <= numbers.krand)
      largest[static_cast<std::size_t>(k)] = std::max(largest[static_cast<std::size_t>(k)], std::abs(x(p)));
  }
  const std::int32_t nr = model.kkfit(0);
  std::vector<std::int32_t> res;                 // the residual's free parameters
  std::vector<std::vector<double>> jr;          // their slopes of R0, by element (a <= b)
  std::vector<std::pair<std::int32_t, std::vector<double>>> at;  // the weights' matrix: p, slopes a_t(p)
  for (std::int32_t p = 1; p <= n; ++p) {
    const std::int32_t k = e.iparnos(1, p);
    if (fixed(p) || (k != 0 && k != km)) continue;
    const double big = largest[static_cast<std::size_t>(k)];
    const double step = std::max(1e-4 * std::abs(x(p)), 1e-6 * big);
    const double h = step > 0.0 ? step : 1e-6;
    base::Mat<double> up("weight path up"), down("weight path down");
    base::Vec<double> y = x;
    y(p) = x(p) + h;
    point_matrices(y, up);
    y(p) = x(p) - h;
    point_matrices(y, down);
    if (k == 0) {
      std::vector<double> col;
      for (std::int32_t a = 1; a <= nr; ++a)
        for (std::int32_t b = a; b <= nr; ++b) col.push_back((element_of(up, 0, a, b) - element_of(down, 0, a, b)) / (2.0 * h));
      res.push_back(p);
      jr.push_back(std::move(col));
    }
    if (k == km) {
      std::vector<double> slopes(static_cast<std::size_t>(numbers.nq), 0.0);
      for (std::int32_t t = 1; t <= numbers.nq; ++t) {
        const std::int32_t row = trait_row(km, t);
        if (row >= 1) slopes[static_cast<std::size_t>(t - 1)] = (element_of(up, km, row, row) - element_of(down, km, row, row)) / (2.0 * h);
      }
      at.emplace_back(p, std::move(slopes));
    }
  }
  const int m = static_cast<int>(res.size());
  if (m == 0 || at.empty()) return terms;
  // The normal equations J'J of the residual's slopes, factorised once.
  std::vector<double> jj(static_cast<std::size_t>(m) * static_cast<std::size_t>(m), 0.0);
  const std::size_t ne = jr[0].size();
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b)
      for (std::size_t c = 0; c < ne; ++c)
        jj[static_cast<std::size_t>(b) * static_cast<std::size_t>(m) + static_cast<std::size_t>(a)] +=
            jr[static_cast<std::size_t>(a)][c] * jr[static_cast<std::size_t>(b)][c];
  int info = 0;
  dpotrf_("L", &m, jj.data(), &m, &info, 1);
  if (info != 0) return terms;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    const std::int32_t row = trait_row(km, t);
    if (row < 1) continue;
    const double s2 = element_of(covs, km, row, row);
    if (!(s2 > 0.0) || !std::isfinite(s2)) continue;
    // dR_t: R0 scaled on row and column t by a half.
    std::vector<double> v(static_cast<std::size_t>(m), 0.0);
    std::size_t c = 0;
    for (std::int32_t a = 1; a <= nr; ++a)
      for (std::int32_t b = a; b <= nr; ++b, ++c) {
        const double d = 0.5 * ((a == t ? 1.0 : 0.0) + (b == t ? 1.0 : 0.0)) * element_of(covs, 0, a, b);
        if (d == 0.0) continue;
        for (int q = 0; q < m; ++q) v[static_cast<std::size_t>(q)] += jr[static_cast<std::size_t>(q)][c] * d;
      }
    const int one = 1;
    dpotrs_("L", &m, &one, jj.data(), &m, v.data(), &m, &info, 1);
    if (info != 0) continue;
    for (const auto& [to, slopes] : at) {
      const double a = slopes[static_cast<std::size_t>(t - 1)];
      if (a == 0.0) continue;
      for (int q = 0; q < m; ++q)
        if (v[static_cast<std::size_t>(q)] != 0.0) terms.push_back({to, res[static_cast<std::size_t>(q)], a * v[static_cast<std::size_t>(q)] / s2});
    }
  }
  return terms;
}

// The non-zero elements of the map (MACE weights), for the free weight
// variances.
std::vector<Term> map_terms() {
  std::vector<Term> terms;
  if (!weights_follow_point() || kind() != "macewt") return terms;
  if (given_point_in_factor_form()) return factor_map_terms();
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

bool weights_follow_a_joint_matrix() {
  if (!weights_follow_point() || weight_derivs::kind() != "macewt") return false;
  const std::int32_t k = weightedanal.imace;
  return k >= 1 && k <= numbers.krand && model.kkfit(k) >= 2 && !(model.diagonal.allocated() && model.diagonal(k));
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
  const std::int32_t q = datavecs.ynq(i);
  const std::int32_t row = trait_row(weightedanal.imace, q);
  if (row < 1) return 1.0;
  // The weight is relative to the trait's variance in its own units, as
  // the equations take it (scale_obs): the factors of records of two traits
  // stand in the ratio of those variances, not of the standard ones.
  return mace_variance_for_weights(point_element(weightedanal.imace, row, row), q, row) / weightedanal.weight(i);
}

void refuse_em_with_point_weights() {
  if (!weights_follow_point()) return;
  // AI-REML where it takes such weights, else the maximisers by log L
  // alone (a random regression, which every social layout is).
  // (Reached under --dare, which keeps the rounds: elsewhere the run gives
  // them way to AI-REML before it starts, main/tweaks.cpp.)
  const bool ai = point_weights_refusal().empty();
  throw ProgrammedStop("Parameter file \"" + std::string(base::trim_right(filenames.parfile)) + "\", " +
                       weight_derivs::weight_line() +
                       ": EM and PX-EM rounds are not available with weights that follow the variances of the point: "
                       "their residual step holds the weights fixed, which is no EM step when the weights depend on "
                       "the variances; " +
                       std::string(ai ? "use AI-REML (run option --aireml)" : "use run option --powell or --simplex"));
}

}  // namespace tarsil
