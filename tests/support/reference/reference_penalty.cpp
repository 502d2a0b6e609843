// The inverse-Wishart penalty of penalised REML on the covariance matrices
// named, towards a target T, and its derivatives in the free components:
// for each matrix M, P(M) = tr(M^-1 T) + w log|M|, and the penalised log L
// is log L - factor x scale / 2 x sum_M P(M). The penalty on the spread of
// the canonical eigenvalues of two matrices, and the maximum of the
// penalised log L over matrices held by factors of given ranks.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "reference/reference_estimates.h"
#include "reference/reference_lapack.h"
#include "reference/reference_model.h"

namespace tarsil::testing::reference {

namespace {

// The inverse of a symmetric positive definite matrix and its log
// determinant; false when it is not positive definite.
bool spd_inverse(const Dense& m, Dense& inv, double& logdet) {
  int n = m.rows, info = 0;
  inv = m;
  if (n == 0) return true;
  dpotrf_("L", &n, inv.a.data(), &n, &info, 1);
  if (info != 0) return false;
  logdet = 0.0;
  for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(inv(i, i));
  dpotri_("L", &n, inv.a.data(), &n, &info, 1);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) inv(i, j) = inv(j, i);
  return info == 0;
}

Dense product(const Dense& a, const Dense& b) {
  Dense c(a.rows, b.cols);
  for (int j = 0; j < b.cols; ++j)
    for (int k = 0; k < a.cols; ++k)
      for (int i = 0; i < a.rows; ++i) c(i, j) += a(i, k) * b(k, j);
  return c;
}

// tr(E_c X) for the component (r, s): E_c has ones at (r, s) and (s, r).
double trace_with(const Dense& x, int r, int s) { return r == s ? x(r, r) : x(r, s) + x(s, r); }

// tr(E_c X E_d Y) for the components c = (r, s) and d = (t, u).
double trace_pair(const Dense& x, const Dense& y, int r, int s, int t, int u) {
  auto rows = [](int a, int b) { return a == b ? std::vector<std::pair<int, int>>{{a, b}} : std::vector<std::pair<int, int>>{{a, b}, {b, a}}; };
  double sum = 0.0;
  // tr(e_i e_j' X e_k e_l' Y) = X(j, k) Y(l, i).
  for (auto [i, j] : rows(r, s))
    for (auto [k, l] : rows(t, u)) sum += x(j, k) * y(l, i);
  return sum;
}

}  // namespace

void Reference::set_penalty(const Penalty& p) { penalty_ = p; }

double Reference::penalty_term() const {
  const double canonical = canonical_term();
  if (penalty_.factor == 0.0) return canonical;
  double sum = 0.0;
  for (int m : penalty_.matrices) {
    Dense inv;
    double logdet = 0.0;
    if (!spd_inverse(mats_[static_cast<std::size_t>(m)], inv, logdet)) return -std::numeric_limits<double>::infinity();
    for (int i = 0; i < inv.rows; ++i)
      for (int k = 0; k < inv.rows; ++k) sum += inv(i, k) * penalty_.target(k, i);
    sum += penalty_.weight * logdet;
  }
  return canonical - 0.5 * penalty_.factor * penalty_.scale * sum;
}

std::vector<double> Reference::canonical_eigenvalues(const Dense& a, const Dense& b) {
  int n = a.rows, info = 0, itype = 1, lwork = 64 * std::max(1, n) + 64;
  if (n == 0 || b.rows != n) return {};
  std::vector<double> x = a.a, s = a.a, w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(lwork));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] += b.a[i];
  dsygv_(&itype, "N", "L", &n, x.data(), &n, s.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) return {};
  return w;
}

double Reference::canonical_term() const {
  if (canonical_.factor == 0.0) return 0.0;
  const std::vector<double> l = canonical_eigenvalues(mats_[static_cast<std::size_t>(canonical_.first)],
                                                      mats_[static_cast<std::size_t>(canonical_.second)]);
  if (l.empty()) return -std::numeric_limits<double>::infinity();
  const double q = static_cast<double>(l.size());
  double mean = 0.0, spread = 0.0;
  for (double x : l) mean += x / q;
  for (double x : l) spread += (x - mean) * (x - mean);
  return -canonical_.factor / (2.0 * q) * spread;
}

