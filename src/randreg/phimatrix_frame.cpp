// The frame of the basis-function matrices: random-regression effects
// grouped into shared matrices, which are allocated, filled by their basis
// and masked where they are not zero.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>

#include "base/array.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "randreg/legendre.h"
#include "randreg/phimatrix.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/means.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "units/data_scale.h"

namespace tarsil {

namespace {

// Writes a basis-function file; a file that cannot be opened or written
// stops the run with its name.
void write_basis_file(const std::string& name, const std::string& text) {
  // Under a temporary name, put in place whole.
  try {
    base::TextOutFile out(name);
    out << text;
    out.commit();
  } catch (const ProgrammedStop&) {
    errorlines.errl.put(1, "Error open file for output of basis function " + name);
    write_errlines(1, 1, true);
    stoptarsil();
  }
}

// Whether a matrix of one common variance takes basis iphi: its functions
// then share the unit 1, the variance being the same number for each.
bool common_variance_basis(std::int32_t iphi) {
  if (!model.diagon1.allocated()) return false;
  for (std::int32_t k = 1; k <= numbers.krand && k <= model.diagon1.ubound(); ++k)
    if (model.kkmeta(k) == iphi && model.diagon1(k)) return true;
  return false;
}

// The unit of each function of basis iphi (phimat.function_unit) on the
// levels of its control variable: the powers of the control variable over
// its largest value to their power, each user's function over the root of
// the mean of its squares over the levels (not the genotypes of the marker
// effect of an SNP-BLUP run, whose markers share one unit).
void set_function_units(std::int32_t iphi, std::int32_t code, std::int32_t mxfit, std::span<const std::int32_t> levels) {
  if (means.units_at_one || levels.empty()) return;
  const base::Mat<double>& p = phimat.phi(iphi);
  if (code == phibasis::code_powers) {
    double c = 0.0;
    for (const std::int32_t t : levels) c = std::max(c, std::abs(static_cast<double>(t)));
    if (!(c > 0.0)) return;
    for (std::int32_t j = 1; j <= mxfit; ++j) phimat.function_unit(j, iphi) = std::pow(c, j - 1);
  } else if (code == phibasis::code_user && !options.snpblup && !common_variance_basis(iphi)) {
    for (std::int32_t j = 1; j <= mxfit; ++j) {
      double ss = 0.0;
      for (std::size_t l = 1; l <= levels.size(); ++l) ss += p(static_cast<base::index_t>(l), j) * p(static_cast<base::index_t>(l), j);
      const double u = std::sqrt(ss / static_cast<double>(levels.size()));
      if (u > 0.0 && std::isfinite(u)) phimat.function_unit(j, iphi) = u;
    }
  }
}

}  // namespace

void phimatrix() {
  const std::int32_t krand = std::max(numbers.krand, 0);
  if (phimat.kkphi.allocated()) internal_fault("all kkphi");
  try {
    phimat.kkphi.allocate(4, krand);
  } catch (const ProgrammedStop&) {
    internal_fault("all kkphi");
  }
  phimat.kkphi.fill(0);
  phimat.nphi = 0;

  // Effects that agree in control variable, basis code and degree share a
  // matrix; an eigenvector basis always has its own.
  for (std::int32_t irand = 1; irand <= krand; ++irand) {
    const std::int32_t ivar = model.kkmeta(irand);
    if (ivar <= 0) continue;
    if (ivar > numbers.mmeta || ivar > levels.mm_nlev.ubound(1) || ivar > model.mrrfit.ubound())
      throw ProgrammedStop("phimatrix: random effect " + std::to_string(irand) +
                           " has control variable " + std::to_string(ivar) + " of " +
                           std::to_string(numbers.mmeta));
    const std::int32_t code = model.rrtype(irand), degree = model.rrdegree(irand);
    std::int32_t found = 0;
    if (code != phibasis::code_eigen)
      for (std::int32_t iphi = 1; iphi <= phimat.nphi && found == 0; ++iphi)
        if (phimat.kkphi(1, iphi) == ivar && phimat.kkphi(2, iphi) == code &&
            phimat.kkphi(3, iphi) == degree)
          found = iphi;
    if (found == 0) {
      found = ++phimat.nphi;
      phimat.kkphi(1, found) = ivar;
      phimat.kkphi(2, found) = code;
      phimat.kkphi(3, found) = degree;
      phimat.kkphi(4, found) = irand;
    }
    model.kkmeta(irand) = found;
  }

  std::int32_t mmm = 0, kk = 0;
  for (base::index_t i = 1; i <= levels.mm_nlev.rows(); ++i) mmm = std::max(mmm, levels.mm_nlev(i, 1));
  for (std::int32_t v : model.mrrfit) kk = std::max(kk, v);
  try {
    phimat.phi.allocate(1, phimat.nphi);
    phimat.llphi.allocate(1, phimat.nphi);
    phimat.unit.assign(1, std::max(phimat.nphi, 1), 1.0);
    phimat.function_unit.assign(std::max(kk, 1), std::max(phimat.nphi, 1), 1.0);
    for (std::int32_t iphi = 1; iphi <= phimat.nphi; ++iphi) {
      phimat.phi(iphi).set_name("phi");
      phimat.phi(iphi).allocate(mmm, kk);
      phimat.phi(iphi).fill(0.0);
      phimat.llphi(iphi).set_name("llphi");
      phimat.llphi(iphi).allocate(mmm, kk);
    }
  } catch (const ProgrammedStop&) {
    internal_fault("all phi");
  }

  if (options.legendre) {
    for (std::int32_t v : numbers.nfr) numbers.mreg = std::max(numbers.mreg, v);
    bool leg_covariable = false;
    for (base::index_t j = 1; j <= mudmap.cv_type.rows(); ++j)
      for (base::index_t q = 1; q <= mudmap.cv_type.cols(); ++q)
        leg_covariable = leg_covariable || base::same_text(mudmap.cv_type(j, q), "LEG");
    if (leg_covariable) kk = std::max(kk, numbers.mreg + 1);
    setup_legendre(kk);
  }

  for (std::int32_t iphi = 1; iphi <= phimat.nphi; ++iphi) {
    const std::int32_t ivar = phimat.kkphi(1, iphi);
    const std::int32_t mxfit = model.mrrfit(ivar);
    const std::int32_t nlev = levels.mm_nlev(ivar, 1);
    const std::span<const std::int32_t> codes(levels.mm_codes.col(ivar, 1),
                                              static_cast<std::size_t>(std::max(nlev, 0)));
    const std::int32_t code = phimat.kkphi(2, iphi), degree = phimat.kkphi(3, iphi);
    const std::int32_t irand = phimat.kkphi(4, iphi);
    phimat.unit(iphi) = phibasis::evaluate(code, degree, ivar, mxfit, codes, phimat.phi(iphi), irand);
    set_function_units(iphi, code, mxfit, codes);
    std::string type;
    switch (code) {
      case phibasis::code_powers: type = "POL"; break;
      case phibasis::code_legendre: type = "LEG"; break;
      case phibasis::code_bsplines: type = "BSP"; break;
      case phibasis::code_eigen: type = "EIG"; break;
      default: break;
    }
    if (type.empty()) continue;
    // A further eigenvector basis on the same control variable gets a file
    // of its own, named after its effect as well.
    bool further = false;
    if (code == phibasis::code_eigen)
      for (std::int32_t k = 1; k < iphi; ++k)
        further = further || (phimat.kkphi(1, k) == ivar && phimat.kkphi(2, k) == phibasis::code_eigen);
    const std::string name = phibasis::basis_file_name(type, model.rrcontrol(ivar), degree, mxfit,
                                                       further ? std::string(model.krandom(irand)) : std::string());
    write_basis_file(name, phibasis::basis_file_text(mxfit, codes, phimat.phi(iphi)));
  }

  for (std::int32_t iphi = 1; iphi <= phimat.nphi; ++iphi) {
    // The analysis takes a basis whose values carry a unit (the file's of
    // an eigenvector basis of its correlations, a function's own) over that
    // unit, so that its coefficients take their trait's unit as those of
    // any other basis do; the basis-function file above holds the values
    // as the basis gives them.
    base::Mat<double>& p = phimat.phi(iphi);
    if (const double u = phimat.unit(iphi); u != 1.0)
      for (double& v : p) v /= u;
    for (base::index_t j = 1; j <= p.cols() && j <= phimat.function_unit.rows(); ++j)
      if (const double u = phimat.function_unit(j, iphi); u != 1.0)
        for (base::index_t l = 1; l <= p.rows(); ++l) p(l, j) /= u;
    base::Mat<bool>& mask = phimat.llphi(iphi);
    for (base::index_t j = 1; j <= p.cols(); ++j)
      for (base::index_t l = 1; l <= p.rows(); ++l) mask(l, j) = p(l, j) != 0.0;
  }
}

}  // namespace tarsil
