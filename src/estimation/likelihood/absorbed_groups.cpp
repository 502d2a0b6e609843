// The closed-form part of log L of the group combinations left out of the
// equations.
#include "estimation/likelihood/absorbed_groups.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "covariances/covparams.h"
#include "linalg/blas_lapack.h"
#include "linalg/nodes_solve.h"
#include "linalg/qjroutines.h"
#include "state/densemme.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/randomvars.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

namespace absorbed_groups {

namespace {

// Cholesky factor of the symmetric positive definite a (n x n, by columns)
// in place; false when it is not.
bool factor(std::vector<double>& a, int n) {
  int info = 0;
  if (n > 0) dpotrf_("L", &n, a.data(), &n, &info, 1);
  return info == 0;
}

// The inverse of the general a (n x n, by columns) in place; false when it
// is singular.
bool invert(std::vector<double>& a, int n) {
  int info = 0, lwork = 64 * n;
  std::vector<int> ipiv(static_cast<std::size_t>(n));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dgetrf_(&n, &n, a.data(), &n, ipiv.data(), &info);
  if (info != 0) return false;
  dgetri_(&n, a.data(), &n, ipiv.data(), work.data(), &lwork, &info);
  return info == 0;
}

// The combinations k (n x d by columns over the groups' equations, 1 on
// their own rows left out and 0 on the other rows left out) of the groups'
// effect r in the factor form, where a group's equations hold w, u = T w,
// T its factor (randomvars.sigs) of order f: (I x T^-1) k, times the
// inverse of its rows left out, so that it is 1 on its own row and 0 on
// the other rows left out again (the same equations stand left out, T^-1
// being regular). False where T or those rows are singular.
bool combinations_of_factor(std::vector<double>& k, std::int32_t n, int d, std::int32_t f, std::int32_t r) {
  const GeneticgroupsBlock& gg = geneticgroups;
  std::vector<double> tinv(static_cast<std::size_t>(f) * f);
  for (std::int32_t j = 1; j <= f; ++j)
    for (std::int32_t i = 1; i <= f; ++i) tinv[static_cast<std::size_t>(j - 1) * f + (i - 1)] = randomvars.sigs(i, j, r);
  if (!invert(tinv, f)) return false;
  std::vector<double> kw(k.size(), 0.0);
  for (int c = 0; c < d; ++c)
    for (std::int32_t a = 0; a < n; ++a) {
      const std::int32_t g0 = a / f * f, ka = a - g0;
      double v = 0.0;
      for (std::int32_t kb = 0; kb < f; ++kb)
        v += tinv[static_cast<std::size_t>(kb) * f + ka] * k[static_cast<std::size_t>(c) * n + (g0 + kb)];
      kw[static_cast<std::size_t>(c) * n + a] = v;
    }
  // m(e, c): combination c on the row left out by combination e.
  std::vector<double> m(static_cast<std::size_t>(d) * d);
  for (int c = 0; c < d; ++c)
    for (int e = 0; e < d; ++e)
      m[static_cast<std::size_t>(c) * d + e] = kw[static_cast<std::size_t>(c) * n + (gg.absorbed_rows(e + 1) - 1)];
  if (!invert(m, d)) return false;
  for (std::int32_t a = 0; a < n; ++a)
    for (int c = 0; c < d; ++c) {
      double v = 0.0;
      for (int e = 0; e < d; ++e) v += kw[static_cast<std::size_t>(e) * n + a] * m[static_cast<std::size_t>(c) * d + e];
      k[static_cast<std::size_t>(c) * n + a] = v;
    }
  return true;
}

// W'A^-1 W and c = W'A^-1 r from the sparse factor of the augmented
// matrix: its last row holds L^-1 r, and z = L^-1 W by forward
// substitution (w: ns x d by equations, rows 1 .. ns - 1 used).
void sparse_products(std::vector<double>& w, int d, std::vector<double>& wai_w, std::vector<double>& c) {
  const SparseBlock& sp = sparse;
  const std::int32_t ns = numbers.nsrow;
  nodes_forward_rhs(ns, ns - 1, d, w.data());
  for (std::int32_t j = 1; j < ns; ++j) {
    const double* z = w.data() + static_cast<std::size_t>(j - 1) * d;
    for (int a = 0; a < d; ++a)
      for (int b = 0; b < d; ++b) wai_w[static_cast<std::size_t>(b) * d + a] += z[a] * z[b];
    // L(ns, j): the entry of column j in the right-hand-side row.
    const std::int64_t p0 = sp.ixvec1(j), p1 = sp.ixvec1(j + 1);
    if (p1 == p0) continue;
    const std::int32_t last = sp.ixsub(sp.ixvec2(j) + static_cast<std::int32_t>(p1 - 1 - p0));
    if (last != ns) continue;
    const double l = sp.xspars(p1 - 1);
    for (int a = 0; a < d; ++a) c[static_cast<std::size_t>(a)] += z[a] * l;
  }
}

// The same from the dense factor (no right-hand-side row) and the
// solutions: A^-1 W by the solve of its storage scheme.
void dense_products(std::vector<double>& w, int d, std::vector<double>& wai_w, std::vector<double>& c) {
  DensemmeBlock& dm = densemme;
  const int n = numbers.nsrow;
  // w by equations -> by columns for the solves.
  std::vector<double> b(static_cast<std::size_t>(n) * d), wc(b.size());
  for (int r = 0; r < n; ++r)
    for (int a = 0; a < d; ++a) b[static_cast<std::size_t>(a) * n + r] = wc[static_cast<std::size_t>(a) * n + r] = w[static_cast<std::size_t>(r) * d + a];
  const std::string how(base::trim_right(dm.how_factor));
  int info = 0;
  if (how == "dpotrf") {
    const int ld = static_cast<int>(dm.zhzfull.ld());
    dpotrs_("L", &n, &d, dm.zhzfull.data(), &ld, b.data(), &n, &info, 1);
  } else if (how == "dpptrf") {
    dpptrs_("L", &n, &d, dm.zdense.data(), b.data(), &n, &info, 1);
  } else {
    dpftrs_("N", "L", &n, &d, dm.zdense.data(), b.data(), &n, &info, 1, 1);
  }
  for (int a = 0; a < d; ++a)
    for (int e = 0; e < d; ++e) {
      double s = 0.0;
      for (int r = 0; r < n; ++r) s += wc[static_cast<std::size_t>(a) * n + r] * b[static_cast<std::size_t>(e) * n + r];
      wai_w[static_cast<std::size_t>(e) * d + a] = s;
    }
  for (int a = 0; a < d; ++a) {
    double s = 0.0;
    for (int r = 0; r < n; ++r) s += wc[static_cast<std::size_t>(a) * n + r] * solutions.solns(r + 1);
    c[static_cast<std::size_t>(a)] = s;
  }
}

}  // namespace

}  // namespace absorbed_groups

