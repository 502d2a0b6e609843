// Canonical eigenvalues that meet under the penalty on their order
// statistics: their groups, the steps that move a group as one, and the
// test whether a group gains by parting.
#include "estimation/maximisers/caneig_ties.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/text.h"
#include "covariances/covparams.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/maximisers/ai_reml.h"
#include "estimation/step_rules/free_parameters.h"
#include "estimation/maximisers/jacobians.h"
#include "linalg/qjroutines.h"
#include "penalties/orderstats.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil {

namespace {

// Place of element (r, j) of the transformation of the canonical
// decomposition in the parameter vector.
std::int32_t tt_at(std::int32_t r, std::int32_t j) {
  const std::int32_t q = numbers.mfit;
  return estimates.npreres + q + (j - 1) * q + r;
}

// Slot (1..mfit) of an eigenvalue parameter.
std::int32_t slot_of(std::int32_t p) { return p - estimates.npreres; }

// The derivatives of the unpenalised log L by the eigenvalues of the point
// last evaluated: those of the penalised log L (der1) plus the share of
// the penalty, whose term of rank r moves -2 log L by tuning factor x
// scale x its slope.
std::vector<double> unpenalised_slopes() {
  const PenaltiesBlock& pe = penalties;
  const std::int32_t q = numbers.mfit;
  const base::Vec<std::int32_t> rank = caneig_ranks(pe.caneig, q);
  const double c = 0.5 * pe.ptune * pe.penscale;
  std::vector<double> a(static_cast<std::size_t>(q) + 1, 0.0);
  for (std::int32_t i = 1; i <= q; ++i)
    a[static_cast<std::size_t>(i)] =
        derivs.der1(estimates.npreres + i) +
        c * betaords_slope(pe.caneig(i), rank(i), q, pe.lambda_low, pe.lambda_upp, numbers.caneig_margin,
                            caneig_lower_margin());
  return a;
}

// Evaluates x with its first derivatives and average information, carried
// to the parameter scale; returns its log L.
double evaluate_with_derivatives(base::Vec<double>& x) {
  likelihoods.lcall = 0;
  double m2 = 0.0, logl = 0.0;
  loglike(x, estimates.nparm, m2, logl, 1);
  ai_reml_internal::form_derivatives(1, true);
  jacob_var2chol(false, aireml_terms.myjacob);
  return logl;
}

}  // namespace

bool caneig_kinks() {
  const PenaltiesBlock& pe = penalties;
  return options.penalize && pe.ptune > 0.0 && numbers.mfit >= 2 && numbers.krand >= 1 &&
         base::same_text(pe.penchoice, "CANEIG") && base::same_text(pe.pen_form, "BETAORDS") &&
         base::same_text(pe.can_form, "ORIGINAL") && estimates.para_form.allocated() &&
         base::same_text(estimates.para_form(1), "CanonDec");
}

double caneig_meeting_distance() {
  return std::max(1e-3 * (penalties.lambda_upp - penalties.lambda_low), caneig_equal);
}

