// Basis-function values of random regressions: powers, Legendre
// polynomials, identity and constant bases.
#include "randreg/phimatrix.h"

#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "randreg/legendre.h"
#include "services/trzroutines.h"

namespace tarsil::phibasis {

namespace {

std::int32_t level_count(std::span<const std::int32_t> levels) {
  return static_cast<std::int32_t>(levels.size());
}

[[noreturn]] void not_yet(const char* basis) {
  throw ProgrammedStop(std::string("random regression basis \"") + basis +
                       "\" is not yet available in this version of TARSIL");
}

}  // namespace

void powers(std::int32_t mxfit, std::span<const std::int32_t> levels, base::Mat<double>& phi) {
  const std::int32_t nlev = level_count(levels);
  for (std::int32_t l = 1; l <= nlev; ++l) {
    const double t = levels[static_cast<std::size_t>(l - 1)];
    double v = 1.0;
    for (std::int32_t j = 1; j <= mxfit; ++j) {
      phi(l, j) = v;
      v = v * t;
    }
  }
}

void legendre(std::int32_t ivar, std::int32_t mxfit, std::span<const std::int32_t> levels,
              base::Mat<double>& phi) {
  const std::int32_t nlev = level_count(levels);
  if (nlev < 1 || mxfit < 1) return;
  const double tmin = levels.front();
  const double tmax = levels.back();
  if (nlev == 1 && mxfit > 1) {
    // No range to standardise over: every polynomial would be a constant.
    std::cout << base::list_line("phi mat: Legendre polynomials need more than one level of the control variable")
              << base::list_line("control variable, no. of levels, order of fit =", ivar, nlev, mxfit);
    std::cout.flush();
    stoptarsil();
  }
  const double scale = nlev == 1 ? 0.0 : 2.0 / (tmax - tmin);
  std::vector<double> xvec(static_cast<std::size_t>(mxfit));
  for (std::int32_t l = 1; l <= nlev; ++l) {
    const double x = scale * (levels[static_cast<std::size_t>(l - 1)] - tmin) - 1.0;
    legendre_pols(x, mxfit, xvec);
    for (std::int32_t j = 1; j <= mxfit; ++j) phi(l, j) = xvec[static_cast<std::size_t>(j - 1)];
  }
}

void identity(std::int32_t ivar, std::int32_t mxfit, std::span<const std::int32_t> levels,
              base::Mat<double>& phi) {
  const std::int32_t nlev = level_count(levels);
  if (mxfit < nlev) {
    std::cout << base::list_line("phi mat: identity", mxfit, ivar, nlev);
    std::cout.flush();
    stoptarsil();
  }
  for (std::int32_t l = 1; l <= nlev; ++l) phi(l, l) = 1.0;
}

void constant(std::int32_t mxfit, std::span<const std::int32_t> levels, base::Mat<double>& phi) {
  const std::int32_t nlev = level_count(levels);
  for (std::int32_t l = 1; l <= nlev; ++l) {
    for (std::int32_t j = 1; j <= mxfit; ++j) phi(l, j) = 1.0;
  }
}

void evaluate(std::int32_t code, std::int32_t degree, std::int32_t ivar, std::int32_t mxfit,
              std::span<const std::int32_t> levels, base::Mat<double>& phi) {
  (void)degree;
  switch (code) {
    case code_identity: identity(ivar, mxfit, levels, phi); return;
    case code_powers: powers(mxfit, levels, phi); return;
    case code_legendre: legendre(ivar, mxfit, levels, phi); return;
    case code_constant: constant(mxfit, levels, phi); return;
    case code_bsplines: not_yet("BSP");
    case code_tpf: throw ProgrammedStop("tpf splines not yet");
    case code_eigen: not_yet("EIG");
    case code_user: not_yet("USR");
    default: internal_fault("error phi");
  }
}

}  // namespace tarsil::phibasis
