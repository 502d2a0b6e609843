// The inner operations of the sampling run: the pivoted factor of the
// sampling covariance matrix, the draws, the rebuilding of covariance
// matrices from drawn parameters and the two sampling loops.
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
#include "covariances/pivot_limit.h"
#include "units/data_scale.h"
#include "covariances/stored_form.h"
#include "linalg/blas_lapack.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "modes/sampling/sampling.h"
#include "output/approxai_covs.h"
#include "services/randnos.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/eigendec.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/ssimulation.h"

namespace tarsil::sample_aimatrix_ops {

void reset() {
  work.samples.close();
  work.par_samples.close();
  work = Work();
}

void get_qqlow(std::int32_t n) {
  base::Vec<double>& a = work.www;
  base::Mat<double>& low = work.low;
  base::Vec<std::int32_t> index(std::max(n, 1), "index");
  for (std::int32_t i = 1; i <= n; ++i) index(i) = i;
  work.npivots = 0;
  auto elem = [&](std::int32_t p, std::int32_t q) -> double& { return a(ihmssf(p, q, n)); };
  auto place = [&](std::int32_t k) -> std::int32_t& { return index(k); };
  // A pivot at the rounding of the matrix's largest diagonal element (n
  // times the machine epsilon of it, the rule of a rank-revealing pivoted
  // Cholesky factor) leaves its row of the factor 0: a rule relative to the
  // matrix, whatever the size of its elements (with much data every
  // sampling variance lies far below any fixed level).
  double largest = 0.0;
  for (std::int32_t i = 1; i <= n; ++i)
    if (const double d = elem(i, i); d > largest) largest = d;
  PivotLimit limit{n * std::numeric_limits<double>::epsilon() * largest, SmallPivot::zero};
  auto judge = [&](std::int32_t i, std::int32_t r, double pivot) {
    if (options.verbose)
      std::cout << base::format_of("(a,2i4,a,g14.6)")(" Sampling factor: row", i, r, ", pivot", pivot);
    const std::optional<double> taken = limit(i, r, pivot);
    if (*taken > 0.0) ++work.npivots;
    return taken;
  };
  pivoted_cholesky(elem, place, n, n, true, judge);
  auto at = [&](std::int32_t p, std::int32_t q) -> double& { return elem(index(p), index(q)); };
  low.fill(0.0);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= i; ++j) low(index(i), index(j)) = at(i, j);
  if (work.npivots < n) std::cout << base::list_line("no. of valid pivots =", work.npivots, "<", n);
}

void sample_mvn(std::int32_t n) {
  base::Vec<double> tt(std::max(n, 1), "tt");
  for (std::int32_t k = 1; k <= n; ++k) tt(k) = static_cast<double>(snorm());
  for (std::int32_t i = 1; i <= n; ++i) {
    double s = 0.0;
    for (std::int32_t k = 1; k <= n; ++k) s += work.low(i, k) * tt(k);
    work.ss(i) = work.gg(i) + s;
  }
  ++work.ndraws;
  if (work.ndraws % 25000 == 0) std::cout << base::list_line("at sample", work.ndraws) << std::flush;
}

std::vector<std::int32_t> sampled_matrices() {
  if (options.singlemat) return {work.ksing};
  return matrices_in_parameter_order();
}

std::int32_t sampled_component(std::int32_t m, std::int32_t step, std::int32_t i, std::int32_t j) {
  const std::int32_t c = approxai::component_number(m, step, i, j) - work.jbegin_cov;
  return c >= 1 && c <= work.nsam2 ? c : 0;
}

void sample2cov(std::int32_t imat, base::Vec<double>& x, base::Vec<double>& c) {
  const std::int32_t kk = model.kkfit(imat);
  const std::int32_t mfit = numbers.mfit;
  work.badsam = false;
  for (std::int32_t h = 1; h <= kk * (kk + 1) / 2; ++h) c(h) = 0.0;
  base::Mat<double> vv(mfit, mfit, "vv");
  vv.fill(0.0);
  parvec2covs(x, imat, work.jbegin, mfit, vv, work.badsam);
  if (work.badsam) {
    ++work.nbad_matrix;
    return;
  }
  base::Mat<double> zig(mfit, mfit, "zig");
  if (base::same_text(estimates.para_form(imat), "Original")) {
    zig = vv;
  } else {
    for (std::int32_t i = 1; i <= mfit; ++i)
      for (std::int32_t j = 1; j <= mfit; ++j) {
        double s = 0.0;
        for (std::int32_t k = 1; k <= mfit; ++k) s += vv(i, k) * vv(j, k);
        zig(i, j) = s;
      }
  }
  // A matrix held at its values has no sampling error: its limits are
  // its values, which the factor gives back only to rounding.
  const bool limited = !options.randreg && !matrix_held(imat);
  for (std::int32_t i = 1; i <= model.krfit(imat); ++i) {
    for (std::int32_t j = i; j <= kk; ++j) {
      if (imat == 0 && j > i && combinations.rrmecovs0) continue;
      // The limit of the component the element is (elements of a PEQ
      // effect between traits without repeated records are none).
      const std::int32_t icov = sampled_component(imat, std::max(estimates.mestep, 1), i, j);
      if (icov == 0) continue;
      // A component above its limit, or one that is not a number, makes
      // the draw unusable.
      if (limited && !(zig(i, j) <= work.cov20(icov))) {
        ++work.nbad_limit;
        work.badsam = true;
        return;
      }
    }
  }
  std::int32_t h = 0;
  for (std::int32_t i = 1; i <= kk; ++i)
    for (std::int32_t j = i; j <= kk; ++j) c(++h) = zig(i, j);
}

