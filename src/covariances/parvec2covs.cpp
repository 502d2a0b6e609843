// The parameter vector back into covariance matrices: one matrix at a time
// from its parameters (the Cholesky factor under "Variance"/"Cholesky", the
// matrix itself under "Original", the pair of canonically decomposed
// matrices under "CanonDec"), with the test that it is usable, and the
// residual matrix completed from its factor with held elements cleared.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/modify_sigma.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "state/combinations.h"
#include "state/estimates.h"
#include "state/model.h"
#include "covariances/pivot_limit.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars.h"
#include "state/ssimulation.h"

namespace tarsil {

namespace parvec2covs_internal {

// Row i of the leading block of a (columns 1..ncol) under label and i.
void list_row(const char* fmt, const char* label, std::int32_t i, const base::Mat<double>& a,
              std::int32_t ncol) {
  std::vector<double> row;
  for (std::int32_t j = 1; j <= ncol; ++j) row.push_back(a(i, j));
  std::cout << base::format_of(fmt)(label, i, std::span<const double>(row));
}

// Eigenvalues of the leading k x k block of a half-stored copy.
std::int32_t count_below(const base::Vec<double>& half, std::int32_t k, double tolerance) {
  // A diagonal matrix (a marker effect of many markers) has its diagonal
  // as its eigenvalues: no decomposition of the order squared.
  bool diagonal = true;
  for (std::int32_t i = 1; i <= k && diagonal; ++i)
    for (std::int32_t j = i + 1; j <= k && diagonal; ++j) diagonal = half(ihmssf(i, j, k)) == 0.0;
  if (diagonal) {
    std::int32_t nlow = 0;
    for (std::int32_t i = 1; i <= k; ++i)
      if (half(ihmii(i, k)) < tolerance) ++nlow;
    return nlow;
  }
  base::Vec<double> eig(k, "parvec2covs eigenvalues");
  base::Mat<double> vecs(k, k, "parvec2covs eigenvectors");
  double sum = 0.0;
  std::int32_t nlow = 0;
  eigem(half, eig, numbers.zero, tolerance, sum, k, vecs, k, nlow);
  return nlow;
}

// "Variance"/"Cholesky": the factor into vv, column by column, each column
// from its diagonal downwards in pivot order. False: unusable.
bool build_factor(base::Vec<double>& parvec, std::int32_t irand, std::int32_t& p, std::int32_t k,
                  std::int32_t off, std::int32_t ndim, base::Mat<double>& vv) {
  const bool diagonal = model.diagonal(irand);
  const bool logs = estimates.logdiagonals(irand);
  const bool mecovs0 = irand == 0 && options.randreg && combinations.rrmecovs0;
  const std::int32_t rank = std::min(model.krfit(irand), k);
  // A PEQ effect has no factor elements between traits that are never
  // recorded twice for one individual (traits of the rows in pivot order);
  // each such diagonal element missing leaves the matrix one rank short,
  // which the residual covariances absorb.
  const bool peq = irand == residualvars.krndpeq;
  auto no_repeats = [&](std::int32_t pos) { return numbers.mxobs(estimates.index(pos + off, irand)) < 2; };
  std::int32_t peq_short = 0;
  std::int32_t zero_columns = 0;
  // A run that estimates nothing solves (or evaluates log L, --like1, or
  // reports the point, --best) at the values given (or stored in BestPoint
  // by the estimation): their
  // factor keeps every pivot down to the zero pivot, which the conversion
  // of the starting values has checked (cholesky), rather than being raised
  // to the limit of the estimation.
  const bool solves_only = run_takes_point_as_it_stands();
  // The estimation's floor is that of each pivot (the limit for small
  // pivots, or the threshold of a row at zero for a pivot that stands below
  // it: pivot_limit.h).
  // In the factor form of a point taken as it stands (given_rank.h) a row
  // at zero is a zero column of the factor, and --best reports the pivots
  // of BestPoint as written (cholesky): no floor.
  const bool zero_columns_stand =
      solves_only && (given_point_in_factor_form() || options.bestonly) && given_matrix_may_hold_zeros(irand);
  auto pivot_of_row = [&](std::int32_t r) {
    if (zero_columns_stand) return 0.0;
    return solves_only ? given_pivot_floor(irand, r) : parameter_floor(p);
  };
  for (std::int32_t i = 1; i <= rank; ++i) {
    for (std::int32_t j = i; j <= k; ++j) {
      if (diagonal && j > i) break;
      if (peq && no_repeats(i) && no_repeats(j)) {
        if (j == i) ++peq_short;
        continue;
      }
      const std::int32_t r = estimates.index(j + off, irand);
      if (mecovs0 && j != i) continue;
      const double x = parvec(++p);
      if (parameter_at_zero(p)) {
        // A column held at zero: the pivot of a row at zero on its
        // diagonal, 0 below; 0 whole in a factor of reduced rank and in the
        // factor form of a point with rows at zero (given_rank.h).
        const bool exact = rank < k || given_point_in_factor_form();
        if (j == i) {
          ++zero_columns;
          if (logs && !exact) estimates.parlogs(p) = true;
        }
        // (In the factor form its value, 0 at the point itself: a pass off
        // the point sets the column to short vectors.)
        vv(r, i) = exact ? (given_point_in_factor_form() && !logs ? x : 0.0) : j == i && logs ? std::exp(x) : x;
      } else if (j == i && logs) {
        const double log_floor = 0.5 * std::log(pivot_of_row(r));
        if (x < log_floor) {
          parvec(p) = log_floor;
        } else if (x > log_factor_ceiling) {
          if (options.aisample_only && ssimulation.truncate) return false;
          parvec(p) = log_factor_ceiling;
        }
        estimates.parlogs(p) = true;
        vv(r, i) = std::exp(parvec(p));
      } else if (j == i) {
        const double floor = std::sqrt(pivot_of_row(r));
        if (std::abs(x) < floor) parvec(p) = x < 0.0 ? -floor : floor;  // a zero becomes positive
        if (std::abs(parvec(p)) < log_switch) estimates.change2logs(irand) = true;
        vv(r, i) = parvec(p);
      } else {
        vv(r, i) = x;
      }
    }
  }

  // L L' may have as many vanishing eigenvalues as its order k has room
  // beyond the rank fitted (the array, of the largest order of the model's
  // matrices, holds zeros beyond k, which the count below leaves out).
  base::Mat<double> c(ndim, ndim, "parvec2covs product");
  for (std::int32_t b = 1; b <= ndim; ++b)
    for (std::int32_t a = 1; a <= ndim; ++a) {
      double sum = 0.0;
      for (std::int32_t m = 1; m <= ndim; ++m) sum += vv(a, m) * vv(b, m);
      c(a, b) = sum;
    }
  base::Vec<double> half(std::max(ndim * (ndim + 1) / 2, 1), "parvec2covs copy");
  half.fill(0.0);
  full2half(c, half, ndim, k);
  // Each column held at zero leaves an eigenvalue of the order of the zero
  // pivot. A run that solves at given values takes a factor whose pivots
  // its conversion has judged (down to the pivot of a row at zero, whose
  // eigenvalue may lie lower still): of full rank by its diagonal.
  const std::int32_t nz = solves_only ? 0 : count_below(half, k, numbers.zero);
  if (nz > k - rank + peq_short + zero_columns) return false;

  if (options.details) {
    if (options.randreg && irand == 0) {
      std::cout << base::format_of("(a,i3,3x,a,i3)")("Cholesky decomposition: Random effect",
                                                      irand, " level", estimates.mestep);
    } else {
      std::cout << base::format_of("(a,i3)")("Cholesky decomposition: Random effect", irand);
      const auto& index = estimates.index;
      std::vector<std::int32_t> places;
      for (auto t = index.lbound(1); t <= index.ubound(1); ++t) places.push_back(index(t, irand));
      std::cout << base::list_line(" index", std::span<const std::int32_t>(places));
    }
    for (std::int32_t i = 1; i <= k; ++i) list_row("(a,i3,(12g13.6))", "qq  ", i, vv, ndim);
    for (std::int32_t i = 1; i <= k; ++i) list_row("(a,i3,(12g13.6))", "sig ", i, c, k);
  }
  return true;
}

// "Original": the elements of the matrix into both triangles of vv.
// False: unusable.
bool build_matrix(const base::Vec<double>& parvec, std::int32_t irand, std::int32_t& p,
                  std::int32_t k, std::int32_t off, std::int32_t ndim, base::Mat<double>& vv) {
  const bool diagonal = model.diagonal(irand);
  const bool mecovs0 = irand == 0 && options.randreg && combinations.rrmecovs0;
  base::Vec<double> half(std::max(ndim * (ndim + 1) / 2, 1), "parvec2covs copy");
  half.fill(0.0);
  std::int32_t h = 0;
  for (std::int32_t i = 1; i <= k; ++i)
    for (std::int32_t j = i; j <= k; ++j) {
      ++h;
      if (diagonal && j > i) continue;
      if (mecovs0 && j != i) continue;
      const double x = parvec(++p);
      half(h) = x;
      vv(j, i) = x;
      vv(i, j) = x;
    }

  // The residual matrix is tested as the repair of a copy leaves it; vv
  // keeps the values of the parameters.
  if (irand == 0) {
    bool changed = false;
    bool failed = false;
    modify_sigma(numbers.zero, numbers.eigen_floor, half, k, changed, failed);
    if (failed) return false;  // a matrix that could not be repaired is unusable
  }
  // A run that solves at the values given (--blup, --like1, --best) takes a
  // matrix whose pivots lie down to the zero pivot of an estimation: it
  // needs only a positive definite one (its factorisation, whose pivots
  // the conversion has checked, not the eigenvalues, which may lie below
  // the smallest pivot).
  const bool solves_only = run_takes_point_as_it_stands();
  if (solves_only && irand >= 1) {
    base::Vec<double> a = half;
    auto elem = [&](std::int32_t i, std::int32_t j) -> double& { return a(ihmssf(std::min(i, j), std::max(i, j), k)); };
    RowOrder rows(k);
    if (pivoted_cholesky(elem, rows, k, k, true, positive_finite_pivot) < k) return false;
  } else if (count_below(half, k, numbers.eigzer) > 0) {
    return false;
  }

  for (std::int32_t t = 1; t <= k; ++t) estimates.index(off + t, irand) = t;

  if (options.details) {
    std::cout << base::format_of("(a,i3)")("Covariance: Random effect", irand);
    for (std::int32_t i = 1; i <= k; ++i) list_row("(a,i3,(10g13.6))", "sig ", i, vv, ndim);
  }
  return true;
}

// "CanonDec": matrix 1 as T L T', matrix 0 (or 2) as T (I - L) T', from
// the canonical parameters. False: the point is refused.
bool build_canonical(base::Vec<double>& parvec, std::int32_t irand, base::Mat<double>& vv) {
  const std::int32_t n = numbers.mfit;
  base::Vec<double> caneig(n, "parvec2covs canonical eigenvalues");
  base::Mat<double> lambg(n, n, "parvec2covs lambda");
  base::Mat<double> lambe(n, n, "parvec2covs one minus lambda");
  base::Mat<double> tt(n, n, "parvec2covs T");
  bool failed = false;
  parvec2canon(penalties.can_form, parvec, caneig, lambg, lambe, tt, failed);
  if (failed) return false;
  const base::Mat<double>& d = irand == 1 ? lambg : lambe;
  base::Mat<double> td(n, n, "parvec2covs T D");
  for (std::int32_t l = 1; l <= n; ++l)
    for (std::int32_t i = 1; i <= n; ++i) td(i, l) = tt(i, l) * d(l, l);
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) {
      double sum = 0.0;
      for (std::int32_t l = 1; l <= n; ++l) sum += td(i, l) * tt(j, l);
      vv(i, j) = sum;
    }
  if (options.details) {
    std::cout << base::format_of("(a,i3)")("CanonDec: Random effect", irand);
    for (std::int32_t i = 1; i <= n; ++i) list_row("(a,i3,(24g13.6))", "sig ", i, vv, n);
  }
  return true;
}

}  // namespace parvec2covs_internal

