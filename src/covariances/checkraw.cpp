// Plausibility check of the traits' raw variances against the operational
// zero, and of the starting variances against the raw variances.
#include "covariances/checkraw.h"
#include "covariances/covparams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/fixparameters.h"
#include "state/means.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

namespace {

std::string name_of(const base::Vec<std::string>& names, std::int32_t i) {
  if (!names.allocated() || i < names.lbound() || i > names.ubound()) return "";
  return std::string(base::trim_right(names(i)));
}

const char* const trait_label = "   trait no.        ";
const char* const matrix_label = "   random effect no.";
const char* const raw_label = "   \"raw\" variance   ";
const char* const start_label = "   starting value   ";

void raw_variance_stop(std::int32_t t, double raw, const char* first, const char* last) {
  auto& e = errorlines.errl;
  e.put(1, first);
  e.set(2, base::list_line(trait_label, t, name_of(model.trait, t)));
  e.set(3, base::list_line(raw_label, raw));
  e.put(4, "This could result in numerical problems ");
  e.put(5, last);
  write_errlines(1, 5, true);
}

// Whether variance j of matrix i is held at its starting value (FIXVAR:
// the whole matrix, or that variance of a diagonal matrix).
bool held_fixed(std::int32_t i, std::int32_t j) {
  const auto& f = fixparameters;
  if (f.fixedrand.allocated() && i >= f.fixedrand.lbound() && i <= f.fixedrand.ubound() && f.fixedrand(i) &&
      f.fix_ivarno.allocated() && i <= f.fix_ivarno.ubound(2) && f.fix_ivarno(0, i) == -99)
    return true;
  return f.fix_ivarno.allocated() && i >= f.fix_ivarno.lbound(2) && i <= f.fix_ivarno.ubound(2) &&
         j >= f.fix_ivarno.lbound(1) && j <= f.fix_ivarno.ubound(1) && model.diagonal(i) && f.fix_ivarno(j, i) > 0;
}

// A real to four significant digits, for the lines that say it for users.
std::string real_text(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", x);
  return buf;
}

}  // namespace

void checkraw() {
  const double z = numbers.zero;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    const double raw = means.tr_var(t) * means.tr_var(t);
    if (raw < 10.0 * z) {
      raw_variance_stop(t, raw, "\"Raw\" variance is close to operational zero!",
                        " -> suggest: multiply trait by 10 or so to avoid problems");
    } else if (raw > 0.1 / z) {
      raw_variance_stop(t, raw, "\"Raw\" variance is close to inverse of operational zero!",
                        " -> suggest: divide trait by 10 or so to avoid problems");
    }
  }
  // The limit for "small" pivots of the covariance factors (--pivot) is a
  // standard deviation: above that of every trait it holds every variance
  // beyond the scale of the data (and the start becomes invalid).
  double largest_sd = 0.0;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) largest_sd = std::max(largest_sd, std::fabs(means.tr_var(t)));
  if (numbers.nq >= 1 && numbers.psmall > largest_sd) {
    auto& e = errorlines.errl;
    e.set(1, base::list_line("The limit for \"small\" pivots (run option --pivot) of", numbers.psmall));
    e.set(2, base::list_line("is above the standard deviation of every trait; the largest is", largest_sd));
    e.put(3, "... give --pivot<v> with v well below the standard deviations of the traits (built-in 0.001)");
    write_errlines(1, 3, true);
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
      const double s = model.cov(model.diagonal(i) ? j : ihmii(j, n), i);
      const double raw = means.tr_var(j) * means.tr_var(j);
      // Lines first..first+4 of a message: the test's line and the
      // element.
      auto compose = [&](std::int32_t first, const std::string& line) {
        e.put(first, line);
        e.set(first + 1, base::list_line(trait_label, j, name_of(model.trait, j)));
        const std::string place = starting_values_place(i);
        std::string matrix = base::list_line(matrix_label, i, name_of(model.krandom, i));
        if (!matrix.empty() && matrix.back() == '\n') matrix.pop_back();
        e.set(first + 2, matrix + (place.empty() ? std::string() : " (" + place + ")"));
        e.set(first + 3, base::list_line(raw_label, raw));
        e.set(first + 4, base::list_line(start_label, s));
      };
      // A residual variance whose ratio to the raw variance passes the
      // inverse of the operational zero leaves every coefficient of the
      // equations below the pivot limits: no log L or solution computed
      // there means anything, whatever the options. (A large variance of a
      // random effect only brings it close to a fixed effect, as genetic
      // groups fitted as random effects use.)
      if (i == 0 && s > raw / z) {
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
      if (!estimating || held_fixed(i, j)) continue;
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
      } else if (s < 0.02 * raw) {
        compose(1, "Starting value for variance component less than 2% of raw variance");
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