void place_components(std::int32_t imat, std::int32_t step, const base::Vec<double>& c, base::Vec<double>& comps) {
  const std::int32_t kk = model.kkfit(imat);
  for (std::int32_t i = 1; i <= kk; ++i)
    for (std::int32_t j = i; j <= kk; ++j)
      if (const std::int32_t n = sampled_component(imat, step, i, j); n > 0) comps(n) = c(ihmssf(i, j, kk));
}

base::Vec<double> matrix_of_components(std::int32_t imat, std::int32_t step, const base::Vec<double>& comps) {
  const std::int32_t kk = model.kkfit(imat);
  base::Vec<double> c(std::max(kk * (kk + 1) / 2, 1), "matrix of the components");
  for (std::int32_t i = 1; i <= kk; ++i)
    for (std::int32_t j = i; j <= kk; ++j) {
      const std::int32_t n = sampled_component(imat, step, i, j);
      const std::int32_t h = ihmssf(i, j, kk);
      c(h) = n > 0 ? comps(n) : model.cov(h + (step - 1) * kk * (kk + 1) / 2, imat);
    }
  return c;
}

void truncate_ss(base::Vec<double>& s, std::int32_t n, std::int32_t imat) {
  eigem(s, eigendec.eig, numbers.zero, numbers.eigzer, eigendec.es, static_cast<std::int32_t>(eigendec.vv.rows()),
        eigendec.vv, n, eigendec.ineg);
  // The rank of the matrix: that fitted, less its rows at zero.
  const std::int32_t r = model.krfit(imat) - columns_at_zero(imat);
  if (eigendec.ineg <= n - r) return;
  for (std::int32_t k = 1; k <= r; ++k) eigendec.eig(k) = std::max(eigendec.eig(k), numbers.eigen_floor);
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      double v = 0.0;
      for (std::int32_t k = 1; k <= r; ++k) v += eigendec.vv(i, k) * eigendec.vv(j, k) * eigendec.eig(k);
      s(++ij) = v;
    }
  ++work.ntrunc(imat);
}

namespace {

// The global numbers of component i and of parameter i of those sampled.
std::int32_t component_number(std::int32_t i) { return work.jbegin_cov + i; }
std::int32_t parameter_number(std::int32_t i) { return (options.singlemat ? work.ipbeg - 1 : 0) + i; }

}  // namespace

double sampled_component_unit(std::int32_t i) {
  const std::int32_t g = component_number(i);
  const std::vector<double>& u = work.comp_unit;
  return g >= 1 && static_cast<std::size_t>(g) < u.size() ? u[static_cast<std::size_t>(g)] : 1.0;
}

double sampled_parameter_unit(std::int32_t i) {
  const std::int32_t g = parameter_number(i);
  const std::vector<double>& u = work.par_unit;
  return g >= 1 && static_cast<std::size_t>(g) < u.size() ? u[static_cast<std::size_t>(g)] : 1.0;
}

base::Vec<double> scaled_eigenvalues(const base::Vec<double>& a, std::int32_t n,
                                     const std::function<double(std::int32_t)>& f) {
  // Decomposed over its largest diagonal element, so that the rotations
  // see a matrix of the order of 1 in any unit.
  base::Vec<double> b(std::max<std::int64_t>(static_cast<std::int64_t>(n) * (n + 1) / 2, 1), "scaled matrix");
  double largest = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) largest = std::max(largest, std::fabs(a(ihmii(i, n)) * f(i) * f(i)));
  const double over = largest > 0.0 && std::isfinite(largest) ? largest : 1.0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) b(ihmssf(i, j, n)) = a(ihmssf(i, j, n)) * f(i) * f(j) / over;
  base::Vec<double> eig(std::max(n, 1), "scaled eigenvalues");
  eig.fill(0.0);
  base::Mat<double> vv(std::max(n, 1), std::max(n, 1), "scaled eigenvectors");
  double es = 0.0;
  std::int32_t ineg = 0;
  if (n >= 1) eigem(b, eig, numbers.zero, numbers.eigzer, es, n, vv, n, ineg);
  for (std::int32_t i = 1; i <= n; ++i) eig(i) *= over;
  return eig;
}