CaneigGroups caneig_groups(const base::Vec<double>& x, double tol) {
  CaneigGroups groups;
  if (!caneig_kinks()) return groups;
  const std::int32_t q = numbers.mfit, p0 = estimates.npreres;
  std::vector<std::pair<double, std::int32_t>> by_value;
  for (std::int32_t i = 1; i <= q; ++i) by_value.emplace_back(x(p0 + i), p0 + i);
  std::stable_sort(by_value.begin(), by_value.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::int32_t> run{by_value[0].second};
  for (std::size_t k = 1; k <= by_value.size(); ++k) {
    if (k < by_value.size() && by_value[k - 1].first - by_value[k].first <= tol) {
      run.push_back(by_value[k].second);
      continue;
    }
    if (run.size() >= 2) groups.push_back(run);
    if (k < by_value.size()) run = {by_value[k].second};
  }
  return groups;
}

void join_groups(base::Vec<double>& x, const CaneigGroups& groups) {
  for (const auto& g : groups) {
    double mean = 0.0;
    for (std::int32_t p : g) mean += x(p);
    mean /= static_cast<double>(g.size());
    for (std::int32_t p : g) x(p) = mean;
  }
}

std::int32_t tie_group_steps(std::int32_t nparm, const CaneigGroups& groups, FreeParameters& free) {
  DerivsBlock& d = derivs;
  untie_steps();
  if (!d.tied_to.allocated() || d.tied_to.size() < nparm) d.tied_to.assign(1, std::max(nparm, 1), 0);
  for (const auto& g : groups) {
    bool held = false;
    for (std::int32_t p : g) held = held || free.held(p);
    if (held) continue;
    for (std::size_t k = 1; k < g.size(); ++k) {
      free.held(g[k]) = true;
      d.tied_to(g[k]) = g[0];
      ++d.ntied;
    }
  }
  if (d.ntied > 0) free.renumber();
  return d.ntied;
}

double cut_at_meeting(const base::Vec<double>& x, const base::Vec<double>& step, base::Vec<double>& xnew) {
  if (!caneig_kinks()) return 1.0;
  const std::int32_t q = numbers.mfit, p0 = estimates.npreres;
  std::vector<std::int32_t> order;
  for (std::int32_t i = 1; i <= q; ++i) order.push_back(p0 + i);
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return x(a) > x(b); });
  // The first meeting of two neighbours in order that stand apart.
  double first = 1.0;
  std::int32_t upper = 0, lower = 0;
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::int32_t a = order[k - 1], b = order[k];
    const double gap = x(a) - x(b), closing = step(b) - step(a);
    if (!(gap > 0.0) || !(closing > 0.0)) continue;
    const double at = gap / closing;
    if (at < first) {
      first = at;
      upper = a;
      lower = b;
    }
  }
  if (upper == 0) return 1.0;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) xnew(i) = x(i) + first * step(i);
  const double meet = 0.5 * (xnew(upper) + xnew(lower));
  xnew(upper) = xnew(lower) = meet;
  return first;
}

void untie_steps() {
  if (derivs.tied_to.allocated()) derivs.tied_to.fill(0);
  derivs.ntied = 0;
}

