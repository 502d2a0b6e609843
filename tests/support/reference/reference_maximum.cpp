// The reference's derivatives and maximum: the gradient of log L and its
// average information in the parameters of each matrix (with the part
// through the space of the groups of a reduced-rank matrix), by central
// differences too, the sampling errors and covariances, and the damped
// Newton steps to the maximum. The model itself, V0, log L and the
// solutions are in reference_model.cpp.
#include "reference/reference_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "reference/reference_dense.h"
#include "reference/reference_lapack.h"

namespace tarsil::testing::reference {

using namespace dense;

namespace {
// Eigenvalues (descending) and eigenvectors (by columns, in that order) of
// a symmetric matrix.
void eigen_descending(const Dense& g, std::vector<double>& lambda, Dense& e) {
  int n = g.rows, info = 0, lwork = 64 * n + 64;
  std::vector<double> a = g.a, w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  lambda.assign(static_cast<std::size_t>(n), 0.0);
  e = Dense(n, n);
  for (int j = 0; j < n; ++j) {
    lambda[static_cast<std::size_t>(j)] = w[static_cast<std::size_t>(n - 1 - j)];
    for (int i = 0; i < n; ++i) e(i, j) = a[static_cast<std::size_t>(n - 1 - j) * n + i];
  }
}
}  // namespace

bool Reference::group_space(int p) {
  pe_ = p;
  t_.clear();
  if (group_cols_.empty()) return false;
  // Positions of the kept columns in X*.
  std::map<int, int> pos;
  for (int k = 0; k < p_; ++k) pos[kept_[static_cast<std::size_t>(k)]] = k;
  std::vector<const GroupColumns*> blocks;
  std::set<int> in_block;
  for (const GroupColumns& gc : group_cols_) {
    bool all = true;
    for (int c : gc.cols) all = all && pos.count(c);
    if (!all) continue;
    blocks.push_back(&gc);
    for (int c : gc.cols) in_block.insert(pos[c]);
  }
  if (blocks.empty()) return false;
  int pe = p - static_cast<int>(in_block.size());
  for (const GroupColumns* gc : blocks) pe += rank_[static_cast<std::size_t>(gc->matrix)];
  pe_ = pe;
  t_.assign(static_cast<std::size_t>(p) * pe, 0.0);
  int col = 0;
  for (int k = 0; k < p; ++k)
    if (!in_block.count(k)) t_[static_cast<std::size_t>(col++) * p + k] = 1.0;
  for (const GroupColumns* gc : blocks) {
    std::vector<double> lambda;
    Dense e;
    eigen_descending(mats_[static_cast<std::size_t>(gc->matrix)], lambda, e);
    for (int j = 0; j < rank_[static_cast<std::size_t>(gc->matrix)]; ++j, ++col)
      for (std::size_t row = 0; row < gc->cols.size(); ++row)
        t_[static_cast<std::size_t>(col) * p + pos[gc->cols[row]]] = e(static_cast<int>(row), j);
  }
  return true;
}

// The part of the gradient through the space of the groups of a
// reduced-rank matrix, which moves with the matrix: with T' its derivative,
// d log L = -tr(M_e^-1 T'M T') + (r - M b)' T' b_e (b = T b_e). The
// leading eigenvectors E_r move by dE_i = sum_{j > r} e_j e_j' dG e_i /
// (lambda_i - lambda_j).
std::vector<double> Reference::group_space_gradient() {
  std::vector<double> g(comps_.size(), 0.0);
  group_fit_moves_.assign(comps_.size(), {});
  const int p = static_cast<int>(beta_.size()), pe = pe_;
  if (t_.empty() || pe == p) return g;
  std::map<int, int> pos;
  for (int k = 0; k < p_; ++k) pos[kept_[static_cast<std::size_t>(k)]] = k;
  // res = r - M b in the columns of X*.
  std::vector<double> res = rfull_;
  gemm("N", "N", p, 1, p, mfull_.data(), p, beta_.data(), p, res.data(), -1.0, 1.0);
  // The columns of T of each block, in the order group_space lays them.
  std::set<int> in_block;
  std::vector<const GroupColumns*> blocks;
  for (const GroupColumns& gc : group_cols_) {
    bool all = true;
    for (int c : gc.cols) all = all && pos.count(c);
    if (!all) continue;
    blocks.push_back(&gc);
    for (int c : gc.cols) in_block.insert(pos[c]);
  }
  std::vector<int> first_col;
  int col = p - static_cast<int>(in_block.size());
  for (const GroupColumns* gc : blocks) {
    first_col.push_back(col);
    col += rank_[static_cast<std::size_t>(gc->matrix)];
  }
  for (std::size_t c = 0; c < comps_.size(); ++c) {
    const Component& k = comps_[c];
    std::vector<double> dt(static_cast<std::size_t>(p) * pe, 0.0);
    bool any = false;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const GroupColumns* gc = blocks[b];
      if (gc->matrix != k.matrix) continue;
      any = true;
      const Dense& gm = mats_[static_cast<std::size_t>(gc->matrix)];
      std::vector<double> lambda;
      Dense e;
      eigen_descending(gm, lambda, e);
      const int q = gm.rows, r = rank_[static_cast<std::size_t>(gc->matrix)];
      // e_j' dG e_i for dG = E(row, col) + E(col, row) (once on the diagonal).
      auto dg = [&](int j, int i) {
        const double a = e(k.row, j) * e(k.col, i), bb = e(k.col, j) * e(k.row, i);
        return k.row == k.col ? a : a + bb;
      };
      for (int i = 0; i < r; ++i)
        for (int row = 0; row < q; ++row) {
          double de = 0.0;
          for (int j = r; j < q; ++j) de += e(row, j) * dg(j, i) / (lambda[static_cast<std::size_t>(i)] - lambda[static_cast<std::size_t>(j)]);
          dt[static_cast<std::size_t>(first_col[b] + i) * p + pos[gc->cols[static_cast<std::size_t>(row)]]] = de;
        }
    }
    if (!any) continue;
    // tr(M_e^-1 T'M T') and (r - M b)' T' b_e.
    std::vector<double> mdt(static_cast<std::size_t>(p) * pe), tmdt(static_cast<std::size_t>(pe) * pe);
    gemm("N", "N", p, pe, p, mfull_.data(), p, dt.data(), p, mdt.data());
    gemm("T", "N", pe, pe, p, t_.data(), p, mdt.data(), p, tmdt.data());
    double tr = 0.0;
    for (int a = 0; a < pe; ++a)
      for (int bcol = 0; bcol < pe; ++bcol) tr += meff_inv_[static_cast<std::size_t>(bcol) * pe + a] * tmdt[static_cast<std::size_t>(a) * pe + bcol];
    std::vector<double> dtb(static_cast<std::size_t>(p), 0.0);
    gemm("N", "N", p, 1, pe, dt.data(), p, beta_eff_.data(), pe, dtb.data());
    double quad = 0.0;
    for (int a = 0; a < p; ++a) quad += res[static_cast<std::size_t>(a)] * dtb[static_cast<std::size_t>(a)];
    g[c] = -tr + quad;
    // The move of the fitted values, X* dT b_e (the groups' columns alone
    // move).
    std::vector<double>& move = group_fit_moves_[c];
    move.assign(static_cast<std::size_t>(n_), 0.0);
    for (int a = 0; a < p_ && a < p; ++a) {
      const double f = dtb[static_cast<std::size_t>(a)];
      if (f == 0.0) continue;
      const std::vector<double>& xc = xcols_[static_cast<std::size_t>(kept_[static_cast<std::size_t>(a)])];
      for (int i = 0; i < n_; ++i) move[static_cast<std::size_t>(i)] += f * xc[static_cast<std::size_t>(i)];
    }
  }
  return g;
}

