// Covariable values of a record.
#include "equations/recoding/covarvec.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <span>
#include <vector>

#include "base/stops.h"
#include "randreg/legendre.h"
#include "equations/recoding/power_basis.h"
#include "equations/recoding/recodedata.h"
#include "randreg/usrfuncs.h"
#include "randreg/bsplines.h"
#include "state/covmeans.h"
#include "state/datavecs.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/snp_analyses.h"
#include "state/ssplines.h"
#include "state/usrfuncs.h"
#include "services/trzroutines.h"
#include "units/covariable_units.h"
#include "units/data_scale.h"

namespace tarsil {

std::int32_t nint_code(double x) {
  if (!(x > -2147483648.5 && x < 2147483647.5)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::round(x));
}

std::int32_t scan_code(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

void get_nest_codes(const base::Vec<double>& dvec, std::int32_t /*ndvec*/, std::int32_t j,
                    std::int32_t iq, std::int32_t& jcol, std::int32_t& ie, std::int32_t& level) {
  jcol = mudmap.cv_nestcolno(j, iq);
  ie = mudmap.cv_nesteffno(j, iq);
  level = 0;
  if (ie == 0) return;
  const std::int32_t code = scan_code(dvec(jcol));
  if (ie > 0) {
    const std::int32_t n = levels.fx_nlev(ie, iq);
    level = find_code(code, n, levels.fx_codes.col(ie, iq));
    // A preprocessed code beyond the levels would place the covariable's
    // coefficients among the equations of other effects.
    if (level < 1 || level > n) not_found(code, ie, iq, 2, n);
  } else {
    const std::int32_t n = levels.ex_nlev(-ie, iq);
    level = find_code(code, n, levels.ex_codes.col(-ie, iq));
    if (level < 1 || level > n) not_found(code, -ie, iq, 3, n);
  }
}

std::int32_t get_mmcov(std::int32_t jcov, std::int32_t iq, std::int32_t ndvec,
                       const base::Vec<double>& dvec) {
  std::int32_t mm = mudmap.cv_start(jcov, iq);
  if (mudmap.cv_nested(jcov, iq)) {
    std::int32_t jcol = 0, ie = 0, l = 0;
    get_nest_codes(dvec, ndvec, jcov, iq, jcol, ie, l);
    mm += (l - 1) * (model.nreg(jcov, iq) - model.nreg0(jcov, iq) + 1);
  }
  return mm;
}

double standardised_value(std::int32_t j, std::int32_t iq, double x, std::int32_t level) {
  // A nested polynomial about the mean of its level (not in the layout of an
  // SNP analysis, which takes the overall mean), over its unit there.
  if (within_levels(j, iq)) return (x - covmeans.cnest_xbar(level, j, iq)) / unit_in_level(j, iq, level);
  return (x - means.cv_xbar(j, iq)) / covariable_unit(j, iq);
}

namespace {

// Enters the values of a Legendre, B-spline or user-defined covariable i of
// trait iq at data value x (the types other than polynomials, which are
// shared by both forms of the design row).
template <class Enter>
void enter_basis_values(const std::string& type, std::int32_t i, std::int32_t iq, double x,
                        Enter&& enter) {
  const std::int32_t nreg0 = model.nreg0(i, iq);
  const std::int32_t nn = std::abs(model.nreg(i, iq));
  if (type == "LEG") {
    const double a = means.cv_min(i, iq), b = means.cv_max(i, iq);
    const double z = (2.0 / (b - a)) * (x - a) - 1.0;
    static base::Vec<double> xvec("xvec");  // kept from record to record
    if (!xvec.allocated() || xvec.size() < nn + 1) xvec.allocate(1, nn + 1);
    legendre_pols(z, nn + 1, xvec);
    if (nreg0 == 0) enter(xvec(1));
    for (std::int32_t k = 2; k <= nn + 1; ++k) enter(xvec(k));
  } else if (type == "BSP") {
    // Orders nreg0..nn take functions nreg0 + 1..nn + 1 of the basis at the
    // value as it stands.
    const std::int32_t ispl = ssplines.bsplno(i, iq);
    const std::vector<double> b =
        bsplines::basis_values(ssplines.knots[static_cast<std::size_t>(ispl - 1)], ssplines.bspldeg(ispl), x);
    for (std::int32_t r = nreg0; r <= nn; ++r) enter(b[static_cast<std::size_t>(r)]);
  } else if (type == "USR") {
    // The functions at the value as it stands, each over its unit.
    const std::int32_t u = usrfuncs.usrfno(i, iq);
    const std::int32_t r = usrf_row(x, i, iq);
    for (std::int32_t k = std::max(nreg0, 1); k <= nn; ++k) enter(usrfuncs.usrfmat(k, r, u) / usrfuncs.unit(k, u));
  }
}

// Powers 1..|nreg| of the standardised value z, after 1 when the intercept
// is fitted; through the covariable's orthogonal polynomials where it has
// them (equations/recoding/power_basis.h).
template <class Enter>
void enter_polynomial(std::int32_t i, std::int32_t iq, double z, Enter&& enter) {
  const std::int32_t nn = std::abs(model.nreg(i, iq)), n0 = model.nreg0(i, iq);
  if (const PowerBasis* b = power_basis_of(i, iq)) {
    double small[64];
    std::vector<double> large;
    std::span<double> q(small, static_cast<std::size_t>(std::min(nn - n0 + 1, 64)));
    if (nn - n0 + 1 > 64) {
      large.assign(static_cast<std::size_t>(nn - n0 + 1), 0.0);
      q = large;
    }
    basis_values(*b, z, q);
    for (const double v : q) enter(v);
    return;
  }
  if (n0 == 0) enter(1.0);
  double p = 1.0;
  for (std::int32_t k = 1; k <= nn; ++k) {
    p = p * z;
    enter(p);
  }
}

}  // namespace

void accum_covarvec(std::int32_t iq, std::int32_t kobs, std::int32_t ndvec,
                    const base::Vec<double>& dvec) {
  std::int32_t s = 0;
  std::int32_t mm = 0;
  const auto enter = [&](double v) {
    s += 1;
    datavecs.xcov(s, kobs) = v;
    mm += 1;
    datavecs.icov(s, kobs) = mm;
  };
  for (std::int32_t i = 1; i <= numbers.ncov(iq); ++i) {
    mm = mudmap.cv_start(i, iq);
    const std::int32_t nreg0 = model.nreg0(i, iq);
    std::int32_t l = 1;
    if (mudmap.cv_nested(i, iq)) {
      std::int32_t jcol = 0, ie = 0;
      get_nest_codes(dvec, ndvec, i, iq, jcol, ie, l);
      mm += (l - 1) * (model.nreg(i, iq) - nreg0 + 1);
    }
    const double x = dvec(mudmap.cv_dcolno(i, iq));
    const std::string& type = mudmap.cv_type(i, iq);
    if (type == "POL") {
      enter_polynomial(i, iq, standardised_value(i, iq, x, l), enter);
    } else {
      enter_basis_values(type, i, iq, x, enter);
    }
  }
}

void accum_covarsnp(std::int32_t iq, std::int32_t kobs, std::int32_t ndvec,
                    const base::Vec<double>& dvec) {
  std::int32_t s = 0;
  std::int32_t mm = 0;
  const auto enter = [&](double v) {
    s += 1;
    datavecs.xcov(s, kobs) = v;
    mm += 1;
    datavecs.icov(s, kobs) = mm;
  };
  const std::int32_t nqtl = snp_analyses.nqtl;
  // The SNP covariables first, polynomials about their overall means (the
  // SNP pass later overwrites these values with powers of allele counts).
  for (std::int32_t j = 1; j <= nqtl; ++j) {
    const std::int32_t jcov = snp_analyses.qtleff(iq, j);
    mm = get_mmcov(jcov, iq, ndvec, dvec);
    if (mudmap.cv_type(jcov, iq) != "POL") {
      ScreenAndLog() << " only polynomial regression for --tolp" << std::endl;
      trz_notyet();
    }
    enter_polynomial(jcov, iq, dvec(mudmap.cv_dcolno(jcov, iq)) - means.cv_xbar(jcov, iq), enter);
  }
  for (std::int32_t jcov = 1; jcov <= numbers.ncov(iq); ++jcov) {
    bool is_snp = false;
    for (std::int32_t j = 1; j <= nqtl && !is_snp; ++j) is_snp = snp_analyses.qtleff(iq, j) == jcov;
    if (is_snp) continue;
    mm = get_mmcov(jcov, iq, ndvec, dvec);
    const std::string& type = mudmap.cv_type(jcov, iq);
    const double x = dvec(mudmap.cv_dcolno(jcov, iq));
    if (type == "POL")
      enter_polynomial(jcov, iq, standardised_value(jcov, iq, x, 1), enter);
    else
      enter_basis_values(type, jcov, iq, x, enter);
  }
}

}  // namespace tarsil
