// Covariance matrices of a point, the phenotypic covariances, the report of
// one covariance matrix and the delta-method sampling errors.
#include "output/covmat_report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "units/data_scale.h"
#include "covariances/pivot_limit.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "output/approxai_covs.h"
#include "services/trzroutines.h"
#include "state/derivs.h"
#include "state/eigendec.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/residualvars.h"

namespace tarsil {

void alloc_sig(CovArray& sig) {
  const std::int32_t m = std::max(numbers.mfit, 1);
  sig.allocate({1, 1, 0}, {m, m, numbers.krand});
  sig.fill(0.0);
}

void covvec2sig(CovArray& sig) {
  sig.fill(0.0);
  const std::int32_t n0 = model.kkfit(0);
  std::int32_t ij = 0;
  const bool common_residual = !options.randreg && common_variance(0);
  if (common_residual) {
    // A residual matrix with one common variance, held once: it stands in
    // every diagonal place, as for the random effects below.
    if (residualvars.fixres.allocated() && residualvars.fixres.size() > 0 && residualvars.fixres(1)) {
      if (!(model.cov(1, 0) == 0.0)) std::cout << base::list_line(1, 1, 1, model.cov(1, 0));
      model.cov(1, 0) = 0.0;
    }
    for (std::int32_t i = 1; i <= n0; ++i) sig(i, i, 0) = model.cov(1, 0);
  }
  for (std::int32_t s = 1; s <= model.rr_resteps && !common_residual; ++s) {
    const std::int32_t ij2 = ij;
    for (std::int32_t i = 1; i <= n0; ++i) {
      for (std::int32_t j = i; j <= n0; ++j) {
        if (model.diagonal(0) && j != i) continue;
        ++ij;
        if (options.randreg) {
          residualvars.eevec(ij - ij2, s) = model.cov(ij, 0);
          continue;
        }
        if (residualvars.fixres.allocated() && ij <= residualvars.fixres.ubound() && residualvars.fixres(ij)) {
          if (!(model.cov(ij, 0) == 0.0)) std::cout << base::list_line(ij, i, j, model.cov(ij, 0));
          model.cov(ij, 0) = 0.0;
        }
        sig(i, j, 0) = sig(j, i, 0) = model.cov(ij, 0);
      }
    }
  }
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const std::int32_t n = model.kkfit(k);
    if (common_variance(k)) {
      // One common variance, held once: it stands in every diagonal place.
      for (std::int32_t i = 1; i <= n; ++i) sig(i, i, k) = model.cov(1, k);
      continue;
    }
    ij = 0;
    for (std::int32_t i = 1; i <= n; ++i) {
      for (std::int32_t j = i; j <= n; ++j) {
        if (model.diagonal(k) && j != i) continue;
        ++ij;
        if (k == residualvars.krndpeq && i > numbers.nq_repeats) continue;
        sig(i, j, k) = sig(j, i, k) = model.cov(ij, k);
      }
    }
  }
}

UserCovariances sig_to_user(const CovArray& sig) {
  UserCovariances user;
  user.sig = sig;
  if (options.randreg && residualvars.eevec.allocated()) user.residual_steps = residualvars.eevec;
  if (units_all_one()) return user;
  const std::int32_t m = std::max(numbers.mfit, 1);
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    for (std::int32_t j = 1; j <= std::min(m, model.kkfit(k)); ++j)
      for (std::int32_t i = 1; i <= std::min(m, model.kkfit(k)); ++i) user.sig(i, j, k) *= row_unit(k, i) * row_unit(k, j);
  base::Mat<double>& steps = user.residual_steps;
  if (!steps.allocated()) return user;
  const std::int32_t q = model.kkfit(0);
  for (std::int32_t s = steps.lbound(2); s <= steps.ubound(2); ++s)
    for (std::int32_t i = 1, e = 0; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        if (model.diagonal(0) && j != i) continue;
        if (++e <= steps.ubound(1)) steps(e, s) *= row_unit(0, i) * row_unit(0, j);
      }
  return user;
}