double component_to_user(std::int32_t i, double x) { return x * sampled_component_unit(i); }

double parameter_to_user_units(std::int32_t i, double x) { return parameter_to_user(parameter_number(i), x); }

void write_sample(std::ostream& out, const base::Vec<double>& v, std::int32_t n, bool parameters) {
  std::vector<double> user(static_cast<std::size_t>(std::max(n, 0)));
  for (std::int32_t i = 1; i <= n; ++i)
    user[static_cast<std::size_t>(i - 1)] = parameters ? parameter_to_user_units(i, v(i)) : component_to_user(i, v(i));
  out << base::list_line(std::span<const double>(user.data(), user.size()));
}

namespace {

// A record of components, those held at their values written as BestPoint
// gives them.
void write_held_as_stored(std::ostream& out, const base::Vec<double>& v, std::int32_t n) {
  std::vector<double> user(static_cast<std::size_t>(std::max(n, 0)));
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t g = component_number(i);
    const bool stored = held_component(i) && work.point_user.allocated() && g <= work.point_user.ubound();
    user[static_cast<std::size_t>(i - 1)] = stored ? work.point_user(g) : component_to_user(i, v(i));
  }
  out << base::list_line(std::span<const double>(user.data(), user.size()));
}

}  // namespace

bool matrix_held(std::int32_t k) {
  const auto& f = fixparameters.fixedrand;
  if (!f.allocated() || k < f.lbound() || k > f.ubound() || !f(k)) return false;
  const auto& v = fixparameters.fix_ivarno;
  return v.allocated() && k >= v.lbound(2) && k <= v.ubound(2) && v(0, k) < 0;
}

bool held_component(std::int32_t i) {
  const Work& w = work;
  const std::int32_t g = w.jbegin_cov + i;
  return w.held_cov.allocated() && g >= 1 && g <= w.held_cov.ubound() && w.held_cov(g);
}

bool held_parameter(std::int32_t i) {
  const Work& w = work;
  const std::int32_t g = parameter_number(i);
  return w.held_par.allocated() && g >= 1 && g <= w.held_par.ubound() && w.held_par(g);
}

bool zero_parameter(std::int32_t i) {
  const Work& w = work;
  const std::int32_t g = parameter_number(i);
  return w.zero_par.allocated() && g >= 1 && g <= w.zero_par.ubound() && w.zero_par(g);
}

void best_parameters() {
  Work& w = work;
  const std::int32_t p = estimates.nparm;
  const std::int32_t m = numbers.mfit;
  auto& e = estimates;
  try {
    e.parvec.allocate(1, p);
    e.parnames.allocate(1, p);
    e.parlogs.allocate(1, p);
    e.iparnos.allocate(1, 4, 1, p);
    e.jparnos.allocate({1, 1, 0, 1}, {m, m, numbers.krand, model.rr_resteps});
    if (!e.notfixed.allocated()) e.notfixed.allocate(1, p);
    if (!fixparameters.fixcovparm.allocated()) fixparameters.fixcovparm.allocate(1, p);
    if (!fixparameters.fixcovcomp.allocated()) fixparameters.fixcovcomp.allocate(1, std::max(e.nsigz, 1));
    w.held_par.allocate(std::max(p, 1));
    // The conversion marks the columns at zero of a matrix fitted at
    // reduced rank that went to a rank lower still (held at exactly 0).
    e.at_zero.allocate(1, std::max(p, 1));
  } catch (const ProgrammedStop&) {
    internal_fault("all qq");
  }
  e.at_zero.fill(false);
  e.parlogs.fill(false);
  e.notfixed.fill(true);
  e.jparnos.fill(-99);
  fixparameters.fixcovparm.fill(false);
  fixparameters.fixcovcomp.fill(false);

  // The forms of the information matrix, as read: the conversion below
  // chooses the pivot orders and log-scale diagonals afresh from the best
  // point, and the parameters are then taken back to those of the matrix.
  const std::vector<StoredForm> stored = forms_held();
  // The parameters in the order of the estimation that wrote the
  // information (the residual, a PEQ effect, the other random effects).
  w.jbegin = 0;
  w.jbsing = -1;
  for (const std::int32_t krnd : matrices_in_parameter_order()) {
    if (options.singlemat && krnd == w.ksing) w.jbsing = w.jbegin;
    const std::int32_t steps = krnd == 0 && options.randreg ? model.rr_resteps : 1;
    for (e.mestep = 1; e.mestep <= steps; ++e.mestep) transform_covs(krnd, w.jbegin, false);
    e.mestep = 1;
    if (options.singlemat && krnd == w.ksing) {
      w.ipbeg = w.jbsing + 1;
      w.ipend = w.jbegin;
    }
  }
  std::string why;
  if (!parameters_as_stored(stored, e.parvec, why)) {
    const std::string name(base::trim_right(filenames.aiparsfile));
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, " The parameters of \"BestPoint\" cannot be drawn with the information matrix of \"" + name + "\"");
    errl.set(2, " ... " + why);
    errl.set(3, " ... write both files again with one run: -c --aireml1, then sample");
    write_errlines(1, 3, true);
  }
  w.held_par.fill(false);
  for (std::int32_t i = 1; i <= p; ++i) w.held_par(i) = fixparameters.fixcovparm(i);
  w.nheld_par = 0;
  for (std::int32_t i = 1; i <= p; ++i)
    if (w.held_par(i)) ++w.nheld_par;
}

