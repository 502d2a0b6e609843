// Repair of a residual covariance matrix that is not positive definite,
// keeping the elements that are exactly zero at zero.
#include "covariances/modify_sigma.h"

#include <cstdint>

#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"

namespace tarsil {

void modify_sigma(double zero, double small, base::Vec<double>& w, std::int32_t n, bool& changed,
                  bool& failed) {
  changed = false;
  failed = false;
  if (n < 1) return;
  base::Vec<double> eig(n, "modify_sigma eigenvalues");
  base::Mat<double> vv(n, n, "modify_sigma eigenvectors");
  double sum = 0.0;
  std::int32_t ineg = 0;
  eigem(w, eig, zero, small, sum, n, vv, n, ineg);
  for (std::int32_t itry = 0;;) {
    for (std::int32_t k = 1; k <= n; ++k)
      if (eig(k) < small) {
        eig(k) = small;
        changed = true;
      }
    if (!changed) return;
    // Rebuild from the raised eigenvalues; elements that are zero stay zero.
    std::int32_t ij = 0;
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) {
        ++ij;
        if (w(ij) == 0.0) continue;
        double xx = 0.0;
        for (std::int32_t k = 1; k <= n; ++k) xx += vv(i, k) * vv(j, k) * eig(k);
        w(ij) = xx;
      }
    eigem(w, eig, zero, small, sum, n, vv, n, ineg);
    ++itry;
    if (ineg <= 0 || itry >= 3) break;
  }
  // Eigenvalues lifted to the floor come back from the rebuild a rounding
  // error below it; only one well below it (as a variance held at zero
  // gives) means that no repair was found.
  if (ineg > 0 && eig(n) < 0.5 * small) {
    failed = true;
    errorlines.errl.put(1, "Unable to find p.d. residual covariance matrix");
    errorlines.errl.put(2, "   for given pattern of elements fixed at zero");
    write_errlines(1, 2, false);
  }
}

}  // namespace tarsil
