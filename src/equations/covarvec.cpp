// Covariable values of a record.
#include "equations/covarvec.h"

#include <cmath>
#include <limits>

#include "base/stops.h"
#include "equations/legendre.h"
#include "equations/recodedata.h"
#include "state/covmeans.h"
#include "state/datavecs.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"

namespace tarsil {

// Turns the covariables of one data record into regression values and the numbers of their
// equations. For a nested covariable, the record's code is rounded to an integer and looked up
// among the level codes, and the level found shifts the start to that level's own block of
// coefficients. accum_covarvec writes values and numbers side by side into column kobs of
// datavecs, while get_mmcov gives only the number just before a covariable's first equation.
std::int32_t nint_code(double x) {
  // Written as a negated range test so that NaN fails it too; casting such a value to an integer
  // would be undefined.
  if (!(x > -2147483648.5 && x < 2147483647.5)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::round(x));
}

void get_nest_codes(const base::Vec<double>& dvec, std::int32_t /*ndvec*/, std::int32_t j,
                    std::int32_t iq, std::int32_t& jcol, std::int32_t& ie, std::int32_t& level) {
  jcol = mudmap.cv_nestcolno(j, iq);
  ie = mudmap.cv_nesteffno(j, iq);
  level = 0;
  // The sign of ie picks the code table: positive for fx_codes, negative for ex_codes, and zero
  // leaves level at 0.
  if (ie == 0) return;
  const std::int32_t code = nint_code(dvec(jcol));
  if (ie > 0) {
    const std::int32_t n = levels.fx_nlev(ie, iq);
    level = find_code(code, n, levels.fx_codes.col(ie, iq));
    if (level == 0) not_found(code, ie, iq, 2, n);
  } else {
    const std::int32_t n = levels.ex_nlev(-ie, iq);
    level = find_code(code, n, levels.ex_codes.col(-ie, iq));
    if (level == 0) not_found(code, -ie, iq, 3, n);
  }
}

std::int32_t get_mmcov(std::int32_t jcov, std::int32_t iq, std::int32_t ndvec,
                       const base::Vec<double>& dvec) {
  std::int32_t mm = mudmap.cv_start(jcov, iq);
  if (mudmap.cv_nested(jcov, iq)) {
    std::int32_t jcol = 0, ie = 0, l = 0;
    get_nest_codes(dvec, ndvec, jcov, iq, jcol, ie, l);
    // Each level has nreg - nreg0 + 1 coefficients: with nreg 3 and nreg0 1, level 3 starts 2 * 3
    // = 6 equations later.
    mm += (l - 1) * (model.nreg(jcov, iq) - model.nreg0(jcov, iq) + 1);
  }
  return mm;
}

void accum_covarvec(std::int32_t iq, std::int32_t kobs, std::int32_t ndvec,
                    const base::Vec<double>& dvec) {
  std::int32_t s = 0;
  std::int32_t mm = 0;
  // Advances mm before storing it, so mm must enter as the number before the block; s runs on
  // across covariables.
  const auto enter = [&](double v) {
    s += 1;
    datavecs.xcov(s, kobs) = v;
    mm += 1;
    datavecs.icov(s, kobs) = mm;
  };
  for (std::int32_t i = 1; i <= numbers.ncov(iq); ++i) {
    mm = mudmap.cv_start(i, iq);
    const std::int32_t nreg0 = model.nreg0(i, iq);
    const std::int32_t nn = std::abs(model.nreg(i, iq));
    std::int32_t l = 1;
    if (mudmap.cv_nested(i, iq)) {
      std::int32_t jcol = 0, ie = 0;
      get_nest_codes(dvec, ndvec, i, iq, jcol, ie, l);
      mm += (l - 1) * (model.nreg(i, iq) - nreg0 + 1);
    }
    const double x = dvec(mudmap.cv_dcolno(i, iq));
    const std::string& type = mudmap.cv_type(i, iq);
    if (type == "POL") {
      // Nested covariables are centred on their own level's mean. With x = 5, mean 3 and two
      // powers, the values are 1 (only if nreg0 is 0), 2 and 4.
      const double z = x - (mudmap.cv_nested(i, iq) ? covmeans.cnest_xbar(l, i, iq)
                                                    : means.cv_xbar(i, iq));
      if (nreg0 == 0) enter(1.0);
      double p = 1.0;
      for (std::int32_t k = 1; k <= nn; ++k) {
        p = p * z;
        enter(p);
      }
    } else if (type == "LEG") {
      const double a = means.cv_min(i, iq), b = means.cv_max(i, iq);
      // Maps a..b onto -1..1: for a = 10, b = 30, x = 25 gives 0.5.
      const double z = (2.0 / (b - a)) * (x - a) - 1.0;
      base::Vec<double> xvec(1, nn + 1, "xvec");
      legendre_pols(z, nn + 1, xvec);
      if (nreg0 == 0) enter(xvec(1));
      for (std::int32_t k = 2; k <= nn + 1; ++k) enter(xvec(k));
    } else if (type == "BSP" || type == "USR") {
      throw ProgrammedStop("accum_covarvec: covariables of type " + type + " are not yet available");
    }
  }
}

}  // namespace tarsil