Reference::Factors Reference::factors_of_point(const std::vector<int>& ranks) const {
  // The elements of each factor: (matrix, row, column), and the scale of
  // each matrix (the root of its mean variance) for the steps of the
  // differences.
  Factors f;
  f.start = mats_;
  for (std::size_t m = 0; m < mats_.size(); ++m) {
    const Dense& g = mats_[m];
    const int q = g.rows;
    int r = m < ranks.size() && ranks[m] >= 0 ? std::min(ranks[m], q) : q;
    if (held_[m]) r = 0;
    double mean = 0.0;
    for (int i = 0; i < q; ++i) mean += g(i, i) / q;
    if (r == 0) {  // a matrix held, or at rank 0
      if (!held_[m]) std::fill(f.start[m].a.begin(), f.start[m].a.end(), 0.0);
      continue;
    }
    // The point cut to rank r: F = V_r D_r^(1/2) of its leading
    // eigenvectors, then the lower trapezoidal L with L L' = F F' (the
    // Cholesky factor of its leading block, the rows below by it).
    const Eigen e = eigen(g);
    Dense c(q, q);
    for (int k = 0; k < r; ++k)
      for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) c(i, j) += std::max(e.values[static_cast<std::size_t>(k)], 0.0) * e.vectors(i, k) * e.vectors(j, k);
    Dense l(q, r);
    for (int j = 0; j < r; ++j)
      for (int i = j; i < q; ++i) {
        double t = c(i, j);
        for (int k = 0; k < j; ++k) t -= l(i, k) * l(j, k);
        l(i, j) = i == j ? std::sqrt(std::max(t, 0.0)) : (l(j, j) > 0.0 ? t / l(j, j) : 0.0);
      }
    for (int j = 0; j < r; ++j)
      for (int i = j; i < q; ++i) {
        f.places.push_back({static_cast<int>(m), i, j});
        f.x.push_back(l(i, j));
        f.scale.push_back(std::sqrt(std::max(mean, 0.0)));
      }
  }
  return f;
}

void Reference::set_factors(const Factors& f, const std::vector<double>& y) {
  std::vector<Dense> pt = f.start;
  for (const Component& p : f.places) {
    Dense& g = pt[static_cast<std::size_t>(p.matrix)];
    std::fill(g.a.begin(), g.a.end(), 0.0);
  }
  for (std::size_t a = 0; a < f.places.size(); ++a)
    for (std::size_t b = 0; b < f.places.size(); ++b)
      if (f.places[a].matrix == f.places[b].matrix && f.places[a].col == f.places[b].col)
        pt[static_cast<std::size_t>(f.places[a].matrix)](f.places[a].row, f.places[b].row) += y[a] * y[b];
  set_point(pt);
}