CaneigParting best_parting(base::Vec<double>& x, const CaneigGroups& groups, double& logl) {
  const PenaltiesBlock& pe = penalties;
  const std::int32_t q = numbers.mfit, nparm = estimates.nparm;
  CaneigParting best;
  logl = evaluate_with_derivatives(x);
  if (groups.empty()) return best;

  // What the point gives: the slopes of the unpenalised log L by the
  // eigenvalues and the average information.
  const std::vector<double> a = unpenalised_slopes();
  const base::Vec<double> der2 = derivs.der2;
  std::vector<base::Mat<double>> mats;
  for (const auto& g : groups) {
    const auto m = static_cast<std::int32_t>(g.size());
    base::Mat<double> mg(m, m, "parting derivatives");
    for (std::int32_t j = 1; j <= m; ++j) mg(j, j) = a[static_cast<std::size_t>(slot_of(g[j - 1]))];
    mats.push_back(mg);
  }

  // Turning the columns j and k of a group by 45 degrees makes the slope of
  // column j (M_jj + M_kk) / 2 + M_jk. Rounds of pairs without a common
  // column, over all groups at once.
  struct Pair {
    std::size_t group;
    std::int32_t j, k;
  };
  std::vector<std::vector<Pair>> rounds;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const auto m = static_cast<std::int32_t>(groups[gi].size());
    for (std::int32_t j = 1; j <= m; ++j)
      for (std::int32_t k = j + 1; k <= m; ++k) {
        const auto free_of = [&](const std::vector<Pair>& r) {
          for (const Pair& p : r)
            if (p.group == gi && (p.j == j || p.k == j || p.j == k || p.k == k)) return false;
          return true;
        };
        auto it = std::find_if(rounds.begin(), rounds.end(), free_of);
        if (it == rounds.end()) it = rounds.insert(rounds.end(), std::vector<Pair>{});
        it->push_back({gi, j, k});
      }
  }
  const double h = std::sqrt(0.5);
  for (const auto& round : rounds) {
    base::Vec<double> y = x;
    for (const Pair& p : round) {
      const std::int32_t sj = slot_of(groups[p.group][static_cast<std::size_t>(p.j - 1)]);
      const std::int32_t sk = slot_of(groups[p.group][static_cast<std::size_t>(p.k - 1)]);
      for (std::int32_t r = 1; r <= q; ++r) {
        const double tj = x(tt_at(r, sj)), tk = x(tt_at(r, sk));
        y(tt_at(r, sj)) = h * (tj + tk);
        y(tt_at(r, sk)) = h * (tk - tj);
      }
    }
    evaluate_with_derivatives(y);
    const std::vector<double> turned = unpenalised_slopes();
    for (const Pair& p : round) {
      base::Mat<double>& mg = mats[p.group];
      const std::int32_t sj = slot_of(groups[p.group][static_cast<std::size_t>(p.j - 1)]);
      mg(p.j, p.k) = mg(p.k, p.j) = turned[static_cast<std::size_t>(sj)] - 0.5 * (mg(p.j, p.j) + mg(p.k, p.k));
    }
  }

  // Per group: the eigenvalues e (largest first) of its matrix are the
  // slopes along its turned columns. Parting the k largest from the others
  // by t (1 - k/m) up and t k/m down gives the ranks of the group, r0 on,
  // to the columns in that order, and log L the slope
  //   V_k = sum_{j<=k} (e_j - b_j) - k/m sum_j (e_j - b_j),
  // b_j the share of the penalty's term of rank r0 + j - 1. No parting
  // gains when every V_k is at most 0. The slope of a term is linear in
  // its rank, so that the b_j of consecutive ranks differ by one constant:
  // V_k takes b only through those differences (a change of all b_j by
  // the same amount cancels in it), and does not depend on r0, the place
  // of the group among the eigenvalues. The b_j are taken at ranks 1 to m.
  const double c = 0.5 * pe.ptune * pe.penscale;
  const double lo = pe.ceig_min + 0.1 * caneig_lower_margin(), hi = pe.ceig_max - 0.1 * numbers.caneig_margin;
  double best_gain = 0.0;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const auto& g = groups[gi];
    const auto m = static_cast<std::int32_t>(g.size());
    base::Vec<double> half(m * (m + 1) / 2, "parting half");
    for (std::int32_t j = 1; j <= m; ++j)
      for (std::int32_t k = j; k <= m; ++k) half(ihmssf(j, k, m)) = mats[gi](j, k);
    base::Vec<double> e(m, "parting slopes");
    base::Mat<double> w(m, m, "parting columns");
    double sum = 0.0;
    std::int32_t ineg = 0;
    eigem(half, e, numbers.zero, -1e300, sum, m, w, m, ineg);
    const double v = x(g[0]);
    std::vector<double> b(static_cast<std::size_t>(m) + 1);
    double eb = 0.0;
    for (std::int32_t j = 1; j <= m; ++j) {
      b[static_cast<std::size_t>(j)] = c * betaords_slope(v, j, q, pe.lambda_low, pe.lambda_upp, numbers.caneig_margin,
                            caneig_lower_margin());
      eb += e(j) - b[static_cast<std::size_t>(j)];
    }
    // The room for the parting: the neighbouring eigenvalues outside the
    // group and the bounds.
    double above = hi, below = lo;
    for (std::int32_t i = 1; i <= q; ++i) {
      if (std::find(g.begin(), g.end(), estimates.npreres + i) != g.end()) continue;
      const double l = x(estimates.npreres + i);
      if (l > v) above = std::min(above, l);
      if (l < v) below = std::max(below, l);
    }
    double head = 0.0;
    for (std::int32_t k = 1; k < m; ++k) {
      head += e(k) - b[static_cast<std::size_t>(k)];
      const double frac = static_cast<double>(k) / m;
      const double slope = head - frac * eb;
      if (!(slope > 0.0)) continue;
      // The move per unit of t in the turned columns, and its curvature
      // from the average information of the eigenvalues turned the same way.
      std::vector<double> d(static_cast<std::size_t>(m) + 1);
      for (std::int32_t j = 1; j <= m; ++j) d[static_cast<std::size_t>(j)] = j <= k ? 1.0 - frac : -frac;
      double kappa = 0.0;
      for (std::int32_t i = 1; i <= m; ++i)
        for (std::int32_t l = 1; l <= m; ++l) {
          double hil = 0.0;
          for (std::int32_t r = 1; r <= m; ++r)
            for (std::int32_t s = 1; s <= m; ++s)
              hil += w(r, i) * w(s, l) * der2(ihmssf(g[static_cast<std::size_t>(r - 1)], g[static_cast<std::size_t>(s - 1)], nparm));
          kappa += d[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(l)] * hil;
        }
      const double reach = std::max(0.0, 0.5 * std::min((above - v) / (1.0 - frac), (v - below) / frac));
      const double t = kappa > 0.0 ? std::min(slope / kappa, reach) : reach;
      const double gain = slope * t - 0.5 * std::max(kappa, 0.0) * t * t;
      if (!(gain > best_gain)) continue;
      best_gain = gain;
      best.slope = slope;
      best.curvature = kappa;
      best.reach = reach;
      best.turned = x;
      best.move.assign(1, std::max(nparm, 1), 0.0);
      for (std::int32_t j = 1; j <= m; ++j) {
        const std::int32_t sj = slot_of(g[static_cast<std::size_t>(j - 1)]);
        for (std::int32_t r = 1; r <= q; ++r) {
          double s = 0.0;
          for (std::int32_t l = 1; l <= m; ++l) s += x(tt_at(r, slot_of(g[static_cast<std::size_t>(l - 1)]))) * w(l, j);
          best.turned(tt_at(r, sj)) = s;
        }
        best.move(g[static_cast<std::size_t>(j - 1)]) = d[static_cast<std::size_t>(j)];
      }
    }
  }
  return best;
}

}  // namespace tarsil