bool drawn_in_factor_chart(std::int32_t m) {
  return m >= 0 && m <= numbers.krand && columns_at_zero(m) > 0 && !matrix_held(m) &&
         (base::same_text(estimates.para_form(m), "Cholesky") || base::same_text(estimates.para_form(m), "Variance"));
}

namespace {

// Counts the matrices of a draw (components comps) that are not positive
// definite; those of a matrix at lower rank drawn from its factor
// (from_factors) that are not positive semi-definite (drawn in its
// components, such a matrix is not asked).
void count_not_definite(const std::vector<std::int32_t>& tested, bool from_factors, const base::Vec<double>& comps) {
  Work& w = work;
  for (const std::int32_t m : tested) {
    const std::int32_t q = model.kkfit(m);
    if (from_factors && matrix_at_lower_rank(m)) {
      if (!semi_definite(matrix_of_components(m, 1, comps), q)) ++w.nnotpd(m);
      continue;
    }
    if (model.krfit(m) != q || columns_at_zero(m) > 0) continue;
    const base::Vec<double> c = matrix_of_components(m, 1, comps);
    std::vector<double> a(static_cast<std::size_t>(q) * q, 0.0);
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) a[static_cast<std::size_t>(j - 1) * q + (i - 1)] = c(ihmssf(i, j, q));
    int qq = q, info = 0;
    dpotrf_("U", &qq, a.data(), &qq, &info, 1);
    if (info != 0) ++w.nnotpd(m);
  }
}

// The matrices of a draw that are tested: each one sampled but the
// residual of a random regression (its steps left as drawn) and those held
// (drawn as their values).
std::vector<std::int32_t> tested_matrices() {
  std::vector<std::int32_t> tested;
  for (const std::int32_t m : sampled_matrices())
    if (model.kkfit(m) >= 1 && !(m == 0 && options.randreg) && !matrix_held(m)) tested.push_back(m);
  return tested;
}

// A matrix with columns of its factor at zero (rows at zero, or a matrix
// fitted at reduced rank that went to a rank lower still) is drawn in the
// chart of its factor at that rank, as on the covariance scale: its
// elements on their natural scale, a log-scale diagonal d = log l taken to
// l with the rows and columns of its sampling covariances times l (the
// derivative of l in d), its columns at zero held. Each draw is then
// L L' of that rank, whose components have the sampling covariances
// J (J' I J)^-1 J' of the matrix at its rank to first order, where the
// exponential of a drawn log-scale diagonal spread them (31 % above them
// for the direct genetic variance of a direct-maternal matrix at rank
// one). The other matrices keep the parameters of the information file.
void draw_in_factor_charts() {
  Work& w = work;
  auto& e = estimates;
  const std::int32_t n = w.nsam;
  const std::int32_t first = options.singlemat ? w.ipbeg - 1 : 0;
  std::vector<double> slope(static_cast<std::size_t>(n) + 1, 1.0);
  std::vector<std::int32_t> taken;
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t g = first + i, m = e.iparnos(1, g);
    if (!drawn_in_factor_chart(m)) continue;
    if (std::find(taken.begin(), taken.end(), m) == taken.end()) taken.push_back(m);
    if (!e.parlogs(g)) continue;
    const double l = std::exp(w.gg(i));
    w.gg(i) = l;
    slope[static_cast<std::size_t>(i)] = l;
    e.parlogs(g) = false;
    if (static_cast<std::size_t>(g) < w.par_unit.size()) w.par_unit[static_cast<std::size_t>(g)] = parameter_unit(g);
  }
  if (taken.empty()) return;
  for (const std::int32_t m : taken) e.logdiagonals(m) = false;
  std::int32_t t = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      const double v = w.qq(i, j) * slope[static_cast<std::size_t>(i)] * slope[static_cast<std::size_t>(j)];
      w.qq(i, j) = w.qq(j, i) = v;
      w.www(++t) = v;
    }
}

}  // namespace

