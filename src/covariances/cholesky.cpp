// Cholesky factorisation of a half-stored covariance matrix in place, in a
// pivot order of its own, with the check and repair of small pivots and the
// choice of log-scale diagonals.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/mace_variance_at_zero.h"
#include "covariances/pivot_limit.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/bestpoint_reads.h"
#include "state/combinations.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars.h"
#include "units/data_scale.h"

namespace tarsil {

std::string covariance_matrix_name(std::int32_t irand) {
  const auto& names = model.krandom;
  if (irand == 0) return "residual";
  if (!names.allocated() || irand < names.lbound() || irand > names.ubound()) return {};
  return std::string(base::trim_right(names(irand)));
}

namespace cholesky_internal {

// What the factorisation knows about the pivot being checked.
struct PivotCheck {
  double limit;     // for the pivot's row, in standard units
  double c2;        // the square of the unit of the pivot's row: the messages give values times it
  std::int32_t n;
  std::int32_t irand;
  bool start;
  std::int32_t k;   // the place
  double pp;        // the pivot value; may be replaced
  std::int32_t row;  // the row of the place, in the matrix's own order
  bool modified = false;
  bool failed = false;
};

template <class... A>
void put_line(std::int32_t i, const A&... items) {
  errorlines.errl.set(i, base::list_line(items...));
}

// A limit or a value set, as the messages give it: four digits.
std::string shown(double x) { return base::four_digits(x); }

// The unit of a pivot of matrix irand in words, as the limit for small
// pivots takes it: the square of its row's trait's unit; that unit itself
// for the residual under MACE weights of the residual, whose rows are in
// the root of their trait's unit; the ratio's own scale for the residual
// under MACE weights of a random effect's matrix (units/data_scale.h:
// residual_row_unit_under_weights).
bool rows_in_root_of_unit(std::int32_t irand) { return irand == 0 && residual_rows_in_root_of_unit(); }
bool residual_a_ratio(std::int32_t irand) { return irand == 0 && residual_is_a_ratio_under_weights(); }
std::string pivot_unit(std::int32_t irand) {
  if (residual_a_ratio(irand)) return "the ratio's own scale";
  return rows_in_root_of_unit(irand) ? "its trait's unit" : "the square of its trait's unit";
}
// The line that says why, where the unit is not the square of the trait's.
std::string unit_reason(std::int32_t irand, const char* of_unit = "their trait's unit") {
  if (residual_a_ratio(irand))
    return "under MACE weights of a random effect's matrix the residual is a ratio, free of the records' unit";
  return rows_in_root_of_unit(irand) ? std::string("under MACE weights of the residual its rows are in the root of ") + of_unit
                                      : "";
}
// The same for a pivot stated as a share, within a line.
std::string pivot_share_of(std::int32_t irand) {
  if (residual_a_ratio(irand))
    return "the ratio's own scale (under MACE weights of a random effect's matrix the residual is a ratio, free of the records' unit)";
  return rows_in_root_of_unit(irand)
             ? "its trait's unit (under MACE weights of the residual its rows are in the root of that unit)"
             : "its trait's variance";
}

// Where the starting values of matrix irand stand (its VAR line or its
// line of BestPoint); empty when not known.
std::string start_place(std::int32_t irand) { return starting_values_place(irand); }

// A row at zero of the point a continuation (-c) reads, which an
// estimation stored at the zero pivot, where this run holds no row at zero
// (EM or PX-EM rounds, Powell, the simplex, a limit given with --pivot):
// raised to the limit and said as what it is; the run then starts below the
// point of the file, which keeps it (bestpoint_reads.rows_raised). False
// for any other pivot, and in the runs that take the point as it stands
// (--like1, --blup, --solvit with -c; --best, sampling), which refuse a
// pivot below the zero pivot (modify_pivot): raised, they evaluated or
// solved at another point, said to be their maximiser's. In the factor
// form (a penalised series by a derivative-free search) the row at zero
// is read as an exact 0, raised the same way.
bool raise_stored_row_at_zero(PivotCheck& c) {
  const bool at_zero = c.pp > 0.0 || (given_point_in_factor_form() && exact_zero_pivot(c.pp, c.irand, c.row));
  if (!c.start || !options.continew || !starting_values_from_bestpoint() || options.bestonly ||
      options.aisample_only || options.loglikeonly || options.bluponly || options.solvitonly || !penalties.modifyrg ||
      !at_zero || !(c.pp < zero_pivot_threshold(c.irand, c.row)))
    return false;
  const std::string file = std::string(base::trim_right(filenames.bestfile));
  const std::string which = c.irand == 0 ? std::string("the residual covariance matrix")
                                         : "the covariance matrix of \"" + covariance_matrix_name(c.irand) + "\"";
  const std::string place = start_place(c.irand);
  put_line(1, "Pivot " + std::to_string(c.k) + " of " + which + (place.empty() ? "" : " (" + place + ")") +
                  " is a row at zero of the estimation that stored the point");
  put_line(2, std::string(" ... ") +
                  (numbers.psmall_given ? "under a limit given with --pivot no pivot goes to zero"
                                        : "the maximiser of this run (EM or PX-EM rounds, Powell, the simplex) holds no row at zero") +
                  ": it starts from the pivot raised to the limit, " + shown(c.limit * c.c2) + ",");
  put_line(3, " ... below the point of \"" + file + "\", which the file keeps (-c alone goes on at the same rank with AI-REML)");
  if (c.irand != residualvars.krndpeq) write_errlines(1, 3, false);
  c.pp = c.limit;
  c.modified = true;
  bestpoint_reads.rows_raised = true;
  return true;
}

// A pivot of the point of BestPoint that a continuation in the factor form
// (-c) reads below the lowest limit the run lowers its limit to by itself,
// where this read lowered the limit for another pivot of the point: no
// estimation of this version stores such a pair (the file was changed), a
// pivot raised to the limit is not the file's point, and the steps on the
// factors' columns from it under the lowered limit met a probe without an
// inverse. Refused, naming the file's line and the limit that takes the
// point as written; false for any other pivot.
bool refuse_pivot_below_lowered_limit(const PivotCheck& c) {
  if (!c.start || !options.continew || !starting_values_from_bestpoint() || starting_values_reached_in_run() ||
      run_takes_point_as_it_stands() || options.aisample_only || numbers.psmall_given ||
      !(numbers.psmall_lowered_from > 0.0) || !given_point_in_factor_form() || !(c.pp > 0.0) ||
      !(c.pp < limit_up_to_rounding(lowest_pivot_limit)))
    return false;
  const std::string file = std::string(base::trim_right(filenames.bestfile));
  const std::string which = c.irand == 0 ? std::string("the residual covariance matrix")
                                         : "the covariance matrix of \"" + covariance_matrix_name(c.irand) + "\"";
  const std::string place = start_place(c.irand);
  const double keep = std::pow(10.0, std::floor(std::log10(c.pp)));
  char option[32];
  std::snprintf(option, sizeof option, "--pivot%.0e", keep);
  put_line(1, "\"" + file + "\": pivot " + std::to_string(c.k) + " of " + which +
                  (place.empty() ? "" : " (" + place + ")") + " is " + shown(c.pp) +
                  " times " + pivot_unit(c.irand) + ",");
  std::int32_t l = 1;
  if (const std::string why = unit_reason(c.irand); !why.empty()) put_line(++l, "   (" + why + ")");
  put_line(++l, "   below " + shown(lowest_pivot_limit) + ", the lowest limit for small pivots a run lowers its limit to by itself,");
  put_line(++l, "   which it lowered to for a pivot of the same point: the estimation that writes the file stores no such point");
  put_line(++l, "   -> to continue from the point as written give run option " + std::string(option) +
                  " or smaller; else correct \"" + file + "\" or run without -c");
  write_errlines(1, l, true);
  return true;
}

// Decides on a pivot below the limit: repairs it, refuses it (failed) or
// stops the run, with the messages that fit starting values or not.
void modify_pivot(PivotCheck& c) {
  // The runs that take a point as it stands (--blup, --solvit, --like1 at
  // the values given or stored in BestPoint; --best, --sample and
  // --samplecov at the point of BestPoint), in every conversion of it, take
  // a pivot down to the zero pivot of an estimation (up to the rounding of
  // printed digits) as it is, and say how far below the limit of an
  // estimation it lies; one below it is refused (below).
  const bool solves = run_takes_point_as_it_stands();
  const bool stored = options.aisample_only && starting_values_from_bestpoint();
  // (A variance of 0 that MACE weights follow has no weights.)
  if (c.start) refuse_mace_variance_at_zero(c.irand, c.row, c.pp);
  // A row at zero of a matrix that can lower its rank, given as BestPoint
  // writes it (an exact zero: its pivot from the printed digits within
  // their rounding of 0, on either side), or at the pivot of a row at zero
  // (as BestPoint's reader puts it, and earlier versions stored it), stands
  // at that pivot, as in the estimation that stored the point and its log L.
  const bool zeros = (solves || stored) && given_matrix_may_hold_zeros(c.irand);
  // In the factor form of such a point (covariances/given_rank.h) the
  // pivot stands as written, whatever its size, and a row at zero is a zero
  // column of the factor: an exact zero (its printed digits within their
  // rounding of 0, on either side) is taken as 0. So is, in the point of
  // BestPoint, the pivot at which earlier versions stored a row at zero
  // (within the rounding of its printed digits), as a continuation reads
  // it: the same point as BestPoint now writes it. (A pivot of the
  // parameter file's values stands as written, whatever its size.)
  if (zeros && given_point_in_factor_form() && (c.pp >= 0.0 || exact_zero_pivot(c.pp, c.irand, c.row))) {
    const bool stored_at_zero = c.start && starting_values_from_bestpoint() &&
                                !exact_zero_pivot(c.pp, c.irand, c.row) && given_pivot_at_zero(c.pp, c.irand, c.row);
    const bool at_zero = exact_zero_pivot(c.pp, c.irand, c.row);
    if (stored_at_zero) {
      ScreenAndLog() << " Pivot " << c.k << " of the covariance matrix of \"" << covariance_matrix_name(c.irand)
                     << "\" is " << shown(c.pp) << " times " << pivot_share_of(c.irand) << ", the pivot of a row at zero as "
                     << "earlier versions stored it in \"" << base::trim_right(filenames.bestfile)
                     << "\": taken as a row at zero, 0\n"
                     << std::flush;
      c.modified = true;
      c.pp = 0.0;
      return;
    }
    if (c.start && at_zero)
      ScreenAndLog() << " Pivot " << c.k << " of the covariance matrix of \"" << covariance_matrix_name(c.irand)
                     << "\" is at zero, below the limit for small pivots of an estimation (" << shown(c.limit)
                     << "): taken as given, a row at zero\n"
                     << std::flush;
    else if (c.start)
      ScreenAndLog() << " Pivot " << c.k << " of the covariance matrix of \"" << covariance_matrix_name(c.irand)
                     << "\" is " << shown(c.pp) << " times " << pivot_share_of(c.irand) << ", below the limit for small "
                     << "pivots of an estimation (" << shown(c.limit) << "): taken as given\n"
                     << std::flush;
    // (An exact zero above 0 by the rounding of its digits goes to 0 as
    // well: a pivot left there would stand in the factor, a column of it
    // not quite 0, and the inverse of the factor would exist.)
    c.modified = c.pp < 0.0 || (at_zero && c.pp != 0.0);
    c.pp = at_zero ? 0.0 : std::max(c.pp, 0.0);
    return;
  }
  if (zeros && given_pivot_at_zero(c.pp, c.irand, c.row)) {
    if (c.start)
      ScreenAndLog() << " Pivot " << c.k << " of the covariance matrix of \"" << covariance_matrix_name(c.irand)
                     << "\" is at zero, below the limit for small pivots of an estimation (" << shown(c.limit)
                     << "): taken as given, a row at zero\n"
                     << std::flush;
    // (Raised from the exact zero, it is a change of the matrix a run
    // that holds the matrix itself takes back: modified.)
    c.modified = c.pp < zero_pivot(c.irand, c.row) * (1.0 - given_pivot_rounding);
    c.pp = std::max(c.pp, zero_pivot(c.irand, c.row));
    return;
  }
  // A point that an estimation stored after lowering the built-in limit by
  // itself (a pivot held there, of a matrix that cannot lower its rank,
  // cost more log L than the criterion, and its maximum lies between zero
  // and the limit) is the point the continuation starts from, or the one a
  // run that takes the point of BestPoint as it stands (--best, --blup -c,
  // --like1 -c, sampling) reports: the run's limit is lowered as that
  // estimation lowered it (once, from the built-in limit to
  // lowest_pivot_limit), so that the limit the run states is the one in
  // force at the point, and the pivot taken as it stands. A pivot of a
  // matrix whose rows go to zero in this run (estimates.rank_road), or
  // that the run takes as given with its rows at zero, lowers nothing: the
  // estimation held it free below the limit and lowered none for it.
  const bool rank_lowers = pivots_go_to_zero(c.irand) || zeros;
  if (c.start && starting_values_from_bestpoint() && !numbers.psmall_given && !rank_lowers &&
      c.pp >= limit_up_to_rounding(lowest_pivot_limit)) {
    const double before = numbers.psmall;
    if (lower_pivot_limit())
      ScreenAndLog() << " The limit for small pivots is lowered to " << shown(numbers.psmall)
                     << " times the variance of each trait,\n    as " << starting_point_named()
                     << " holds a pivot below " << shown(before) << "\n"
                     << std::flush;
    return;
  }
  // --best reports the point as written: a pivot above 0 of a matrix that
  // can hold rows at zero stands, however small.
  const bool as_written = zeros && options.bestonly && c.pp > 0.0;
  if ((solves || stored) && (as_written || c.pp >= given_pivot_floor(c.irand, c.row))) {
    if (c.start) {
      const std::string which = c.irand == 0 ? std::string("the residual covariance matrix")
                                             : "the covariance matrix of \"" + covariance_matrix_name(c.irand) + "\"";
      ScreenAndLog() << " Pivot " << c.k << " of " << which << " is " << shown(c.pp) << " times "
                     << pivot_share_of(c.irand) << ", below the limit for small pivots of an estimation ("
                     << shown(c.limit) << "): taken as given\n"
                     << std::flush;
    }
    return;
  }
  // The values are in standard units, where the variance that the limit
  // for small pivots is a fraction of is 1; the messages give them in the
  // units of the pivot's row (times c2).
  const double c2 = c.c2;
  if (raise_stored_row_at_zero(c)) return;
  if (refuse_pivot_below_lowered_limit(c)) return;
  if (c.start && starting_values_from_bestpoint() && !starting_values_reached_in_run()) {
    put_line(1, "The starting values below were read from \"" + std::string(base::trim_right(filenames.bestfile)) +
                    "\" (continuation run): correct that file or run without -c / --best");
    write_errlines(1, 1, false);
  }
  // Starting values of a known place are named first, with what is wrong
  // with them; the factorisation's own lines follow.
  const std::string place = c.start ? start_place(c.irand) : std::string();
  const std::int32_t o = place.empty() ? 0 : 1;
  if (o == 1)
    put_line(1, "The starting values of " + place +
                    (c.pp > 0.0 ? " are not safely positive definite:" : " are not a valid covariance matrix:"));
  put_line(o + 1, std::string(o == 1 ? "      " : "***** ") + "The Cholesky factor of the matrix has a negative or small pivot:");
  put_line(o + 2, "      Random effect no. =", c.irand, "\"" + covariance_matrix_name(c.irand) + "\"");
  put_line(o + 3, "      Order of fit      =", c.n);
  put_line(o + 4, "      Pivot no.         =", c.k, c.pp * c2, "limit", c.limit * c2);
  const bool peq = c.irand == residualvars.krndpeq;

  if (c.start) {
    std::int32_t l = o + 5;
    if (c.pp > 0.0)
      put_line(l++, "Matrix of starting values not safely positive definite: a pivot is below the limit", shown(c.limit * c2),
               "(run option --pivot)");
    else
      put_line(l++, "\"Invalid\" matrix of starting values: must be positive definite");
    if (!place.empty()) put_line(l++, "      Starting values   : " + place);

    if (solves || options.aisample_only) {
      // The point asked about and no other: no repair.
      const char* run = options.loglikeonly     ? "--like1 evaluates log L"
                        : options.validateonly  ? "--valid evaluates log L"
                        : options.bestonly      ? "--best reports"
                        : options.aisample_only ? "--sample draws around"
                        : options.solvitonly    ? "--solvit solves"
                                                : "--blup solves";
      put_line(l++, std::string(run) + " at the values given, and pivot", c.k, "of this matrix is", c.pp * c2);
      put_line(l++, "   where the values are taken down to a pivot of", zero_pivot(c.irand, c.row) * c2,
               "(that of a row at zero of an estimation)");
      put_line(l, "   -> give a positive definite matrix of values (variances above 0, correlations between -1 and 1)");
      write_errlines(1, l, true);
      return;
    }
    if (c.pp < -0.1) {
      put_line(l++, "   (check that UPPER triangle of matrix is given)");
      put_line(l, "   -> give a positive definite matrix of starting values: variances above 0, correlations between -1 and 1");
      write_errlines(1, l, true);
    } else if (options.bestonly || !penalties.modifyrg) {
      c.failed = true;
    } else if (options.continew) {
      put_line(l++, "   Automatic fix: setting this pivot to " + shown(c.limit * c2));
      if (c.pp > 0.0) {
        // The point stored was reached under a smaller limit: how to keep it.
        const double keep = std::pow(10.0, std::floor(std::log10(c.pp)));
        char option[32];
        std::snprintf(option, sizeof option, "--pivot%.0e", keep);
        put_line(l, "   (to continue from the value stored instead, give run option " + std::string(option) + " or smaller)");
      } else {
        --l;
      }
      c.pp = c.limit;
      c.modified = true;
      if (!peq) write_errlines(1, l, false);
    } else if (options.poolcovs) {
      // The start of a pooling is the average of the parts' estimates,
      // element by element: parts of a singular matrix (or that do not fit
      // together) leave it singular, which is no fault of the parameter
      // file. The pooling starts inside the positive definite matrices and,
      // after its estimation without penalty, tries each random effect's
      // matrix at a lower rank (modes/pooling/part_rank.cpp).
      const std::string which = c.irand == 0 ? std::string("the residual matrix")
                                             : "\"" + covariance_matrix_name(c.irand) + "\"";
      const std::string kind = c.pp > 0.0 ? "nearly singular" : c.pp == 0.0 ? "singular" : "not positive definite";
      put_line(1, "The pooling's start from the parts' estimates of " + which + " is " + kind + " (pivot " + std::to_string(c.k) +
                      " of its factor " + shown(c.pp * c2) + ", limit " + shown(c.limit * c2) + "):");
      put_line(2, "... the pooling starts with that pivot at " + shown(0.01 * c2) + ", inside the positive definite matrices" +
                      (c.irand == 0 ? "" : ","));
      if (c.irand != 0) put_line(3, "... and tries the matrix at a lower rank after its estimation without penalty");
      c.pp = 0.01;
      c.modified = true;
      write_errlines(1, c.irand == 0 ? 2 : 3, false);
      if (c.limit > 0.01) c.failed = true;
    } else {
      put_line(l++, "   Automatic fix: setting this pivot to " + shown(0.01 * c2) + " ...");
      put_line(l, "   (to start from values of your own, give a safely positive definite matrix there)");
      c.pp = 0.01;
      c.modified = true;
      if (!peq) write_errlines(1, l, false);
      if (c.limit > 0.01) c.failed = true;
    }
    return;
  }

  if (c.pp >= -0.001) {
    // A row at zero of the point a continuation in the factor form read,
    // raised to the limit at its first conversion (raise_stored_row_at_zero,
    // which said so): each later conversion of that point (the penalised
    // series' start of its estimation) finds the row at zero again and
    // raises it the same way, the run's own point, without a word.
    const bool raised_before = bestpoint_reads.rows_raised && given_point_in_factor_form() &&
                               c.pp < zero_pivot_threshold(c.irand, c.row);
    put_line(o + 5, "Continue setting this pivot to " + shown(c.limit * c2) + " ...");
    if (raised_before)
      errorlines.errl.clear();
    else if (!peq && !options.terse)
      write_errlines(1, o + 5, false);
    c.pp = c.limit;
    c.modified = true;
  } else {
    c.failed = true;
  }
}

// The caller leaves elements of this matrix out of the parameter vector
// (the PEQ random effect; residual covariances held at zero under MECOVS0),
// so the places of the diagonal elements do not follow the full layout.
bool layout_has_gaps(std::int32_t irand) {
  return irand == residualvars.krndpeq ||
         (irand == 0 && options.randreg && combinations.rrmecovs0);
}

}  // namespace cholesky_internal

base::Vec<double> repaired_matrix(const base::Vec<double>& factor, std::int32_t n, std::int32_t irand, bool report,
                                  bool indefinite) {
  using namespace cholesky_internal;
  const auto& order = estimates.index;
  const std::int32_t k1 = (estimates.mestep - 1) * n;
  auto row = [&](std::int32_t place) { return order(k1 + place, irand); };
  auto f = [&](std::int32_t a, std::int32_t c) {
    return c == a ? factor(ihmii(row(a), n)) : factor(ihmssf(row(c), row(a), n));
  };
  base::Vec<double> m(std::max(n * (n + 1) / 2, 1), "cholesky repaired matrix");
  m.fill(0.0);
  for (std::int32_t a = 1; a <= n; ++a)
    for (std::int32_t b = a; b <= n; ++b) {
      double s = 0.0;
      for (std::int32_t c = 1; c <= a; ++c) s += f(a, c) * f(b, c);
      m(ihmssf(std::min(row(a), row(b)), std::max(row(a), row(b)), n)) = s;
    }
  if (!report) return m;
  // Says on the screen and in the log to what the starting matrix was
  // raised, upper triangle by rows.
  const std::string which =
      irand == 0 ? std::string("Starting residual covariance matrix")
                 : "Starting covariance matrix of \"" + covariance_matrix_name(irand) + "\"";
  std::int32_t l = 0;
  if (indefinite) {
    put_line(++l, which + " was not positive definite and has been modified to");
    put_line(++l, "   (upper triangle by rows):");
  } else {
    // The limit of each row, in its trait's units: one number where the
    // rows share a unit.
    bool one_limit = true;
    for (std::int32_t r = 2; r <= n; ++r) one_limit = one_limit && row_unit(irand, r) == row_unit(irand, 1);
    if (one_limit)
      put_line(++l, which + " had a pivot below the limit " + shown(numbers.psmall * row_unit(irand, 1) * row_unit(irand, 1)) +
                        " (run option --pivot)");
    else {
      const std::string limit = which + " had a pivot below the limit of its row, " + shown(numbers.psmall) + " times " +
                                pivot_unit(irand);
      if (const std::string why = unit_reason(irand, "that unit"); !why.empty()) {
        put_line(++l, limit);
        put_line(++l, "   (run option --pivot; " + why + ")");
      } else {
        put_line(++l, limit + " (run option --pivot)");
      }
    }
    put_line(++l, "   (to start from values of your own, give larger variances or a smaller limit)");
    put_line(++l, "   and has been modified to (upper triangle by rows):");
  }
  write_errlines(1, l, false);
  std::vector<double> line;
  for (std::int32_t i = 1; i <= n; ++i) {
    line.clear();
    for (std::int32_t j = i; j <= n; ++j) line.push_back(m(ihmssf(i, j, n)) * row_unit(irand, i) * row_unit(irand, j));
    const std::string text = base::format_of("(i4,(t6,6g14.6))")(i, std::span<const double>(line));
    std::int32_t k = 0;
    for (std::size_t from = 0; from < text.size();) {
      std::size_t to = text.find('\n', from);
      if (to == std::string::npos) to = text.size();
      if (to > from) errorlines.errl.set(++k, std::string_view(text).substr(from, to - from));
      from = to + 1;
    }
    if (k > 0) write_errlines(1, k, false);
  }
  return m;
}

namespace {

// The pivots of the matrix ww (n x n, upper triangle packed) over its
// first mmfit rows: in the order of the largest remaining variance first
// (largest), else in the order `order` (its places 1 .. n), or, where
// `order` is empty, with the smallest remaining variance first, the order
// then left in `order`; the smallest of them (0 where a pivot is not above
// 0).
template <typename Eligible>
double least_pivot(const base::Vec<double>& ww, std::int32_t n, std::int32_t mmfit, bool largest,
                   std::vector<std::int32_t>& order, Eligible&& eligible) {
  base::Vec<double> copy = ww;
  const bool smallest = !largest && order.empty();
  if (order.empty())
    for (std::int32_t i = 1; i <= n; ++i) order.push_back(i);
  auto at = [&](std::int32_t a, std::int32_t b) -> double& { return copy(ihmssf(a, b, n)); };
  auto place = [&](std::int32_t k) -> std::int32_t& { return order[static_cast<std::size_t>(k - 1)]; };
  double least = HUGE_VAL;
  for (std::int32_t k = 1; k <= mmfit && smallest; ++k) {
    // (The smallest remaining conditional variance next, among the rows
    // the order may take.)
    bool any = false;
    for (std::int32_t i = k; i <= n && !any; ++i) any = eligible(place(i));
    std::int32_t pick = 0;
    for (std::int32_t i = k; i <= n; ++i)
      if ((!any || eligible(place(i))) && (pick == 0 || at(place(i), place(i)) < at(place(pick), place(pick)))) pick = i;
    std::swap(place(k), place(pick));
    const std::int32_t r = place(k);
    const double pp = at(r, r);
    if (!(pp > 0.0)) return 0.0;
    least = std::min(least, pp);
    const double l = std::sqrt(pp);
    at(r, r) = l;
    for (std::int32_t i = k + 1; i <= n; ++i) {
      const std::int32_t ri = place(i);
      double& e = at(r, ri);
      e /= l;
      for (std::int32_t j = k + 1; j <= i; ++j) at(ri, place(j)) -= e * at(r, place(j));
    }
  }
  if (smallest) return least;
  auto judge = [&](std::int32_t, std::int32_t, double pp) -> std::optional<double> {
    least = std::min(least, pp);
    if (!(pp > 0.0)) return std::nullopt;
    return pp;
  };
  if (pivoted_cholesky(at, place, n, mmfit, largest, judge, eligible) < mmfit) return 0.0;
  return least;
}

// A matrix of the point of BestPoint that a continuation reads, of a
// matrix whose rank cannot be lowered, whose pivots in the order of the
// largest remaining variance first go below the lowest limit the run
// lowers its limit to by itself: the estimation that stored it held its
// factor in another order, its pivots at their floor there (a residual
// going singular, each conditional variance at 1e-5 of its trait's
// variance, read largest first had its second pivot at 8.3e-6 and was
// refused, though the estimation held it at 1e-5). The order it is
// factorised in, as stored: the natural one, else the smallest remaining
// variance first, where every pivot stands at or above that limit there;
// empty where none does, or the order of the largest first serves.
template <typename Eligible>
std::vector<std::int32_t> stored_order(const base::Vec<double>& ww, std::int32_t n, std::int32_t mmfit,
                                       std::int32_t irand, Eligible&& eligible) {
  if (!starting_values_from_bestpoint() || numbers.psmall_given || pivots_go_to_zero(irand) || n < 2 ||
      given_matrix_may_hold_zeros(irand))
    return {};
  const double floor = limit_up_to_rounding(lowest_pivot_limit);
  std::vector<std::int32_t> order;
  if (least_pivot(ww, n, mmfit, true, order, eligible) >= floor) return {};
  order.clear();
  for (std::int32_t i = 1; i <= n; ++i) order.push_back(i);
  if (least_pivot(ww, n, mmfit, false, order, eligible) >= floor) {
    order.clear();
    for (std::int32_t i = 1; i <= n; ++i) order.push_back(i);
    return order;
  }
  order.clear();
  if (least_pivot(ww, n, mmfit, false, order, eligible) >= floor) return order;
  return {};
}

}  // namespace

void cholesky(base::Vec<double>& ww, double limit, std::int32_t n, std::int32_t mmfit,
              std::int32_t ipar, std::int32_t irand, bool start, bool pivoting, bool& modified,
              bool& failed, bool* indefinite, bool may_take_logs, RowsAtZero* rows) {
  using namespace cholesky_internal;
  auto& order = estimates.index;
  const std::int32_t k1 = (estimates.mestep - 1) * n;
  auto row = [&](std::int32_t place) { return order(k1 + place, irand); };
  auto diag = [&](std::int32_t r) -> double& { return ww(ihmii(r, n)); };
  auto elem = [&](std::int32_t a, std::int32_t b) -> double& { return ww(ihmssf(a, b, n)); };

  if (options.details) {
    std::cout << base::format_of("(a,i3)")("Cholesky decomposition : RE =", irand);
    std::vector<double> line;
    for (std::int32_t i = 1; i <= n; ++i) {
      line.clear();
      for (std::int32_t j = 1; j <= i; ++j) line.push_back(elem(j, i));
      std::cout << base::format_of("(i4,(t6,6g13.6))")(i, std::span<const double>(line));
    }
  }

  if (pivoting)
    for (std::int32_t i = 1; i <= n; ++i) order(k1 + i, irand) = i;
  modified = false;
  failed = false;
  bool not_positive = false;  // a repaired pivot was 0 or below: the matrix was not positive definite
  if (indefinite != nullptr) *indefinite = false;

  // The largest remaining variance first (in standard units, so that the
  // order is that of any unit of each trait); in the matrix of a permanent
  // environment carried with the residuals, a trait never recorded twice
  // for one individual (which has no variance of it) after every trait
  // that is, whatever its value: its row of the factor holds only the
  // covariances with the traits before it. Without pivoting the order
  // stands (the natural one when the rows are not reordered).
  const bool peq = irand == residualvars.krndpeq;
  auto repeated = [&](std::int32_t r) {
    return !peq || !numbers.mxobs.allocated() || r > numbers.mxobs.ubound() || numbers.mxobs(r) >= 2;
  };
  auto place = [&](std::int32_t k) -> std::int32_t& { return order(k1 + k, irand); };
  if (rows != nullptr) {
    rows->places.clear();
    rows->below.clear();
  }
  const bool follows_run_limit = limit == numbers.psmall;
  auto judge = [&](std::int32_t k, std::int32_t r, double pp) -> std::optional<double> {
    if (options.details) std::cout << base::format_of("(a,2i4,g14.6)")("pivot", k, estimates.reorder ? r : k, pp);
    // A row of a point the estimation left at a lower rank: its pivot (and,
    // the largest remaining taken first, that of every row after it) lies
    // at zero, far below the limit. Its column of the factor is 0 but for
    // the working pivot of a row at zero on the diagonal (pivot_limit.h),
    // put there below.
    if (rows != nullptr && pp < zero_pivot_threshold(irand, r)) {
      rows->places.push_back(k);
      return 0.0;
    }
    // A pivot free below the limit, which the point holds there.
    if (rows != nullptr && !rows->exact && pp < limit_up_to_rounding(limit)) {
      rows->below.push_back(k);
      return pp;
    }
    // So too, in the factor form of a point with rows at zero that the
    // estimation goes on from (a continuation by AI-REML, or the point
    // this run reached where its equations are set up again), a pivot of
    // a matrix that can lower its rank below the limit: a row at zero is
    // an exact zero column there, no small pivot stands in the equations,
    // and the steps on the factors' columns hold such a pivot free down to
    // the threshold of a row at zero. No limit is lowered for it, and
    // raised to the limit it would leave that point.
    const bool own_factor_form = rows != nullptr && rows->exact && start && given_point_in_factor_form() &&
                                 model.krfit(irand) == model.kkfit(irand) && !numbers.psmall_given;
    if (own_factor_form && (continues_estimation_by_ai_reml() || starting_values_reached_in_run()) &&
        matrix_may_lower_rank(irand) && pp < limit_up_to_rounding(limit)) {
      rows->below.push_back(k);
      return pp;
    }
    // In a continuation so, a pivot of any other matrix below the lowest
    // limit the run lowers its limit to by itself stands free too (the
    // estimation that stored it held it there).
    if (own_factor_form && continues_estimation_by_ai_reml() &&
        pp < limit_up_to_rounding(std::min(limit, lowest_pivot_limit))) {
      rows->below.push_back(k);
      return pp;
    }
    // The limit in force: where the check of an earlier pivot of this
    // matrix lowered the run's limit for the point of BestPoint
    // (modify_pivot), the later pivots are judged against the limit the
    // run stated, not the one it was called with.
    const double row_limit = follows_run_limit ? numbers.psmall : limit;
    const double unit = row_unit(irand, row(k));
    // A pivot at the limit up to rounding (a variance held there, its
    // matrix factorised again, or read back from the best point of an
    // earlier run) is taken at the limit without a word.
    if ((!start || starting_values_from_bestpoint()) && pp < row_limit && pp >= limit_up_to_rounding(row_limit))
      pp = row_limit;
    if (pp < row_limit) {
      if (!(pp > 0.0)) not_positive = true;
      if (indefinite != nullptr) *indefinite = not_positive;
      PivotCheck c{row_limit, unit * unit, n, irand, start, k, pp, row(k)};
      modify_pivot(c);
      modified = modified || c.modified;
      if (c.failed) {
        failed = true;
        return std::nullopt;
      }
      pp = c.pp;
    }
    return pp;
  };
  bool choose = estimates.reorder && pivoting;
  if (choose && start) {
    const std::vector<std::int32_t> stored = stored_order(ww, n, mmfit, irand, repeated);
    for (std::int32_t k = 1; k <= static_cast<std::int32_t>(stored.size()); ++k) place(k) = stored[static_cast<std::size_t>(k - 1)];
    choose = stored.empty();
  }
  pivoted_cholesky(elem, place, n, mmfit, choose, judge, repeated);
  if (failed) return;
  if (rows != nullptr)
    for (const std::int32_t k : rows->places)
      diag(row(k)) = rows->exact ? 0.0 : std::sqrt(zero_pivot(irand, row(k), ZeroPivot::working));
  auto exact_zero = [&](std::int32_t ii) {
    return rows != nullptr && rows->exact && std::find(rows->places.begin(), rows->places.end(), ii) != rows->places.end();
  };

  // A residual matrix that the parameters start from and that was repaired
  // (at the start of the run, or of a stage that starts from the best point
  // so far): say to what. A check of a copy (ipar < 0) changes nothing.
  if (modified && irand == 0 && pivoting && ipar >= 0 && mmfit == n && (start || !options.terse))
    (void)repaired_matrix(ww, n, irand, true, not_positive);

  // (A point taken as it stands in the factor form has no iterates: its
  // diagonals stay on the natural scale, where a row at zero is 0.)
  if (ipar < 0 || options.nologdiags || !may_take_logs || given_point_in_factor_form()) return;
  for (std::int32_t ii = 1; ii <= mmfit; ++ii)
    if (!exact_zero(ii) && std::abs(diag(row(ii))) < log_switch) estimates.logdiagonals(irand) = true;
  if (!estimates.logdiagonals(irand)) return;
  const bool mark = !layout_has_gaps(irand) && estimates.parlogs.allocated();
  for (std::int32_t ii = 1; ii <= mmfit; ++ii) {
    if (exact_zero(ii)) continue;  // 0, on the natural scale
    diag(row(ii)) = std::log(diag(row(ii)));
    if (!mark) continue;  // the caller marks its own places
    const std::int32_t p = model.diagonal(irand) ? ipar + ii : ipar + ihmii(ii, n);
    if (p >= estimates.parlogs.lbound() && p <= estimates.parlogs.ubound())
      estimates.parlogs(p) = true;
  }
}

}  // namespace tarsil
