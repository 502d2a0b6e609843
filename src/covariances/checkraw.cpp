// Plausibility check of the traits' raw variances against the operational
// zero, and of the starting variances against the raw variances.
#include "covariances/checkraw.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "units/data_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/singlestep.h"
#include "state/weightedanal.h"

namespace tarsil {

bool held_at_start(std::int32_t i, std::int32_t j) {
  const auto& f = fixparameters;
  if (f.fixedrand.allocated() && i >= f.fixedrand.lbound() && i <= f.fixedrand.ubound() && f.fixedrand(i) &&
      f.fix_ivarno.allocated() && i <= f.fix_ivarno.ubound(2) && f.fix_ivarno(0, i) == -99)
    return true;
  return f.fix_ivarno.allocated() && i >= f.fix_ivarno.lbound(2) && i <= f.fix_ivarno.ubound(2) &&
         j >= f.fix_ivarno.lbound(1) && j <= f.fix_ivarno.ubound(1) && model.diagonal(i) && f.fix_ivarno(j, i) > 0;
}

namespace {

std::string name_of(const base::Vec<std::string>& names, std::int32_t i) {
  if (!names.allocated() || i < names.lbound() || i > names.ubound()) return "";
  return std::string(base::trim_right(names(i)));
}

const char* const trait_label = "   trait no.        ";
const char* const matrix_label = "   random effect no.";
const char* const raw_label = "   \"raw\" variance   ";
const char* const start_label = "   starting value   ";
const char* const within_label = "   variance within classes";

// A real to four significant digits, for the lines that say it for users.
std::string real_text(double x) { return base::four_digits(x); }

// A raw variance that outweighs the variance within the classes of the
// trait's fixed effects beyond what the operational zero resolves.
void raw_variance_stop(std::int32_t t, double raw, double within) {
  auto& e = errorlines.errl;
  e.put(1, "\"Raw\" variance is close to inverse of operational zero!");
  e.set(2, base::list_line(trait_label, t, name_of(model.trait, t)));
  e.set(3, base::list_line(raw_label, raw));
  e.set(4, base::list_line(within_label, within));
  e.put(5, "This could result in numerical problems: the records differ between the classes of their fixed");
  e.put(6, "effects " + real_text(raw / within) + " times as much as within them, and log L keeps too few digits");
  e.put(7, " -> suggest: take the means of the classes (herds far apart, a trend over the years) out of the records");
  write_errlines(1, 7, true);
}

}  // namespace

namespace {

// One starting variance of a trait, in standard units: the variance of a
// row of a matrix (the row's own trait: an effect fitted for some traits,
// either effect of a joint matrix), a class's residual variance of a random
// regression, or the variance that the coefficients of a trait's random
// regression imply through their basis (the mean of phi' K phi over the
// values of the control variable).
struct StartVariance {
  std::int32_t matrix = 0;
  std::int32_t trait = 0;
  std::int32_t row = 0;    // its row (the first of a block of coefficients)
  std::int32_t step = 0;   // the class of a random regression's residual (0: none)
  bool basis = false;      // implied by coefficients through their basis
  double value = 0.0;
};

bool held_whole(std::int32_t i) {
  const auto& f = fixparameters;
  return f.fixedrand.allocated() && i >= f.fixedrand.lbound() && i <= f.fixedrand.ubound() && f.fixedrand(i) &&
         f.fix_ivarno.allocated() && i <= f.fix_ivarno.ubound(2) && f.fix_ivarno(0, i) == -99;
}

bool spline_matrix(std::int32_t i) {
  return i >= 1 && model.semiprnd.allocated() && i >= model.semiprnd.lbound() && i <= model.semiprnd.ubound() &&
         model.semiprnd(i) == -1;
}

// Element (a, b) of matrix i (order q) as model.cov holds it, in the
// block of step (from 1) of a random regression's residual.
double element(std::int32_t i, std::int32_t a, std::int32_t b, std::int32_t q, std::int32_t step = 1) {
  if (model.diagon1(i)) return a == b ? model.cov(1, i) : 0.0;
  if (model.diagonal(i)) return a == b ? model.cov(a, i) : 0.0;
  return model.cov((step - 1) * (q * (q + 1) / 2) + ihmssf(a, b, q), i);
}

// The number of the basis-function matrix of random effect i, 0 where it
// has none (or the basis is not built).
std::int32_t basis_of(std::int32_t i) {
  if (!options.randreg || i < 1 || !model.kkmeta.allocated() || i > model.kkmeta.ubound()) return 0;
  const std::int32_t m = model.kkmeta(i);
  return m >= 1 && phimat.phi.allocated() && m <= phimat.phi.ubound() && phimat.phi(m).allocated() ? m : 0;
}

// The control variable of basis m (0 where it is not known).
std::int32_t control_of(std::int32_t m) {
  const auto& k = phimat.kkphi;
  return k.allocated() && m >= k.lbound(2) && m <= k.ubound(2) ? k(1, m) : 0;
}

// The mean over the levels of the control variable of basis m of
// phi' K phi, K the block of rows o+1 .. o+n of matrix i.
double basis_variance(std::int32_t i, std::int32_t m, std::int32_t o, std::int32_t n) {
  const base::Mat<double>& phi = phimat.phi(m);
  const std::int32_t cv = control_of(m);
  std::int32_t nlev = static_cast<std::int32_t>(phi.ubound(1));
  if (levels.mm_nlev.allocated() && cv >= levels.mm_nlev.lbound(1) && cv <= levels.mm_nlev.ubound(1))
    nlev = std::min(nlev, levels.mm_nlev(cv, 1));
  const std::int32_t q = model.kkfit(i), cols = std::min(n, static_cast<std::int32_t>(phi.ubound(2)));
  if (nlev < 1 || cols < 1) return 0.0;
  double sum = 0.0;
  if (model.diagonal(i) || model.diagon1(i)) {
    // Only the diagonal: of a marker effect, as many terms as markers (not
    // their square) at each level.
    for (std::int32_t l = 1; l <= nlev; ++l)
      for (std::int32_t a = 1; a <= cols; ++a) sum += phi(l, a) * phi(l, a) * element(i, o + a, o + a, q);
    return sum / nlev;
  }
  for (std::int32_t l = 1; l <= nlev; ++l)
    for (std::int32_t a = 1; a <= cols; ++a)
      for (std::int32_t b = 1; b <= cols; ++b) sum += phi(l, a) * phi(l, b) * element(i, o + a, o + b, q);
  return sum / nlev;
}

// The trait of row r of matrix i (0 where the row has none); a matrix of
// all traits whose rows the mapping did not number takes them in order.
std::int32_t row_trait(std::int32_t i, std::int32_t r) {
  const std::int32_t t = matrix_row_trait(i, r);
  return t < 1 && model.kkfit(i) == numbers.nq && r <= numbers.nq ? r : t;
}

// The residual classes of a random regression that model.cov holds.
std::int32_t residual_steps() {
  if (!options.randreg || model.diagonal(0) || model.diagon1(0)) return 1;
  return std::max<std::int32_t>(1, stored_matrix_size(0) / std::max(1, numbers.nq * (numbers.nq + 1) / 2));
}

std::vector<StartVariance> start_variances() {
  std::vector<StartVariance> v;
  const std::int32_t nq = numbers.nq;
  for (std::int32_t i = 0; i <= numbers.krand; ++i) {
    const std::int32_t q = model.kkfit(i);
    if (q < 1) continue;
    // The matrices of penalised splines enter as matrices of all traits
    // only (their variances are those of spline coefficients: checkraw
    // checks only their sign, and the traits' variances the starting
    // values give count them).
    if (spline_matrix(i) && q != nq) continue;
    if (i == 0) {
      const std::int32_t steps = residual_steps();
      for (std::int32_t s = 1; s <= steps; ++s)
        for (std::int32_t r = 1; r <= (model.diagon1(0) ? 1 : q); ++r)
          v.push_back({0, row_trait(0, r), r, steps > 1 ? s : 0, false, element(0, r, r, q, s)});
      continue;
    }
    if (const std::int32_t m = basis_of(i); m > 0 && model.ksfit.allocated() && i <= model.ksfit.ubound(1)) {
      // The coefficients of each trait in a block of their own; the rows
      // after the blocks are those of the second effect of a joint matrix.
      std::int32_t o = 0;
      for (std::int32_t t = 1; t <= nq; ++t) {
        const std::int32_t n = model.ksfit(i, t);
        if (n < 1) continue;
        v.push_back({i, t, o + 1, 0, true, basis_variance(i, m, o, n)});
        o += n;
      }
      if (o < q && matrix_row_trait(i, o + 1) >= 1)
        v.push_back({i, matrix_row_trait(i, o + 1), o + 1, 0, true, basis_variance(i, m, o, q - o)});
      continue;
    }
    for (std::int32_t r = 1; r <= q; ++r) {
      const std::int32_t t = row_trait(i, r);
      if (t >= 1 && t <= nq) v.push_back({i, t, r, 0, false, element(i, r, r, q)});
    }
  }
  return v;
}

// Whether an estimation checks starting variance x against the raw
// variance of its trait: not a variance held at its value (FIXVAR), nor
// one of a penalised spline. The variances of a penalised spline are those
// of its coefficients: the variance they give a record is sigma b'Kb, b the
// basis values at the record and K the structure of the coefficients,
// which ranges from far below 1 to far above it with the structure and the
// number of coefficients. No bound in terms of the trait's variance holds
// them: the REML maximum of a spline of age of two traits (four quadratic
// coefficients, second differences, b'Kb at most 1/2) stood at 15 times the
// raw variance of trait 1, and a continuation from it, or a single
// evaluation there, was refused.
// Nor the residual's under MACE weights: a record's residual variance is
// the residual's times v_t / w, v_t the variance of its trait in the
// matrix of the weights (the residual's own, or a random effect's), so the
// residual's value is on the scale of the records' variance times w / v_t,
// which the units of the trait move (the REML maximum of two traits on
// groups under MACE weights of the residual, records times 0.007, stood at
// 85 times the raw variance of trait 1, and a continuation from it was
// refused). (The test of a residual far beyond the scale of its trait,
// which every start passes, takes a residual that is a ratio, under
// weights of a random effect's matrix, as the user gave it.)
bool checked_against_raw(const StartVariance& x) {
  const bool mace_residual = x.matrix == 0 && options.weighted && weightedanal.weigh_type.substr(0, 6) == "macewt";
  return !held_at_start(x.matrix, x.row) && !spline_matrix(x.matrix) && !mace_residual;
}

// A starting variance s (in the trait's units) that an estimation refuses
// beside the raw variance raw of its trait.
bool refused_start(double s, double raw) { return s >= refused_start_ratio * raw; }

// The variance of trait t that the first data scan found: that of all its
// records, and that within the classes of its fixed effects (the same
// where the scan found none smaller).
double raw_variance(std::int32_t t) { return means.tr_sdev(t) * means.tr_sdev(t); }
bool within_classes(std::int32_t t) {
  return means.tr_within.allocated() && t <= means.tr_within.ubound() && means.tr_within(t) > 0.0 &&
         means.tr_within(t) < means.tr_sdev(t);
}
double within_variance(std::int32_t t) {
  return within_classes(t) ? means.tr_within(t) * means.tr_within(t) : raw_variance(t);
}
// Under weights on the design (y = w (x b + z u) + e) the records are
// taken raw, about a fixed part w x b that the variance of the records
// does not remove: where the weights vary and the records do not follow
// them, the REML residual variance lies well above that variance (38
// times it in a case of two traits on groups, weights 0.5, 1 and 2.5).
// What bounds it is the mean square of the records about 0, of which the
// residual of any fit on the weighted design is a part; a random effect
// enters a record w^2 times its variance, so its bound is that over the
// mean square of the weights. The variance of the records where they are
// not so weighted.
bool weights_on_design() { return options.weighted && weightedanal.weigh_type.substr(0, 6) == "design"; }
double upper_scale(std::int32_t i, std::int32_t t) {
  if (!weights_on_design()) return raw_variance(t);
  const double y2 = means.tr_xbar(t) * means.tr_xbar(t) + raw_variance(t);
  const double w2 = weightedanal.wt_xbar(t) * weightedanal.wt_xbar(t) + weightedanal.wt_var(t) * weightedanal.wt_var(t);
  return i == 0 || !(w2 > 0.0) ? y2 : y2 / w2;
}
// The variance within classes about the trend the trait's covariables fit,
// where the first scan found it less than within_variance.
bool about_trend(std::int32_t t) {
  const base::Vec<double>& v = means.tr_about_trend;
  return v.allocated() && t <= v.ubound() && v(t) > 0.0 && v(t) * v(t) < within_variance(t);
}
// The variance the random terms and the residual share, as far as the
// first scan tells it: the starting values far below it are brought to it.
double shared_variance(std::int32_t t) {
  return about_trend(t) ? means.tr_about_trend(t) * means.tr_about_trend(t) : within_variance(t);
}

// Whether the variances of matrix i enter the variance of the records the
// starting values give: not a matrix held at its values (the huge variance
// that makes genetic groups fixed effects), nor that of genetic groups
// fitted explicitly (GENGROUPS), which stand for the means of the base
// populations.
bool of_the_records(std::int32_t i) {
  return !held_whole(i) && !(geneticgroups.gengroups && i == geneticgroups.krndggrp);
}

// The matrices that give trait t a variance, their places joined ("VAR
// animal on line 22 of "m.par", VAR residual on line 24 of "m.par"").
std::string places_of(const std::vector<StartVariance>& v, std::int32_t t) {
  std::vector<std::int32_t> seen;
  std::string text;
  for (const StartVariance& x : v) {
    if (x.trait != t || !of_the_records(x.matrix) || std::find(seen.begin(), seen.end(), x.matrix) != seen.end()) continue;
    seen.push_back(x.matrix);
    const std::string place = starting_values_place(x.matrix);
    text += (text.empty() ? "" : ", ") + (place.empty() ? "VAR " + name_of(model.krandom, x.matrix) : place);
  }
  return text;
}

// The variance of trait t that the starting values give it together, in
// standard units: the sum of its variances over the matrices of the
// records (a class's residual counts as its share of the classes).
double phenotypic_start(const std::vector<StartVariance>& v, std::int32_t t) {
  std::int32_t steps = 0;
  for (const StartVariance& x : v) steps = std::max(steps, x.step);
  double p = 0.0;
  for (const StartVariance& x : v)
    if (x.trait == t && of_the_records(x.matrix)) p += x.step > 0 ? x.value / steps : x.value;
  return p;
}

// "0.001 times that of its records within classes (5.827)": a variance of
// trait t beside that of its records (about the covariables' trend, where
// beside that one).
std::string of_records(double p, std::int32_t t) {
  const bool about = about_trend(t);
  const double w = shared_variance(t);
  return real_text(p / w) + " times that of its records" + (within_classes(t) ? " within classes" : "") +
         (about ? " about the covariables' trend" : "") + " (" + real_text(w) + ")";
}

}  // namespace

void checkraw() {
  const double z = numbers.zero;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    const double raw = means.tr_sdev(t) * means.tr_sdev(t);
    // The analysis runs on the records over the unit of each trait, the
    // spread of its records within the classes of its fixed effects
    // (units/data_scale.h), which is at most that of all its
    // records: in those units a raw variance is never close to the
    // operational zero, and it is close to its inverse where the classes
    // lie apart by far more than the records spread within them.
    const double c = trait_unit(t);
    const double relative = raw / (c * c);
    if (raw == 0.0 && (options.bluponly || options.daredevil)) {
      // Every record of the trait has the same value: no scale would
      // help. A run that estimates nothing goes on; an estimation has no
      // likelihood to maximise (y'Py is 0 at every point).
      const bool estimating = (options.estimate || options.loglikeonly) && !options.simulonly && !options.bluponly;
      auto& e = errorlines.errl;
      e.put(1, "\"Raw\" variance is 0: every record of the trait has the same value");
      e.set(2, base::list_line(trait_label, t, name_of(model.trait, t)));
      if (estimating) {
        e.put(3, " ... there is no variance to estimate: leave the trait out, or solve at the values given (--blup)");
        write_errlines(1, 3, true);
      }
      e.put(3, std::string(" ... the run goes on, as ") + (options.bluponly ? "--blup" : "--dare") +
                   " asks; every solution is then that of the one value");
      write_errlines(1, 3, false);
    } else if (relative > 0.1 / z) {
      raw_variance_stop(t, raw, c * c);
    }
  }
  // The limit for "small" pivots of the covariance factors (--pivot) is a
  // variance in the square of each trait's unit, the floor of a factor's
  // diagonal its root: above the standard deviation of every trait in
  // those terms it holds every variance beyond the scale of the data (and
  // the start becomes invalid).
  double largest = 0.0;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) largest = std::max(largest, std::fabs(means.tr_sdev(t)) / trait_unit(t));
  const double floor = std::sqrt(std::abs(numbers.psmall));
  // A run that estimates nothing holds no factor to the limit; under --dare
  // the run says it and goes on.
  if (numbers.nq >= 1 && floor > largest && !options.bluponly) {
    auto& e = errorlines.errl;
    e.set(1, base::list_line("The limit for \"small\" pivots (run option --pivot) gives a factor a floor of", floor,
                             "times the unit of its trait"));
    e.set(2, base::list_line("which is above the standard deviation of every trait in its unit; the largest is", largest));
    e.put(3, "... give --pivot<v> with v well below the standard deviations of the traits (built-in 0.001)");
    write_errlines(1, 3, !options.daredevil);
  }

  // Every starting variance against the raw variance of its own trait: the
  // variances of the rows of every matrix, those of a joint matrix's
  // second effect and of an effect fitted for some traits only included,
  // and in random regressions the residual of each class and the variance
  // the coefficients of each trait imply through their basis, but not a
  // penalised spline's (below). (Random regressions were once left out: a
  // start in another unit then ended far below the maximum without a word.)
  //
  // A single evaluation of log L (--like1) is no exception: a refused
  // starting value ends the run rather than giving a value for it. The
  // values are starting values only where the run estimates the matrix:
  // runs that estimate nothing (BLUP, iterative solution, simulation) and
  // matrices or variances held at their values (FIXVAR) use them as they
  // stand, and they pass, as a very large variance that makes the levels
  // of a random effect act as fixed ones (genetic groups) does.
  const bool estimating = (options.estimate || options.loglikeonly) && !options.simulonly;
  const bool refusal_stops = !(options.bluponly || options.gibbsonly || options.daredevil);
  auto& e = errorlines.errl;
  std::int32_t refused = 0;
  std::vector<std::int32_t> refused_traits;
  const std::vector<StartVariance> starts = start_variances();
  for (const StartVariance& x : starts) {
    const std::int32_t i = x.matrix, j = x.trait;
    // A single-variance matrix is checked for its one value, against the
    // raw variance of its first row's trait.
    if (model.diagon1(i) && x.row > 1) continue;
    // The starting value in the trait's units, beside its raw variance
    // (the residual under MACE weights of a random effect's matrix, a
    // ratio, as the user gave it: units/data_scale.h,
    // residual_row_unit_under_weights).
    const bool ratio = i == 0 && weightedanal.imace > 0 && residual_row_unit_under_weights(j) > 0.0;
    const double u = ratio ? row_unit(0, x.row) : trait_unit(j);
    const double s = x.value * u * u;
    const double raw = raw_variance(j);
    // The variance within the classes of the fixed effects: what the
    // random terms and the residual share, whatever the classes' means
    // (the raw variance where the first scan found no smaller one).
    const bool classes = within_classes(j);
    const double within = within_variance(j);
    // Lines first..first+4 of a message: the test's line and the
    // element, beside the raw variance or the one within classes.
    auto compose = [&](std::int32_t first, const std::string& line, bool of_classes = false) {
      e.put(first, line);
      e.set(first + 1, base::list_line(trait_label, j, name_of(model.trait, j)));
      const std::string place = starting_values_place(i);
      std::string matrix = base::list_line(matrix_label, i, name_of(model.krandom, i));
      if (!matrix.empty() && matrix.back() == '\n') matrix.pop_back();
      e.set(first + 2, matrix + (place.empty() ? std::string() : " (" + place + ")"));
      e.set(first + 3, of_classes ? base::list_line(within_label, within) : base::list_line(raw_label, raw));
      e.set(first + 4, base::list_line(start_label, s));
    };
    // A warning of lines 1 to 5: asked about, or only said for the point of
    // a continuation, or of a run that takes the point of BestPoint as it
    // stands (the estimation's own).
    auto say_or_ask = [&]() {
      if (options.continew) {
        write_errlines(1, 5, false);
        return;
      }
      e.put(6, "Proceed with caution if you really mean this ");
      write_errlines(1, 6, false);
      trz_pause();
    };
    // A residual variance whose ratio to the raw variance passes the
    // inverse of the operational zero leaves every coefficient of the
    // equations below the pivot limits: no log L or solution computed
    // there means anything, whatever the options. (A large variance of a
    // random effect only brings it close to a fixed effect, as genetic
    // groups fitted as random effects use.)
    // (A trait of one value has no scale to compare with: its equations
    // are those of any other values.)
    if (i == 0 && raw > 0.0 && s > raw / z) {
      compose(1, "Starting value for variance component is far beyond the scale of the trait");
      e.set(6, base::list_line("   ratio to \"raw\" variance", s / raw, "beyond the limit", 1.0 / z));
      e.put(7, " -> the equations cannot be factorised meaningfully with this value");
      e.put(8, " -> supply a starting value of the order of the \"raw\" variance (or rescale the trait)");
      write_errlines(1, 8, true);
    }
    if (s < 0.0) {
      compose(1, "AAAARGH - Starting value for variance is negative!");
      write_errlines(1, 5, true);
    }
    if (!estimating || !checked_against_raw(x)) continue;
    const double top = upper_scale(i, j);
    const std::string scale_name = weights_on_design()
                                       ? "mean square of the records about 0 under weights on the design"
                                       : "raw variance of the trait";
    if (s > top) {
      if (refused_start(s, top)) {
        // What is wrong and what to give, for users, before the lines
        // of the check itself.
        const std::string block = "VAR " + name_of(model.krandom, i);
        // Where the value stands: the parameter file's VAR block, or the
        // line of the best point of an earlier run it was read from (a
        // continuation, or any run that starts from that point), which is
        // the file to mend or to leave.
        const bool from_point = starting_values_from_bestpoint();
        const std::string point_place = starting_values_place(i);
        const std::string source =
            !from_point ? "parameter file, \"" + block + "\""
                        : (starting_values_reached_in_run() || point_place.empty() ? starting_point_named()
                                                                                  : point_place) +
                              ", \"" + block + "\"";
        // Other starting values of a run from the point are given in the
        // parameter file, the run then starting from it.
        const std::string given_in = from_point ? " in the parameter file and start from it" : "";
        const std::string of_trait = "trait " + std::to_string(j) + " \"" + name_of(model.trait, j) + "\"";
        // The row of a matrix whose rows are not its traits in order.
        bool other_rows = model.kkfit(i) > 1 && !model.diagon1(i) && model.kkfit(i) != numbers.nq;
        for (std::int32_t r = 1; r <= model.kkfit(i) && model.kkfit(i) > 1 && !model.diagon1(i); ++r)
          other_rows = other_rows || row_trait(i, r) != r;
        if (x.basis) {
          const std::string control = name_of(model.rrcontrol, control_of(basis_of(i)));
          e.put(1, "Starting values of the coefficients of \"" + name_of(model.krandom, i) + "\" for " + of_trait +
                       " (" + source + ")");
          e.put(2, " ... give it a variance of " + real_text(s) + " (the mean along \"" + control + "\"), " +
                       real_text(s / top) + " times the " + scale_name + ", " + real_text(top) + ":");
          e.put(3, " ... give starting values whose variance is of the order of the raw variance" + given_in +
                       ", hold the matrix at its values (FIXVAR), or solve at the values given (--blup)");
        } else {
          e.put(1, "Starting value " + real_text(s) + " of the " + (x.step > 0 ? "residual " : "") + "variance of " +
                       of_trait + (x.step > 0 ? " in class " + std::to_string(x.step) : "") + " (" + source +
                       (other_rows ? ", row " + std::to_string(x.row) : "") + ")");
          e.put(2, " ... is " + real_text(s / top) + " times the " + scale_name + ", " + real_text(top) +
                       ": give a starting value of the order of the raw");
          e.put(3, " ... variance (for example " + real_text(raw / 3.0) + ")" + given_in +
                       ", hold the matrix at its values (FIXVAR), or solve at the values given (--blup)");
        }
        compose(4, "Starting value for variance component exceeds raw variance");
        e.put(9, " ... a starting variance of " + real_text(refused_start_ratio) + " times the " +
                     (weights_on_design() ? "mean square of its trait's records about 0 (weights on the design)"
                                          : "raw variance of its trait") +
                     " or more is refused");
        // Every refused value is named before the run stops.
        if (refusal_stops) {
          write_errlines(1, 9, false);
          ++refused;
          if (std::find(refused_traits.begin(), refused_traits.end(), j) == refused_traits.end())
            refused_traits.push_back(j);
          continue;
        }
        e.put(10, " -> going on all the same: the values are used as they stand");
        write_errlines(1, 10, false);
      } else {
        compose(1, "Starting value for variance component exceeds raw variance");
        say_or_ask();
      }
    } else if (s < 0.02 * within) {
      compose(1, classes ? "Starting value for variance component less than 2% of the variance within fixed classes"
                         : "Starting value for variance component less than 2% of raw variance",
              classes);
      say_or_ask();
    }
  }
  if (refused > 0) {
    // Values all too large by one factor are values of another unit than
    // the records: the factor, for each trait whose values together are
    // 5 times its variance or more.
    std::int32_t l = 0;
    for (const std::int32_t t : refused_traits) {
      const double u = trait_unit(t), p = phenotypic_start(starts, t) * u * u, w = shared_variance(t);
      if (!(w > 0.0) || p < 5.0 * w || l + 4 > MessageBuffer::nlines) continue;
      e.put(++l, "The starting values give trait " + std::to_string(t) + " \"" + name_of(model.trait, t) +
                     "\" a variance of " + real_text(p) + ",");
      e.put(++l, " ... " + of_records(p, t) + ": values of another unit than the records?");
      e.put(++l, " ... Then divide them by about " + real_text(p / w) + ": " + places_of(starts, t));
    }
    e.put(++l, std::string(refused == 1 ? "... this starting value was" : "... these starting values were") +
                   " refused: give other starting values, as said above");
    write_errlines(1, l, true);
  }
}