bool absorbed_group_terms(base::Vec<double>& x, double& logdet, double& ypy) {
  using namespace absorbed_groups;
  logdet = ypy = 0.0;
  const GeneticgroupsBlock& gg = geneticgroups;
  if (!gg.absorbed_rows.allocated()) return true;
  const int d = static_cast<int>(gg.absorbed_rows.size());
  const std::int32_t r = gg.krndggrp, f = model.krfit(r), q = model.kkfit(r);
  const std::int32_t n = gg.nggroups * f;
  // The groups' covariance matrix of the point and its inverse.
  base::Mat<double> covs("absorbed groups matrices");
  point_matrices(x, covs);
  std::vector<double> sigma(static_cast<std::size_t>(f) * f, 0.0);
  for (std::int32_t i = 1; i <= f; ++i)
    for (std::int32_t j = i; j <= f; ++j) {
      const double v = model.diagonal(r) ? (i == j ? covs(i, r) : 0.0) : covs(ihmssf(i, j, q), r);
      sigma[static_cast<std::size_t>(j - 1) * f + (i - 1)] = sigma[static_cast<std::size_t>(i - 1) * f + (j - 1)] = v;
    }
  if (!factor(sigma, f)) return false;
  int info = 0, nf = f;
  dpotri_("L", &nf, sigma.data(), &nf, &info, 1);
  if (info != 0) return false;
  auto sinv = [&](std::int32_t a, std::int32_t b) {
    return a >= b ? sigma[static_cast<std::size_t>(b - 1) * f + (a - 1)] : sigma[static_cast<std::size_t>(a - 1) * f + (b - 1)];
  };
  std::vector<bool> left_out(static_cast<std::size_t>(n) + 1, false);
  for (int c = 1; c <= d; ++c) left_out[static_cast<std::size_t>(gg.absorbed_rows(c))] = true;
  // The combinations on the groups' equations (row a = (group - 1) f +
  // coefficient), and E K over them.
  std::vector<double> kk(static_cast<std::size_t>(n) * d), ek(static_cast<std::size_t>(n) * d, 0.0);
  for (int c = 1; c <= d; ++c)
    for (std::int32_t a = 1; a <= n; ++a) kk[static_cast<std::size_t>(c - 1) * n + (a - 1)] = gg.absorbed_k(a, c);
  if (options.principal) {
    // The groups enter through the factor of their matrix, u = T w per
    // group: the combinations of w are (I x T^-1) K, taken to 1 on their
    // own rows and 0 on the other rows left out again, and the groups'
    // covariance matrix on their equations is I.
    if (!combinations_of_factor(kk, n, d, f, r)) return false;
    ek = kk;
  } else {
    for (int c = 1; c <= d; ++c)
      for (std::int32_t a = 1; a <= n; ++a) {
        const std::int32_t g0 = (a - 1) / f * f, ka = a - g0;
        double v = 0.0;
        for (std::int32_t kb = 1; kb <= f; ++kb) v += sinv(ka, kb) * kk[static_cast<std::size_t>(c - 1) * n + (g0 + kb - 1)];
        ek[static_cast<std::size_t>(c - 1) * n + (a - 1)] = v;
      }
  }
  // S = K'E K - W'A^-1 W, W = E K on the equations kept (by equations of
  // the factor).
  std::vector<double> s(static_cast<std::size_t>(d) * d, 0.0), wai_w(s.size(), 0.0), cvec(static_cast<std::size_t>(d), 0.0);
  for (int a = 1; a <= d; ++a)
    for (int b = 1; b <= d; ++b) {
      double v = 0.0;
      for (std::int32_t i = 1; i <= n; ++i)
        v += kk[static_cast<std::size_t>(a - 1) * n + (i - 1)] * ek[static_cast<std::size_t>(b - 1) * n + (i - 1)];
      s[static_cast<std::size_t>(b - 1) * d + (a - 1)] = v;
    }
  const std::int32_t ns = numbers.nsrow;
  std::vector<double> w(static_cast<std::size_t>(std::max(ns, 1)) * d, 0.0);
  for (std::int32_t i = 1; i <= n; ++i) {
    if (left_out[static_cast<std::size_t>(i)]) continue;
    const std::int32_t row = orders.ieqnew(mudmap.rn_start(r) + i);
    if (row < 1 || row > ns) continue;
    for (int c = 1; c <= d; ++c)
      w[static_cast<std::size_t>(row - 1) * d + (c - 1)] = ek[static_cast<std::size_t>(c - 1) * n + (i - 1)];
  }
  if (options.dense_mme)
    dense_products(w, d, wai_w, cvec);
  else
    sparse_products(w, d, wai_w, cvec);
  for (std::size_t k = 0; k < s.size(); ++k) s[k] -= wai_w[k];
  if (!factor(s, d)) return false;
  for (int a = 0; a < d; ++a) logdet += 2.0 * std::log(s[static_cast<std::size_t>(a) * d + a]);
  // c' S^-1 c = |L_S^-1 c|^2.
  for (int a = 0; a < d; ++a) {
    double v = cvec[static_cast<std::size_t>(a)];
    for (int b = 0; b < a; ++b) v -= s[static_cast<std::size_t>(b) * d + a] * cvec[static_cast<std::size_t>(b)];
    cvec[static_cast<std::size_t>(a)] = v / s[static_cast<std::size_t>(a) * d + a];
    ypy -= cvec[static_cast<std::size_t>(a)] * cvec[static_cast<std::size_t>(a)];
  }
  return true;
}

}  // namespace tarsil