namespace tarsil {

bool part_met_eigenvalues(base::Vec<double>& x, const CaneigGroups& groups, double crit) {
  double here = 0.0;
  const CaneigParting part = best_parting(x, groups, here);
  if (!(part.slope > 0.0) || !(part.reach > 0.0)) return false;
  // Along the parting log L rises from here with the slope found; a
  // quadratic through that slope and each point evaluated gives the next
  // step and the rise it can still reach.
  double t = part.curvature > 0.0 ? std::min(part.slope / part.curvature, part.reach) : part.reach;
  const std::int32_t n = estimates.nparm;
  base::Vec<double> y = part.turned;
  for (std::int32_t trial = 1; trial <= 8 && t > 0.0; ++trial) {
    for (std::int32_t i = 1; i <= n; ++i) y(i) = part.turned(i) + t * part.move(i);
    likelihoods.lcall = 0;
    double m2 = 0.0, there = 0.0;
    loglike(y, n, m2, there, 0);
    if (there > here + crit) return true;
    if (!(there > -1e35)) {
      t *= 0.5;
      continue;
    }
    const double kappa = 2.0 * (here + part.slope * t - there) / (t * t);
    if (!(kappa > 0.0)) return false;
    if (part.slope * part.slope / (2.0 * kappa) <= crit) return false;
    const double next = std::min(part.slope / kappa, part.reach);
    if (std::abs(next - t) <= 1e-3 * t) return false;
    t = next;
  }
  return false;
}

}  // namespace tarsil