void sample_chols() {
  Work& w = work;
  const std::int32_t n = w.nsam;
  const std::int32_t nc = w.nsam2;
  const std::int32_t p = estimates.nparm;
  const std::int32_t m = numbers.mfit;
  auto& e = estimates;
  try {
    w.gg.allocate(n);
    w.qq.allocate(n, n);
    w.low.allocate(n, n);
    w.sbar.allocate(n);
    w.svar.allocate(n * (n + 1) / 2);
    w.ss.allocate(n);
    w.gnames.allocate(n);
    w.ww.allocate(std::max(nc, 1));
    w.gg20.allocate(n);
  } catch (const ProgrammedStop&) {
    internal_fault("all qq");
  }

  // The block of the parameters sampled; the extremes of its diagonal are
  // those of the parameters drawn (a parameter held has none), compared in
  // standard units (where the parameters are of the order of 1) and given
  // in the user's.
  w.diamin = 1e36;
  w.diamax = -1e36;
  w.diamin_user = 1e36;
  w.diamax_user = -1e36;
  std::int32_t t = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    for (std::int32_t j = i; j <= n; ++j) {
      const double v = w.aihalf(ihmssf(i + w.jpbegin, j + w.jpbegin, p));
      w.qq(i, j) = w.qq(j, i) = v;
      w.www(++t) = v;
    }
    if (held_parameter(i)) continue;
    w.diamax = std::max(w.diamax, w.qq(i, i));
    w.diamin = std::min(w.diamin, w.qq(i, i));
    const double u = sampled_parameter_unit(i);
    w.diamax_user = std::max(w.diamax_user, w.qq(i, i) * u * u);
    w.diamin_user = std::min(w.diamin_user, w.qq(i, i) * u * u);
  }
  if (w.diamax > 1000 * w.diamin) {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, base::format_of("(1x,a)")("Diagonal elements of inverse of AI matrix"));
    errl.set(2, base::format_of("(1x,a,g13.6)")("Smallest  =", w.diamin_user));
    errl.set(3, base::format_of("(1x,a,g13.6)")("Largest   =", w.diamax_user));
    errl.set(4, w.diamin > 0.0 ? base::list_line("Largest / smallest, each over the square of its unit =", w.diamax / w.diamin,
                                                 ": such a discrepancy could be a sign of an overparameterised model")
                               : base::list_line("Smallest not above zero: a sign of an overparameterised model"));
    write_errlines(1, 4, false);
  }
  if (n < p) {
    eigem(w.www, w.eig3, numbers.zero, numbers.eigzer, eigendec.es, n, w.vv3, n, eigendec.ineg);
    w.eig3_user = scaled_eigenvalues(w.www, n, [](std::int32_t i) { return sampled_parameter_unit(i); });
  } else {
    w.vv3 = w.vv2;
    w.eig3 = w.eig2;
    w.eig3_user = w.eig2_user;
  }

  // The estimates on the parameter scale.
  if (options.singlemat) {
    for (std::int32_t i = 1; i <= n; ++i) {
      w.gg(i) = e.parvec(w.ipbeg + i - 1);
      w.gnames(i) = e.parnames(w.ipbeg + i - 1);
    }
  } else {
    for (std::int32_t i = 1; i <= n; ++i) {
      w.gg(i) = e.parvec(i);
      w.gnames(i) = e.parnames(i);
    }
  }

  draw_in_factor_charts();
  // The columns of the factors at zero, on their natural scale there, are
  // exactly 0: each matrix is drawn at its exact rank (the conversion of the
  // point holds a row at zero at the pivot of a row at zero).
  for (std::int32_t i = 1; i <= n; ++i)
    if (zero_parameter(i)) w.gg(i) = 0.0;

  std::int32_t nnonz = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    w.gg20(i) = w.gg(i) + 8 * std::sqrt(w.qq(i, i));
    if (w.gg20(i) != 0.0) ++nnonz;
  }
  if (nnonz < n) {
    errorlines.errl.set(1, base::format_of("(1x,a,i6)")("No. of parameters fixed at zero   =", n - nnonz));
    write_errlines(1, 1, false);
  }

  get_qqlow(n);
  // Each matrix is drawn from its factor: one at lower rank is counted
  // where a draw is not semi-definite, another where it is not positive
  // definite (a diagonal of its factor drawn at 0 on the natural scale).
  const std::vector<std::int32_t> tested = tested_matrices();
  w.drawn_from_factors = true;
  w.nnotpd.fill(0);
  w.sbar.fill(0.0);
  w.svar.fill(0.0);
  w.zbar.fill(0.0);
  w.zvar.fill(0.0);
  w.nsamok = 0;
  w.ndraws = 0;
  w.nbad_matrix = w.nbad_limit = 0;
  base::Vec<double> ww1(std::max(m * (m + 1) / 2, 1), "ww1");

  while (w.nsamok < ssimulation.nrepsim) {
    w.badsam = false;
    std::int32_t nout = 0;
    for (;;) {
      if (w.badsam) {
        ++nout;
        if (nout > 50) {
          MessageBuffer& errl = errorlines.errl;
          errl.set(1, base::list_line("> 50 attempt to generate a (single) valid sample"));
          errl.set(2, base::list_line("... no. of samples drawn successfully so far ", w.nsamok));
          errl.set(3, base::list_line("... draws made", w.ndraws, " refused:", w.nbad_matrix + w.nbad_limit));
          errl.set(4, base::list_line("      not a valid covariance matrix                            ", w.nbad_matrix));
          errl.set(5, base::list_line("      a component above its estimate + 8 sampling errors       ", w.nbad_limit));
          errl.set(6, base::list_line("... the information matrix of the parameters describes their spread too poorly:"));
          errl.set(7, base::list_line("    draw the covariances themselves with run option --samplecov"));
          w.samples.flush();
          w.par_samples.flush();
          write_errlines(1, 7, true);
        }
      }
      sample_mvn(n);
      write_sample(w.par_samples, w.ss, n, true);
      // Each matrix from its parameters in turn, in their order; its
      // components to their places among those sampled.
      bool bad = false;
      if (options.singlemat) {
        w.jbegin = w.jbsing;
        for (std::int32_t i = 1; i <= w.ipend - w.ipbeg + 1; ++i) e.parvec(w.ipbeg + i - 1) = w.ss(i);
      } else {
        w.jbegin = 0;
        for (std::int32_t i = 1; i <= p; ++i) e.parvec(i) = w.ss(i);
      }
      for (const std::int32_t krnd : sampled_matrices()) {
        const std::int32_t steps = krnd == 0 && options.randreg ? model.rr_resteps : 1;
        for (e.mestep = 1; e.mestep <= steps && !bad; ++e.mestep) {
          sample2cov(krnd, e.parvec, ww1);
          bad = w.badsam;
          if (!bad) place_components(krnd, e.mestep, ww1, w.ww);
        }
        e.mestep = 1;
        if (bad) break;
      }
      if (bad) continue;
      break;
    }
    // A component held keeps the value of the best point itself (as the
    // file gives it), not the one its parameters give back through
    // rounding.
    for (std::int32_t i = 1; i <= nc; ++i)
      if (held_component(i)) w.ww(i) = estimates.covvec(w.jbegin_cov + i);
    write_held_as_stored(w.samples, w.ww, nc);
    count_not_definite(tested, true, w.ww);
    ++w.nsamok;
    accumreps(n, w.ss, w.sbar, w.svar);
    accumreps(nc, w.ww, w.zbar, w.zvar);
  }
  e.mestep = 1;
}