std::vector<StartRefused> starts_refused(const base::Mat<double>& covs) {
  std::vector<StartRefused> found;
  if (!covs.allocated() || !model.cov.allocated()) return found;
  const base::Mat<double> own = model.cov;
  model.cov = covs;
  for (const StartVariance& x : start_variances()) {
    // As checkraw takes them: one value of a single-variance matrix.
    if (model.diagon1(x.matrix) && x.row > 1) continue;
    if (!checked_against_raw(x)) continue;
    const double u = trait_unit(x.trait);
    const double s = x.value * u * u;
    const double raw = upper_scale(x.matrix, x.trait);
    if (raw > 0.0 && refused_start(s, raw))
      found.push_back({x.matrix, x.trait, name_of(model.krandom, x.matrix), name_of(model.trait, x.trait), s / raw});
  }
  model.cov = own;
  return found;
}

void scale_starts_to_records() {
  // Only the starting values of an estimation from the parameter file:
  // values that a run uses as they stand (BLUP, the solvers, a single
  // evaluation, a simulation), the point of a continuation, the starting
  // values of a penalised estimation (the targets of whose penalties
  // derive from them) and those of a run that ends after the set-up
  // (--setup) are left as given.
  if (!options.estimate || options.setup_only || options.loglikeonly || options.simulonly || options.bluponly ||
      options.solvitonly || options.gibbsonly || options.thrmodel || options.continew || options.penalize ||
      options.bestonly || starting_values_from_bestpoint() || !model.cov.allocated() || numbers.nq < 1)
    return;
  const std::int32_t nq = numbers.nq;
  const std::vector<StartVariance> starts = start_variances();
  // The factor of each trait's rows and columns (1: left as given).
  std::vector<double> c(static_cast<std::size_t>(nq) + 1, 1.0);
  std::vector<bool> held(static_cast<std::size_t>(nq) + 1, false);
  for (const StartVariance& x : starts)
    if (held_at_start(x.matrix, x.row)) held[static_cast<std::size_t>(x.trait)] = true;
  bool any = false;
  for (std::int32_t t = 1; t <= nq; ++t) {
    const double u = trait_unit(t);
    const double w = shared_variance(t) / (u * u), p = phenotypic_start(starts, t);
    if (held[static_cast<std::size_t>(t)] || !(p > 0.0) || !(w > 0.0) || !std::isfinite(p) || p >= far_below_records * w)
      continue;
    c[static_cast<std::size_t>(t)] = std::sqrt(w / p);
    any = true;
  }
  if (!any) return;
  auto factor = [&](std::int32_t k, std::int32_t r) {
    const std::int32_t t = row_trait(k, r);
    return t >= 1 && t <= nq ? c[static_cast<std::size_t>(t)] : 1.0;
  };
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    const std::int32_t q = model.kkfit(k);
    if (q < 1 || held_whole(k)) continue;
    if (model.diagon1(k)) {
      // One variance of every row: the geometric mean of the rows' factors.
      double lg = 0.0;
      for (std::int32_t r = 1; r <= q; ++r) lg += 2.0 * std::log(factor(k, r));
      model.cov(1, k) *= std::exp(lg / q);
    } else if (model.diagonal(k)) {
      for (std::int32_t r = 1; r <= q; ++r)
        if (!held_at_start(k, r)) model.cov(r, k) *= factor(k, r) * factor(k, r);
    } else {
      const std::int32_t steps = k == 0 ? residual_steps() : 1, l = q * (q + 1) / 2;
      for (std::int32_t s = 1; s <= steps; ++s)
        for (std::int32_t a = 1; a <= q; ++a)
          for (std::int32_t b = a; b <= q; ++b) model.cov((s - 1) * l + ihmssf(a, b, q), k) *= factor(k, a) * factor(k, b);
    }
  }
  // Said for each trait, on the screen and in the log.
  auto& e = errorlines.errl;
  std::int32_t l = 0;
  for (std::int32_t t = 1; t <= nq && l + 3 <= MessageBuffer::nlines; ++t) {
    const double f = c[static_cast<std::size_t>(t)];
    if (f == 1.0) continue;
    const double p = shared_variance(t) / (f * f);
    e.put(++l, "The starting values give trait " + std::to_string(t) + " \"" + name_of(model.trait, t) +
                   "\" a variance of " + real_text(p) + ",");
    e.put(++l, " ... " + of_records(p, t) + ": they are taken " + real_text(f * f) + " times as large");
    e.put(++l, " ... in its rows and columns before the first iterate, correlations kept: " + places_of(starts, t));
  }
  write_errlines(1, l, false);
}

}  // namespace tarsil