void parvec2canon(const std::string& can_form, base::Vec<double>& parvec,
                  base::Vec<double>& caneig, base::Mat<double>& lambg, base::Mat<double>& lambe,
                  base::Mat<double>& tt, bool& failed) {
  const std::int32_t n = numbers.mfit;
  const std::int32_t m = estimates.npreres;
  const bool logarithm = base::same_text(can_form, "LOGARITH");
  const bool logistic = base::same_text(can_form, "LOGISTIC");
  caneig.fill(0.0);
  for (std::int32_t i = 1; i <= n; ++i) {
    const double p = parvec(m + i);
    if (logarithm) {
      caneig(i) = std::exp(p);
    } else if (logistic) {
      const double t = std::exp(p);
      caneig(i) = t / (t + 1.0);
    } else {
      caneig(i) = p;
    }
  }
  lambg.fill(0.0);
  lambe.fill(0.0);
  failed = false;

  auto eigenvalues = [&] {
    return std::span<const double>(caneig.ptr(1), static_cast<std::size_t>(n));
  };
  const double lo = penalties.ceig_min;
  const double hi = penalties.ceig_max;
  for (std::int32_t i = 1; i <= n; ++i) {
    double x = caneig(i);
    if (x < lo || x > hi) {
      if (options.details)
        std::cout << base::list_line(
            "pick_canon",
            std::span<const double>(parvec.ptr(parvec.lbound()),
                                    static_cast<std::size_t>(std::max(estimates.nparm, 0))),
            " ", can_form, "eig", eigenvalues());
      if (x <= 0.99 * lo && 1.0 - x >= 1.01 * hi) {
        if (options.details) std::cout << base::list_line("invalid caneig", i, eigenvalues());
        caneig.fill(0.0);
        failed = true;
        return;
      }
      if (x < lo) x = lo;
      if (x > hi) x = hi;
      caneig(i) = x;
      parvec(m + i) = logarithm ? std::log(x) : logistic ? std::log(x / (1.0 - x)) : x;
    }
    lambg(i, i) = x;
    lambe(i, i) = 1.0 - x;
  }

  tt.fill(0.0);
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) tt(i, j) = parvec(m + n + (j - 1) * n + i);
}