std::int32_t get_iq(std::int32_t irand, std::int32_t i) {
  const std::int32_t iq = irand == 0 ? i : model.kqrun(i, irand);
  if (iq >= 1 && iq <= numbers.nq) return iq;
  for (std::int32_t c = model.kqrun.lbound(2); c <= model.kqrun.ubound(2); ++c) {
    std::vector<base::FmtArg> items{base::FmtArg("kqrum"), base::FmtArg(c)};
    for (std::int32_t r = model.kqrun.lbound(1); r <= model.kqrun.ubound(1); ++r) items.emplace_back(model.kqrun(r, c));
    std::cout << base::list_directed(items);
  }
  std::cout << base::list_line(irand, i, iq, numbers.nq);
  throw ProgrammedStop("err get_iq");
}

void calc_phenvars(const CovArray& sig, bool& phenvar, base::Mat<double>& sigp) {
  const std::int32_t mfit = numbers.mfit;
  const std::int32_t nq = numbers.nq;
  phenvar = false;
  sigp.fill(0.0);
  if (model.anal_type > 2) return;
  auto fitted2 = [&](std::int32_t k, std::int32_t t) {
    const std::int32_t p = model.kranno2(k, t);
    return p >= 1 && mudmap.miss_iq(p, t) == 0;
  };
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    const bool pair = k >= 1 && model.ksigam(k) != 0;
    if (out_of_phenotype(k)) continue;
    if (k == 0 || (model.kkfit(k) == nq && !pair)) {
      for (std::int32_t c = 1; c <= mfit; ++c)
        for (std::int32_t r = 1; r <= mfit; ++r) sigp(r, c) += sig(r, c, k);
    } else if (pair) {
      const std::int32_t nf = model.nnq(k);
      for (std::int32_t i = 1; i <= nf; ++i) {
        const std::int32_t t = model.kqrun(i, k);
        for (std::int32_t j = i; j <= nf; ++j) {
          const std::int32_t u = model.kqrun(j, k);
          sigp(u, t) += sig(j, i, k);
          if (i != j) sigp(t, u) = sigp(u, t);
        }
        std::int32_t j = nf;
        for (std::int32_t u = 1; u <= nq; ++u) {
          if (!fitted2(k, u)) continue;
          ++j;
          sigp(u, t) += (u == t ? 1.0 : 0.5) * sig(j, i, k);
          sigp(t, u) = sigp(u, t);
        }
      }
      std::int32_t i = nf;
      for (std::int32_t t = 1; t <= nq; ++t) {
        if (!fitted2(k, t)) continue;
        ++i;
        sigp(t, t) += sig(i, i, k);
        std::int32_t j = i;
        for (std::int32_t u = t + 1; u <= nq; ++u) {
          if (!fitted2(k, u)) continue;
          ++j;
          sigp(u, t) += sig(j, i, k);
          sigp(t, u) = sigp(u, t);
        }
      }
    } else {
      for (std::int32_t i = 1; i <= model.kkfit(k); ++i) {
        const std::int32_t t = get_iq(k, i);
        for (std::int32_t j = i; j <= model.kkfit(k); ++j) {
          const std::int32_t u = get_iq(k, j);
          sigp(u, t) += sig(j, i, k);
          if (i != j) sigp(t, u) = sigp(u, t);
        }
      }
    }
  }
  // The phenotypic covariances of traits t <= u at nsigs + ihmssf(t, u, nq),
  // the numbering of their names and sampling errors.
  for (std::int32_t t = 1; t <= nq; ++t)
    for (std::int32_t u = t; u <= nq; ++u) {
      const std::int32_t pos = estimates.nsigs + ihmssf(t, u, nq);
      if (estimates.covvec.allocated() && pos <= estimates.covvec.ubound()) estimates.covvec(pos) = sigp(t, u);
    }
  phenvar = true;
}

