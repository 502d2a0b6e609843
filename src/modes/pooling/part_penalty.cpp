// The penalty of a penalised pooling run and its derivatives: the spread of
// the canonical eigenvalues ("CANEIG"), or the distance of every pooled
// matrix (or of its correlation matrix) from a target T by
// ln|S| + tr(S^-1 T) ("COVARM", "CORREL").
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "units/data_scale.h"
#include "linalg/qjroutines.h"
#include "modes/pooling/pool_internal.h"
#include "services/trzroutines.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace tarsil {

namespace part_penalty_internal {

void clamp(base::Vec<double>& eig, std::int32_t q, bool& all_clamped) {
  const double s = plpool.part_small;
  for (std::int32_t i = 1; i <= q; ++i) {
    bool moved = false;
    if (eig(i) < s) {
      eig(i) = s;
      moved = true;
    }
    if (eig(i) > 1.0 - s) {
      eig(i) = 1.0 - s;
      moved = true;
    }
    if (!moved) all_clamped = false;
  }
}

double centred_ss(base::Vec<double>& x, std::int32_t q) {
  double t = 0.0;
  for (std::int32_t i = 1; i <= q; ++i) t += x(i);
  const double mean = t / static_cast<double>(q);
  double c = 0.0;
  for (std::int32_t i = 1; i <= q; ++i) {
    x(i) -= mean;
    c += x(i) * x(i);
  }
  return c;
}

// The eigenvalue terms of one matrix (after clamping).
double eigen_terms(base::Vec<double>& eig, std::int32_t q) {
  base::Vec<double> eig0(q, "eig0");
  for (std::int32_t i = 1; i <= q; ++i) eig0(i) = eig(i);
  if (penalties.pen_form == "LOGARITH")
    for (std::int32_t i = 1; i <= q; ++i) eig(i) = std::log(eig(i));
  double pp = centred_ss(eig, q);
  if (penalties.bothlogs) {
    for (std::int32_t i = 1; i <= q; ++i) eig(i) = std::log(1.0 - eig0(i));
    pp += centred_ss(eig, q);
  }
  return pp;
}

// Parameter i of a "Cholesky" matrix: its factor row and column.
struct FactorPlace {
  std::int32_t matrix = -1, row = 0, col = 0;
};

std::vector<FactorPlace> factor_places() {
  std::vector<FactorPlace> places(static_cast<std::size_t>(estimates.nparm) + 1);
  std::int32_t p = 0;
  for (std::int32_t r = 0; r <= numbers.krand; ++r) {
    const std::int32_t kk = model.kkfit(r);
    const std::string& form = estimates.para_form(r);
    if (form == "Cholesky") {
      for (std::int32_t i = 1; i <= model.krfit(r); ++i)
        for (std::int32_t j = i; j <= kk; ++j) {
          if (model.diagonal(r) && j > i) break;
          if (++p > estimates.nparm) return places;
          places[static_cast<std::size_t>(p)] = {r, estimates.index(j, r), i};
        }
    } else if (form == "Original" || form == "Variance") {
      for (std::int32_t i = 1; i <= kk; ++i)
        for (std::int32_t j = i; j <= kk; ++j) {
          if (model.diagonal(r) && j > i) break;
          if (++p > estimates.nparm) return places;
          places[static_cast<std::size_t>(p)] = {r, 0, 0};
        }
    }
  }
  return places;
}

}  // namespace part_penalty_internal

