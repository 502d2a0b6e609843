// Covariance matrix from its parameters, and correlations from covariances.
#include "estimation/likelihood/covforms.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/text.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"

namespace tarsil {

void varpar2var(std::string_view pform, std::int32_t n, const base::Mat<double>& x, base::Mat<double>& v) {
  if (base::same_text(pform, "Variance") || base::same_text(pform, "Cholesky")) {
    // x x' over the whole matrix, through a temporary so that v may be x.
    base::Mat<double> t(std::max(n, 0), std::max(n, 0), "varpar2var");
    for (std::int32_t k = 1; k <= n; ++k)
      for (std::int32_t t1 = 1; t1 <= n; ++t1) {
        double s = 0.0;
        for (std::int32_t l = 1; l <= n; ++l) s += x(t1, l) * x(k, l);
        t(t1, k) = s;
      }
    for (std::int32_t k = 1; k <= n; ++k)
      for (std::int32_t t1 = 1; t1 <= n; ++t1) v(t1, k) = t(t1, k);
  } else if (base::same_text(pform, "Original")) {
    for (std::int32_t k = 1; k <= n; ++k)
      for (std::int32_t t1 = 1; t1 <= n; ++t1) v(t1, k) = x(t1, k);
  }
}

void cov2cor(base::Mat<double>& c, double tol, std::int32_t n, std::int32_t ndim) {
  (void)ndim;
  // The test on a product of two variances is relative to the scale of the
  // matrix (its largest variance), so that a matrix of small variances in
  // the units of its traits is as valid as any other.
  double scale = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) scale = std::max(scale, std::fabs(c(i, i)));
  const double limit = tol * scale * scale;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i + 1; j <= n; ++j) {
      const double p = c(i, i) * c(j, j);
      if (!(p > 0.0) || p < limit) {
        MessageBuffer& errl = errorlines.errl;
        errl.put(1, "\"COV2COR\": Error calculating correlation matrix");
        errl.set(2, base::list_line("Variance zero or negative?", i, j, c(i, i), c(j, j)));
        write_errlines(1, 2, true);
      }
      c(j, i) = c(j, i) / std::sqrt(p);
      c(i, j) = c(j, i);
    }
  for (std::int32_t i = 1; i <= n; ++i) c(i, i) = 1.0;
}

}  // namespace tarsil
