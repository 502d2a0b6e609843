// Set-up of the B-spline covariables: numbering across traits, their
// occurrences, distinct values, knots and basis values, and the structure
// files of penalised splines.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/recoding/data_recode.h"
#include "randreg/bsplines.h"
#include "randreg/spline_covstruc.h"
#include "services/errline_text.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/ssplines.h"

namespace tarsil {

namespace bspline_setup {

namespace {

using errline_text::stop_with;
using errline_text::trimmed;
using errline_text::with_number;

// The part of a covariable entry before its first "(", left-adjusted, blank
// padded to 20 characters; blanks when there is none or it comes first.
std::string base_name(std::string_view entry) {
  // An entry "age(4)" gives "age" and 17 blanks.
  const std::string t = trimmed(entry);
  const std::size_t p = t.find('(');
  std::string name = (p == std::string::npos || p == 0) ? std::string() : t.substr(0, p);
  const std::size_t first = name.find_first_not_of(' ');
  name = first == std::string::npos ? std::string() : name.substr(first);
  // The padding never cuts: a name longer than 20 characters keeps its length.
  name.resize(std::max<std::size_t>(name.size(), 20), ' ');
  return name;
}

}  // namespace

}  // namespace bspline_setup

// Works in three passes: number the splines and collect the range of each over the traits, check
// the penalised ones, then place the knots. The knots must wait for the end, because a later trait
// can still widen the range or raise the number of functions.
void setup_bsplines() {
  using namespace bspline_setup;
  SsplinesBlock& s = ssplines;
  const std::int32_t nq = numbers.nq;
  std::int32_t maxcov = 0;
  for (std::int32_t iq = 1; iq <= nq; ++iq) maxcov = std::max(maxcov, numbers.ncov(iq));
  // Room for the case that every covariable of every trait is a spline of its own: 3 traits with
  // 2, 4 and 1 covariables give 4 * 3 = 12. At least 1, so that no array is empty.
  const std::int32_t mxcov = std::max(maxcov * nq, 1);

  // A later call finds the arrays in place and only resets them below.
  if (!s.bspl.allocated()) {
    try {
      s.bspl.allocate(1, mxcov);
      s.bspldeg.allocate(1, mxcov);
      s.bsplreg.allocate(1, mxcov);
      s.bsplcov.allocate(1, mxcov);
      s.bsplnn.allocate(1, mxcov);
      s.bsplrank.allocate(1, mxcov);
      s.bspllogdet.allocate(1, mxcov);
      s.bsplno.allocate(mxcov, std::max(nq, 1));
      // Indexed by occurrence, then 1 for the covariable or 2 for the trait, then spline number.
      s.bsplmap.allocate(mxcov, 2, mxcov);
    } catch (const ProgrammedStop&) {
      internal_fault("all bsp");
    }
  }
  std::vector<std::string> cov_name, cov_type;
  s.nbspl = 0;
  s.bspl.fill(0);
  s.bspldeg.fill(0);
  s.bsplreg.fill(0);
  s.bsplnn.fill(0);
  s.bsplrank.fill(0);
  s.bspllogdet.fill(0.0);
  s.bsplno.fill(0);
  s.bsplmap.fill(0);
  // This mark exempts a spline from the check of equal coefficient numbers further down.
  for (std::int32_t k = 1; k <= s.bsplcov.ubound(); ++k) s.bsplcov(k) = "XXX";
  if (model.semipno.allocated()) model.semipno.fill(0);
  // Per B-spline number: the smallest and largest value of all its
  // occurrences, over which its knots lie.
  std::vector<double> low, high;

  for (std::int32_t iq = 1; iq <= nq; ++iq)
    for (std::int32_t icov = 1; icov <= numbers.ncov(iq); ++icov) {
      const std::string name = base_name(model.covar(icov, iq));
      const std::string& type = mudmap.cv_type(icov, iq);
      // The list holds names of every type, not just splines, so that a name used with two types
      // is caught. Its position plus 1 indexes bspl, which stays 0 for the others: a non-spline
      // followed by two splines gives 0, 1, 2.
      const auto it = std::find(cov_name.begin(), cov_name.end(), name);
      const bool bsp = type == "BSP";
      std::int32_t ispl = 0;
      if (it != cov_name.end()) {
        const std::size_t i = static_cast<std::size_t>(it - cov_name.begin());
        if (cov_type[i] != type) {
          errorlines.errl.put(1, "Error : mismatch in covariable type across traits");
          errorlines.errl.put(2, "       covariable     : \"" + trimmed(name) + "\"");
          errorlines.errl.put(3, "       covariable type: \"" + trimmed(cov_type[i]) + "\"");
          stop_with(3);
        }
        if (!bsp) continue;
        ispl = s.bspl(static_cast<std::int32_t>(i) + 1);
        // The knots are laid once per spline number from a single degree, so all traits must agree
        // on it.
        if (model.covdegree(icov, iq) != s.bspldeg(ispl)) {
          errorlines.errl.put(1, "Error : mismatch in covariable degree across traits");
          errorlines.errl.put(2, "       covariable: \"" + trimmed(name) + "\"");
          errorlines.errl.put(3, with_number("       degree      =", s.bspldeg(ispl)));
          stop_with(3);
        }
        // Compared over 3 padded characters, the form in which the first occurrence was stored.
        if (options.semipar && base::pad(model.covcov(icov, iq), 3).substr(0, 3) != s.bsplcov(ispl)) {
          errorlines.errl.put(1, "Error: mismatch in covariable covopt across traits");
          errorlines.errl.set(2, base::pad(model.covcov(icov, iq), 3).substr(0, 3) + "  " + s.bsplcov(ispl));
          stop_with(2);
        }
        s.bsplno(icov, iq) = ispl;
        s.bsplnn(ispl) += 1;
        const std::int32_t nn = s.bsplnn(ispl);
        s.bsplmap(nn, 1, ispl) = icov;
        s.bsplmap(nn, 2, ispl) = iq;
      } else {
        cov_name.push_back(name);
        cov_type.push_back(type);
        if (!bsp) continue;
        ispl = ++s.nbspl;
        // Indexed by the place in the name list, whereas the other arrays of the spline go by
        // ispl.
        s.bspl(static_cast<std::int32_t>(cov_name.size())) = ispl;
        s.bspldeg(ispl) = model.covdegree(icov, iq);
        if (options.semipar) {
          s.bsplcov(ispl) = base::pad(model.covcov(icov, iq), 3).substr(0, 3);
          // Ties each semiparametric random effect of the same name to this spline. Both names are
          // trimmed, as the one built here carries padding.
          for (std::int32_t irand = 1; irand <= numbers.krand; ++irand)
            if (model.semiprnd.allocated() && irand <= model.semiprnd.ubound() && model.semiprnd(irand) != 0 &&
                trimmed(model.krandom(irand)) == trimmed(name))
              model.semipno(irand) = ispl;
        }
        s.bsplno(icov, iq) = ispl;
        s.bsplnn(ispl) = 1;
        s.bsplmap(1, 1, ispl) = icov;
        s.bsplmap(1, 2, ispl) = iq;
        // Pushed once per new number, so the range of spline ispl sits at ispl - 1. The min and
        // max below then change nothing for a first occurrence.
        low.push_back(means.cv_min(icov, iq));
        high.push_back(means.cv_max(icov, iq));
      }
      // The basis has as many functions as the occurrence with the most
      // regression orders needs.
      s.bsplreg(ispl) = std::max(s.bsplreg(ispl), std::abs(model.nreg(icov, iq)) + 1);
      const std::size_t x = static_cast<std::size_t>(ispl - 1);
      low[x] = std::min(low[x], means.cv_min(icov, iq));
      high[x] = std::max(high[x], means.cv_max(icov, iq));
    }

  // Penalised splines: one structure for all occurrences, so all must fit
  // the same number of random coefficients.
  if (options.semipar)
    for (std::int32_t ispl = 1; ispl <= s.nbspl; ++ispl) {
      const std::int32_t c1 = s.bsplmap(1, 1, ispl), t1 = s.bsplmap(1, 2, ispl);
      // The first occurrence is the yardstick for the others. With nreg = -5 and nreg0 = 1 it fits
      // 5 - 1 + 1 = 5 coefficients.
      const std::int32_t n1 = std::abs(model.nreg(c1, t1)) - model.nreg0(c1, t1) + 1;
      for (std::int32_t m = 2; m <= s.bsplnn(ispl); ++m) {
        const std::int32_t c = s.bsplmap(m, 1, ispl), t = s.bsplmap(m, 2, ispl);
        if (s.bsplcov(ispl) == "XXX" || std::abs(model.nreg(c, t)) - model.nreg0(c, t) + 1 == n1) continue;
        errorlines.errl.put(1, "Error : mismatch in no. of coefficients of penalised spline across traits");
        errorlines.errl.put(2, "       covariable: \"" + trimmed(base_name(model.covar(c, t))) + "\"");
        errorlines.errl.put(3, with_number("       trait", t1) + with_number(" :", n1) + with_number("  trait", t) +
                                   with_number(" :", std::abs(model.nreg(c, t)) - model.nreg0(c, t) + 1));
        stop_with(3);
      }
    }

  // Also drops the knots left by an earlier call.
  s.knots.assign(static_cast<std::size_t>(s.nbspl), {});
  for (std::int32_t ispl = 1; ispl <= s.nbspl; ++ispl) {
    const std::int32_t ndeg = s.bspldeg(ispl);
    // Knots over the range, both ends included: 6 functions of degree 3 leave 6 - 3 + 1 = 4. The
    // least number, 2, means one interval and needs degree + 1 functions.
    const std::int32_t nknot = s.bsplreg(ispl) - ndeg + 1;
    const std::string name = trimmed(base_name(model.covar(s.bsplmap(1, 1, ispl), s.bsplmap(1, 2, ispl))));
    if (nknot < 2) {
      errorlines.errl.put(1, with_number("B-Splines: Invalid no. of knots", nknot) + " (at least 2 are needed)");
      errorlines.errl.put(2, with_number(" ... no. of regression coefficients specified =", s.bsplreg(ispl)));
      errorlines.errl.put(3, with_number(" ... degree of fit                            =", ndeg));
      stop_with(3);
    }
    const std::size_t x = static_cast<std::size_t>(ispl - 1);
    // Written as a negation so that a range that is not a number is turned away as well as one of
    // zero width.
    if (!(high[x] > low[x])) {
      errorlines.errl.put(1, "B-Splines: covariable \"" + name + "\" takes 1 distinct value(s) in the data");
      errorlines.errl.put(2, " ... a B-spline basis needs at least two values to span");
      stop_with(2);
    }
    // Adds ndeg further knots at either end: degree 3 with 4 knots gives 10, which equals the 6
    // functions plus the order 4.
    const std::int32_t mknot = 2 * ndeg + nknot;
    base::Vec<double> knotvec(mknot, "knotvec");
    bspknots_uniform(low[x], high[x], ndeg + 1, nknot, mknot, knotvec);
    // Copied out, since knotvec lives only for this turn of the loop; the stored knots count from
    // 0, not from 1.
    s.knots[x].assign(&knotvec(1), &knotvec(1) + mknot);
    if (options.semipar) {
      const std::int32_t c1 = s.bsplmap(1, 1, ispl), t1 = s.bsplmap(1, 2, ispl);
      // The first occurrence can speak for all, as the check above has made their coefficient
      // numbers equal, save for splines marked "XXX".
      bspline_covstruc(s.bsplcov(ispl), ispl, std::abs(model.nreg(c1, t1)) - model.nreg0(c1, t1) + 1);
    }
  }
}

}  // namespace tarsil