void addpen_likep(double& fvalue) {
  using namespace part_penalty_internal;
  const std::int32_t q = numbers.mfit, krand = numbers.krand;
  double pp = 0.0;
  base::Vec<double> ww(q * (q + 1) / 2, "ww");
  base::Vec<double> eig(q, "eig");
  base::Mat<double> hh(q, q, "hh"), vv(q, q, "vv"), lmat(q, q, "lmat");
  double es = 0.0;
  std::int32_t ineg = 0;
  const std::string& choice = penalties.penchoice;
  if (choice == "CANEIG") {
    bool all_clamped = true;
    if (krand == 0) {
      base::Mat<double> s0(q, q, "s0");
      for (std::int32_t j = 1; j <= q; ++j)
        for (std::int32_t i = 1; i <= q; ++i) s0(i, j) = plpool.sigall(i, j, 0);
      full2half(s0, ww, q, q);
      eigem(ww, eig, numbers.zero, numbers.eigzer, es, q, vv, q, ineg);
      clamp(eig, q, all_clamped);
      pp = eigen_terms(eig, q);
      // Every eigenvalue held at a bound leaves nothing for the penalty to
      // act on: it is a constant, which the run should know about.
      if (all_clamped && !plpool.caneig_constant_said) {
        plpool.caneig_constant_said = true;
        ScreenAndLog() << " Penalty \"CANEIG\": every eigenvalue of the residual matrix lies outside"
                     " the range (small, 1 - small)\n"
                     "   ... the penalty is constant at this point and does not shrink the estimates\n";
      }
    } else {
      hh.fill(0.0);
      for (std::int32_t r = 0; r <= krand; ++r)
        for (std::int32_t j = 1; j <= q; ++j)
          for (std::int32_t i = 1; i <= q; ++i) hh(i, j) += plpool.sigall(i, j, r);
      full2half(hh, ww, q, q);
      base::Mat<double> evec(q, q, "evec");
      eigem(ww, eig, numbers.zero, numbers.eigzer, es, q, evec, q, ineg);
      for (std::int32_t i = 1; i <= q; ++i)
        if (eig(i) < plpool.part_small) eig(i) = plpool.part_small;
      for (std::int32_t j = 1; j <= q; ++j) {
        const double d = 1.0 / std::sqrt(eig(j));
        for (std::int32_t i = 1; i <= q; ++i) lmat(i, j) = evec(i, j) * d;
      }
      for (std::int32_t r = 0; r <= krand; ++r) {
        for (std::int32_t j = 1; j <= q; ++j)
          for (std::int32_t i = 1; i <= q; ++i) {
            double s = 0.0;
            for (std::int32_t l = 1; l <= q; ++l) s += lmat(l, i) * plpool.sigall(l, j, r);
            hh(i, j) = s;
          }
        for (std::int32_t j = 1; j <= q; ++j)
          for (std::int32_t i = 1; i <= q; ++i) {
            double s = 0.0;
            for (std::int32_t l = 1; l <= q; ++l) s += hh(i, l) * lmat(l, j);
            vv(i, j) = s;
          }
        full2half(vv, ww, q, q);
        base::Mat<double> ev(q, q, "ev");
        eigem(ww, eig, numbers.zero, numbers.eigzer, es, q, ev, q, ineg);
        bool dummy = true;
        clamp(eig, q, dummy);
        pp += eigen_terms(eig, q);
      }
    }
  } else if (choice == "COVARM" || choice == "CORREL") {
    const base::Mat<double>& t = penalties.pentarget;
    for (std::int32_t r = 0; r <= krand; ++r) {
      const std::int32_t d = model.kkfit(r);
      hh.fill(0.0);
      for (std::int32_t j = 1; j <= q; ++j)
        for (std::int32_t i = 1; i <= q; ++i) hh(i, j) = plpool.sigall(i, j, r);
      if (choice == "CORREL") {
        base::Mat<double> cor(q, q, "cor");
        // Correlations of the leading block (variances as they were).
        for (std::int32_t i = 1; i <= d; ++i)
          for (std::int32_t j = i + 1; j <= d; ++j) {
            const double x = hh(i, i) * hh(j, j);
            if (x < numbers.zero) {
              errorlines.errl.put(1, "\"COV2COR\": Error calculating correlation matrix");
              errorlines.errl.put(2, "Variance zero or negative? " + std::to_string(i) + " " + std::to_string(j) +
                                         " " + std::to_string(hh(i, i)) + " " + std::to_string(hh(j, j)));
              write_errlines(1, 2, true);
            }
          }
        cor = hh;
        for (std::int32_t i = 1; i <= d; ++i)
          for (std::int32_t j = i + 1; j <= d; ++j) {
            cor(j, i) = hh(j, i) / std::sqrt(hh(i, i) * hh(j, j));
            cor(i, j) = cor(j, i);
          }
        for (std::int32_t i = 1; i <= d; ++i) cor(i, i) = 1.0;
        hh = cor;
      }
      base::Vec<double> w(std::max(d * (d + 1) / 2, 1), "w");
      full2half(hh, w, q, d);
      double det = 0.0;
      std::int32_t rank = 0;
      dqjxhf(w, det, numbers.zero, rank, d, false);
      // The matrix and the target are in standard units; the penalty is
      // that of the matrix in the units of the traits, D S D: log|D S D| =
      // log|S| + 2 log|D| (a correlation matrix has no unit).
      if (choice == "COVARM")
        for (std::int32_t i = 1; i <= d; ++i) det += 2.0 * std::log(row_unit(r, i));
      const double xx = trace_ahb(d, w, t);
      if (plpool.part_derivs) {
        base::Mat<double> inv(q, q, "inv");
        half2full(w, inv, q, d);
        for (std::int32_t j = 1; j <= q; ++j)
          for (std::int32_t i = 1; i <= q; ++i) {
            plpool.siginv(i, j, r) = inv(i, j);
            double s = 0.0;
            for (std::int32_t l = 1; l <= q; ++l) s += inv(i, l) * t(l, j);
            plpool.sigptarg(i, j, r) = s;
          }
      }
      pp += xx + det;
    }
  }
  fvalue += penalties.ptune * pp;
}

