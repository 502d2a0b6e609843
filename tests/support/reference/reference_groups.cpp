// The dense reference's explicit genetic groups that the fixed effects
// absorb: which groups depend on the fixed part, and log L of the whole
// model in the basis of the null space of [X groups] and its complement.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "reference/reference_dense.h"
#include "reference/reference_lapack.h"
#include "reference/reference_model.h"

namespace tarsil::testing::reference {

using namespace dense;

// The column of group gr and row row (both from 0) sits at gr * rows + row. absorbed_groups,
// leave_out_groups and add_estimated_group_terms rely on this order to get from a column number to
// its group and row, so the two loops must keep their nesting.
std::vector<std::vector<double>> Reference::group_columns() const {
  // The group proportions of the animal of each record (over the scale),
  // for the rows (traits) of the effect.
  std::vector<std::vector<double>> cols;
  if (explicit_group_term_ < 0) return cols;
  const int n = n_;
  const RandomTerm& r = d_.randoms[static_cast<std::size_t>(explicit_group_term_)];
  // An effect that is in no matrix counts as one row.
  int rows = 1;
  for (std::size_t k = 0; k < d_.matrices.size(); ++k)
    for (int e : d_.matrices[k].effects)
      if (e == explicit_group_term_) rows = d_.matrices[k].order();
  std::map<long, const PedigreeLine*> line_of;
  for (const auto& pl : d_.pedigree) line_of[pl.id] = &pl;
  for (int gr = 0; gr < d_.ngroups; ++gr)
    for (int row = 0; row < rows; ++row) {
      std::vector<double> c(static_cast<std::size_t>(n), 0.0);
      for (int i = 0; i < n; ++i) {
        const Observation& o = obs_[static_cast<std::size_t>(i)];
        // A record of another trait keeps its zero, so the columns of different rows never share a
        // nonzero record.
        if (!d_.fitted_for(r.traits, o.trait) || o.trait - 1 != row) continue;
        const long code = static_cast<long>(d_.value(d_.lines[static_cast<std::size_t>(o.line)], r.column));
        // Both at() calls throw when a record's animal has no pedigree line or its line has too
        // few proportions. A proportion of 0.5 with a scale of 2 gives 0.25.
        c[static_cast<std::size_t>(i)] = line_of.at(code)->groups.at(static_cast<std::size_t>(gr)) / d_.group_scale;
      }
      cols.push_back(std::move(c));
    }
  return cols;
}

std::vector<std::pair<int, int>> Reference::absorbed_groups() const {
  // Gram-Schmidt over the kept columns of X, then the groups in their
  // order: a group column that does not extend the basis depends on those
  // before it.
  std::vector<std::pair<int, int>> out;
  const auto cols = group_columns();
  if (cols.empty()) return out;
  const int rows = static_cast<int>(cols.size()) / std::max(1, d_.ngroups);
  std::vector<std::vector<double>> basis;
  // The kept columns of X go in first, so that a dependence is charged to a group and not to a
  // fixed effect.
  for (int c : kept_) extends_basis(basis, xcols_[static_cast<std::size_t>(c)], n_);
  // Group and row are returned counting from 1: with two rows, column 3 gives group 3 / 2 + 1 = 2
  // and row 3 % 2 + 1 = 2.
  for (std::size_t k = 0; k < cols.size(); ++k)
    if (!extends_basis(basis, cols[k], n_)) out.push_back({static_cast<int>(k) / rows + 1, static_cast<int>(k) % rows + 1});
  return out;
}

void Reference::leave_out_groups(bool leave) {
  groups_left_out_.clear();
  if (leave) {
    const auto cols = group_columns();
    const int rows = static_cast<int>(cols.size()) / std::max(1, d_.ngroups);
    // Turns the pairs back into column numbers from 0, the form absorbed_limit looks up: with two
    // rows, group 2 and row 2 give 1 * 2 + 1 = 3.
    for (const auto& [g, row] : absorbed_groups()) groups_left_out_.push_back((g - 1) * rows + (row - 1));
  }
  // What was computed under the former choice of groups no longer holds.
  ok_ = have_p_ = false;
}

// On entry m holds the coefficient matrix, on success its inverse; the group columns are the last
// ngcols of the p. Returns false if the eigenvalues fail, if X* has no null space, or if a matrix
// to be factored is not positive definite, and the outputs are then not to be used.
bool Reference::absorbed_limit(int p, int ngcols, const std::vector<double>& x, const std::vector<double>& m0,
                               const std::vector<double>& dg, const std::vector<double>& r, std::vector<double>& m,
                               double& logdet_m, double& rmr) {
  const int n = n_;
  // The null space N of X* (its unweighted cross-products) and its
  // complement U.
  std::vector<double> gram(static_cast<std::size_t>(p) * p), vec;
  gemm("T", "N", p, p, n, x.data(), n, x.data(), n, gram.data());
  int np = p, info = 0, lwork = 64 * p + 64;
  std::vector<double> ev(static_cast<std::size_t>(p)), work(static_cast<std::size_t>(lwork));
  vec = gram;
  // dsyev overwrites vec with orthonormal eigenvectors by columns, eigenvalues ascending. The null
  // space therefore comes first, and ev.back() is the largest eigenvalue, which sets the scale of
  // the tolerance below.
  dsyev_("V", "L", &np, vec.data(), &np, ev.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) return false;
  int nn = 0;
  while (nn < p && ev[static_cast<std::size_t>(nn)] <= 1e-10 * ev.back()) ++nn;
  if (nn == 0) return false;
  const int nu = p - nn;
  const double* nbase = vec.data();                                     // p x nn
  const double* ubase = vec.data() + static_cast<std::size_t>(nn) * p;  // p x nu
  // M0 N = 0: in the basis [U N], M = [U'M0U + U'DU, U'DN; N'DU, N'DN].
  auto sandwich = [&](const double* a, int na, const std::vector<double>& mid, const double* b, int nb) {
    std::vector<double> t(static_cast<std::size_t>(p) * nb), out(static_cast<std::size_t>(na) * nb);
    gemm("N", "N", p, nb, p, mid.data(), p, b, p, t.data());
    gemm("T", "N", na, nb, p, a, p, t.data(), p, out.data());
    return out;
  };
  std::vector<double> auu = sandwich(ubase, nu, m0, ubase, nu);
  const std::vector<double> duu = sandwich(ubase, nu, dg, ubase, nu);
  for (std::size_t k = 0; k < auu.size(); ++k) auu[k] += duu[k];
  // The blocks that touch N take dg alone. M0 N is zero in exact arithmetic, so forming it would
  // add nothing but rounding error, which large weights in m0 could make swamp the entries of dg.
  const std::vector<double> aun = sandwich(ubase, nu, dg, nbase, nn);
  std::vector<double> ann = sandwich(nbase, nn, dg, nbase, nn);
  double logdet_nn = 0.0, logdet_s = 0.0;
  if (!cholesky(ann, nn, &logdet_nn)) return false;
  inverse_from_factor(ann, nn);  // A_NN^-1
  // S = A_UU - A_UN A_NN^-1 A_NU.
  std::vector<double> t(static_cast<std::size_t>(nu) * nn), sch = auu;
  // t is F = A_UN A_NN^-1, used again below for the blocks of the inverse.
  gemm("N", "N", nu, nn, nn, aun.data(), nu, ann.data(), nn, t.data());
  gemm("N", "T", nu, nu, nn, t.data(), nu, aun.data(), nu, sch.data(), -1.0, 1.0);
  std::vector<double> sinv = sch;
  if (!cholesky(sinv, nu, &logdet_s)) return false;
  inverse_from_factor(sinv, nu);
  // The determinant of M is that of A_NN times that of S. The change of basis is orthogonal and
  // leaves it as it is.
  logdet_m = logdet_nn + logdet_s;
  // r = [U'r; N'r], N'r = 0 (X* N = 0).
  std::vector<double> ru(static_cast<std::size_t>(nu));
  // With N'r = 0 the quadratic form r'M^-1 r reduces to the U block of the inverse, which is S^-1.
  gemm("T", "N", nu, 1, p, ubase, p, r.data(), p, ru.data());
  rmr = 0.0;
  for (int a = 0; a < nu; ++a)
    for (int b = 0; b < nu; ++b) rmr += ru[static_cast<std::size_t>(a)] * sinv[static_cast<std::size_t>(b) * nu + a] * ru[static_cast<std::size_t>(b)];
  // This branch changes the inverse alone: logdet_m and rmr stay those of the whole model. It
  // still reads the coefficients from m, so m must not be overwritten before mk is filled.
  if (!groups_left_out_.empty()) {
    // The equations without the groups left out (as the program solves).
    const int first = p - ngcols;
    // The numbers left out count from the first group column: with p = 7 and ngcols = 4, number 3
    // is column 6 of m.
    std::vector<int> keep;
    for (int c = 0; c < p; ++c)
      if (c < first || std::find(groups_left_out_.begin(), groups_left_out_.end(), c - first) == groups_left_out_.end())
        keep.push_back(c);
    const int nk = static_cast<int>(keep.size());
    std::vector<double> mk(static_cast<std::size_t>(nk) * nk);
    for (int b = 0; b < nk; ++b)
      for (int a = 0; a < nk; ++a)
        mk[static_cast<std::size_t>(b) * nk + a] = m[static_cast<std::size_t>(keep[static_cast<std::size_t>(b)]) * p + keep[static_cast<std::size_t>(a)]];
    if (!cholesky(mk, nk, nullptr)) return false;
    inverse_from_factor(mk, nk);
    // Rows and columns of the groups left out stay zero in the inverse, which gives those groups a
    // zero solution.
    std::fill(m.begin(), m.end(), 0.0);
    for (int b = 0; b < nk; ++b)
      for (int a = 0; a < nk; ++a)
        m[static_cast<std::size_t>(keep[static_cast<std::size_t>(b)]) * p + keep[static_cast<std::size_t>(a)]] = mk[static_cast<std::size_t>(b) * nk + a];
    return true;
  }
  // M^-1 = Q [S^-1, -S^-1 F; -F'S^-1, A_NN^-1 + F'S^-1 F] Q', F = A_UN A_NN^-1.
  std::vector<double> inv_rot(static_cast<std::size_t>(p) * p, 0.0), sf(static_cast<std::size_t>(nu) * nn), fsf(static_cast<std::size_t>(nn) * nn);
  gemm("N", "N", nu, nn, nu, sinv.data(), nu, t.data(), nu, sf.data());
  gemm("T", "N", nn, nn, nu, t.data(), nu, sf.data(), nu, fsf.data());
  // The rotated basis in the order [U N]: q = [ubase nbase].
  std::vector<double> q(static_cast<std::size_t>(p) * p);
  std::copy(ubase, ubase + static_cast<std::size_t>(p) * nu, q.begin());
  std::copy(nbase, nbase + static_cast<std::size_t>(p) * nn, q.begin() + static_cast<std::ptrdiff_t>(p) * nu);
  for (int b = 0; b < p; ++b)
    for (int a = 0; a < p; ++a) {
      double v = 0.0;
      if (a < nu && b < nu) v = sinv[static_cast<std::size_t>(b) * nu + a];
      else if (a < nu) v = -sf[static_cast<std::size_t>(b - nu) * nu + a];
      else if (b < nu) v = -sf[static_cast<std::size_t>(a - nu) * nu + b];
      else v = ann[static_cast<std::size_t>(b - nu) * nn + (a - nu)] + fsf[static_cast<std::size_t>(b - nu) * nn + (a - nu)];
      inv_rot[static_cast<std::size_t>(b) * p + a] = v;
    }
  std::vector<double> tq(static_cast<std::size_t>(p) * p);
  // m = Q inv_rot Q' brings the inverse back to the original order of the equations.
  gemm("N", "T", p, p, p, inv_rot.data(), p, q.data(), p, tq.data());
  gemm("N", "N", p, p, p, q.data(), p, tq.data(), p, m.data());
  return true;
}

// Adds the groups' share to the gradient g and to the working vectors wv, either of which may be
// null. Both are added to, so they must already be sized by comps_ and hold the other terms; py_
// must be current, and p_full_ too when g is given.
void Reference::add_estimated_group_terms(std::vector<double>* g, std::vector<std::vector<double>>* wv) {
  if (explicit_group_term_ < 0) return;
  // Matrices are numbered with the residual classes first, hence the shift by their count. If the
  // effect is in no matrix, m stays -1 and the test on the components returns before mats_ is
  // indexed.
  int m = -1;
  for (std::size_t k = 0; k < d_.matrices.size(); ++k)
    for (int e : d_.matrices[k].effects)
      if (e == explicit_group_term_) m = static_cast<int>(k + d_.residual.size());
  bool estimated = false;
  for (const Component& k : comps_) estimated = estimated || k.matrix == m;
  if (!estimated) return;
  const int n = n_;
  const int q = mats_[static_cast<std::size_t>(m)].rows;
  const auto cols = group_columns();
  // q_(group, row)' P y and q_(group, a)' P q_(group, b), summed over the
  // groups for the latter.
  std::vector<double> qpy(cols.size(), 0.0);
  for (std::size_t c = 0; c < cols.size(); ++c)
    for (int i = 0; i < n; ++i) qpy[c] += cols[c][static_cast<std::size_t>(i)] * py_[static_cast<std::size_t>(i)];
  Dense s(q, q), u(q, q);
  if (g != nullptr) {
    std::vector<double> pq(static_cast<std::size_t>(n));
    for (int gr = 0; gr < d_.ngroups; ++gr)
      for (int b = 0; b < q; ++b) {
        const std::vector<double>& qb = cols[static_cast<std::size_t>(gr * q + b)];
        // pq = P q_b is formed once and serves every row a of the same group.
        gemm("N", "N", n, 1, n, p_full_.data(), n, qb.data(), n, pq.data());
        for (int a = 0; a < q; ++a) {
          const std::vector<double>& qa = cols[static_cast<std::size_t>(gr * q + a)];
          double v = 0.0;
          for (int i = 0; i < n; ++i) v += qa[static_cast<std::size_t>(i)] * pq[static_cast<std::size_t>(i)];
          s(a, b) += v;
          u(a, b) += qpy[static_cast<std::size_t>(gr * q + a)] * qpy[static_cast<std::size_t>(gr * q + b)];
        }
      }
  }
  for (std::size_t c = 0; c < comps_.size(); ++c) {
    const Component& k = comps_[c];
    if (k.matrix != m) continue;
    if (g != nullptr) {
      // An off-diagonal component stands at two places of the symmetric matrix, so both orders
      // count. For one group with q'Py of 2 and 3, ypy is 6 + 6 = 12.
      const double tr = k.row == k.col ? s(k.row, k.row) : s(k.row, k.col) + s(k.col, k.row);
      const double ypy = k.row == k.col ? u(k.row, k.row) : u(k.row, k.col) + u(k.col, k.row);
      (*g)[c] += -0.5 * (tr - ypy);
    }
    // Adds the derivative of V for this component times Py: the sum over groups of q_a (q_b'Py),
    // plus q_b (q_a'Py) off the diagonal. On the diagonal a equals b, and the second term would
    // count the same product twice.
    if (wv != nullptr)
      for (int gr = 0; gr < d_.ngroups; ++gr)
        for (int i = 0; i < n; ++i) {
          const std::size_t a = static_cast<std::size_t>(gr * q + k.row), b = static_cast<std::size_t>(gr * q + k.col);
          double& w = (*wv)[c][static_cast<std::size_t>(i)];
          w += cols[a][static_cast<std::size_t>(i)] * qpy[b];
          if (k.row != k.col) w += cols[b][static_cast<std::size_t>(i)] * qpy[a];
        }
  }
}

}  // namespace tarsil::testing::reference
