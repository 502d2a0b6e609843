// The combinations of explicit genetic groups that the fixed effects absorb,
// for groups that act as fixed effects.
#include "equations/numbering/group_dependencies.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "equations/numbering/lsqfixed.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil::lsqfixed {

namespace {

// Every parameter of matrix k is held at its value.
bool matrix_held(std::int32_t k) {
  const auto& held = fixparameters.fixcovparm;
  const auto& nos = estimates.iparnos;
  if (!held.allocated() || !nos.allocated()) return false;
  bool any = false;
  for (std::int32_t p = 1; p <= estimates.nparm && p <= held.ubound() && p <= nos.ubound(2); ++p) {
    if (nos(1, p) != k) continue;
    if (!held(p)) return false;
    any = true;
  }
  return any;
}

// The smallest eigenvalue of matrix k (model.cov, in standard units: in the
// units of its rows' traits).
double smallest_scaled_variance(std::int32_t k) {
  const std::int32_t q = model.kkfit(k);
  if (q < 1) return 0.0;
  std::vector<double> a(static_cast<std::size_t>(q) * q, 0.0);
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j) {
      double v = 0.0;
      if (model.diagonal(k))
        v = i == j ? model.cov(i, k) : 0.0;
      else
        v = model.cov(ihmssf(i, j, q), k);
      a[static_cast<std::size_t>(i - 1) * q + (j - 1)] = a[static_cast<std::size_t>(j - 1) * q + (i - 1)] = v;
    }
  int n = q, info = 0, lwork = 64 * q + 64;
  std::vector<double> w(static_cast<std::size_t>(q)), work(static_cast<std::size_t>(lwork));
  dsyev_("N", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  return info == 0 ? w.front() : 0.0;
}

}  // namespace

std::int32_t group_rows() {
  const GeneticgroupsBlock& gg = geneticgroups;
  if (!gg.gengroups || options.principal || options.randreg || options.skiplsq) return 0;
  const std::int32_t g = gg.krndggrp;
  if (g < 1 || g > numbers.krand || gg.nggroups < 1 || !mudmap.rn_start.allocated()) return 0;
  if (!(matrix_held(g) || options.bluponly || options.loglikeonly)) return 0;
  if (!(smallest_scaled_variance(g) >= groups_as_fixed)) return 0;
  return gg.nggroups * model.krfit(g);
}

std::int32_t group_row(std::int32_t g, std::int32_t k) {
  return (g - 1) * model.krfit(geneticgroups.krndggrp) + k;
}

void take_group_block(const std::vector<double>& m, const std::vector<double>& d0) {
  GeneticgroupsBlock& gg = geneticgroups;
  gg.absorbed_rows.deallocate();
  gg.absorbed_k.deallocate();
  const auto n = static_cast<std::int32_t>(d0.size());
  auto at = [&](std::int32_t a, std::int32_t b) { return m[static_cast<std::size_t>(b - 1) * n + (a - 1)]; };
  // Elimination in the order of the rows: the factor of the rows kept
  // (by rows, over the kept ones), and for each row left out the
  // combination it completes, 1 on its row.
  std::vector<std::int32_t> kept, out;
  std::vector<std::vector<double>> l;  // l[i][j], j <= i, over kept rows
  std::vector<std::vector<double>> combos;
  for (std::int32_t a = 1; a <= n; ++a) {
    const auto nk = kept.size();
    std::vector<double> z(nk);
    for (std::size_t i = 0; i < nk; ++i) {
      double s = at(kept[i], a);
      for (std::size_t j = 0; j < i; ++j) s -= l[i][j] * z[j];
      z[i] = s / l[i][i];
    }
    double pivot = at(a, a);
    for (const double x : z) pivot -= x * x;
    if (pivot < group_pivot_rounding * d0[static_cast<std::size_t>(a - 1)] || !(d0[static_cast<std::size_t>(a - 1)] > 0.0)) {
      // x = L'^-1 z: the row is sum x_i row_i of the kept rows.
      std::vector<double> x(nk);
      for (std::size_t i = nk; i-- > 0;) {
        double s = z[i];
        for (std::size_t j = i + 1; j < nk; ++j) s -= l[j][i] * x[j];
        x[i] = s / l[i][i];
      }
      std::vector<double> k(static_cast<std::size_t>(n), 0.0);
      k[static_cast<std::size_t>(a - 1)] = 1.0;
      for (std::size_t i = 0; i < nk; ++i) k[static_cast<std::size_t>(kept[i] - 1)] = -x[i];
      combos.push_back(std::move(k));
      out.push_back(a);
      continue;
    }
    z.push_back(std::sqrt(pivot));
    l.push_back(std::move(z));
    kept.push_back(a);
  }
  if (out.empty()) return;
  const auto d = static_cast<std::int32_t>(out.size());
  gg.absorbed_rows.allocate(1, d);
  gg.absorbed_k.allocate(1, n, 1, d);
  const std::int32_t r = gg.krndggrp, f = model.krfit(r);
  std::string list;
  for (std::int32_t c = 1; c <= d; ++c) {
    const std::int32_t a = out[static_cast<std::size_t>(c - 1)];
    gg.absorbed_rows(c) = a;
    for (std::int32_t i = 1; i <= n; ++i) gg.absorbed_k(i, c) = combos[static_cast<std::size_t>(c - 1)][static_cast<std::size_t>(i - 1)];
    if (mmequations.nzero + 1 > mmequations.mmfix) increase_ieqzero();
    mmequations.ieqzero(++mmequations.nzero) = mudmap.rn_start(r) + a;
    list += (list.empty() ? "" : ", ") + std::string("group ") + std::to_string((a - 1) / f + 1);
    if (f > 1) list += " (trait " + std::to_string((a - 1) % f + 1) + ")";
  }
  ScreenAndLog() << " Genetic groups \"" << base::trim_right(model.krandom(r)) << "\": the fixed effects absorb " << d
                 << (d == 1 ? " combination" : " combinations")
                 << " of the groups (the proportions sum to fixed levels, as for groups of every unknown parent)\n"
                 << " -> set to zero as a level of a fixed effect: " << list
                 << "; log L takes the part of the groups' variance in closed form\n";
}

}  // namespace tarsil::lsqfixed