namespace {
bool held_fixed(std::int32_t ix) {
  const auto& f = fixparameters.fixcovcomp;
  return f.allocated() && ix >= f.lbound() && ix <= f.ubound() && f(ix);
}
}  // namespace

void corr_se(std::int32_t ix, std::int32_t iy, std::int32_t iz, double x, double y, double z, double& se) {
  if (held_fixed(ix)) {
    se = 0.0;
    return;
  }
  const base::Mat<double>& h = derivs.hess2;
  const double vx = h(ix, ix), vy = h(iy, iy), vz = h(iz, iz);
  const double cxy = h(ix, iy), cxz = h(ix, iz), cyz = h(iy, iz);
  const double ss = 4.0 * vx * y * y * z * z + vy * x * x * z * z + vz * x * x * y * y -
                    4.0 * (cxy * x * y * z * z + cxz * x * z * y * y) + 2.0 * cyz * y * z * x * x;
  const double tt = 4.0 * y * z * y * y * z * z;
  // A correlation at +-1 (two rows of a matrix of reduced rank) stays there
  // whatever the estimates: its terms cancel, and what is left of them is
  // rounding, of either sign. Its sampling error is 0, not a failure.
  const double size = std::abs(4.0 * vx * y * y * z * z) + std::abs(vy * x * x * z * z) + std::abs(vz * x * x * y * y) +
                      std::abs(4.0 * cxy * x * y * z * z) + std::abs(4.0 * cxz * x * z * y * y) +
                      std::abs(2.0 * cyz * y * z * x * x);
  const bool cancelled = size > 0.0 && std::abs(ss) <= 1e-9 * size;
  se = !(tt > 0.0) ? -1.0 : cancelled ? 0.0 : ss > 0.0 ? std::sqrt(ss / tt) : -1.0;
}

void hsq_se(std::int32_t ix, std::int32_t iy, double x, double y, double& se) {
  if (held_fixed(ix)) {
    se = 0.0;
    return;
  }
  const base::Mat<double>& h = derivs.hess2;
  const double vxx = h(ix, ix), vyy = h(iy, iy), vxy = h(iy, ix);
  const double y2 = y * y;
  const double vv = vxx * y2 + vyy * x * x - 2.0 * x * y * vxy;
  // A ratio that stays where it is whatever the estimates (a component over
  // itself) has terms that cancel, to rounding of either sign: its
  // sampling error is 0, not a failure.
  const double size = std::abs(vxx * y2) + std::abs(vyy * x * x) + std::abs(2.0 * x * y * vxy);
  const bool cancelled = size > 0.0 && std::abs(vv) <= 1e-9 * size && vxx >= 0.0 && vyy >= 0.0;
  se = !(y2 > 0.0) ? -1.0 : cancelled ? 0.0 : vv > 0.0 ? std::sqrt(vv / y2 / y2) : -1.0;
}

double vratio_se(double x, double y, double vx, double cxy, double vy) {
  const double y2 = y * y;
  double vv = vx * y2 + vy * x * x - 2.0 * x * y * cxy;
  if (y2 == 0.0) return -1.0;
  vv = vv / (y2 * y2);
  return vv > 0.0 ? std::sqrt(vv) : -1.0;
}

double correl_se(double x, double y, double z, double vx, double vy, double vz, double cxy, double cxz, double cyz) {
  double r = -1.0;
  const double ss = 4.0 * vx * y * y * z * z + vy * x * x * z * z + vz * x * x * y * y -
                    4.0 * (cxy * x * y * z * z + cxz * x * z * y * y) + 2.0 * cyz * y * z * x * x;
  const double tt = 4.0 * y * z * y * y * z * z;
  // At a correlation of +-1 (a matrix at lower rank) the terms cancel: a
  // sum below 0 by no more than their rounding is 0, not a failure.
  const double size = 4.0 * std::abs(vx) * y * y * z * z + std::abs(vy) * x * x * z * z + std::abs(vz) * x * x * y * y +
                      4.0 * (std::abs(cxy * x * y) * z * z + std::abs(cxz * x * z) * y * y) +
                      2.0 * std::abs(cyz * y * z) * x * x;
  if (tt != 0.0) {
    r = ss < 0.0 && -ss <= 64.0 * std::numeric_limits<double>::epsilon() * size ? 0.0 : ss / tt;
    if (r > 0.0) r = std::sqrt(r);
  }
  return r;
}