std::vector<double> Reference::gradient() {
  std::vector<double> g(comps_.size(), 0.0);
  if (!evaluate(true)) return g;
  const int n = n_;
  auto P = [&](int i, int j) { return p_full_[static_cast<std::size_t>(j) * n + i]; };
  for (const VTerm& t : vterms_) {
    const int q = mats_[static_cast<std::size_t>(t.matrix)].rows;
    Dense s(q, q), u(q, q);
    if (t.identity) {
      std::map<int, std::vector<const Entry*>> by_level;
      for (const auto& e : t.entries) by_level[e.level].push_back(&e);
      for (const auto& [l, es] : by_level)
        for (const Entry* e : es)
          for (const Entry* f : es) {
            s(e->row, f->row) += e->z * f->z * P(e->obs, f->obs);
            u(e->row, f->row) += e->z * f->z * py_[static_cast<std::size_t>(e->obs)] * py_[static_cast<std::size_t>(f->obs)];
          }
    } else {
      for (const auto& e : t.entries)
        for (const auto& f : t.entries) {
          const double a = e.z * f.z * (*t.a)(e.level, f.level);
          s(e.row, f.row) += a * P(e.obs, f.obs);
          u(e.row, f.row) += a * py_[static_cast<std::size_t>(e.obs)] * py_[static_cast<std::size_t>(f.obs)];
        }
    }
    for (std::size_t c = 0; c < comps_.size(); ++c) {
      const Component& k = comps_[c];
      if (k.matrix != t.matrix) continue;
      const double tr = k.row == k.col ? s(k.row, k.row) : s(k.row, k.col) + s(k.col, k.row);
      const double ypy = k.row == k.col ? u(k.row, k.row) : u(k.row, k.col) + u(k.col, k.row);
      g[c] += -0.5 * (tr - ypy);
    }
  }
  add_estimated_group_terms(&g, nullptr);
  const std::vector<double> moving = group_space_gradient();
  for (std::size_t c = 0; c < g.size(); ++c) g[c] += moving[c];
  return g;
}

