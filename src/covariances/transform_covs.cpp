// One covariance matrix of the model into its entries of the parameter
// vector: the elements of its Cholesky factor ("Variance", "Cholesky") or
// of the matrix itself ("Original").
#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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
#include "state/combinations.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/letters.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/bestpoint_reads.h"
#include "state/penalties.h"
#include "state/residualvars.h"
#include "state/singlestep.h"
#include "units/data_scale.h"

namespace tarsil {

namespace transform_covs_internal {

// The 14-character name: four letters, a blank, the matrix's letter, then
// the integers right-aligned in two columns each.
std::string parameter_name(const char* word, std::int32_t irand, std::int32_t a, std::int32_t b,
                           std::int32_t step = 0) {
  const std::string letter(1, letters.letter(irand));
  std::string s = step > 0 ? base::format_of("(a4,1x,a1,3i2)")(word, letter, a, b, step)
                           : base::format_of("(a4,1x,a1,2i2)")(word, letter, a, b);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return base::pad(s, 14);
}

// Listing of the matrix and the test of its smallest eigenvalue in runs that
// only solve the equations.
// A matrix above this order (a marker effect of many markers) is not
// listed element by element: its order and its extreme eigenvalues are.
constexpr std::int32_t largest_order_listed = 50;

// Eigenvalues of a matrix fitted at reduced rank within this share of its
// largest are zeros of its form (the rounding of its printed elements).
constexpr double semi_definite_rounding = 1e-10;

// The eigenvalues of the matrix w of order k, largest first, and their
// sum: of a diagonal matrix, held by its diagonal alone (w(1..k)), its
// variances (no work of the order squared for a marker effect); of another
// (half storage) by its eigen decomposition.
void eigenvalues_of(const base::Vec<double>& w, std::int32_t k, bool diagonal, base::Vec<double>& eig, double& sum) {
  sum = 0.0;
  if (diagonal) {
    for (std::int32_t i = 1; i <= k; ++i) {
      eig(i) = w(i);
      sum += eig(i);
    }
    std::sort(eig.begin(), eig.end(), std::greater<double>());
    return;
  }
  base::Mat<double> vecs(k, k, "eigenvectors");
  std::int32_t nlow = 0;
  eigem(w, eig, numbers.zero, numbers.eigzer, sum, k, vecs, k, nlow);
}

// w: the matrix of order k in half storage, or a diagonal matrix
// (model.diagonal) by its diagonal alone.
void list_and_test(const base::Vec<double>& w, std::int32_t k, std::int32_t irand) {
  std::cout << base::list_line("Random effect no.", irand);
  const bool listed = k <= largest_order_listed;
  const bool diagonal = irand >= model.diagonal.lbound() && irand <= model.diagonal.ubound() && model.diagonal(irand);
  // The matrix is held in standard units and tested so; the user reads it
  // in the units of the traits of its rows.
  base::Vec<double> shown = w;
  bool one_unit = true;
  for (std::int32_t i = 1; i <= k; ++i) {
    one_unit = one_unit && row_unit(irand, i) == row_unit(irand, 1);
    if (diagonal) {
      shown(i) *= row_unit(irand, i) * row_unit(irand, i);
      continue;
    }
    for (std::int32_t j = 1; j <= i; ++j) shown(ihmssf(i, j, k)) *= row_unit(irand, i) * row_unit(irand, j);
  }
  if (listed) {
    std::vector<double> row;
    for (std::int32_t i = 1; i <= k; ++i) {
      row.clear();
      for (std::int32_t j = 1; j <= i; ++j)
        row.push_back(diagonal ? (i == j ? shown(i) : 0.0) : shown(ihmssf(i, j, k)));
      std::cout << base::format_of("(i3,(8g14.6))")(i, std::span<const double>(row));
    }
  }
  base::Vec<double> eig(k, "eigenvalues"), user(k, "eigenvalues in the units of the traits");
  double sum = 0.0, user_sum = 0.0;
  eigenvalues_of(w, k, diagonal, eig, sum);
  if (one_unit) {
    const double u2 = k >= 1 ? row_unit(irand, 1) * row_unit(irand, 1) : 1.0;
    for (std::int32_t i = 1; i <= k; ++i) user(i) = eig(i) * u2;
    user_sum = sum * u2;
  } else {
    eigenvalues_of(shown, k, diagonal, user, user_sum);
  }
  if (listed) {
    std::vector<double> pct;
    for (std::int32_t i = 1; i <= k; ++i) pct.push_back(100.0 * user(i) / user_sum);
    std::cout << base::format_of("(a,(8g14.6))")("Eigenvalues",
                                                  std::span<const double>(user.begin(), user.end()));
    std::cout << base::format_of("(a,(8g14.6))")("in %       ", std::span<const double>(pct));
  } else {
    std::cout << base::list_line("Order", k, "(a matrix above order", largest_order_listed,
                                 "is not listed): largest eigenvalue", user(1), " smallest", user(k));
  }
  // A matrix fitted at reduced rank whose factor stands in the design (the
  // equations of its principal components, as the estimation solves them)
  // is singular by its form: its eigenvalues beyond the fitted rank are 0
  // up to the rounding of its elements, and below it a column of the factor
  // at zero (a point the estimation took to a lower rank still) is solved
  // as it stands. Only a matrix that is not semi-definite is refused.
  const bool reduced_rank_form = irand >= 1 && model.krfit(irand) < model.kkfit(irand) &&
                                 estimates.para_form.allocated() &&
                                 base::same_text(estimates.para_form(irand), "Cholesky");
  if (reduced_rank_form) {
    const double rounding = semi_definite_rounding * std::max(eig(1), 0.0);
    std::int32_t rank = 0;
    for (std::int32_t i = 1; i <= k; ++i)
      if (eig(i) > rounding) ++rank;
    if (!(eig(k) < -rounding)) {
      const std::string fit = std::to_string(model.krfit(irand));
      if (rank > model.krfit(irand))
        ScreenAndLog() << " ... rank " << rank << ", above its fitted rank " << fit << ": the equations take the first "
                       << fit << " columns of its pivoted Cholesky factor\n";
      else
        std::cout << " Rank " << rank << " (fitted at rank " << fit << " of order " << k
                  << "): solved in the equations of its principal components\n";
      return;
    }
  }
  // A matrix the run takes at a lower rank on purpose is no reason to
  // ask: in the factor form of a point taken as it stands (given_rank.h)
  // every pivot of a matrix that can hold rows at zero stands as written,
  // a row at zero a zero column of its factor (cholesky says so pivot by
  // pivot); SNP-BLUP takes a marker's variance of 0 as that marker's
  // effect 0 (modes/snp/snp_blup.h), and asks only of the variances above 0.
  if (given_point_in_factor_form() && given_matrix_may_hold_zeros(irand)) return;
  double smallest = eig(k);
  if (diagonal && options.snpblup && irand == singlestep.krndmark) {
    smallest = std::numeric_limits<double>::infinity();
    for (std::int32_t i = 1; i <= k; ++i)
      if (w(i) != 0.0) smallest = std::min(smallest, w(i));
  }
  if (smallest < numbers.eigzer) {
    ScreenAndLog() << base::list_line("Smallest eigenvalue is close to zero!");
    // A matrix of full rank is taken as given down to a pivot at zero of an
    // estimation, which its factorisation judges (cholesky): its smallest
    // eigenvalue may lie below that pivot.
    const bool full_rank = irand >= 1 && model.krfit(irand) >= model.kkfit(irand);
    if (smallest < numbers.zero && !full_rank) {
      errorlines.errl.set(
          1, base::list_line("Smallest eigenvalue too small for sensible analysis", user(k)));
      errorlines.errl.set(2, base::list_line("Random effect no.", irand));
      // Which matrix, and where its values were given.
      std::int32_t last = 2;
      if (irand >= 1 && irand <= model.krandom.ubound())
        errorlines.errl.put(++last, "... the covariance matrix of \"" + std::string(base::trim_right(model.krandom(irand))) +
                                        (reduced_rank_form ? "\" is not positive semi-definite"
                                                           : "\" is not positive definite"));
      const auto& place = model.cov_place;
      const std::string best(base::trim_right(filenames.bestfile));
      if (options.continew)
        errorlines.errl.put(++last, "... its values: the point of \"" + best + "\" (run option -c)");
      else if (place.allocated() && irand >= place.lbound() && irand <= place.ubound() && !place(irand).empty())
        errorlines.errl.put(++last, "... its starting values: " + place(irand));
      if (reduced_rank_form) {
        errorlines.errl.put(++last, "... it is fitted at rank " + std::to_string(model.krfit(irand)) + " of order " +
                                        std::to_string(model.kkfit(irand)) +
                                        ", its factor in the equations: give a semi-definite matrix");
      } else if (irand >= 1 && model.krfit(irand) < model.kkfit(irand)) {
        // An estimate fitted at reduced rank is singular by its form.
        errorlines.errl.put(++last, "... it is fitted at rank " + std::to_string(model.krfit(irand)) + " of order " +
                                        std::to_string(model.kkfit(irand)) +
                                        ", and solving at given matrices takes them of full rank: for the solutions");
        errorlines.errl.put(++last, "... with standard errors at the estimates give the line FORCE-SE in the SPECIAL "
                                    "block and estimate again");
      } else if (options.continew) {
        errorlines.errl.put(++last, "... run without -c, from starting values of a positive definite matrix");
      } else {
        errorlines.errl.put(++last, "... give starting values of a positive definite matrix (every variance above 0)");
      }
      write_errlines(1, last, true);
    }
    std::cout << base::list_line("Continue?") << std::flush;
    trz_pause();
  }
}

void record(std::int32_t p, std::int32_t irand, std::int32_t a, std::int32_t b) {
  estimates.iparnos(1, p) = irand;
  estimates.iparnos(2, p) = a;
  estimates.iparnos(3, p) = b;
  estimates.iparnos(4, p) = estimates.mestep;
}

[[noreturn]] void partial_fixing() {
  ScreenAndLog() << base::list_line("partial fixing for non-diagonal matrix") << std::flush;
  trz_notyet();
}

// The smallest of the first steps pivots (all k when steps < 0) of the
// Cholesky factorisation of the half-stored matrix w of order k (matrix
// irand), in the limit for small pivots, each step taking the largest
// diagonal left (as cholesky does), or the rows in the given order. With
// zeros, in the threshold of a row at zero of each row (pivot_limit.h),
// and pivots of rows at zero (below it) at the end of the order are not
// counted; a pivot above it after one of them is (0: the order does not
// hold the rows at zero last). With zeros and met_zero, whether a row at
// zero was met.
double smallest_pivot(const base::Vec<double>& w, std::int32_t k, std::int32_t irand = 0, std::int32_t steps = -1,
                      const std::vector<std::int32_t>* order = nullptr, bool zeros = false, bool* met_zero = nullptr) {
  base::Vec<double> a = w;  // factorised in place
  auto elem = [&](std::int32_t i, std::int32_t j) -> double& { return a(ihmssf(i, j, k)); };
  RowOrder rows = order != nullptr ? RowOrder(*order) : RowOrder(k);
  double smallest = std::numeric_limits<double>::infinity();
  std::optional<double> not_positive;
  bool at_zero = false;
  auto judge = [&](std::int32_t, std::int32_t r, double d) -> std::optional<double> {
    if (zeros && d < zero_pivot_threshold(irand, r)) {
      at_zero = true;
      return 0.0;
    }
    smallest = std::min(smallest, at_zero ? 0.0 : d / (zeros ? zero_pivot_threshold(irand, r) : numbers.psmall));
    if (d > 0.0) return d;
    not_positive = d;
    return std::nullopt;
  };
  pivoted_cholesky(elem, rows, k, steps < 0 ? k : steps, order == nullptr, judge);
  if (met_zero != nullptr) *met_zero = at_zero;
  return not_positive ? *not_positive : smallest;
}

// Whether the Cholesky factorisation of w (order k, matrix irand), largest
// diagonal left first, meets a pivot below the threshold of a row at zero
// of its row (pivot_limit.h): a point with rows at zero.
bool holds_row_at_zero(const base::Vec<double>& w, std::int32_t k, std::int32_t irand) {
  bool met = false;
  smallest_pivot(w, k, irand, -1, nullptr, true, &met);
  return met;
}

// A matrix rebuilt from its elements during the estimation (from the best
// point after an iterate, or at the start of a phase) keeps the row order
// its parameters have when pivoting afresh, largest remaining variance
// first, would take a pivot below the limit that this order does not: a
// variance held at the limit is the conditional variance of its row given
// the rows before it, and another order would raise the pivot of another
// row, moving the point away from the one rebuilt. The order is that of
// estimates.index as the conversion leaves it: the rows' own, since
// covs2parvec sets every matrix to it before the matrices are rebuilt.
// With zeros, the rows at zero of a matrix held at lower rank stand last
// (smallest_pivot).
bool keep_row_order(const base::Vec<double>& w, std::int32_t k, std::int32_t irand, std::int32_t off, bool zeros) {
  if (!estimates.reorder || k < 2) return false;
  const std::int32_t fit = std::min(model.krfit(irand), k);
  const double limit = limit_up_to_rounding(1.0);  // pivots in their rows' limits
  if (smallest_pivot(w, k, irand, fit, nullptr, zeros) >= limit) return false;
  std::vector<std::int32_t> order;
  std::vector<bool> seen(static_cast<std::size_t>(k) + 1, false);
  for (std::int32_t t = 1; t <= k; ++t) {
    const std::int32_t r = estimates.index(off + t, irand);
    if (r < 1 || r > k || seen[static_cast<std::size_t>(r)]) return false;  // no order of this matrix yet
    seen[static_cast<std::size_t>(r)] = true;
    order.push_back(r);
  }
  return smallest_pivot(w, k, irand, fit, &order, zeros) >= limit;
}

// The starting matrix of a run continued from the best point of an earlier
// one (-c) is a point that estimation left: a variance held at the limit is
// the pivot of its row in the order of rows that the estimation had, which
// the file does not keep. When pivoting afresh, largest remaining variance
// first, would take a pivot below the limit, the rows take an order in
// which no pivot is below it, if there is one, so that the run starts at
// the point stored rather than at a repaired one. The order puts last the
// row with the largest variance given all others, then the same among the
// rows left: no other order has a larger smallest pivot (moving that row
// to the end lowers no pivot). False, with estimates.index untouched, when
// the fresh order will do, when the matrix is not of full rank or when
// every order takes a pivot below the limit (the repair then follows).
bool stored_point_order(const base::Vec<double>& w, std::int32_t k, std::int32_t irand, std::int32_t off) {
  // A run that takes the values as they stand (--blup, --like1, --best)
  // does the same for values given in the parameter file, and takes the
  // order whose smallest pivot is largest also where it lies below the
  // limit (a point an estimation held at lower rank).
  const bool as_given = run_takes_point_as_it_stands();
  if (!estimates.reorder || k < 2 || model.krfit(irand) != k || !(starting_values_from_bestpoint() || as_given))
    return false;
  const double limit = limit_up_to_rounding(1.0);  // pivots in their rows' limits
  const double fresh = smallest_pivot(w, k, irand);
  if (fresh >= limit) return false;
  // A point with rows at zero keeps the order its estimation holds them in:
  // largest remaining variance first, the rows at zero last.
  if (holds_row_at_zero(w, k, irand)) return false;
  std::vector<std::int32_t> left(static_cast<std::size_t>(k)), order(static_cast<std::size_t>(k));
  for (std::int32_t i = 1; i <= k; ++i) left[static_cast<std::size_t>(i - 1)] = i;
  for (std::int32_t place = k; place >= 1; --place) {
    // The variance of each row left given the other rows left, 1 over the
    // diagonal of the inverse of their matrix (Gauss-Jordan: order 2 to a
    // few dozen).
    const std::int32_t m = place;
    base::Mat<double> a(m, m, "transform_covs rows left");
    for (std::int32_t i = 1; i <= m; ++i)
      for (std::int32_t j = 1; j <= m; ++j) {
        const std::int32_t r = left[static_cast<std::size_t>(i - 1)], c = left[static_cast<std::size_t>(j - 1)];
        a(i, j) = w(ihmssf(std::min(r, c), std::max(r, c), k));
      }
    for (std::int32_t p = 1; p <= m; ++p) {
      const double d = a(p, p);
      if (!(d > 0.0)) return false;
      for (std::int32_t i = 1; i <= m; ++i) {
        if (i == p) continue;
        const double f = a(i, p) / d;
        for (std::int32_t j = 1; j <= m; ++j)
          if (j != p) a(i, j) -= f * a(p, j);
        a(i, p) = -f;
      }
      for (std::int32_t j = 1; j <= m; ++j)
        if (j != p) a(p, j) /= d;
      a(p, p) = 1.0 / d;
    }
    std::int32_t last = 1;
    for (std::int32_t i = 2; i <= m; ++i)
      if (a(i, i) < a(last, last)) last = i;
    if (!(a(last, last) > 0.0)) return false;
    order[static_cast<std::size_t>(place - 1)] = left[static_cast<std::size_t>(last - 1)];
    left.erase(left.begin() + (last - 1));
  }
  const double kept = smallest_pivot(w, k, irand, k, &order);
  if (as_given ? !(kept > fresh) : kept < limit) return false;
  for (std::int32_t t = 1; t <= k; ++t) estimates.index(off + t, irand) = order[static_cast<std::size_t>(t - 1)];
  return true;
}

// A matrix of starting values that the factorisation could not repair.
[[noreturn]] void refuse_start(std::int32_t irand) {
  const std::string name = covariance_matrix_name(irand);
  const auto& place = model.cov_place;
  const bool known = place.allocated() && irand >= place.lbound() && irand <= place.ubound() && !place(irand).empty();
  errorlines.errl.put(1, "Starting values of covariance matrix \"" + name + "\" are not a positive definite matrix" +
                             (known ? " (" + place(irand) + ")" : std::string()));
  errorlines.errl.put(2, "-> give a positive definite matrix of starting values: variances above 0, correlations between -1 and 1");
  write_errlines(1, 2, true);
  throw ProgrammedStop("exit");  // not reached: write_errlines stops
}

}  // namespace transform_covs_internal

void transform_covs(std::int32_t irand, std::int32_t& ipar, bool start, bool may_take_logs, bool hold_zeros,
                    bool own_point_given) {
  using namespace transform_covs_internal;
  const std::int32_t k = model.diagon1(irand) ? 1 : model.kkfit(irand);
  const std::int32_t n = k * (k + 1) / 2;
  const bool diagonal = model.diagonal(irand);
  const std::int32_t off = (estimates.mestep - 1) * model.kkfit(irand);

  // A diagonal matrix by its diagonal alone (the matrix of a marker effect
  // of many markers takes no store of the order squared), another in half
  // storage.
  base::Vec<double> w(std::max(diagonal ? k : n, 1), "transform_covs matrix");
  w.fill(0.0);
  if (diagonal) {
    for (std::int32_t i = 1; i <= k; ++i) w(i) = model.cov(i, irand);
  } else {
    const std::int32_t first = (estimates.mestep - 1) * n;
    for (std::int32_t h = 1; h <= n; ++h) w(h) = model.cov(first + h, irand);
  }

  // Residual covariances held at zero between traits (MECOVS0): only the
  // variances are parameters, so a non-zero starting covariance cannot be
  // kept; it is set to zero with a warning.
  if (irand == 0 && options.randreg && combinations.rrmecovs0 && !diagonal) {
    for (std::int32_t i = 1; i < k; ++i)
      for (std::int32_t j = i + 1; j <= k; ++j) {
        double& v = w(ihmssf(i, j, k));
        if (v != 0.0) {
          ScreenAndLog() << base::list_line("residual covariance set to zero (MECOVS0):", i, j, v);
          v = 0.0;
        }
      }
  }

  if ((options.bluponly || options.solvitonly) && k > 1) list_and_test(w, k, irand);

  const std::string& word = estimates.para_form(irand);
  const bool factor_form = base::same_text(word, "Variance") || base::same_text(word, "Cholesky");
  const bool element_form = base::same_text(word, "Original");
  if (!factor_form && !element_form) return;

  const bool fixed = fixparameters.fixedrand(irand);
  // AI-REML estimates a matrix that can hold rows at zero over the
  // semi-definite matrices (pivot_limit.h). A matrix fitted at reduced
  // rank keeps its pivots within the limit: a column of its factor at zero
  // would leave directions of higher rank that the rows at zero do not show.
  const bool estimation = !(run_takes_point_as_it_stands() || options.aisample_only || options.poolcovs);
  const bool rank_road = hold_zeros && estimation && pivots_may_go_to_zero() && matrix_may_lower_rank(irand);
  if (estimates.rank_road.allocated()) estimates.rank_road(irand) = rank_road;
  // Pivots at zero, and pivots free below the limit, are those of a point
  // the estimation itself left (a restart from the best point, a
  // continuation from BestPoint); a row at zero stands at the working pivot
  // of a row at zero.
  const bool own_point = starting_values_from_bestpoint() || (!start && own_point_given);
  const bool zeros = rank_road && own_point;
  // A matrix fitted at reduced rank that AI-REML took to a lower rank still
  // (its columns at zero exactly 0, the factor standing in the design): so
  // in the estimation and in every run that takes the point of BestPoint
  // as it stands (--like1 -c, --blup -c, --best, sampling); and a matrix
  // of the factor form at its full order of a point with rows at zero
  // (given_rank.h), in the continuation of AI-REML that starts there too.
  // (Whatever the maximiser whose forms the run takes: --blup and --solvit
  // run with those of EM, the sampling run converts the point without
  // AI-REML's, and each takes the point as it stands all the same.)
  const bool takes_point = !estimation && !options.poolcovs;
  const bool reduced_zeros = (hold_zeros || takes_point) && (estimation || takes_point) &&
                             pivots_may_go_to_zero() && !fixed &&
                             own_point && factor_form &&
                             (model.krfit(irand) < model.kkfit(irand) || (estimation && given_point_in_factor_form())) &&
                             base::same_text(word, "Cholesky");

  // A point taken as it stands through the factors of its matrices
  // (given_rank.h): a variance at zero is 0, on the natural scale.
  const bool zeros_as_written = given_point_in_factor_form() && given_matrix_may_hold_zeros(irand);
  // SNP-BLUP takes a marker's variance of 0 as 0 too: the marker's effect
  // is 0 (modes/snp/snp_blup.h).
  const bool marker_zeros = options.snpblup && irand == singlestep.krndmark;
  if (diagonal) {
    if (factor_form && !zeros_as_written) {
      for (std::int32_t i = 1; i <= k; ++i)
        if (w(i) < log_switch) {
          estimates.logdiagonals(irand) = true;
          break;
        }
    }
    for (std::int32_t i = 1; i <= k; ++i) {
      // A trait never recorded twice for one individual has no variance
      // of the PEQ effect.
      if (irand == residualvars.krndpeq && numbers.mxobs(i) < 2) continue;
      double x = w(i);
      // (A variance of 0 that MACE weights follow has no weights.)
      if (start) refuse_mace_variance_at_zero(irand, i, x);
      const bool at_zero = zeros && factor_form && x < zero_pivot_threshold(irand, i);
      const bool below = zeros && factor_form && !at_zero && x < numbers.psmall;
      // (In the factor form of a point with rows at zero a variance at zero
      // is 0 in the equations: its column of the factor is 0.)
      if (at_zero) x = given_point_in_factor_form() ? 0.0 : zero_pivot(irand, i, ZeroPivot::working);
      // A run that takes the values as given takes a variance down to the
      // pivot of a row at zero of an estimation (cholesky's rule).
      const bool solves = run_takes_point_as_it_stands();
      // A variance at zero as BestPoint writes a row at zero (exactly 0,
      // within the rounding of printed digits) stands at the pivot of a
      // row at zero, as in the estimation that stored it.
      if (solves && !at_zero && given_matrix_may_hold_zeros(irand) && exact_zero_pivot(x, irand, i))
        x = zeros_as_written || marker_zeros ? 0.0 : zero_pivot(irand, i);
      // In that form a variance of BestPoint at the pivot at which earlier
      // versions stored a row at zero (within the rounding of its printed
      // digits) is a row at zero too, 0, as a continuation reads it (one of
      // the parameter file's values stands as written, whatever its size).
      else if (start && (solves || options.aisample_only) && zeros_as_written && !at_zero &&
               starting_values_from_bestpoint() && given_pivot_at_zero(x, irand, i)) {
        ScreenAndLog() << " Variance " << i << " of the covariance matrix of \"" << covariance_matrix_name(irand)
                       << "\" is " << base::four_digits(x) << " times its trait's variance, the pivot of a row at zero as "
                       << "earlier versions stored it in \"" << base::trim_right(filenames.bestfile)
                       << "\": taken as a row at zero, 0\n"
                       << std::flush;
        x = 0.0;
      }
      // A variance at zero of the point a continuation reads (0 as
      // BestPoint writes it, or the pivot of a row at zero of an earlier
      // version), where this run holds no row at zero (EM or PX-EM rounds,
      // Powell, the simplex, a limit given with --pivot): raised to the
      // limit and said so, as a row at zero of a full matrix is (cholesky);
      // the run then starts below the point of the file, which keeps it.
      if (start && options.continew && starting_values_from_bestpoint() && !solves && !options.aisample_only &&
          penalties.modifyrg && !zeros && !zeros_as_written && given_matrix_may_hold_zeros(irand) &&
          x < zero_pivot_threshold(irand, i)) {
        const std::string file(base::trim_right(filenames.bestfile));
        ScreenAndLog() << " Variance " << i << " of the covariance matrix of \"" << covariance_matrix_name(irand)
                       << "\" is a row at zero of the estimation that stored the point\n ... "
                       << (numbers.psmall_given ? "under a limit given with --pivot no variance goes to zero"
                                                : "the maximiser of this run holds no row at zero")
                       << ": it starts from the variance raised to the limit,\n ... below the point of \"" << file
                       << "\", which the file keeps (-c alone goes on at the same rank with AI-REML)\n"
                       << std::flush;
        x = std::abs(numbers.psmall);
        bestpoint_reads.rows_raised = true;
      }
      const bool as_given_variance =
          solves && (zeros_as_written || marker_zeros ? x >= 0.0 : x >= given_pivot_floor(irand, i));
      if (x < numbers.zero && !at_zero && !as_given_variance) {
        x = numbers.zero;
        ScreenAndLog() << base::list_line("variance set to operational zero",
                                     std::string(1, letters.letter(irand)), i);
      }
      const std::int32_t p = ++ipar;
      double v = x;
      if (factor_form) {
        v = std::sqrt(x);
        if (estimates.logdiagonals(irand)) {
          v = std::log(v);
          estimates.parlogs(p) = true;
        }
        if (!parameters_unnumbered(irand)) estimates.jparnos(i, i, irand, estimates.mestep) = p;
      }
      estimates.parvec(p) = v;
      if (estimates.at_zero.allocated()) estimates.at_zero(p) = at_zero;
      if (estimates.below_limit.allocated()) estimates.below_limit(p) = below;
      record(p, irand, i, i);
      estimates.parnames(p) =
          parameter_name(factor_form ? "CHOL" : "COVS", irand, i, i);
      if (fixed && fixparameters.fix_ivarno(i, irand) > 0) fixparameters.fixcovparm(p) = true;
    }
    return;
  }

  bool modified = false;
  bool failed = false;
  if (factor_form) {
    const bool pivoting = start ? !stored_point_order(w, k, irand, off) : !keep_row_order(w, k, irand, off, zeros);
    RowsAtZero rows;
    rows.exact = reduced_zeros;
    cholesky(w, numbers.psmall, k, model.krfit(irand), ipar, irand, start, pivoting, modified,
             failed, nullptr, may_take_logs, zeros || reduced_zeros ? &rows : nullptr);
    auto listed = [](const std::vector<std::int32_t>& places, std::int32_t a) {
      return std::find(places.begin(), places.end(), a) != places.end();
    };
    auto column_at_zero = [&](std::int32_t a) { return listed(rows.places, a); };
    const bool rr_residual = irand == 0 && options.randreg;
    for (std::int32_t a = 1; a <= model.krfit(irand); ++a) {
      for (std::int32_t b = a; b <= k; ++b) {
        if (irand == residualvars.krndpeq && numbers.mxobs(estimates.index(off + a, irand)) < 2 &&
            numbers.mxobs(estimates.index(off + b, irand)) < 2)
          continue;
        const double v =
            w(ihmssf(estimates.index(off + a, irand), estimates.index(off + b, irand), k));
        if (irand == 0 && a != b && combinations.rrmecovs0 && v == 0.0) continue;
        const std::int32_t p = ++ipar;
        estimates.parvec(p) = v;
        if (estimates.at_zero.allocated()) estimates.at_zero(p) = column_at_zero(a);
        if (estimates.below_limit.allocated()) estimates.below_limit(p) = a == b && listed(rows.below, a);
        record(p, irand, a, b);
        estimates.jparnos(a, b, irand, estimates.mestep) = p;
        estimates.jparnos(b, a, irand, estimates.mestep) = p;
        if (fixed) {
          if (fixparameters.fix_ivarno(0, irand) >= 0) partial_fixing();
          // (The components held are flagged by the naming of the
          // components, in their own numbering: a matrix at lower rank
          // before this one has fewer parameters than components.)
          estimates.notfixed(p) = false;
          // Every element of the factor of a matrix held as a whole is
          // held too: the derivatives and the average-information step
          // leave it out, as they do the elements of a matrix held under
          // "Original" (an estimation that begins with AI-REML would
          // otherwise move it).
          fixparameters.fixcovparm(p) = true;
        }
        if (a == b && estimates.logdiagonals(irand) && !(rows.exact && column_at_zero(a))) estimates.parlogs(p) = true;
        estimates.parnames(p) = rr_residual
                                    ? parameter_name("COVS", irand, a, b, estimates.mestep)
                                    : parameter_name("CHOL", irand, a, b);
      }
    }
    return;
  }

  // "Original": the factorisation of a copy only checks the matrix; its
  // factor is discarded and nothing is put on the log scale. Starting
  // values whose matrix has no inverse (a pivot not above the operational
  // zero: a variance of 0, below 0 or as good as 0) are checked as starting
  // values: a matrix that the factor repairs is taken as repaired (the
  // elements are the parameters, so they must describe a usable matrix),
  // and becomes the run's starting matrix, so that a later conversion of
  // the starting values finds nothing to repair; one that cannot be
  // repaired is refused. A positive definite matrix is taken as given,
  // without a word (the factor of the check would change nothing). (Runs
  // that only solve the equations have checked the matrix above.)
  const bool starting_values = start && !(options.bluponly || options.solvitonly);
  // Every pivot above the eigenvalue zero (in standard units: the fraction
  // eigzer / psmall of its limit), which the inverse of the matrix asks of
  // its eigenvalues: a start below it is repaired here, as a factor's is,
  // rather than refused when the equations are set up.
  const bool usable = starting_values && smallest_pivot(w, k, irand) > numbers.eigzer / numbers.psmall;
  const bool check_start = starting_values && !usable;
  base::Vec<double> copy(w);
  bool indefinite = false;
  // A run that solves at the values given checks them as given, once.
  const bool as_given = start && run_takes_point_as_it_stands();
  if (!usable)
    cholesky(copy, numbers.psmall, k, model.krfit(irand), -1, irand, check_start || as_given, true, modified, failed,
             &indefinite);
  if (check_start && failed) refuse_start(irand);
  if (check_start && modified && model.krfit(irand) == k) {
    w = repaired_matrix(copy, k, irand, true, indefinite);
    const std::int32_t first = (estimates.mestep - 1) * n;
    for (std::int32_t h = 1; h <= n; ++h) model.cov(first + h, irand) = w(h);
  }
  // A run that solves at the values given takes a row at zero given exactly
  // (as BestPoint writes it) at the pivot of a row at zero (cholesky): the
  // matrix it holds is the factor's.
  if (as_given && !check_start && modified && !failed && model.krfit(irand) == k) {
    w = repaired_matrix(copy, k, irand, false, false);
    const std::int32_t first = (estimates.mestep - 1) * n;
    for (std::int32_t h = 1; h <= n; ++h) model.cov(first + h, irand) = w(h);
  }
  for (std::int32_t t = 1; t <= model.kkfit(irand); ++t) estimates.index(off + t, irand) = t;
  std::int32_t h = 0;
  for (std::int32_t i = 1; i <= k; ++i) {
    for (std::int32_t j = i; j <= k; ++j) {
      const double v = w(++h);
      if (irand == 0 && i != j && options.randreg && combinations.rrmecovs0 && v == 0.0) continue;
      const std::int32_t p = ++ipar;
      estimates.parvec(p) = v;
      record(p, irand, i, j);
      if (fixed) {
        if (fixparameters.fix_ivarno(0, irand) >= 0) partial_fixing();
        fixparameters.fixcovparm(p) = true;
      }
      estimates.parnames(p) = parameter_name("COVS", irand, i, j);
    }
  }
}

}  // namespace tarsil