namespace tarsil {

namespace {

// Pivoted Cholesky of a matrix held as its upper triangle by rows: the
// largest remaining diagonal element is taken first, npiv pivots; returns
// the number of the first pivot below tol (0 when none is), value that
// pivot in the matrix's units.
// shares: the simulation's check, in the traits' own units before the
// data: each row and column is taken over the square root of its row's
// variance (simulation_row_scale), so that the order of the pivots and
// each pivot, the share of its row's variance that the rows before it
// leave free, are the same in every unit of every trait; share is that
// of the pivot refused. rows_at_zero: pivots that are exact zeros are
// taken as 0, as the simulation draws the matrix
// (simulation_draws_rows_at_zero): the values stand in the traits' own
// units here, so an exact zero is a pivot (in those units) within
// exact_zero_share of the pivot of a row at zero of the matrix's largest
// variance (exact_zero_pivot takes that share of the trait's variance in
// standard units, where the matrix's variances lie below it).
std::int32_t first_bad_pivot(std::vector<double> h, std::int32_t n, std::int32_t npiv, double tol, double& value,
                             double& share, bool shares, bool rows_at_zero = false) {
  auto at = [&](std::int32_t a, std::int32_t b) -> double& { return h[static_cast<std::size_t>(ihmssf(a, b, n) - 1)]; };
  double largest = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) largest = std::max(largest, at(i, i));
  std::vector<double> scale(static_cast<std::size_t>(n) + 1, 1.0);
  if (shares) {
    for (std::int32_t i = 1; i <= n; ++i) scale[static_cast<std::size_t>(i)] = simulation_row_scale(at(i, i), largest);
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j)
        at(i, j) /= std::sqrt(scale[static_cast<std::size_t>(i)] * scale[static_cast<std::size_t>(j)]);
  }
  const double exact_zero = exact_zero_share * zero_pivot_share_of_trait * largest;
  RowOrder order(n);
  // An infinite pivot is as bad as a small one.
  auto judge = [&](std::int32_t, std::int32_t row, double pp) -> std::optional<double> {
    if (rows_at_zero && std::abs(pp * scale[static_cast<std::size_t>(row)]) < exact_zero) return 0.0;
    if (!(pp >= tol) || !std::isfinite(pp)) {
      share = pp;
      value = pp * scale[static_cast<std::size_t>(row)];
      return std::nullopt;
    }
    return pp;
  };
  const std::int32_t taken = pivoted_cholesky(at, order, n, npiv, true, judge);
  return taken < npiv ? taken + 1 : 0;
}

