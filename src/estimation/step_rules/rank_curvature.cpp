// The curvature of log L that the average information of a reduced-rank
// factor leaves out, learned from the steps of the iterates.
#include "estimation/step_rules/rank_curvature.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

namespace rank_curvature_internal {

namespace {

struct Learned {
  std::vector<std::int32_t> params;  // parameters of the reduced-rank matrices
  std::vector<double> m;             // the learned term, full, order params.size()
  std::vector<double> x, g;          // point (all parameters) and gradient (those above) of the last call
  std::vector<std::int32_t> form;    // the parameterisation at that point
  bool have_point = false;
};

Learned& learned() {
  static Learned l;
  return l;
}

// The learned term takes at most this share of the information in any
// direction, so that no step grows more than tenfold by it.
constexpr double largest_share = 0.9;

bool reduced_rank(std::int32_t m) {
  return m >= 1 && m <= numbers.krand && model.krfit(m) < model.kkfit(m);
}

// What makes the parameter vector mean one thing: the log-scale diagonals
// and the pivot order of every matrix.
std::vector<std::int32_t> parameterisation() {
  std::vector<std::int32_t> f;
  for (std::int32_t m = 0; m <= numbers.krand; ++m) {
    f.push_back(estimates.logdiagonals.allocated() && estimates.logdiagonals(m) ? 1 : 0);
    if (m == 0 || !estimates.index.allocated()) continue;
    for (std::int32_t i = 1; i <= model.kkfit(m); ++i) f.push_back(estimates.index(i, m));
  }
  return f;
}

// Clips the generalised eigenvalues of m (order params.size(), full)
// relative to the information of those parameters with the others taken
// out to [0, largest_share]; m := 0 where that information has no factor.
void hold_within_shares(const base::Vec<double>& der2, std::int32_t nparm, const std::vector<std::int32_t>& params,
                        std::vector<double>& m) {
  const int q = static_cast<int>(params.size());
  const auto n = static_cast<std::size_t>(q);
  std::vector<double> info(n * n), z(m), b(n * n), w(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      info[j * n + i] = der2(ihmssf(params[i], params[j], nparm));
  // The information of these parameters with the others taken out (the
  // Schur complement): the term held below it leaves the whole matrix
  // positive definite.
  std::vector<std::int32_t> others;
  for (std::int32_t p = 1; p <= nparm; ++p)
    if (std::find(params.begin(), params.end(), p) == params.end()) others.push_back(p);
  if (!others.empty()) {
    const int o = static_cast<int>(others.size());
    const auto no = others.size();
    std::vector<double> c(no * no), bt(no * n);
    for (std::size_t i = 0; i < no; ++i) {
      for (std::size_t j = 0; j < no; ++j) c[j * no + i] = der2(ihmssf(others[i], others[j], nparm));
      for (std::size_t j = 0; j < n; ++j) bt[j * no + i] = der2(ihmssf(others[i], params[j], nparm));
    }
    std::vector<double> x(bt);
    int flag = 0;
    dpotrf_("L", &o, c.data(), &o, &flag, 1);
    if (flag == 0) dpotrs_("L", &o, &q, c.data(), &o, x.data(), &o, &flag, 1);
    if (flag != 0) {
      m.assign(n * n, 0.0);
      return;
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double v = 0.0;
        for (std::size_t k = 0; k < no; ++k) v += bt[i * no + k] * x[j * no + k];
        info[j * n + i] -= v;
      }
  }
  b = info;
  const int itype = 1;
  int info_flag = 0, lwork = -1;
  double size = 0.0;
  dsygv_(&itype, "V", "L", &q, z.data(), &q, b.data(), &q, w.data(), &size, &lwork, &info_flag, 1, 1);
  lwork = std::max(1, static_cast<int>(size));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsygv_(&itype, "V", "L", &q, z.data(), &q, b.data(), &q, w.data(), work.data(), &lwork, &info_flag, 1, 1);
  if (info_flag != 0) {
    m.assign(n * n, 0.0);
    return;
  }
  // M = I Z diag(w) Z' I with Z' I Z = 1: the shares clipped to
  // [0, largest_share].
  std::vector<double> iz(n * n, 0.0);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t i = 0; i < n; ++i) {
      double v = 0.0;
      for (std::size_t j = 0; j < n; ++j) v += info[j * n + i] * z[k * n + j];
      iz[k * n + i] = v;
    }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double v = 0.0;
      for (std::size_t k = 0; k < n; ++k) v += iz[k * n + i] * std::clamp(w[k], 0.0, largest_share) * iz[k * n + j];
      m[j * n + i] = v;
    }
}

}  // namespace

}  // namespace rank_curvature_internal