std::vector<std::vector<double>> Reference::average_information() {
  const std::size_t nc = comps_.size();
  std::vector<std::vector<double>> ai(nc, std::vector<double>(nc, 0.0));
  if (!evaluate(true)) return ai;
  const int n = n_;
  // w_c = dV_c P y for each component.
  std::vector<std::vector<double>> wv(nc, std::vector<double>(static_cast<std::size_t>(n), 0.0));
  for (const VTerm& t : vterms_) {
    const int q = mats_[static_cast<std::size_t>(t.matrix)].rows;
    // h(level, row) = sum z Py over the entries; then A h.
    Dense h(t.nlevels, q), ah(t.nlevels, q);
    for (const auto& e : t.entries) h(e.level, e.row) += e.z * py_[static_cast<std::size_t>(e.obs)];
    if (t.identity)
      ah = h;
    else
      gemm("N", "N", t.nlevels, q, t.nlevels, t.a->a.data(), t.nlevels, h.a.data(), t.nlevels, ah.a.data());
    for (std::size_t c = 0; c < nc; ++c) {
      const Component& k = comps_[c];
      if (k.matrix != t.matrix) continue;
      for (const auto& e : t.entries) {
        if (e.row == k.row) wv[c][static_cast<std::size_t>(e.obs)] += e.z * ah(e.level, k.col);
        if (k.row != k.col && e.row == k.col) wv[c][static_cast<std::size_t>(e.obs)] += e.z * ah(e.level, k.row);
      }
    }
  }
  add_estimated_group_terms(nullptr, &wv);
  // Groups in the moving space of a reduced-rank matrix: the fitted
  // values move with the matrix through X* T as well. That move is a
  // mean's, whose information D'PD is twice what w'Pw/2 gives a column of
  // w: it enters w as sqrt(2) D.
  group_space_gradient();
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t i = 0; i < group_fit_moves_[c].size(); ++i) wv[c][i] += std::sqrt(2.0) * group_fit_moves_[c][i];
  std::vector<double> pw(static_cast<std::size_t>(n) * nc), wall(static_cast<std::size_t>(n) * nc);
  for (std::size_t c = 0; c < nc; ++c) std::copy(wv[c].begin(), wv[c].end(), wall.begin() + static_cast<std::ptrdiff_t>(c) * n);
  gemm("N", "N", n, static_cast<int>(nc), n, p_full_.data(), n, wall.data(), n, pw.data());
  for (std::size_t a = 0; a < nc; ++a)
    for (std::size_t b = 0; b < nc; ++b) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += wall[a * n + i] * pw[b * n + i];
      ai[a][b] = 0.5 * s;
    }
  return ai;
}