// The half-stored matrix m (order n) as the parameter file gives it; a
// diagonal matrix gives its variances only. step: the block of a residual
// matrix of a random regression (1 otherwise).
std::vector<double> given_matrix(std::int32_t m, std::int32_t n, std::int32_t step) {
  const std::int32_t l = n * (n + 1) / 2;
  std::vector<double> h(static_cast<std::size_t>(l), 0.0);
  if (model.diagonal(m)) {
    for (std::int32_t i = 1; i <= n; ++i)
      h[static_cast<std::size_t>(ihmii(i, n) - 1)] = model.cov(i, m);
  } else {
    for (std::int32_t ij = 1; ij <= l; ++ij) h[static_cast<std::size_t>(ij - 1)] = model.cov((step - 1) * l + ij, m);
  }
  return h;
}

}  // namespace

namespace {

// Where matrix m is given ("VAR snp on line 26 of ..."), its VAR line when
// the place is not known.
std::string matrix_place(std::int32_t m) {
  return model.cov_place.allocated() && m >= model.cov_place.lbound() && m <= model.cov_place.ubound() &&
                 !model.cov_place(m).empty()
             ? model.cov_place(m)
             : "VAR " + name_of(model.krandom, m);
}

// A run that solves at the given values divides by every variance of a
// diagonal matrix of a random effect (each value the variance of one
// coefficient: of one marker's effect under --snpb), unless it takes them
// through the factors of the matrices: one not above the operational zero
// is refused, naming the VAR line, the value and the
// effect, before the test of the matrix's eigenvalues would stop the run
// with its smallest.
void check_diagonal_variances(std::int32_t m) {
  if (m < 1 || !model.diagonal(m) || (model.diagon1.allocated() && model.diagon1(m))) return;
  const std::int32_t k = model.kkfit(m);
  if (k < 2) return;
  for (std::int32_t i = 1; i <= k; ++i) {
    const double v = model.cov(i, m);
    if (v >= numbers.zero && std::isfinite(v)) continue;
    // Through the factors of the matrices (given_rank.h), which a variance
    // of 0 takes, the equations divide by no variance: it is a row at zero.
    if (layout_takes_factor_form() && given_matrix_may_hold_zeros(m) && v >= 0.0) continue;
    // A variance of 0 that MACE weights follow leaves the weights without
    // a value: the conversion of the matrix says so (cholesky.cpp).
    if (options.weighted && weightedanal.weigh_type.substr(0, 6) == "macewt" && weightedanal.imace == m && v == 0.0)
      continue;
    const bool marker = m == singlestep.krndmark;
    // SNP-BLUP takes a marker's variance of 0 as written: the equations of
    // the markers divide by none of 0, the marker's effect is 0
    // (modes/snp/snp_blup.h).
    if (marker && options.snpblup && v == 0.0) continue;
    const std::string name = name_of(model.krandom, m);
    auto& e = errorlines.errl;
    std::int32_t last = 0;
    e.set(++last, base::list_line(matrix_place(m) + ": variance", i, "of its", k, "(" + std::to_string(i) + "," +
                                      std::to_string(i) + ") is", v));
    e.put(++last, marker ? "... the variance of the effect of marker " + std::to_string(i) + " of \"" + name +
                               "\" (SPECIAL MARKER), by which the equations divide"
                         : "... the variance of coefficient " + std::to_string(i) + " of \"" + name +
                               "\", by which the equations divide");
    e.set(++last, marker && options.snpblup
                      ? base::list_line("-> give every marker a variance of 0 (its effect is then 0) or of at least the "
                                        "operational zero",
                                        numbers.zero)
                      : base::list_line(std::string(marker ? "-> give every marker" : "-> give each coefficient") +
                                            " a variance greater than zero, at least the operational zero",
                                        numbers.zero));
    write_errlines(1, last, true);
  }
}

}  // namespace

