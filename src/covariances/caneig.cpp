// Canonical decomposition of a pair of covariance matrices G and E:
// G = T L T', E = T (I - L) T', with L the eigenvalues of (G + E)^-1 G.
#include <algorithm>
#include <cmath>
#include <iostream>

#include "base/format.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "units/data_scale.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil {

// Reduces G and E to one matrix T and n ratios, through two symmetric eigen-decompositions: that
// of P = G + E gives a scaling that turns P into the identity, and that of G under this scaling
// gives the ratios. get_caneig limits the ratios to the bounds held in penalties, which must be
// set before the call. caneig_lower_margin separately picks the margin, a smaller one for certain
// penalties on these ratios.
double caneig_lower_margin() {
  const PenaltiesBlock& pe = penalties;
  if (!options.penalize || !(pe.ptune > 0.0 || pe.bounds_of_factor > 0.0) || !base::same_text(pe.penchoice, "CANEIG"))
    return numbers.caneig_margin;
  if (!base::same_text(pe.pen_form, "LOGARITH") && !base::same_text(pe.pen_form, "BETAORDS"))
    return numbers.caneig_margin;
  if (!base::same_text(pe.can_form, "ORIGINAL")) return numbers.caneig_margin;
  // The minimum can only lower the margin: with a margin of 1e-4 and a zero of 1e-8 it gives 1e-7.
  return std::min(numbers.caneig_margin, 10.0 * numbers.zero);
}

// For n = 1, G = 2 and E = 6: P = 8, the ratio is 2/8 = 0.25 and T is 2.828 up to sign, so T L T'
// = 2 and T (I - L) T' = 6.
void get_caneig(std::int32_t n, const base::Vec<double>& g, const base::Vec<double>& e,
                base::Mat<double>& hh, base::Vec<double>& eigenvalues) {
  const std::int32_t nh = n * (n + 1) / 2;
  base::Vec<double> p(nh, "caneig P");
  for (std::int32_t i = 1; i <= nh; ++i) p(i) = g(i) + e(i);

  base::Vec<double> d(n, "caneig eigenvalues of P");
  base::Mat<double> v(n, n, "caneig eigenvectors of P");
  double sum = 0.0;
  std::int32_t nlow = 0;
  // P holds covariances of the records: its zeros follow the traits'
  // scale. S below is free of units and takes the built-in zeros.
  const double p_eigzer = numbers.eigzer;
  eigem(p, d, numbers.zero, p_eigzer, sum, n, v, n, nlow);
  // The floor keeps the root below real and the division by it finite when P is singular or
  // slightly indefinite.
  for (std::int32_t k = 1; k <= n; ++k)
    if (d(k) < p_eigzer) d(k) = p_eigzer;

  base::Mat<double> h(n, n, "caneig H"), r(n, n, "caneig R");
  for (std::int32_t k = 1; k <= n; ++k) {
    const double s = std::sqrt(d(k));
    for (std::int32_t i = 1; i <= n; ++i) {
      h(i, k) = v(i, k) / s;
      r(i, k) = v(i, k) * s;
    }
  }

  base::Mat<double> gf(n, n, "caneig G"), hg(n, n, "caneig H'G"), sf(n, n, "caneig S");
  half2full(g, gf, n, n);
  const double one = 1.0, zero = 0.0;
  // S = H'GH in two products; it stays symmetric, so its half is enough for eigem.
  dgemm_("T", "N", &n, &n, &n, &one, h.data(), &n, gf.data(), &n, &zero, hg.data(), &n, 1, 1);
  dgemm_("N", "N", &n, &n, &n, &one, hg.data(), &n, h.data(), &n, &zero, sf.data(), &n, 1, 1);
  base::Vec<double> sh(nh, "caneig S half");
  full2half(sf, sh, n, n);

  base::Mat<double> w(n, n, "caneig eigenvectors of S");
  eigem(sh, eigenvalues, numbers.zero, numbers.eigzer, sum, n, w, n, nlow);

  if (options.details) {
    std::cout << base::list_line("Eigenvalues of P^(-1)G");
    std::cout << base::format_of("(10f10.6)")(
        std::span<const double>(eigenvalues.data(), static_cast<std::size_t>(n)));
    std::cout << base::list_line("Eigenvectors of P^(-1)G");
    for (std::int32_t i = 1; i <= n; ++i) {
      base::Vec<double> row(n, "row");
      for (std::int32_t k = 1; k <= n; ++k) row(k) = w(i, k);
      std::cout << base::format_of("(i3,(t4,10f10.5))")(i,
                                                        std::span<const double>(row.begin(), row.end()));
    }
  }
  // Only L changes here: T T' still gives P, so what a bound adds to G it takes from E.
  for (std::int32_t k = 1; k <= n; ++k) {
    double bound = eigenvalues(k);
    if (eigenvalues(k) < penalties.ceig_min)
      bound = penalties.ceig_min;
    else if (eigenvalues(k) > penalties.ceig_max)
      bound = penalties.ceig_max;
    if (bound == eigenvalues(k)) continue;
    if (options.details) std::cout << base::list_line("canon", k, eigenvalues(k), " set to", bound);
    eigenvalues(k) = bound;
  }

  base::Mat<double> t(n, n, "caneig T");
  // T = R W, since R S R' = G and S = W L W'.
  dgemm_("N", "N", &n, &n, &n, &one, r.data(), &n, w.data(), &n, &zero, t.data(), &n, 1, 1);
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) hh(i, j) = t(i, j);
}

}  // namespace tarsil