bool Reference::factor_slopes(const Factors& f, const std::vector<double>& y, const std::vector<double>& h, std::vector<double>& g,
                              std::vector<double>* hess) {
  // The component of each element (i, j), i <= j, of a matrix held by a
  // factor: every one must be free (not so in a diagonal matrix).
  const std::size_t n = f.places.size(), nc = comps_.size();
  std::map<std::tuple<int, int, int>, std::size_t> component, place;
  for (std::size_t c = 0; c < nc; ++c)
    component[{comps_[c].matrix, std::min(comps_[c].row, comps_[c].col), std::max(comps_[c].row, comps_[c].col)}] = c;
  for (std::size_t a = 0; a < n; ++a) place[{f.places[a].matrix, f.places[a].row, f.places[a].col}] = a;
  for (const Component& p : f.places)
    for (int j = 0; j < mats_[static_cast<std::size_t>(p.matrix)].rows; ++j)
      if (!component.count({p.matrix, std::min(p.row, j), std::max(p.row, j)})) return false;
  const auto element = [&](int m, int i, int k) {
    const auto it = place.find({m, i, k});
    return it == place.end() ? 0.0 : y[it->second];
  };
  set_factors(f, y);
  if (!std::isfinite(logl())) return false;
  const std::vector<double> gc = gradient();
  // J(c, a) = dG_c / dL_a at c * n + a: dG_ij / dL_ik = L_jk (i != j),
  // dG_ii / dL_ik = 2 L_ik.
  std::vector<double> jac(nc * n, 0.0);
  for (std::size_t a = 0; a < n; ++a) {
    const Component& p = f.places[a];
    for (int j = 0; j < mats_[static_cast<std::size_t>(p.matrix)].rows; ++j)
      jac[component.at({p.matrix, std::min(p.row, j), std::max(p.row, j)}) * n + a] +=
          (p.row == j ? 2.0 : 1.0) * element(p.matrix, j, p.col);
  }
  g.assign(n, 0.0);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t c = 0; c < nc; ++c) g[a] += gc[c] * jac[c * n + a];
  if (hess) {
    // -H = J' AI J - sum_c g_c d2G_c / dL_a dL_b, where
    // d2G_ij / dL_ak dL_bk = [i = a][j = b] + [i = b][j = a] (0 between
    // columns).
    const std::vector<std::vector<double>> ai = average_information();
    std::vector<double> aij(nc * n, 0.0);  // AI J
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t d = 0; d < nc; ++d)
        if (ai[c][d] != 0.0)
          for (std::size_t a = 0; a < n; ++a) aij[c * n + a] += ai[c][d] * jac[d * n + a];
    hess->assign(n * n, 0.0);
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t b = 0; b < n; ++b) {
        double s = 0.0;
        for (std::size_t c = 0; c < nc; ++c) s += jac[c * n + a] * aij[c * n + b];
        const Component &pa = f.places[a], &pb = f.places[b];
        if (pa.matrix == pb.matrix && pa.col == pb.col)
          s -= (pa.row == pb.row ? 2.0 : 1.0) * gc[component.at({pa.matrix, std::min(pa.row, pb.row), std::max(pa.row, pb.row)})];
        (*hess)[a * n + b] = s;
      }
  }
  // The penalties' terms (no V to factor) by central differences.
  const auto penalty_at = [&](const std::vector<double>& z) {
    set_factors(f, z);
    return penalty_term();
  };
  const auto moved = [&](std::size_t a, double sa, std::size_t b, double sb) {
    std::vector<double> z = y;
    z[a] += sa * h[a];
    z[b] += sb * h[b];
    return penalty_at(z);
  };
  const double here = penalty_at(y);
  if (!std::isfinite(here)) return false;
  for (std::size_t a = 0; a < n; ++a) {
    // The slope extrapolated from the steps h and h / 2 (Richardson's
    // (4 D(h / 2) - D(h)) / 3, its truncation of order h^4).
    const double up = moved(a, 1, a, 0), down = moved(a, -1, a, 0), half_up = moved(a, 0.5, a, 0), half_down = moved(a, -0.5, a, 0);
    if (!std::isfinite(up) || !std::isfinite(down) || !std::isfinite(half_up) || !std::isfinite(half_down)) return false;
    g[a] += (4.0 * (half_up - half_down) / h[a] - (up - down) / (2.0 * h[a])) / 3.0;
    if (!hess) continue;
    (*hess)[a * n + a] -= (up - 2.0 * here + down) / (h[a] * h[a]);
    for (std::size_t b = 0; b < a; ++b) {
      const double c = (moved(a, 1, b, 1) - moved(a, 1, b, -1) - moved(a, -1, b, 1) + moved(a, -1, b, -1)) / (4.0 * h[a] * h[b]);
      if (!std::isfinite(c)) return false;
      (*hess)[a * n + b] -= c;
      (*hess)[b * n + a] -= c;
    }
  }
  return true;
}

namespace {
// The steps of the central differences in the elements of the factors.
std::vector<double> difference_steps(const std::vector<double>& x, const std::vector<double>& scale) {
  std::vector<double> h(x.size());
  for (std::size_t a = 0; a < x.size(); ++a) h[a] = 1e-4 * std::max(std::abs(x[a]), 1e-2 * scale[a]);
  return h;
}
}  // namespace

Reference::FactorSlopes Reference::slopes_by_factors(const std::vector<int>& ranks) {
  const std::vector<Dense> here = mats_;
  const Factors f = factors_of_point(ranks);
  FactorSlopes s{f.places, f.x, {}};
  if (!factor_slopes(f, f.x, difference_steps(f.x, f.scale), s.slopes, nullptr)) s.slopes.clear();
  set_point(here);
  return s;
}