namespace {

// Under the listing of a genetic effect (relationships from the pedigree,
// or the single-step H): its variance ratios are heritabilities. The
// listed lines stay as they are; subset estimates files copy them.
void heritability_note(std::ostream& out, std::int32_t irand, std::int32_t nfit) {
  const std::string option(base::trim_right(model.kovrnd(irand)));
  if (option != "NRM" && option != "SEX" && option != "HIN") return;
  const std::string name(base::trim_right(model.krandom(irand)));
  const std::size_t plus = name.find('+');
  const std::string who = plus == std::string::npos
                              ? std::string(nfit > 1 ? "heritabilities" : "heritability") + " of \"" + name + "\""
                              : "heritabilities of \"" + name.substr(0, plus) + "\" and \"" + name.substr(plus + 1) +
                                    "\"";
  out << base::format_of("(6x,a)")("vrat = variance / phenotypic variance: the " + who);
}

// The rows of random effect irand's matrix whose pivots are held at zero
// (from 1).
std::vector<std::int32_t> rows_held_at_zero(std::int32_t irand) {
  std::vector<std::int32_t> rows;
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (estimates.iparnos(1, p) != irand || estimates.iparnos(2, p) != estimates.iparnos(3, p) || !parameter_at_zero(p))
      continue;
    const std::int32_t b = estimates.iparnos(3, p);
    rows.push_back(model.diagonal(irand) ? b : estimates.index(b, irand));
  }
  return rows;
}

// Whether row i of random effect irand's matrix is held at zero.
bool held_row(std::int32_t irand, std::int32_t i) {
  const std::vector<std::int32_t> zero = rows_held_at_zero(irand);
  return std::find(zero.begin(), zero.end(), i) != zero.end();
}

// Under the matrix of a random effect estimated at lower rank: the order
// of its rows in its factor, on which a row at zero depends (it is a
// combination of the rows before it).
void factor_order_line(std::ostream& out, std::int32_t irand, std::int32_t nfit) {
  if (model.diagonal(irand) || nfit < 2) return;
  std::vector<std::int32_t> zero = rows_held_at_zero(irand);
  if (zero.empty()) return;
  std::sort(zero.begin(), zero.end());
  std::string order, rows;
  for (std::int32_t i = 1; i <= nfit; ++i) order += " " + std::to_string(estimates.index(i, irand));
  for (std::size_t i = 0; i < zero.size(); ++i)
    rows += (i == 0 ? "" : i + 1 == zero.size() ? " and " : ", ") + std::to_string(zero[i]);
  out << base::format_of("(6x,a)")("Rows in the order of its factor:" + order + " (" +
                                   (zero.size() == 1 ? "row " + rows + " at zero: it has"
                                                     : "rows " + rows + " at zero: each has") +
                                   " no variance given the rows before it)");
}