void parvec2covs(base::Vec<double>& parvec, std::int32_t irand, std::int32_t& ipar,
                 std::int32_t ndim, base::Mat<double>& vv, bool& bad) {
  using namespace parvec2covs_internal;
  const bool sampled = options.aisample_only && !ssimulation.truncate;
  const double s = sampled ? 1e-8 : numbers.caneig_margin;
  penalties.ceig_min = sampled ? 1e-8 : caneig_lower_margin();
  penalties.ceig_max = 1.0 - s;

  estimates.change2logs(irand) = false;
  const std::int32_t k = model.diagon1(irand) ? 1 : model.kkfit(irand);
  bad = false;
  std::int32_t p = ipar;
  const std::int32_t off = k * (estimates.mestep - 1);
  vv.fill(0.0);

  const std::string& word = estimates.para_form(irand);
  if (options.details) {
    std::cout << base::list_line(
        "par2cov", irand, " ", word,
        std::span<const double>(parvec.ptr(parvec.lbound()),
                                static_cast<std::size_t>(std::max(estimates.nparm, 0))));
  }

  bool usable = false;
  if (base::same_text(word, "Variance") || base::same_text(word, "Cholesky")) {
    usable = build_factor(parvec, irand, p, k, off, ndim, vv);
  } else if (base::same_text(word, "Original")) {
    usable = build_matrix(parvec, irand, p, k, off, ndim, vv);
  } else if (base::same_text(word, "CanonDec")) {
    // The canonical parameters stand at their own places: no count advanced.
    if (!build_canonical(parvec, irand, vv)) {
      bad = true;
      return;
    }
    return;
  } else {
    throw ProgrammedStop("parvec2covs: unknown parameterisation \"" + word + "\" of matrix " +
                         std::to_string(irand));
  }
  if (!usable) {
    bad = true;
    return;
  }
  // The covariance matrix of a random effect that is diagonal with one
  // common variance: its one parameter (the variance, or its factor
  // element) stands in every diagonal place.
  if (irand >= 1 && common_variance(irand))
    for (std::int32_t i = 2; i <= model.kkfit(irand); ++i) vv(i, i) = vv(1, 1);
  ipar = p;
}