double Reference::maximise_by_factors(const std::vector<int>& ranks, int iterates) {
  const Factors f = factors_of_point(ranks);
  std::vector<double> x = f.x;
  const auto value = [&](const std::vector<double>& y) {
    set_factors(f, y);
    const double v = penalised_logl();
    return std::isfinite(v) ? v : -std::numeric_limits<double>::infinity();
  };
  const std::size_t n = x.size();
  double now = value(x);
  // Where the analytic slopes stand (every element of the matrices free),
  // their Newton steps on the average information converge linearly: ten
  // times the steps are allowed.
  std::vector<double> probe;
  const bool analytic = n > 0 && factor_slopes(f, x, difference_steps(x, f.scale), probe, nullptr);
  for (int it = 0; it < (analytic ? 10 * iterates : iterates) && n > 0; ++it) {
    const std::vector<double> h = difference_steps(x, f.scale);
    std::vector<double> g(n), hess(n * n);
    if (!analytic || !factor_slopes(f, x, h, g, &hess)) {
      const auto moved = [&](std::size_t a, double sa, std::size_t b, double sb) {
        std::vector<double> y = x;
        y[a] += sa * h[a];
        y[b] += sb * h[b];
        return value(y);
      };
      for (std::size_t a = 0; a < n; ++a) {
        const double up = moved(a, 1, a, 0), down = moved(a, -1, a, 0);
        g[a] = (up - down) / (2.0 * h[a]);
        hess[a * n + a] = -(up - 2.0 * now + down) / (h[a] * h[a]);
        for (std::size_t b = 0; b < a; ++b)
          hess[a * n + b] = hess[b * n + a] =
              -(moved(a, 1, b, 1) - moved(a, 1, b, -1) - moved(a, -1, b, 1) + moved(a, -1, b, -1)) / (4.0 * h[a] * h[b]);
      }
    }
    // The Newton step on -H, a ridge added where it is not positive definite.
    std::vector<double> step;
    double largest = 0.0;
    for (std::size_t a = 0; a < n; ++a) largest = std::max(largest, std::abs(hess[a * n + a]));
    for (double ridge = 0.0; ridge < 1e6; ridge = ridge == 0.0 ? 1e-10 : 10.0 * ridge) {
      std::vector<double> m = hess;
      for (std::size_t a = 0; a < n; ++a) m[a * n + a] += ridge * largest;
      int k = static_cast<int>(n), one = 1, info = 0;
      dpotrf_("L", &k, m.data(), &k, &info, 1);
      if (info != 0) continue;
      step = g;
      dpotrs_("L", &k, &one, m.data(), &k, step.data(), &k, &info, 1);
      break;
    }
    if (step.empty()) break;
    double gain = 0.0;
    for (std::size_t a = 0; a < n; ++a) gain += 0.5 * g[a] * step[a];
    if (!(gain > 1e-12)) break;
    bool rose = false;
    for (double t = 1.0; t > 1e-8 && !rose; t *= 0.5) {
      std::vector<double> y = x;
      for (std::size_t a = 0; a < n; ++a) y[a] += t * step[a];
      const double v = value(y);
      if (v > now) {
        x = y;
        now = v;
        rose = true;
      }
    }
    if (!rose) break;
  }
  return value(x);
}

double Reference::penalised_logl() { return logl() + penalty_term(); }

void Reference::add_penalty_derivatives(std::vector<double>& g, std::vector<std::vector<double>>& info) const {
  if (penalty_.factor == 0.0) return;
  const double k = 0.5 * penalty_.factor * penalty_.scale;
  const double w = penalty_.weight;
  for (int m : penalty_.matrices) {
    Dense a;
    double logdet = 0.0;
    if (!spd_inverse(mats_[static_cast<std::size_t>(m)], a, logdet)) return;
    const Dense b = product(product(a, penalty_.target), a);  // M^-1 T M^-1
    // dP/dm_c = -tr(E_c B) + w tr(E_c A); the curvature, the exact
    // tr(E_c B E_d A) + tr(E_c A E_d B) - w tr(E_c A E_d A) where with the
    // information it is positive definite, else w tr(E_c A E_d A) (its
    // value at the penalty's own minimum, M = T / w).
    std::vector<std::size_t> at;
    for (std::size_t c = 0; c < comps_.size(); ++c)
      if (comps_[c].matrix == m) at.push_back(c);
    std::vector<std::vector<double>> exact = info, scoring = info;
    for (std::size_t c : at) {
      const Component& x = comps_[c];
      g[c] -= k * (-trace_with(b, x.row, x.col) + w * trace_with(a, x.row, x.col));
      for (std::size_t d : at) {
        const Component& y = comps_[d];
        const double aa = trace_pair(a, a, x.row, x.col, y.row, y.col);
        exact[c][d] += k * (trace_pair(b, a, x.row, x.col, y.row, y.col) + trace_pair(a, b, x.row, x.col, y.row, y.col) - w * aa);
        scoring[c][d] += k * w * aa;
      }
    }
    // Positive definite: a Cholesky factor of the block exists.
    const int n = static_cast<int>(at.size());
    std::vector<double> block(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) block[static_cast<std::size_t>(j) * n + i] = exact[at[i]][at[j]];
    int info_code = 0;
    if (n > 0) dpotrf_("L", &n, block.data(), &n, &info_code, 1);
    info = info_code == 0 ? exact : scoring;
  }
}

}  // namespace tarsil::testing::reference