// The matrix zig (order nfit) of a random effect estimated at lower rank
// at that rank: each row held at zero without variance given the other
// rows (their block becomes its regression on the others, G_zn G_nn^-1
// G_nz). The point keeps those rows at the zero pivot; the sampling errors
// of the correlations and ratios are those of the matrix at its rank, where
// a correlation at +-1 stays whatever the estimates.
base::Mat<double> at_estimated_rank(std::int32_t irand, std::int32_t nfit, const base::Mat<double>& zig) {
  base::Mat<double> g = zig;
  const std::vector<std::int32_t> zero = rows_held_at_zero(irand);
  if (zero.empty()) return g;
  std::vector<std::int32_t> kept;
  for (std::int32_t i = 1; i <= nfit; ++i)
    if (std::find(zero.begin(), zero.end(), i) == zero.end()) kept.push_back(i);
  int n = static_cast<int>(kept.size()), z = static_cast<int>(zero.size()), info = 0;
  std::vector<double> nn(static_cast<std::size_t>(n) * n), nz(static_cast<std::size_t>(n) * z);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) nn[static_cast<std::size_t>(b) * n + a] = zig(kept[a], kept[b]);
    for (int b = 0; b < z; ++b) nz[static_cast<std::size_t>(b) * n + a] = zig(kept[a], zero[b]);
  }
  std::vector<double> x = nz;
  if (n > 0) {
    dpotrf_("L", &n, nn.data(), &n, &info, 1);
    if (info == 0) dpotrs_("L", &n, &z, nn.data(), &n, x.data(), &n, &info, 1);
    if (info != 0) return g;
  }
  for (int a = 0; a < z; ++a)
    for (int b = 0; b < z; ++b) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += nz[static_cast<std::size_t>(a) * n + k] * x[static_cast<std::size_t>(b) * n + k];
      g(zero[a], zero[b]) = s;
    }
  return g;
}

// The sampling-error listing of one matrix and the note on a matrix held
// constant.
void write_serrors(std::ostream& out, std::int32_t irand, std::int32_t nfit, std::int32_t kk,
                   const base::Mat<double>& zig, const base::Mat<double>& sigp, bool ratios,
                   const base::Mat<double>& hh, std::vector<std::string>& qjsum, base::Mat<double>& txsum,
                   const approxai::Inseparable& inseparable) {
  const std::int32_t krand = numbers.krand;
  bool warn = false;
  if (options.serrors && irand <= krand + 1) {
    const base::Mat<double> at_rank = irand >= 1 && irand <= krand ? at_estimated_rank(irand, nfit, zig) : zig;
    out << base::format_of("(1x,a)")("Covariances & correlations with approximate sampling errors");
    static const base::Format long_line("(i4,2x,a,2g15.6,3x,a,2x,2f8.3)");
    static const base::Format failed_line("(i4,2x,a,2g15.6,3x,a,2x,f8.3,a)");
    auto name_of = [](std::int32_t ipar) { return base::pad(estimates.covnames(ipar), 14); };
    auto keep = [&](std::int32_t ipar, const std::string& line) {
      if (ipar >= 1 && ipar < static_cast<std::int32_t>(qjsum.size())) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        qjsum[static_cast<std::size_t>(ipar)] = base::pad(s, 120);
      }
    };
    for (std::int32_t i = 1; i <= kk; ++i) {
      for (std::int32_t j = i; j <= nfit; ++j) {
        if (irand <= krand && model.diagonal(irand) && j > i) break;
        const std::int32_t ipar = derivs.cov2vec(j, i, irand);
        if (ipar <= 0) continue;
        const double v = derivs.hess2(ipar, ipar);
        double se = 0.0;
        if (v > 0.0) {
          se = std::sqrt(v);
        } else if (v < 0.0) {
          warn = true;
          se = v;
        } else {
          keep(ipar, base::format_of("(i4,2x,a,2g15.6)")(ipar, name_of(ipar), zig(j, i), 0.0));
          // (A component at 0 without information is left out, but for a
          // variance of a row at zero of the estimation, a component of the
          // point: exactly 0 where the factor form holds the row, beside a
          // diagonal matrix's other variances.)
          // So is a covariance between two rows held at zero (a full matrix
          // at rank 0), exactly 0 as their variances are.
          if (zig(j, i) == 0.0 &&
              !(irand >= 1 && irand <= krand && held_row(irand, i) && (j == i || held_row(irand, j))))
            continue;
        }
        double yy = 0.0;
        std::string label;
        // A correlation with a variance of exactly 0 has no value: 0, as in
        // the matrix of correlations above, without a sampling error.
        const bool without_value = j > i && (zig(i, i) == 0.0 || zig(j, j) == 0.0);
        if (j > i && !(irand == residualvars.krndpeq && j > numbers.nq_repeats)) {
          if (!without_value)
            corr_se(ipar, derivs.cov2vec(i, i, irand), derivs.cov2vec(j, j, irand), at_rank(j, i), at_rank(i, i),
                    at_rank(j, j), yy);
          label = "corr";
        } else if (ratios) {
          const std::int32_t iq = get_iq(irand, i);
          // (A variance at zero at that rank has a ratio of 0.)
          if (at_rank(i, i) == 0.0 && v == 0.0)
            yy = 0.0;
          else
            hsq_se(ipar, derivs.cov2vec(iq, iq, krand + 1), at_rank(i, i), sigp(iq, iq), yy);
          label = "vrat";
        } else {
          yy = 0.0;
          label = j == i ? "vrat" : "xxxx";
        }
        if (yy < 0.0) warn = true;
        std::string line;
        if (j > i || ratios) {
          const double r = hh(j, i);
          if (r < -2.0)
            line = base::format_of("(i4,2x,a,2g15.6)")(ipar, name_of(ipar), zig(j, i), se);
          else if (without_value && label == "corr")
            line = base::format_of("(i4,2x,a,2g15.6,3x,a,2x,f8.3)")(ipar, name_of(ipar), zig(j, i), se, label, r);
          else if (yy < 1.0)
            line = long_line(ipar, name_of(ipar), zig(j, i), se, label, r, yy);
          else
            line = failed_line(ipar, name_of(ipar), zig(j, i), se, label, r, "  failed");
        } else {
          line = base::format_of("(i4,2x,a,2g15.6)")(ipar, name_of(ipar), zig(j, i), se);
        }
        out << line;
        keep(ipar, line);
        if (options.texfile && numbers.nq < 2) {
          txsum(1, irand) = zig(j, i);
          txsum(2, irand) = se;
          txsum(3, irand) = hh(j, i);
          txsum(4, irand) = yy;
        }
      }
    }
    if (warn) out << base::format_of("(6x,a)")("Negative values for s.e. indicate failed approximation !");
    if (irand <= krand && inseparable.involves(irand))
      out << base::format_of("(6x,a)")("-> " + approxai::inseparable_line(inseparable.names));
    if (ratios && irand >= 1 && irand <= krand) heritability_note(out, irand, nfit);
  }
  if (irand <= krand && fixparameters.fixedrand.allocated() && irand <= fixparameters.fixedrand.ubound() &&
      fixparameters.fixedrand(irand) && fixparameters.fix_ivarno(0, irand) < 0)
    out << base::format_of("(6x,a)")("Covariance matrix held constant !");
}

}  // namespace