namespace {

// The eigenvalues (ascending) of the half-stored matrix c of order q.
std::vector<double> eigenvalues_of(const base::Vec<double>& c, std::int32_t q) {
  std::vector<double> a(static_cast<std::size_t>(q) * q, 0.0), e(static_cast<std::size_t>(q), 0.0);
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j) a[static_cast<std::size_t>(j - 1) * q + (i - 1)] = c(ihmssf(i, j, q));
  int n = q, lwork = -1, info = 0;
  double size = 0.0;
  dsyev_("N", "U", &n, a.data(), &n, e.data(), &size, &lwork, &info, 1, 1);
  lwork = std::max(1, static_cast<int>(size));
  std::vector<double> work_lapack(static_cast<std::size_t>(lwork));
  dsyev_("N", "U", &n, a.data(), &n, e.data(), work_lapack.data(), &lwork, &info, 1, 1);
  if (info != 0) e.assign(static_cast<std::size_t>(q), std::nan(""));
  return e;
}

}  // namespace

bool matrix_at_lower_rank(std::int32_t m) { return columns_at_zero(m) > 0 || model.krfit(m) < model.kkfit(m); }

bool semi_definite(const base::Vec<double>& c, std::int32_t q) {
  const std::vector<double> e = eigenvalues_of(c, q);
  double largest = 0.0;
  for (const double x : e) largest = std::max(largest, std::fabs(x));
  // Rounding of an eigenvalue of a product L L' is some 1e-15 of the largest.
  return !e.empty() && e.front() >= -1e-12 * largest;
}