namespace {
// x = A^-1 b for a symmetric positive definite A (a ridge where needed);
// false when A cannot be factored.
bool spd_solve(std::vector<std::vector<double>> a, std::vector<double>& b) {
  const int n = static_cast<int>(b.size());
  if (n == 0) return true;
  std::vector<double> m(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) m[static_cast<std::size_t>(j) * n + i] = a[i][j];
  int info = 0, one = 1;
  dpotrf_("L", &n, m.data(), &n, &info, 1);
  if (info != 0) return false;
  dpotrs_("L", &n, &one, m.data(), &n, b.data(), &n, &info, 1);
  return info == 0;
}
}  // namespace

double Reference::promised_gain() {
  std::vector<double> g = gradient();
  std::vector<double> x = g;
  if (!spd_solve(average_information(), x)) return std::numeric_limits<double>::infinity();
  double s = 0.0;
  for (std::size_t i = 0; i < g.size(); ++i) s += g[i] * x[i];
  return 0.5 * s;
}

std::vector<double> Reference::gradient_by_differences(double relative_step) {
  std::vector<double> g(comps_.size());
  const std::vector<Dense> here = mats_;
  for (std::size_t c = 0; c < comps_.size(); ++c) {
    const Component& k = comps_[c];
    const Dense& m = here[static_cast<std::size_t>(k.matrix)];
    const double h = relative_step * std::sqrt(m(k.row, k.row) * m(k.col, k.col));
    double f[2];
    for (int side = 0; side < 2; ++side) {
      std::vector<Dense> moved = here;
      Dense& mm = moved[static_cast<std::size_t>(k.matrix)];
      const double step = side == 0 ? h : -h;
      mm(k.row, k.col) += step;
      if (k.row != k.col) mm(k.col, k.row) += step;
      set_point(moved);
      f[side] = logl();
    }
    g[c] = (f[0] - f[1]) / (2.0 * h);
  }
  set_point(here);
  return g;
}

std::vector<double> Reference::sampling_errors() {
  const auto ai = average_information();
  const std::size_t nc = comps_.size();
  std::vector<double> se(nc, 0.0);
  for (std::size_t c = 0; c < nc; ++c) {
    std::vector<double> e(nc, 0.0);
    e[c] = 1.0;
    if (!spd_solve(ai, e)) return std::vector<double>(nc, -1.0);
    se[c] = std::sqrt(std::max(0.0, e[c]));
  }
  return se;
}

// ---------------------------------------------------------------------------
// Maximisation in the parameters of each matrix.

namespace {

struct MatrixParameters {
  int matrix;
  int order, rank;
  bool diagonal;
  std::vector<std::pair<int, int>> places;  // (row, col) of the factor, or (a, a) of a log variance
};

// A lower-trapezoidal factor (order x rank) of a matrix of that rank
// (the leading rank rows independent): Gram-Schmidt on the rows of
// E_r Lambda_r^1/2.
Dense trapezoidal_factor(const Dense& g, int rank) {
  const int q = g.rows;
  int n = q, info = 0, lwork = 64 * q + 64;
  std::vector<double> a = g.a, w(static_cast<std::size_t>(q)), work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  Dense b(q, rank);
  for (int j = 0; j < rank; ++j) {
    const int col = q - 1 - j;  // largest first
    const double s = std::sqrt(std::max(0.0, w[static_cast<std::size_t>(col)]));
    for (int i = 0; i < q; ++i) b(i, j) = a[static_cast<std::size_t>(col) * q + i] * s;
  }
  std::vector<std::vector<double>> basis;
  for (int i = 0; i < rank; ++i) {
    std::vector<double> r(static_cast<std::size_t>(rank));
    for (int j = 0; j < rank; ++j) r[static_cast<std::size_t>(j)] = b(i, j);
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& u : basis) {
        double d = 0.0;
        for (int j = 0; j < rank; ++j) d += u[static_cast<std::size_t>(j)] * r[static_cast<std::size_t>(j)];
        for (int j = 0; j < rank; ++j) r[static_cast<std::size_t>(j)] -= d * u[static_cast<std::size_t>(j)];
      }
    double norm = 0.0;
    for (double x : r) norm += x * x;
    norm = std::sqrt(norm);
    for (double& x : r) x /= norm > 0 ? norm : 1.0;
    basis.push_back(r);
  }
  Dense l(q, rank);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < rank; ++j) {
      double d = 0.0;
      for (int k = 0; k < rank; ++k) d += b(i, k) * basis[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)];
      l(i, j) = j > i ? 0.0 : d;
    }
  for (int j = 0; j < rank; ++j)
    if (l(j, j) < 0)
      for (int i = 0; i < q; ++i) l(i, j) = -l(i, j);
  return l;
}

}  // namespace

