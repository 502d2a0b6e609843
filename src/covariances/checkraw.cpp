// Plausibility check of the traits' raw variances against the operational
// zero, and of the starting variances against the raw variances.
#include "covariances/checkraw.h"
#include "covariances/covparams.h"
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
#include "state/means.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/singlestep.h"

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
  if (options.randreg) return;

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
  for (std::int32_t i = 0; i <= numbers.krand; ++i) {
    if (model.kkfit(i) != numbers.nq) continue;
    const std::int32_t n = model.diagon1(i) ? 1 : model.kkfit(i);
    for (std::int32_t j = 1; j <= n; ++j) {
      // The starting value in the trait's units, beside its raw variance.
      const double s = model.cov(model.diagonal(i) ? j : ihmii(j, n), i) * trait_unit(j) * trait_unit(j);
      const double raw = means.tr_sdev(j) * means.tr_sdev(j);
      // The variance within the classes of the fixed effects: what the
      // random terms and the residual share, whatever the classes' means
      // (the raw variance where the first scan found no smaller one).
      const bool classes = means.tr_within.allocated() && j <= means.tr_within.ubound() && means.tr_within(j) > 0.0 &&
                           means.tr_within(j) < means.tr_sdev(j);
      const double within = classes ? means.tr_within(j) * means.tr_within(j) : raw;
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
      if (!estimating || held_at_start(i, j)) continue;
      if (s > raw) {
        if (s >= 5.0 * raw) {
          // What is wrong and what to give, for users, before the lines
          // of the check itself.
          const std::string block = "VAR " + name_of(model.krandom, i);
          e.put(1, "Starting value " + real_text(s) + " of the variance of trait " + std::to_string(j) + " \"" +
                       name_of(model.trait, j) + "\" (parameter file, \"" + block + "\")");
          e.put(2, " ... is " + real_text(s / raw) + " times the raw variance of the trait, " + real_text(raw) +
                       ": give a starting value of the order of the raw");
          e.put(3, " ... variance (for example " + real_text(raw / 3.0) +
                       "), hold the matrix at its values (FIXVAR), or solve at the values given (--blup)");
          compose(4, "Starting value for variance component exceeds raw variance");
          e.put(9, "Value exceeds 5 times raw value - I cowardly refuse!");
          e.put(10, "Please supply sensible starting values for variances");
          e.put(11, " - you will be rewarded by better convergence rates");
          // Every refused value is named before the run stops.
          if (refusal_stops) {
            write_errlines(1, 11, false);
            ++refused;
            continue;
          }
          e.put(12, " -> going on all the same: the values are used as they stand");
          write_errlines(1, 12, false);
        } else {
          compose(1, "Starting value for variance component exceeds raw variance");
          e.put(6, "Proceed with caution if you really mean this ");
          write_errlines(1, 6, false);
          trz_pause();
        }
      } else if (s < 0.02 * within) {
        compose(1, classes ? "Starting value for variance component less than 2% of the variance within fixed classes"
                           : "Starting value for variance component less than 2% of raw variance",
                classes);
        if (options.continew) {
          write_errlines(1, 5, false);
        } else {
          e.put(6, "Proceed with caution if you really mean this ");
          write_errlines(1, 6, false);
          trz_pause();
        }
      }
    }
  }
  if (refused > 0) {
    e.put(1, std::string(refused == 1 ? "... this starting value was" : "... these starting values were") +
                 " refused: give other starting values, as said above");
    write_errlines(1, 1, true);
  }
}

}  // namespace tarsil

namespace tarsil {

namespace {

// Pivoted Cholesky of a matrix held as its upper triangle by rows: the
// largest remaining diagonal element is taken first, npiv pivots; returns
// the number of the first pivot below tol (0 when none is).
std::int32_t first_bad_pivot(std::vector<double> h, std::int32_t n, std::int32_t npiv, double tol, double& value) {
  auto at = [&](std::int32_t a, std::int32_t b) -> double& { return h[static_cast<std::size_t>(ihmssf(a, b, n) - 1)]; };
  RowOrder order(n);
  // An infinite pivot is as bad as a small one.
  auto judge = [&](std::int32_t, std::int32_t, double pp) -> std::optional<double> {
    if (!(pp >= tol) || !std::isfinite(pp)) {
      value = pp;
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
// coefficient: of one marker's effect under --snpb): one not above the
// operational zero is refused, naming the VAR line, the value and the
// effect, before the test of the matrix's eigenvalues would stop the run
// with its smallest.
void check_diagonal_variances(std::int32_t m) {
  if (m < 1 || !model.diagonal(m) || (model.diagon1.allocated() && model.diagon1(m))) return;
  const std::int32_t k = model.kkfit(m);
  if (k < 2) return;
  for (std::int32_t i = 1; i <= k; ++i) {
    const double v = model.cov(i, m);
    if (v >= numbers.zero && std::isfinite(v)) continue;
    const std::string name = name_of(model.krandom, m);
    const bool marker = m == singlestep.krndmark;
    auto& e = errorlines.errl;
    std::int32_t last = 0;
    e.set(++last, base::list_line(matrix_place(m) + ": variance", i, "of its", k, "(" + std::to_string(i) + "," +
                                      std::to_string(i) + ") is", v));
    e.put(++last, marker ? "... the variance of the effect of marker " + std::to_string(i) + " of \"" + name +
                               "\" (SPECIAL MARKER), by which the equations divide"
                         : "... the variance of coefficient " + std::to_string(i) + " of \"" + name +
                               "\", by which the equations divide");
    e.set(++last, base::list_line(std::string(marker ? "-> give every marker" : "-> give each coefficient") +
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
      double value = 0.0;
      const std::int32_t bad =
          first_bad_pivot(given_matrix(m, n, s), n, npiv,
                          options.simulonly ? numbers.zero * 0.001 : std::numeric_limits<double>::min(), value);
      if (bad == 0) continue;
      const std::string place = matrix_place(m);
      auto& e = errorlines.errl;
      std::int32_t last = 0;
      e.put(++last, place + ": the covariance matrix is not positive definite");
      e.put(++last, options.simulonly ? " ... the simulation draws from it as given" : " ... BLUP inverts it as given");
      if (n > 1) e.set(++last, base::list_line("   pivot no.", bad, "is", value));
      e.put(++last, n == 1 ? " -> give a variance greater than zero"
                           : " -> give a positive definite matrix: variances greater than zero, correlations between -1 and 1" +
                                 std::string(npiv < n ? " (rank " + std::to_string(npiv) + ")" : ""));
      write_errlines(1, last, true);
    }
  }
}

}  // namespace tarsil
