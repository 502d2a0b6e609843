// Pivoted Cholesky factorisation of the average-information matrix that
// finds the parameters without information.
#include "estimation/maximisers/check_hmatrix.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>

#include "base/screen_copy.h"
#include "base/format.h"
#include "covariances/covparams.h"
#include "covariances/data_scale.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

// Decides which parameters are free, keeping the answer in the shared derivs block: fixpar marks
// the held ones, fixpos gives a free parameter's place among the free, vixpos maps that place back
// and nparm2 counts them. check_hmatrix resets this state and fills it from the pivots of a
// working copy, so hmat stays as it was. hold_at_pivot_limit must run after it, because it only
// adds holds to the marks already there, and then has number_free_parameters rebuild the numbering
// from fixpar.
void check_hmatrix(std::int32_t n, const base::Vec<double>& hmat, const base::Vec<double>& qq) {
  const std::int32_t npp = n * (n + 1) / 2;
  base::Vec<double> ww(1, std::max(npp, 1), "ww");
  for (std::int32_t i = 1; i <= npp; ++i) ww(i) = hmat(i);
  // Per unit of each parameter, so that the pivots meet the operational
  // zero on the same footing whatever the scale of the traits.
  if (!unit_scales())
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) ww(ihmssf(i, j, n)) *= parameter_unit(i) * parameter_unit(j);
  base::Vec<std::int32_t> index(1, std::max(n, 1), "index");
  base::Vec<double> dia(1, std::max(n, 1), "dia");
  for (std::int32_t i = 1; i <= n; ++i) {
    index(i) = i;
    // Taken from hmat before any scaling or elimination; it serves the detail lines only, while
    // the pivots come from ww.
    dia(i) = hmat(ihmii(i, n));
  }
  for (std::int32_t i = 1; i <= n; ++i) {
    derivs.fixpar(i) = true;
    derivs.fixpos(i) = 0;
  }
  derivs.nparm2 = 0;

  static const base::Format pivot_line("(a,i5,2x,a,f16.6)");
  static const base::Format small_line("(a,g13.6,i5,a,i5)");
  for (std::int32_t k = 1; k <= n; ++k) {
    double pivot = -1e10;
    std::int32_t ipiv = 0;
    for (std::int32_t i = k; i <= n; ++i) {
      const double pp = ww(ihmii(index(i), n));
      // A NaN diagonal fails this comparison, so ipiv stays 0 when nothing else is left. Among
      // equal diagonals the last one wins.
      if (pp >= pivot) {
        pivot = pp;
        ipiv = i;
      }
    }
    if (ipiv == 0) {
      std::ostringstream values;
      for (std::int32_t i = 1; i <= npp; ++i) values << base::list_line(ww(i));
      {
        const base::ScreenOnly screen_only;  // the log gets them after its date line
        std::cout << base::list_line("Routine CHECK_HMATRIX: no suitable pivot") << values.str();
      }
      open_trzlog(99);
      log_unit() << base::list_line("Routine CHECK_HMATRIX: no suitable pivot") << values.str();
      stoptarsil();
    }
    if (ipiv != k) std::swap(index(k), index(ipiv));
    const std::int32_t irow = index(k);
    if (pivot < numbers.zero) {
      // Early stop: the parameters without a pivot are released unless they
      // are zero or held at their starting values.
      if (pivot != 0.0 || options.details)
        std::cout << small_line("AI matrix: Found pivot less than \"zero\" ...", pivot, k, " of", n);
      // The count so far followed the order of the pivots; it restarts so that the free parameters
      // are numbered in parameter order.
      derivs.nparm2 = 0;
      for (std::int32_t i = 1; i <= n; ++i) {
        if (options.details)
          std::cout << base::list_line(i, index(i), derivs.fixpar(i), "parm", qq(i), "dia", dia(i));
        const bool held = fixparameters.fixcovparm.allocated() && fixparameters.fixcovparm(i);
        if (!held && derivs.fixpar(i) && qq(i) != 0.0) derivs.fixpar(i) = false;
        if (!derivs.fixpar(i)) {
          ++derivs.nparm2;
          derivs.fixpos(i) = derivs.nparm2;
          derivs.vixpos(derivs.nparm2) = i;
        }
      }
      if (options.details) std::cout << base::list_line("subset of parameters =", derivs.nparm2, n);
      return;
    }
    if (options.details) std::cout << pivot_line("AI", k, "pivot =", pivot);
    derivs.fixpar(irow) = false;
    ++derivs.nparm2;
    pivot = std::sqrt(pivot);
    ww(ihmii(irow, n)) = pivot;
    // Only rows not yet used as pivots change. The division must come before the inner loop, which
    // needs the scaled elements of every j up to i. With diagonals 4 and 1 and 2 between them, the
    // first pivot becomes 2, the element 2 / 2 = 1, and the second diagonal 1 - 1 * 1 = 0, so no
    // information is left for it.
    for (std::int32_t i = k + 1; i <= n; ++i) {
      const std::int32_t jrow = index(i);
      ww(ihmssf(irow, jrow, n)) /= pivot;
      for (std::int32_t j = k + 1; j <= i; ++j) {
        const std::int32_t krow = index(j);
        ww(ihmssf(jrow, krow, n)) -= ww(ihmssf(irow, jrow, n)) * ww(ihmssf(irow, krow, n));
      }
    }
  }
  for (std::int32_t m = 1; m <= n; ++m) {
    derivs.vixpos(m) = m;
    derivs.fixpar(m) = false;
  }
  derivs.nparm2 = n;
}

std::int32_t hold_at_pivot_limit(std::int32_t n, const base::Vec<double>& der1, const base::Vec<double>& qq) {
  std::int32_t held = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (derivs.fixpar(i) || !diagonal_at_pivot_limit(i)) continue;
    // On the log scale the limit is a floor; on the natural scale the
    // magnitude is held at it, whatever the sign.
    const double outward = estimates.parlogs(i) || qq(i) >= 0.0 ? -der1(i) : der1(i);
    // A derivative of 0 or NaN leaves the parameter free. On the natural scale, a value of -0.3
    // with derivative 0.5 gives outward 0.5 and is held, since a rise would shrink its magnitude;
    // with derivative -0.5 it may move away.
    if (!(outward > 0.0)) continue;
    derivs.fixpar(i) = true;
    ++held;
    if (options.details) std::cout << base::list_line("held at the pivot limit: parameter", i, qq(i), der1(i));
  }
  if (held == 0) return 0;
  number_free_parameters(n);
  return held;
}

// Depends on fixpar alone, so it can be repeated after any change of the marks. Marks of free,
// held, free give fixpos 1, 0, 2, vixpos 1, 3 and nparm2 2; entries of vixpos beyond nparm2 keep
// old values.
void number_free_parameters(std::int32_t n) {
  derivs.nparm2 = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    derivs.fixpos(i) = 0;
    if (derivs.fixpar(i)) continue;
    ++derivs.nparm2;
    derivs.fixpos(i) = derivs.nparm2;
    derivs.vixpos(derivs.nparm2) = i;
  }
}

}  // namespace tarsil