double Reference::maximise(int max_iterates) {
  // The parameters of each free matrix and the map to its elements.
  std::vector<MatrixParameters> mp;
  std::vector<Dense> factors;
  for (std::size_t m = 0; m < mats_.size(); ++m) {
    if (held_[m]) continue;
    MatrixParameters p{static_cast<int>(m), mats_[m].rows, rank_[m], diagonal_[m], {}};
    if (p.diagonal) {
      for (int a = 0; a < p.order; ++a) p.places.push_back({a, a});
      factors.push_back(Dense());
    } else {
      factors.push_back(trapezoidal_factor(mats_[m], p.rank));
      for (int j = 0; j < p.rank; ++j)
        for (int i = j; i < p.order; ++i) p.places.push_back({i, j});
    }
    mp.push_back(p);
  }
  auto parameters = [&]() {
    std::vector<double> phi;
    for (std::size_t k = 0; k < mp.size(); ++k)
      for (auto [i, j] : mp[k].places)
        phi.push_back(mp[k].diagonal ? std::log(mats_[static_cast<std::size_t>(mp[k].matrix)](i, i)) : factors[k](i, j));
    return phi;
  };
  auto apply = [&](const std::vector<double>& phi) {
    std::vector<Dense> pt = mats_;
    std::size_t at = 0;
    for (std::size_t k = 0; k < mp.size(); ++k) {
      Dense& g = pt[static_cast<std::size_t>(mp[k].matrix)];
      if (mp[k].diagonal) {
        for (auto [i, j] : mp[k].places) g(i, i) = std::exp(phi[at++]);
        continue;
      }
      Dense l(mp[k].order, mp[k].rank);
      for (auto [i, j] : mp[k].places) l(i, j) = phi[at++];
      for (int a = 0; a < mp[k].order; ++a)
        for (int b = 0; b < mp[k].order; ++b) {
          double s = 0.0;
          for (int c = 0; c < mp[k].rank; ++c) s += l(a, c) * l(b, c);
          g(a, b) = s;
        }
    }
    return pt;
  };
  // Jacobian of the components (comps_) in the parameters at phi.
  auto jacobian = [&](const std::vector<double>& phi) {
    std::vector<std::vector<double>> j(comps_.size(), std::vector<double>(phi.size(), 0.0));
    std::size_t at = 0;
    for (std::size_t k = 0; k < mp.size(); ++k) {
      const std::size_t first = at;
      Dense l(mp[k].order, std::max(1, mp[k].rank));
      if (!mp[k].diagonal)
        for (std::size_t c = 0; c < mp[k].places.size(); ++c) l(mp[k].places[c].first, mp[k].places[c].second) = phi[first + c];
      for (std::size_t c = 0; c < mp[k].places.size(); ++c, ++at) {
        const auto [pi, pj] = mp[k].places[c];
        for (std::size_t ci = 0; ci < comps_.size(); ++ci) {
          const Component& e = comps_[ci];
          if (e.matrix != mp[k].matrix) continue;
          if (mp[k].diagonal) {
            if (e.row == pi && e.col == pi) j[ci][at] = std::exp(phi[at]);
            continue;
          }
          // G = L L': dG_ab / dL_ij = [a = i] L_bj + [b = i] L_aj.
          double d = 0.0;
          if (e.row == pi) d += l(e.col, pj);
          if (e.col == pi) d += l(e.row, pj);
          j[ci][at] = d;
        }
      }
    }
    return j;
  };
  std::vector<double> phi = parameters();
  std::vector<std::size_t> held;  // the parameters of the pivots held
  for (std::size_t k = 0, at = 0; k < mp.size(); ++k)
    for (auto [i, j] : mp[k].places) {
      if (i == j && std::count(held_pivots_.begin(), held_pivots_.end(), std::pair{mp[k].matrix, i})) held.push_back(at);
      ++at;
    }
  set_point(apply(phi));
  double best = penalised_logl();
  if (!std::isfinite(best)) return best;
  for (int it = 0; it < max_iterates; ++it) {
    auto gt = gradient();
    auto at = average_information();
    add_penalty_derivatives(gt, at);
    const auto j = jacobian(phi);
    const std::size_t np = phi.size();
    std::vector<double> g(np, 0.0);
    std::vector<std::vector<double>> h(np, std::vector<double>(np, 0.0));
    for (std::size_t a = 0; a < np; ++a)
      for (std::size_t c = 0; c < comps_.size(); ++c) g[a] += j[c][a] * gt[c];
    for (std::size_t a = 0; a < np; ++a)
      for (std::size_t b = 0; b < np; ++b) {
        double s = 0.0;
        for (std::size_t c = 0; c < comps_.size(); ++c)
          for (std::size_t e = 0; e < comps_.size(); ++e) s += j[c][a] * at[c][e] * j[e][b];
        h[a][b] = s;
      }
    for (std::size_t a : held) {
      g[a] = 0.0;
      for (std::size_t b = 0; b < np; ++b) h[a][b] = h[b][a] = a == b ? 1.0 : 0.0;
    }
    // Newton steps on the average information, damped where the full step
    // does not raise log L (towards a boundary of the parameter space the
    // information in the factor's elements becomes singular): the damping
    // grows, and each damped step is halved a few times.
    double mean_diag = 0.0;
    for (std::size_t a = 0; a < np; ++a) mean_diag += h[a][a] / static_cast<double>(np);
    const double before = best;
    bool moved = false;
    for (double damping : {0.0, 1e-4, 1e-3, 1e-2, 1e-1, 1.0, 10.0, 100.0}) {
      auto hd = h;
      for (std::size_t a = 0; a < np; ++a) hd[a][a] += damping * std::max(h[a][a], 1e-12 * mean_diag) + (damping > 0 ? 1e-14 * mean_diag : 0.0);
      std::vector<double> step = g;
      if (!spd_solve(hd, step)) continue;
      double scale = 1.0;
      for (int half = 0; half < 5; ++half, scale *= 0.5) {
        std::vector<double> trial = phi;
        for (std::size_t a = 0; a < np; ++a) trial[a] += scale * step[a];
        const std::vector<Dense> old = mats_;
        set_point(apply(trial));
        const double l = penalised_logl();
        if (std::isfinite(l) && l > best) {
          phi = trial;
          moved = true;
          best = l;
          break;
        }
        set_point(old);
      }
      if (moved) break;
    }
    // Stop once an iterate gains next to nothing.
    if (!moved || best - before < 1e-6) break;
  }
  set_point(apply(phi));
  return penalised_logl();
}

