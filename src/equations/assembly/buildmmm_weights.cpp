// Weighted analyses: the weights of the current subject's records applied
// to its design ("design") or to its residual inverse ("macewt", "sirdam",
// "covres"); "presca" data were scaled before the analysis.
//
// Multiplying the residual covariance of records i and j by sqrt(fi fj) is
// dividing element (i, j) of the inverse by it; the log factors are summed
// into weightedanal.detwts for the likelihood. A weight that gives no
// valid factor (not a number, zero or negative where it divides or is a
// variance factor) stops the run naming the subject and record; a variance
// the weights refer to is taken from the trait's own row of its matrix, at
// the point whose residual inverses were formed last (the starting values
// before any).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "units/data_scale.h"
#include "equations/assembly/buildmmm.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/errorlines.h"
#include "state/means.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/pxempc.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace weights {

std::string trait_name(std::int32_t q) {
  if (model.trait.allocated() && q >= model.trait.lbound() && q <= model.trait.ubound())
    return "\"" + std::string(base::trim_right(model.trait(q))) + "\"";
  return std::to_string(q);
}

// The identity of the animal of record i, where its trait has an effect
// on the pedigree ("", where not).
std::string animal_of(std::int32_t i) {
  const std::int32_t q = datavecs.ynq(i);
  for (std::int32_t j = 1; j <= numbers.nrand(q); ++j) {
    const std::string kov = (model.covrand(j, q) + "   ").substr(0, 3);
    if (kov != "NRM" && kov != "SEX") continue;
    const std::int32_t k = model.nranno(j, q) > 0 ? model.nranno(j, q) : 0;
    const std::int32_t l = datavecs.iraand.allocated() ? datavecs.iraand(j, i) : 0;
    if (k < 1 || l < 1 || !pedigreelist.iranno.allocated() || !pedigreelist.idwec.allocated()) continue;
    return " (animal " + std::to_string(pedigreelist.idwec(l, pedigreelist.iranno(k))) + ")";
  }
  return "";
}

// Stops the run for record i of the current subject.
[[noreturn]] void refuse(std::int32_t i, const std::string& what) {
  const std::int32_t q = datavecs.ynq(i);
  errorlines.errl.put(1, "***** ERROR : weighted analysis (\"" + weightedanal.weigh_type + "\"): " + what);
  errorlines.errl.put(2, "      Subject no. " + std::to_string(datavecs.isub) + animal_of(i) +
                             " in data-file order, its record " + std::to_string(i) + ", trait " + std::to_string(q) +
                             " " + trait_name(q));
  write_errlines(1, 2, true);
  throw ProgrammedStop("scale_obs");  // not reached: write_errlines stops the run
}

std::string value_text(double x) {
  std::string s = base::list_line(x);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

bool positive(double x) { return x > 0.0 && std::isfinite(x); }

double trait_variance(std::int32_t k, std::int32_t q, bool second) { return weight_variance(k, q, second); }

}  // namespace weights

// The factors of the current subject's records on its residual inverse,
// their roots held in the caller's value (all 1 to begin with).
class WeightsOfSubject {
 public:
  WeightsOfSubject(ResidualWeightRoots& roots, std::int32_t nobs) : tt_(roots.on_inverse_) {
    tt_.assign(static_cast<std::size_t>(std::max(nobs, 0)), 1.0);
  }
  double& tt(std::int32_t i) { return tt_[static_cast<std::size_t>(i - 1)]; }

  // The pairs of record i with the earlier records scaled by both factors.
  void pairs(std::int32_t i) {
    for (std::int32_t j = 1; j < i; ++j) {
      if (!ddvecs.llzig(j, i)) continue;
      ddvecs.zig(j, i) *= tt(i) * tt(j);
      ddvecs.zig(i, j) = ddvecs.zig(j, i);
    }
  }

  // The record's factor g on the inverse, with log term t: applied to its
  // diagonal and, with the factors of the earlier records, to its pairs.
  void rescale(std::int32_t i, double g, double t) {
    weightedanal.detwts += t;
    ddvecs.zig(i, i) *= g;
    tt(i) = std::sqrt(g);
    pairs(i);
  }

 private:
  std::vector<double>& tt_;
};

void scale_obs(std::int32_t ipar) {
  ResidualWeightRoots roots;
  scale_obs(ipar, roots);
}