bool diagonal_at_pivot_limit(std::int32_t p) {
  if (!estimates.parlogs.allocated() || !estimates.iparnos.allocated() || p < 1 || p > estimates.nparm) return false;
  const std::string& form = estimates.para_form(estimates.iparnos(1, p));
  if (!base::same_text(form, "Variance") && !base::same_text(form, "Cholesky")) return false;
  if (estimates.iparnos(2, p) != estimates.iparnos(3, p) || parameter_at_zero(p)) return false;
  return at_pivot_limit(estimates.parvec(p), estimates.parlogs(p), parameter_floor(p));
}

std::int32_t positive_factor_diagonals(base::Vec<double>& x) {
  if (!estimates.iparnos.allocated() || !estimates.parlogs.allocated()) return 0;
  const std::int32_t n = static_cast<std::int32_t>(
      std::min<std::int64_t>({estimates.nparm, x.ubound(), estimates.iparnos.ubound(2)}));
  auto factor = [](std::int32_t p) {
    const std::string& form = estimates.para_form(estimates.iparnos(1, p));
    return base::same_text(form, "Variance") || base::same_text(form, "Cholesky");
  };
  std::int32_t turned = 0;
  for (std::int32_t p = 1; p <= n; ++p) {
    if (estimates.iparnos(2, p) < 1 || !factor(p) || estimates.iparnos(2, p) != estimates.iparnos(3, p) ||
        estimates.parlogs(p) || estimates.logdiagonals(estimates.iparnos(1, p)) || !(x(p) < 0.0))
      continue;
    // Column iparnos(2) of the same matrix and residual step.
    for (std::int32_t q = 1; q <= n; ++q)
      if (factor(q) && estimates.iparnos(1, q) == estimates.iparnos(1, p) &&
          estimates.iparnos(4, q) == estimates.iparnos(4, p) && estimates.iparnos(2, q) == estimates.iparnos(2, p))
        x(q) = -x(q);
    ++turned;
  }
  return turned;
}