void check_matrices_as_given() {
  if (!model.cov.allocated() || !model.kkfit.allocated() || options.continew) return;
  if ((options.bluponly || options.solvitonly) && !options.simulonly)
    for (std::int32_t m = 1; m <= numbers.krand; ++m) check_diagonal_variances(m);
  if (!(options.simulonly || options.bluponly)) return;
  for (std::int32_t m = 0; m <= numbers.krand; ++m) {
    // BLUP fixes small pivots of the random effects' matrices itself, saying
    // so; its residual matrix must be inverted as it stands.
    if (!options.simulonly && m > 0) continue;
    const std::int32_t n = model.kkfit(m);
    if (n < 1) continue;
    const std::int32_t npiv = m > 0 && model.krfit.allocated() ? std::clamp(model.krfit(m), 1, n) : n;
    const std::int32_t steps = m == 0 && options.randreg && !model.diagonal(0) ? std::max(model.rr_resteps, 1) : 1;
    for (std::int32_t s = 1; s <= steps; ++s) {
      double value = 0.0, share = 0.0;
      const bool rows_at_zero = m > 0 && simulation_draws_rows_at_zero(m);
      // The simulation judges each pivot as a share of its row's variance:
      // the traits' units are not known before the data.
      const double tol = options.simulonly ? numbers.zero * 0.001 : std::numeric_limits<double>::min();
      const std::int32_t bad =
          first_bad_pivot(given_matrix(m, n, s), n, npiv, tol, value, share, options.simulonly, rows_at_zero);
      if (bad == 0) continue;
      const std::string place = matrix_place(m);
      auto& e = errorlines.errl;
      std::int32_t last = 0;
      e.put(++last, place + ": the covariance matrix is not positive " + (rows_at_zero ? "semi-" : "") + "definite");
      e.put(++last, options.simulonly ? " ... the simulation draws from it as given" : " ... BLUP inverts it as given");
      if (n > 1) e.set(++last, base::list_line("   pivot no.", bad, "is", value));
      if (options.simulonly && n > 1 && value > 0.0)
        e.set(++last, base::list_line("   a share", share, "of the variance of its row, below", tol,
                                      "(the share the rows before it leave free)"));
      if (rows_at_zero) {
        e.put(++last, " -> give a positive semi-definite matrix: each pivot above zero, or a row at zero");
        e.put(++last, "    an exact combination of the rows before it (its pivot 0)");
      } else {
        e.put(++last, n == 1 ? " -> give a variance greater than zero"
                             : " -> give a positive definite matrix: variances greater than zero, correlations between -1 and 1" +
                                   std::string(npiv < n ? " (rank " + std::to_string(npiv) + ")" : ""));
      }
      write_errlines(1, last, true);
    }
  }
}

}  // namespace tarsil
