// The inverse-Wishart penalty of penalised REML on the covariance matrices
// named, towards a target T, and its derivatives in the free components:
// for each matrix M, P(M) = tr(M^-1 T) + w log|M|, and the penalised log L
// is log L - factor x scale / 2 x sum_M P(M).
#include <cmath>
#include <limits>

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
  if (penalty_.factor == 0.0) return 0.0;
  double sum = 0.0;
  for (int m : penalty_.matrices) {
    Dense inv;
    double logdet = 0.0;
    if (!spd_inverse(mats_[static_cast<std::size_t>(m)], inv, logdet)) return -std::numeric_limits<double>::infinity();
    for (int i = 0; i < inv.rows; ++i)
      for (int k = 0; k < inv.rows; ++k) sum += inv(i, k) * penalty_.target(k, i);
    sum += penalty_.weight * logdet;
  }
  return -0.5 * penalty_.factor * penalty_.scale * sum;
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