std::string variance_at_zero(std::int32_t c, const CovArray& sig) {
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    const std::int32_t q = model.kkfit(m);
    for (std::int32_t i = 1; i <= q; ++i) {
      if (approxai::component_number(m, 1, i, i) != c) continue;
      const std::vector<std::int32_t> zero = rows_held_at_zero(m);
      if (std::find(zero.begin(), zero.end(), i) == zero.end()) return {};
      base::Mat<double> zig(numbers.mfit, numbers.mfit, "matrix of a variance at zero");
      for (std::int32_t b = 1; b <= numbers.mfit; ++b)
        for (std::int32_t a = 1; a <= numbers.mfit; ++a) zig(a, b) = sig(a, b, m);
      const double u = row_unit(m, i);
      if (!(at_estimated_rank(m, q, zig)(i, i) < zero_pivot_threshold(m, i) * u * u)) return {};
      return "row " + std::to_string(i) + " of \"" + std::string(base::trim_right(model.krandom(m))) + "\"";
    }
  }
  return {};
}

void write_covmat(std::ostream& out, std::int32_t irand, std::int32_t nfit, std::int32_t nrank,
                  const base::Mat<double>& zig, const base::Mat<double>& sigp, bool ratios,
                  std::vector<std::string>& qjsum, base::Mat<double>& txsum,
                  const approxai::Inseparable& inseparable) {
  const std::int32_t mfit = numbers.mfit;
  const std::int32_t krand = numbers.krand;
  std::string n1 = " 6", n2 = " 8", n3 = " 6";
  if (options.wide_output) {
    if (options.wider) {
      n1 = "12", n2 = "16", n3 = "12";
    } else {
      n1 = " 8", n2 = "12", n3 = " 8";
    }
  }
  const base::Format& fmt = base::format_of("(i4,(t7," + n1 + "g13.5))");
  const base::Format& fmt2 = base::format_of("(i4,(t7," + n2 + "f10.4))");
  const base::Format& fmt3 = base::format_of("(1x,a5,(t7," + n3 + "f13.2))");
  const base::Format& head = base::format_of("(1x,a)");
  const std::int32_t kk = irand == residualvars.krndpeq ? numbers.nq_repeats : nfit;
  alloc_eig(mfit);
  base::Mat<double> hh(mfit, mfit, "hh");
  hh.fill(-9.0);
  auto row = [](const base::Format& f, std::int32_t i, const std::vector<double>& v) {
    std::vector<base::FmtArg> items{base::FmtArg(i)};
    for (double x : v) items.emplace_back(x);
    return f.write(items);
  };
  // A row of eigenvalues to two decimals; a value that would fill the
  // field of 13 (a variance of 1e9 and more, as held group matrices or
  // traits of large units give) would run into its neighbour, or become
  // asterisks: such a row takes the form of the matrix's rows.
  const base::Format& fmt3g = base::format_of("(1x,a5,(t7," + n3 + "g13.5))");
  auto labelled = [&](const char* label, const std::vector<double>& v) {
    std::vector<base::FmtArg> items{base::FmtArg(label)};
    bool fits = true;
    for (double x : v) {
      items.emplace_back(x);
      fits = fits && std::abs(x) < (x < 0.0 ? 1e8 : 1e9);
    }
    return (fits ? fmt3 : fmt3g).write(items);
  };

  if (irand <= krand && model.diagonal(irand)) {
    out << head("Variance components");
    for (std::int32_t i = 1; i <= nfit; ++i) out << row(fmt, i, {zig(i, i)});
    if (ratios) {
      out << head("Variance ratios");
      for (std::int32_t c = 1; c <= mfit; ++c)
        for (std::int32_t r = 1; r <= mfit; ++r) hh(r, c) = zig(r, c);
      for (std::int32_t i = 1; i <= nfit; ++i) {
        const std::int32_t iq = get_iq(irand, i);
        hh(i, i) = zig(i, i) / sigp(iq, iq);
        out << row(fmt2, i, {hh(i, i)});
      }
    }
    write_serrors(out, irand, nfit, kk, zig, sigp, ratios, hh, qjsum, txsum, inseparable);
    return;
  }

  out << head("Covariance matrix");
  base::Vec<double> ww(std::max<std::int32_t>(1, mfit * (mfit + 1) / 2), "ww");
  std::int32_t pos = 0;
  for (std::int32_t i = 1; i <= nfit; ++i) {
    std::vector<double> v;
    for (std::int32_t j = 1; j <= std::min(i, kk); ++j) v.push_back(zig(j, i));
    out << row(fmt, i, v);
    for (std::int32_t j = i; j <= nfit; ++j) ww(++pos) = zig(j, i);
  }
  if (irand >= 1 && irand <= krand) factor_order_line(out, irand, nfit);

  if (nfit > 1 && irand != residualvars.krndpeq) {
    eigem_relative(ww, eigendec.eig, numbers.zero, numbers.eigzer, eigendec.es, mfit, eigendec.vv, nfit, eigendec.ineg);
    out << head("Eigenvalues of covariance matrix");
    std::vector<double> ev, pc;
    double trace = 0.0;
    // An eigenvalue of a matrix at its rank is 0 within the tolerance of
    // the rotations (1e-9 of the largest diagonal element): a tiny
    // negative one is shown as 0, not as "-0.00".
    double largest = 0.0;
    for (std::int32_t i = 1; i <= nfit; ++i) largest = std::max(largest, std::abs(zig(i, i)));
    for (std::int32_t i = 1; i <= nrank; ++i) {
      if (eigendec.eig(i) < 0.0 && eigendec.eig(i) >= -1e-9 * largest) eigendec.eig(i) = 0.0;
      ev.push_back(eigendec.eig(i));
      // (The shares of a matrix of trace 0, at rank 0, have no value: 0.)
      pc.push_back(eigendec.es == 0.0 ? 0.0 : 100.0 * eigendec.eig(i) / eigendec.es);
      trace += eigendec.eig(i);
    }
    out << labelled("Value", ev) << labelled("  (%)", pc) << labelled("Trace", {trace});
    if (options.penalize && !options.poolcovs) {
      const double m = trace / nrank;
      std::vector<double> dev;
      double ss = 0.0;
      for (std::int32_t i = 1; i <= nrank; ++i) {
        eigendec.eig(i) -= m;
        dev.push_back(eigendec.eig(i));
        ss += eigendec.eig(i) * eigendec.eig(i);
      }
      std::vector<base::FmtArg> items;
      for (double x : dev) items.emplace_back(x);
      out << base::format_of("(1x,'DevMu',(t7,8f13.4))").write(items);
      out << base::format_of("(1x,a,f13.3)")("Variance(eigenvalues) =", ss / (nrank - 1));
      if (irand <= krand) {
        const std::string choice = base::pad(penalties.penchoice, 6);
        if (choice == "KANEIG") {
          out << base::format_of("(1x,a,a)")("Penalty on canonical eigenvalues ");
          out << base::format_of("(1x,a,f13.3)")("Effective sample size =", penpac.xness(1));
        } else if (choice == "PACPAC" || choice == "KORREL") {
          if (penalties.iirndpen(irand) != 0) {
            out << base::format_of("(1x,a,a)")("Penalty on correlations ", choice);
            out << base::format_of("(1x,a,a)")(penpac.make_target ? "Shrinkage towards phenotypic"
                                                                  : "Shrinkage towards zero");
            out << base::format_of("(1x,a,f13.3)")("Effective sample size =", penpac.xness(irand));
          }
        } else {
          out << base::format_of("(1x,a,f13.3)")("Penalty tuning factor =", penalties.ptune);
        }
      }
    }
    if (options.principal) {
      out << head("Eigenvectors of covariance matrix");
      for (std::int32_t i = 1; i <= nfit; ++i) {
        std::vector<double> v;
        for (std::int32_t c = 1; c <= nrank; ++c) v.push_back(eigendec.vv(i, c));
        out << row(fmt2, i, v);
      }
    }
  }

  if (ratios || nfit > 1) {
    out << head(ratios ? "Matrix of correlations and variance ratios" : "Correlation matrix");
    hh.fill(-9.0);
    for (std::int32_t i = 1; i <= kk; ++i) {
      // A correlation with a variance of exactly 0 (a row at zero without
      // variance, as the factor form holds it) has no value: written as 0,
      // as RanRegCorrels.dat writes it.
      for (std::int32_t j = 1; j < i; ++j)
        hh(j, i) = hh(i, j) = zig(i, i) == 0.0 || zig(j, j) == 0.0 ? 0.0 : zig(j, i) / std::sqrt(zig(i, i) * zig(j, j));
      if (ratios) {
        const std::int32_t iq = get_iq(irand, i);
        hh(i, i) = zig(i, i) / sigp(iq, iq);
      } else {
        hh(i, i) = 1.0;
      }
      std::vector<double> v;
      for (std::int32_t j = 1; j <= i; ++j) v.push_back(hh(j, i));
      out << row(fmt2, i, v);
    }
  }
  write_serrors(out, irand, nfit, kk, zig, sigp, ratios, hh, qjsum, txsum, inseparable);
}

}  // namespace tarsil