namespace {

// The draws on the covariance scale where a matrix sampled is of lower
// rank (fitted at reduced rank, or a point with rows at zero), made in the
// parameters of the point, as the sampling covariances of its
// components are formed (J H J', H the inverse of the information on the
// parameters estimated, J the derivatives of the components in them), with
// each factor element on its natural scale (a log-scale diagonal through
// its derivative): a matrix at lower rank is L L', L = L0 + dL its factor
// at the point moved by the elements drawn (its columns at zero held), so
// that each draw is a semi-definite matrix of that rank, its components
// those of the linear move, J d, and dL dL'; the components of the other
// matrices move along J d alone, which gives them the covariance matrix of
// their components, as away from the boundary.
class DrawsAtRank {
 public:
  // The factor of H for the parameters sampled (into work.low), the
  // derivatives and the places of the factor elements; false where a
  // matrix sampled has no derivatives (canonical parameters), which is
  // then drawn in its components.
  bool set_up() {
    Work& w = work;
    const auto& e = estimates;
    const std::int32_t p = e.nparm;
    nc_ = w.nsam2;
    np_ = w.nsam;
    p0_ = options.singlemat ? w.ipbeg - 1 : 0;
    if (!w.aihalf.allocated() || !e.parvec.allocated()) return false;
    const approxai::Jacobian jac = approxai::component_jacobian(e.parvec);
    for (const approxai::JacobianTerm& t : jac.terms) {
      const std::int32_t c = t.c - w.jbegin_cov, i = t.p - p0_;
      if (c < 1 || c > nc_ || i < 1 || i > np_) continue;
      if (jac.failed[static_cast<std::size_t>(t.c)]) return false;
      // The elements of a column at zero are constants of the point (a row
      // at zero): no draw moves them.
      if (parameter_at_zero(p0_ + i)) continue;
      terms_.push_back({c, i, t.d});
    }
    for (std::int32_t i = 1; i <= np_; ++i) {
      const std::int32_t g = p0_ + i, m = e.iparnos(1, g);
      if (!matrix_at_lower_rank(m)) continue;
      if (!base::same_text(e.para_form(m), "Cholesky") && !base::same_text(e.para_form(m), "Variance")) return false;
      const std::int32_t r = e.index(e.iparnos(3, g), m);
      const bool logs = e.parlogs.allocated() && e.parlogs(g);
      // A column at zero is exactly 0, moved by no draw: the matrix is
      // drawn at its exact rank (the conversion of the point holds a row at
      // zero at the pivot of a row at zero, which would stand in every draw
      // as the variance of that row given the others).
      const bool at_zero = parameter_at_zero(g);
      const double slope = at_zero ? 0.0 : logs ? std::exp(e.parvec(g)) : 1.0;
      const double value = at_zero ? 0.0 : logs ? std::exp(e.parvec(g)) : e.parvec(g);
      elements_.push_back({m, r, e.iparnos(2, g), i, slope, value});
    }
    for (const std::int32_t m : sampled_matrices())
      if (matrix_at_lower_rank(m)) lower_.push_back(m);
    w.www.allocate(std::max(np_ * (np_ + 1) / 2, 1));
    std::int32_t h = 0;
    for (std::int32_t i = 1; i <= np_; ++i)
      for (std::int32_t j = i; j <= np_; ++j) w.www(++h) = w.aihalf(ihmssf(i + w.jpbegin, j + w.jpbegin, p));
    w.low.allocate(std::max(np_, 1), std::max(np_, 1));
    get_qqlow(np_);
    z_ = base::Vec<double>(std::max(np_, 1), "deviates");
    d_ = base::Vec<double>(std::max(np_, 1), "parameters drawn");
    const std::int32_t mfit = std::max(numbers.mfit, 1);
    dl_ = base::Mat<double>(mfit, mfit, "move of the factor");
    return true;
  }