void scale_obs(std::int32_t ipar, ResidualWeightRoots& roots) {
  using weights::positive;
  using weights::refuse;
  using weights::value_text;
  WeightedanalBlock& w = weightedanal;
  DatavecsBlock& d = datavecs;
  DdvecsBlock& dv = ddvecs;
  if (options.details) std::cout << base::list_line(w.weigh_type);
  const std::int32_t nobs = d.nobs;
  WeightsOfSubject subject(roots, nobs);
  const std::string type = w.weigh_type.substr(0, 6);

  if (type == "design") {
    // During a pass over the full-rank model of PX-EM the weights go on its
    // own design coefficients; the ordinary ones are left alone.
    base::Mat<double>& dd = w.scale2 ? pxempc.dd2 : dv.dd;
    base::Mat<bool>& lldd = w.scale2 ? pxempc.lldd2 : dv.lldd;
    base::Mat<bool>& l1dd = w.scale2 ? pxempc.l1dd2 : dv.l1dd;
    const std::int32_t meff = w.scale2 ? pxempc.meff2 : numbers.meff;
    for (std::int32_t i = 1; i <= nobs; ++i) {
      const double ww = w.weight(i);
      if (!positive(ww)) refuse(i, "the weight " + value_text(ww) + " is not a positive number");
      const std::int32_t q = d.ynq(i);
      d.yvec(i) += means.tr_xbar(q) / trait_unit(q);  // the records are in standard units
      for (std::int32_t p = 1; p <= meff; ++p) {
        if (l1dd(p, i)) {
          dd(p, i) = ww;
          l1dd(p, i) = false;
        } else if (lldd(p, i)) {
          dd(p, i) *= ww;
        }
      }
      if (ipar >= 1 && !w.scale2)
        for (std::int32_t p = 1; p <= numbers.meff; ++p) dv.d1vec(p, i) *= ww;
      for (std::int32_t k = 1; k <= numbers.nfr(q); ++k) d.xcov(k, i) *= ww;
    }
    return;
  }

  if (type == "macewt") {
    for (std::int32_t i = 1; i <= nobs; ++i) {
      const std::int32_t q = d.ynq(i);
      const double wt = w.weight(i);
      if (!positive(wt)) refuse(i, "the weight " + value_text(wt) + " is not a positive number");
      // The weight is relative to the trait's variance in its own units
      // (units/data_scale.h: mace_variance_for_weights).
      const std::int32_t row = weight_trait_row(w.imace, q, false);
      const double standard = weights::trait_variance(w.imace, q, false);
      const double var = mace_variance_for_weights(standard, q, row);
      if (!positive(var)) {
        // (In the matrix's own units.)
        const double own = w.imace == 0 && row >= 1 ? standard * row_unit(0, row) * row_unit(0, row) : var;
        refuse(i, "the variance of the trait in matrix \"" + std::string(base::trim_right(model.krandom(w.imace))) +
                      "\" is " + value_text(own) + ", not a positive number");
      }
      const double ww = wt / var;
      if (!positive(ww)) refuse(i, "the weight " + value_text(wt) + " gives the factor " + value_text(ww));
      // The residual variance is divided by ww: its log determinant falls
      // by log ww.
      subject.rescale(i, ww, -std::log(ww));
    }
    return;
  }

  if (type == "sirdam") {
    for (std::int32_t i = 1; i <= nobs; ++i) {
      const std::int32_t q = d.ynq(i);
      const double w1 = w.weight(i), w2 = w.weight2(i);
      if (!std::isfinite(w1) || !std::isfinite(w2))
        refuse(i, "the inbreeding coefficients " + value_text(w1) + " and " + value_text(w2) + " are not both numbers");
      if (w1 == 0.0 && w2 == 0.0) {
        subject.pairs(i);
        continue;
      }
      if (options.randreg) {
        ScreenAndLog() << base::list_line("randreg error covar");
        stoptarsil();
      }
      const double xx = weights::trait_variance(0, q, false);
      const double xx1 = weights::trait_variance(w.iwtsir, q, w.iisir_add != 0);
      const double xx2 = weights::trait_variance(w.iwtdam, q, w.iidam_add != 0);
      double yy = 0.0;
      if (w1 > 0.0) yy = w1 * xx1;
      if (w2 > 0.0) yy += w2 * xx2;
      const double sum = xx1 + xx2 + xx;
      if (!positive(sum))
        refuse(i, "the sire, dam and residual variances of the trait sum to " + value_text(sum) + ", not positive");
      const double ww = 1.0 - yy / sum;
      if (!positive(ww))
        refuse(i, "the inbreeding coefficients " + value_text(w1) + " and " + value_text(w2) + " give the factor " +
                      value_text(ww));
      subject.rescale(i, 1.0 / ww, std::log(ww));
    }
    return;
  }

  if (type == "covres") {
    for (std::int32_t i = 1; i <= nobs; ++i) {
      const double wt = w.weight(i);
      if (!positive(wt)) refuse(i, "the weight " + value_text(wt) + " is not a positive number");
      if (wt != 1.0) {
        w.detwts += std::log(wt);
        dv.zig(i, i) /= wt;
        subject.tt(i) = std::sqrt(1.0 / wt);
      }
      subject.pairs(i);
    }
    return;
  }

  if (type == "presca") return;
  throw ProgrammedStop("error mmm_data: unknown kind of weighting \"" + w.weigh_type + "\"");
}

}  // namespace tarsil