void rank_curvature_reset() {
  using namespace rank_curvature_internal;
  learned() = Learned{};
}

bool rank_curvature_correct(std::int32_t nparm, const base::Vec<double>& parvec, const base::Vec<double>& der1,
                            base::Vec<double>& der2, base::Vec<double>& kept) {
  using namespace rank_curvature_internal;
  if (!options.principal) return false;
  Learned& l = learned();
  std::vector<std::int32_t> params;
  for (std::int32_t p = 1; p <= nparm; ++p)
    if (reduced_rank(estimates.iparnos(1, p))) params.push_back(p);
  const std::size_t q = params.size();
  if (q == 0) return false;
  const std::vector<std::int32_t> form = parameterisation();
  if (!l.have_point || params != l.params || form != l.form || l.x.size() != static_cast<std::size_t>(nparm)) {
    l.params = params;
    l.form = form;
    l.m.assign(q * q, 0.0);
  } else {
    // Secant pair: the information less the term should carry the step s
    // onto the change of the gradient y, (I - M) s = -y. r = I s + y - M s.
    std::vector<double> step(static_cast<std::size_t>(nparm)), s(q), r(q);
    for (std::int32_t p = 1; p <= nparm; ++p) step[p - 1] = parvec(p) - l.x[p - 1];
    double ss = 0.0;
    for (std::size_t a = 0; a < q; ++a) {
      s[a] = step[params[a] - 1];
      ss += s[a] * s[a];
    }
    // The whole step enters I s: the other parameters move too.
    for (std::size_t a = 0; a < q; ++a) {
      double v = der1(params[a]) - l.g[a];
      for (std::int32_t p = 1; p <= nparm; ++p) v += der2(ihmssf(params[a], p, nparm)) * step[p - 1];
      for (std::size_t b = 0; b < q; ++b) v -= l.m[a * q + b] * s[b];
      r[a] = v;
    }
    double rs = 0.0, rr = 0.0;
    for (std::size_t a = 0; a < q; ++a) {
      rs += r[a] * s[a];
      rr += r[a] * r[a];
    }
    // The usual safeguard of the update: skipped when r is nearly
    // orthogonal to the step.
    if (ss > 0.0 && std::abs(rs) > 1e-8 * std::sqrt(rr * ss))
      for (std::size_t a = 0; a < q; ++a)
        for (std::size_t b = 0; b < q; ++b) l.m[a * q + b] += r[a] * r[b] / rs;
  }
  l.x.resize(static_cast<std::size_t>(nparm));
  l.g.resize(q);
  for (std::int32_t p = 1; p <= nparm; ++p) l.x[p - 1] = parvec(p);
  for (std::size_t a = 0; a < q; ++a) l.g[a] = der1(params[a]);
  l.have_point = true;
  hold_within_shares(der2, nparm, params, l.m);
  kept = der2;
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = a; b < q; ++b) der2(ihmssf(params[a], params[b], nparm)) -= l.m[a * q + b];
  return true;
}

double rank_rise_left(std::int32_t nparm, const base::Vec<double>& parvec, const base::Vec<double>& parnew,
                      const base::Vec<double>& der1, double gain) {
  if (!options.principal) return 0.0;
  bool any = false;
  for (std::int32_t p = 1; p <= nparm && !any; ++p) any = rank_curvature_internal::reduced_rank(estimates.iparnos(1, p));
  if (!any) return 0.0;
  double rise = 0.0;
  for (std::int32_t k = 1; k <= nparm; ++k) rise += der1(k) * (parnew(k) - parvec(k));
  if (!(rise > 0.0)) return 0.0;
  // gain(a) = rise a - c a^2 / 2 through gain(1): c = 2 (rise - gain).
  const double c = 2.0 * (rise - gain);
  if (!(c > 0.0)) return 1e36;
  return std::max(rise * rise / (2.0 * c) - gain, 0.0);
}

}  // namespace tarsil