void get_der2sig(std::int32_t irand, std::int32_t iparm, std::int32_t jparm, std::int32_t q,
                 base::Mat<double>& vv) {
  using namespace part_penalty_internal;
  vv.fill(0.0);
  const std::string& form = estimates.para_form(irand);
  if (form == "Variance" || form == "Original") return;
  if (form == "Cholesky") {
    if (estimates.logdiagonals(irand)) {
      ScreenAndLog() << " penal 2nd der.logdiagonals\n";
      trz_notyet();
    }
    // Sigma = L L' is quadratic in the factor: the second derivative with
    // respect to elements (ki, c) and (kj, c) of one column is
    // e_ki e_kj' + e_kj e_ki'; elements of different columns or matrices
    // give zero.
    const std::vector<FactorPlace> places = factor_places();
    const FactorPlace& a = places[static_cast<std::size_t>(iparm)];
    const FactorPlace& b = places[static_cast<std::size_t>(jparm)];
    if (a.matrix != irand || b.matrix != irand || a.col != b.col) return;
    (void)q;
    vv(a.row, b.row) += 1.0;
    vv(b.row, a.row) += 1.0;
    return;
  }
  ScreenAndLog() << " getder2 " << irand << " " << form << "\n";
  stoptarsil();
}

void addpen_derivs() {
  if (penalties.penchoice != "COVARM") return;
  const std::int32_t q = numbers.mfit, n = estimates.nparm;
  const double psi = penalties.ptune;
  base::Mat<double> hh(q, q, "hh"), vv(q, q, "vv"), tt(q, q, "tt"), pt(q, q, "pt");
  // pt := P of matrix r (the traces below take the whole array), copied
  // only when r is another matrix than the last.
  std::int32_t taken = -1;  // none yet (the residual matrix is 0)
  auto take_p = [&pt, &taken, q](std::int32_t r) {
    if (r == taken) return;
    taken = r;
    for (std::int32_t j = 1; j <= q; ++j)
      for (std::int32_t i = 1; i <= q; ++i) pt(i, j) = plpool.sigptarg(i, j, r);
  };
  auto matmul = [q](const double* a, const double* b, base::Mat<double>& c) {
    for (std::int32_t j = 1; j <= q; ++j)
      for (std::int32_t i = 1; i <= q; ++i) {
        double s = 0.0;
        for (std::int32_t l = 1; l <= q; ++l) s += a[(i - 1) + q * (l - 1)] * b[(l - 1) + q * (j - 1)];
        c(i, j) = s;
      }
  };
  for (std::int32_t ip = 1; ip <= n; ++ip) {
    if (!estimates.notfixed(ip)) continue;
    const std::int32_t r = estimates.iparnos(1, ip);
    const std::int32_t c = model.kkfit(r);
    matmul(slice3(plpool.siginv, r), &plpool.der1sig(1, 1, ip), hh);
    take_p(r);
    const double xx = trace(hh, q, c), yy = two_trace(hh, pt, q, c);
    derivs.der1(ip) += psi * (xx - yy);
    for (std::int32_t j = 1; j <= q; ++j)
      for (std::int32_t i = 1; i <= q; ++i) plpool.der1sig(i, j, ip) = hh(i, j);
  }
  // Second derivatives of ln|S| + tr(S^-1 T): with H = S^-1 D and P = S^-1 T,
  //   -tr(Hi Hj) + tr(S^-1 Dij) + tr((Hi Hj + Hj Hi - S^-1 Dij) P),
  // zero for two parameters of different matrices (the penalty is a sum
  // over the matrices).
  for (std::int32_t ip = 1; ip <= n; ++ip) {
    if (!estimates.notfixed(ip)) continue;
    for (std::int32_t jp = ip; jp <= n; ++jp) {
      if (!estimates.notfixed(jp)) continue;
      const std::int32_t r = estimates.iparnos(1, jp);
      if (estimates.iparnos(1, ip) != r) continue;
      const std::int32_t c = model.kkfit(r);
      const std::int32_t ij = ihmssf(ip, jp, n);
      matmul(&plpool.der1sig(1, 1, ip), &plpool.der1sig(1, 1, jp), hh);
      const double xx = trace(hh, q, c);
      matmul(&plpool.der1sig(1, 1, jp), &plpool.der1sig(1, 1, ip), tt);
      for (std::int32_t j = 1; j <= q; ++j)
        for (std::int32_t i = 1; i <= q; ++i) hh(i, j) += tt(i, j);
      get_der2sig(r, ip, jp, q, vv);
      matmul(slice3(plpool.siginv, r), vv.data(), tt);
      const double zz = trace(tt, q, c);
      for (std::int32_t j = 1; j <= q; ++j)
        for (std::int32_t i = 1; i <= q; ++i) hh(i, j) -= tt(i, j);
      take_p(r);
      const double yy = two_trace(hh, pt, q, c);
      derivs.der2(ij) += psi * (yy - xx + zz);
    }
  }
}

}  // namespace tarsil