void chol2resvar(std::int32_t ndim, base::Mat<double>& vv) {
  const std::string& word = estimates.para_form(0);
  if (ndim >= 1 && !base::same_text(word, "Original") && !base::same_text(word, "CanonDec")) {
    base::Mat<double> w(ndim, ndim, "chol2resvar product");
    for (std::int32_t b = 1; b <= ndim; ++b)
      for (std::int32_t a = 1; a <= ndim; ++a) {
        double sum = 0.0;
        for (std::int32_t c = 1; c <= ndim; ++c) sum += vv(a, c) * vv(b, c);
        w(a, b) = sum;
      }
    for (std::int32_t b = 1; b <= ndim; ++b)
      for (std::int32_t a = 1; a <= ndim; ++a) vv(a, b) = w(a, b);
  }

  // Elements held at zero. A full residual matrix keeps one block of flags
  // per residual step; a diagonal one the same flags for every step.
  const std::int32_t n = std::min(model.kkfit(0), ndim);
  const auto& fixres = residualvars.fixres;
  if (n < 1 || !fixres.allocated()) return;
  auto held = [&](std::int32_t q) {
    return q >= fixres.lbound() && q <= fixres.ubound() && fixres(q);
  };
  if (model.diagonal(0)) {
    for (std::int32_t i = 1; i <= n; ++i)
      if (held(i)) vv(i, i) = 0.0;
    return;
  }
  const std::int32_t nn = model.kkfit(0) * (model.kkfit(0) + 1) / 2;
  std::int32_t q = nn * (std::max(estimates.mestep, 1) - 1);
  for (std::int32_t i = 1; i <= model.kkfit(0); ++i)
    for (std::int32_t j = i; j <= model.kkfit(0); ++j) {
      ++q;
      if (i > n || j > n || !held(q)) continue;
      vv(i, j) = 0.0;
      vv(j, i) = 0.0;
    }
}

}  // namespace tarsil