Reference::SamplingCovariances Reference::sampling_covariances() { return sampling_covariances(average_information()); }

Reference::SamplingCovariances Reference::sampling_covariances(const std::vector<std::vector<double>>& ai) {
  const std::size_t nc = comps_.size();
  SamplingCovariances out;
  out.h.assign(nc, std::vector<double>(nc, 0.0));
  // J: the components in the parameters; the identity on the components of
  // a matrix of full rank, the derivatives in the elements of a
  // lower-trapezoidal factor (G = L L') for one of reduced rank.
  std::vector<std::vector<double>> j(nc);
  int np = 0;
  for (std::size_t m = 0; m < mats_.size(); ++m) {
    if (held_[m]) continue;
    const int q = mats_[m].rows, r = rank_[m];
    if (diagonal_[m] || r >= q) {
      for (std::size_t c = 0; c < nc; ++c)
        if (comps_[c].matrix == static_cast<int>(m) &&
            std::find(zero_variances_.begin(), zero_variances_.end(), std::pair<int, int>{comps_[c].matrix, comps_[c].row}) ==
                zero_variances_.end()) {
          for (auto& row : j) row.push_back(0.0);
          j[c].back() = 1.0;
          ++np;
        }
      continue;
    }
    const Dense l = trapezoidal_factor(mats_[m], r);
    for (int pj = 0; pj < r; ++pj)
      for (int pi = pj; pi < q; ++pi) {
        for (auto& row : j) row.push_back(0.0);
        for (std::size_t c = 0; c < nc; ++c) {
          const Component& e = comps_[c];
          if (e.matrix != static_cast<int>(m)) continue;
          double d = 0.0;
          if (e.row == pi) d += l(e.col, pj);
          if (e.col == pi) d += l(e.row, pj);
          j[c].back() = d;
        }
        ++np;
      }
  }
  // M = J' AI J, inverted through its eigenvalues. Scaled first to a unit
  // diagonal (S M S, S = diag(M)^-1/2), so that which directions count as
  // without information does not depend on the units of the traits: in
  // traits 1e4 apart the elements of M span some 1e16.
  std::vector<double> mm(static_cast<std::size_t>(np) * np, 0.0);
  for (int a = 0; a < np; ++a)
    for (int b = 0; b < np; ++b) {
      double s = 0.0;
      for (std::size_t c = 0; c < nc; ++c)
        if (j[c][static_cast<std::size_t>(a)] != 0.0)
          for (std::size_t e = 0; e < nc; ++e) s += j[c][static_cast<std::size_t>(a)] * ai[c][e] * j[e][static_cast<std::size_t>(b)];
      mm[static_cast<std::size_t>(b) * np + a] = s;
    }
  if (np == 0) return out;
  std::vector<double> scale(static_cast<std::size_t>(np), 1.0);
  for (int a = 0; a < np; ++a) {
    const double v = mm[static_cast<std::size_t>(a) * np + a];
    if (v > 0.0 && std::isfinite(v)) scale[static_cast<std::size_t>(a)] = 1.0 / std::sqrt(v);
  }
  for (int a = 0; a < np; ++a)
    for (int b = 0; b < np; ++b) mm[static_cast<std::size_t>(b) * np + a] *= scale[static_cast<std::size_t>(a)] * scale[static_cast<std::size_t>(b)];
  int n = np, info = 0, lwork = 64 * np + 64;
  std::vector<double> w(static_cast<std::size_t>(np)), work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, mm.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  const double top = std::max(std::abs(w.front()), std::abs(w.back()));
  out.smallest = top > 0 ? w.front() / top : 0.0;
  std::vector<double> minv(static_cast<std::size_t>(np) * np, 0.0);
  for (int k = 0; k < np; ++k) {
    if (w[static_cast<std::size_t>(k)] <= 1e-12 * top) continue;
    for (int a = 0; a < np; ++a)
      for (int b = 0; b < np; ++b)
        minv[static_cast<std::size_t>(b) * np + a] += mm[static_cast<std::size_t>(k) * np + a] *
                                                      mm[static_cast<std::size_t>(k) * np + b] / w[static_cast<std::size_t>(k)];
  }
  for (int a = 0; a < np; ++a)
    for (int b = 0; b < np; ++b) minv[static_cast<std::size_t>(b) * np + a] *= scale[static_cast<std::size_t>(a)] * scale[static_cast<std::size_t>(b)];
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t e = 0; e < nc; ++e) {
      double s = 0.0;
      for (int a = 0; a < np; ++a) {
        if (j[c][static_cast<std::size_t>(a)] == 0.0) continue;
        for (int b = 0; b < np; ++b) s += j[c][static_cast<std::size_t>(a)] * minv[static_cast<std::size_t>(b) * np + a] * j[e][static_cast<std::size_t>(b)];
      }
      out.h[c][e] = s;
    }
  return out;
}

}  // namespace tarsil::testing::reference