  // One draw into work.ss.
  void draw() {
    Work& w = work;
    for (std::int32_t k = 1; k <= np_; ++k) z_(k) = static_cast<double>(snorm());
    for (std::int32_t i = 1; i <= np_; ++i) {
      double v = 0.0;
      for (std::int32_t k = 1; k <= np_; ++k) v += w.low(i, k) * z_(k);
      d_(i) = v;
    }
    ++w.ndraws;
    if (w.ndraws % 25000 == 0) std::cout << base::list_line("at sample", w.ndraws) << std::flush;
    for (std::int32_t c = 1; c <= nc_; ++c) w.ss(c) = w.gg(c);
    for (const approxai::JacobianTerm& t : terms_) w.ss(t.c) += t.d * d_(t.p);
    // A matrix at lower rank: (L + dL)(L + dL)', the point's L L' + J d +
    // dL dL' formed as the product itself, so that a drawn matrix is of
    // that rank to the rounding of its own elements (a variance drawn near
    // zero is no difference of numbers of the order of the point's).
    for (const std::int32_t m : lower_) {
      const std::int32_t q = model.kkfit(m);
      dl_.fill(0.0);
      for (const Element& el : elements_)
        if (el.m == m) dl_(el.r, el.k) = el.value + el.slope * d_(el.i);
      for (std::int32_t i = 1; i <= q; ++i)
        for (std::int32_t j = i; j <= q; ++j) {
          const std::int32_t c = sampled_component(m, 1, i, j);
          if (c == 0) continue;
          double v = 0.0;
          for (std::int32_t k = 1; k <= q; ++k) v += dl_(i, k) * dl_(j, k);
          w.ss(c) = v;
        }
    }
  }

 private:
  // A factor element of a matrix at lower rank: its matrix, row (trait
  // order) and column, its parameter among those sampled, the derivative
  // of the element in it and its value at the point.
  struct Element {
    std::int32_t m, r, k, i;
    double slope, value;
  };
  std::int32_t nc_ = 0, np_ = 0, p0_ = 0;
  std::vector<approxai::JacobianTerm> terms_;  // in the components and parameters sampled
  std::vector<Element> elements_;
  std::vector<std::int32_t> lower_;  // the matrices sampled at lower rank
  base::Vec<double> z_{"deviates"}, d_{"parameters drawn"};
  base::Mat<double> dl_{"move of the factor"};
};

}  // namespace

void sample_covs() {
  Work& w = work;
  const std::int32_t n = w.nsam2;
  try {
    w.gg.allocate(n);
    w.low.allocate(n, n);
    w.qq.allocate(n, n);
    w.ss.allocate(n);
  } catch (const ProgrammedStop&) {
    internal_fault("all qq");
  }
  // The estimates: those of the one matrix chosen, or the whole vector of
  // covariance components (in the order of the estimation: the residual,
  // a PEQ effect, the other random effects).
  for (std::int32_t i = 1; i <= n; ++i) w.gg(i) = estimates.covvec(w.jbegin_cov + i);
  full2half(w.zz, w.www, n, n);
  get_qqlow(n);
  if (ssimulation.truncate) alloc_eig(options.singlemat ? w.kksing : std::max(numbers.mfit, 1));
  // The matrices of a draw that are truncated and tested.
  const std::vector<std::int32_t> tested = tested_matrices();
  // Each matrix whole, its elements that are no components (those of a
  // PEQ effect between traits without repeated records) at the best point.
  auto truncate_all = [&] {
    for (const std::int32_t m : tested) {
      base::Vec<double> block = matrix_of_components(m, 1, w.ss);
      truncate_ss(block, model.kkfit(m), m);
      place_components(m, 1, block, w.ss);
    }
  };
  w.zbar.fill(0.0);
  w.zvar.fill(0.0);
  w.ntrunc.fill(0);
  w.nnotpd.fill(0);
  w.nsamok = 0;
  w.ndraws = 0;
  // A matrix at lower rank (fitted at reduced rank, or with rows at zero)
  // is drawn from its factor at that rank.
  DrawsAtRank at_rank;
  const bool in_parameters = w.lower_rank && at_rank.set_up();
  w.drawn_from_factors = in_parameters;
  auto count_not_pd = [&] { count_not_definite(tested, in_parameters, w.ss); };
  w.ndraws = 0;
  do {
    if (in_parameters)
      at_rank.draw();
    else
      sample_mvn(n);
    count_not_pd();
    if (ssimulation.truncate) truncate_all();
    ++w.nsamok;
    accumreps(n, w.ss, w.zbar, w.zvar);
    write_held_as_stored(w.samples, w.ss, n);
  } while (w.nsamok < ssimulation.nrepsim);
}

}  // namespace tarsil::sample_aimatrix_ops
