/*
 * Lets the spline coefficients be solved in a factor form, where the equations hold theta and the
 * coefficients are b = J theta: a coefficient's part in the null space of the penalty enters
 * unchanged, and its part in the range is multiplied by the factor T in randomvars.sigs.
 * prepare_spline_factor_rows comes first and fills the shared spline_factor_rows with the null
 * projection of each set and a map from covariable equations to set, occurrence and coefficient.
 * The record functions read the current record from datavecs, split its basis values with that
 * projection and return a fit, a design row or a derivative row. After solving,
 * spline_coefficients_from_factor_form turns theta into b in place, so fits that expect theta must
 * be taken before it.
 */
#include "equations/assembly/spline_factor_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/stops.h"
#include "covariances/given_rank.h"
#include "equations/assembly/spline_structure.h"
#include "linalg/blas_lapack.h"
#include "state/datavecs.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/randomvars.h"
#include "state/ssplines.h"

namespace tarsil {

namespace {

// N N' of spline set s: the eigenvectors of its penalty P (the elements of
// its structure file) of the ncoef - rank smallest eigenvalues; into k the
// pseudo-inverse of P (the others' outer products over their eigenvalues).
std::vector<double> null_projection(std::int32_t s, std::int32_t ncoef, std::vector<double>& k) {
  const int n = ncoef;
  std::vector<double> p(static_cast<std::size_t>(n) * n, 0.0);
  double detl = 0.0;
  each_spline_element(s, detl, [&](std::int32_t a, std::int32_t b, double v, const base::RecordReader&) {
    if (a < 1 || b < 1 || a > n || b > n)
      internal_fault("spline set " + std::to_string(s) + ": an element of its structure outside its " +
                     std::to_string(n) + " coefficients");
    // Both triangles are filled, so an element may come from either one. A repeated element
    // replaces the earlier value and does not add to it; positions never delivered stay 0.
    p[static_cast<std::size_t>((b - 1) * n + (a - 1))] = v;
    p[static_cast<std::size_t>((a - 1) * n + (b - 1))] = v;
  });
  std::vector<double> w(static_cast<std::size_t>(n));
  int lwork = -1, info = 0;
  double q = 0.0;
  // With lwork = -1 this call only returns the best work size in q. The second call does the
  // decomposition, overwriting p with the eigenvectors as columns and giving w in ascending order,
  // on which the split by position below rests.
  dsyev_("V", "U", &n, p.data(), &n, w.data(), &q, &lwork, &info, 1, 1);
  lwork = std::max(1, static_cast<int>(q));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "U", &n, p.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) internal_fault("spline set " + std::to_string(s) + ": no eigenvalues of its penalty");
  // The null space is counted from the stated rank and not by testing eigenvalues against a
  // tolerance, so a null eigenvalue that rounding leaves near 1e-17 is not divided by. With 6
  // coefficients and rank 4, vectors 0 and 1 go to nn and 2 to 5 go to k.
  const std::int32_t nulls = ncoef - ssplines.bsplrank(s);
  std::vector<double> nn(static_cast<std::size_t>(n) * n, 0.0);
  k.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (std::int32_t e = 0; e < n; ++e) {
    const double* v = &p[static_cast<std::size_t>(e) * n];
    std::vector<double>& to = e < nulls ? nn : k;
    const double f = e < nulls ? 1.0 : 1.0 / w[static_cast<std::size_t>(e)];
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) to[static_cast<std::size_t>(j * n + i)] += f * v[i] * v[j];
  }
  return nn;
}

// The basis values of record i (datavecs) on the coefficients of spline
// set q of spline_factor_rows, into xs (ncoef values); returns the
// record's occurrence of the set (0: none).
std::int32_t record_values(std::int32_t i, std::size_t q, std::vector<double>& xs) {
  // A value of 0 is skipped before its set is looked up, so a record whose values for the set are
  // all 0 returns 0, as if it had none. xs is indexed by coefficient alone, so the values are
  // taken to belong to a single occurrence.
  const SplineFactorRows& f = spline_factor_rows;
  const DatavecsBlock& d = datavecs;
  xs.assign(static_cast<std::size_t>(f.sets[q].ncoef), 0.0);
  std::int32_t own = 0;
  for (std::int32_t k = 1; k <= numbers.nfr(d.ynq(i)); ++k) {
    const double x = d.xcov(k, i);
    if (x == 0.0) continue;
    const auto eq = static_cast<std::size_t>(d.icov(k, i) - mmequations.cv_minus);
    if (f.place[eq] != static_cast<std::int32_t>(q) + 1) continue;
    own = f.occurrence[eq];
    xs[static_cast<std::size_t>(f.coefficient[eq] - 1)] = x;
  }
  return own;
}

// xs split into its parts in the null space of set's penalty (xn) and in
// its range (xr).
void split_values(const SplineFactorSet& set, const std::vector<double>& xs, std::vector<double>& xn,
                  std::vector<double>& xr) {
  // xn + xr gives back xs. For two coefficients with penalty rows (1, -1) and (-1, 1), every
  // element of NN' is 0.5, so xs = (1, 0) splits into xn = (0.5, 0.5) and xr = (0.5, -0.5).
  const auto n = static_cast<std::size_t>(set.ncoef);
  xn.assign(n, 0.0);
  xr.assign(n, 0.0);
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t c = 0; c < n; ++c) xn[b] += set.null_projection[c * n + b] * xs[c];
    xr[b] = xs[b] - xn[b];
  }
}

}  // namespace

// The result is in the numbering before ordering: subtract mmequations.cv_minus for a position
// 1..lim1, or pass it through orders.ieqnew for the place in a solution vector. Here a counts from
// 1.
std::int32_t spline_coefficient_equation(std::int32_t s, std::int32_t m, std::int32_t a) {
  return mudmap.cv_start(ssplines.bsplmap(m, 1, s), ssplines.bsplmap(m, 2, s)) + a;
}

void prepare_spline_factor_rows() {
  SplineFactorRows& f = spline_factor_rows;
  f = SplineFactorRows{};
  // Leaving here keeps sets and the three maps empty. The fit and the design row index place for
  // every non-zero covariable, so they need a call that got past this line.
  if (!options.semipar || !given_point_in_factor_form()) return;
  const std::int32_t lim1 = numbers.lim1;
  f.place.assign(static_cast<std::size_t>(lim1) + 1, 0);
  f.occurrence.assign(static_cast<std::size_t>(lim1) + 1, 0);
  f.coefficient.assign(static_cast<std::size_t>(lim1) + 1, 0);
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
    if (!is_spline_effect(irand)) continue;
    SplineFactorSet set;
    set.set = model.semipno(irand);
    set.irand = irand;
    set.occurrences = ssplines.bsplnn(set.set);
    const std::int32_t c1 = ssplines.bsplmap(1, 1, set.set), t1 = ssplines.bsplmap(1, 2, set.set);
    // The count is taken from the first occurrence and used for all of them. For example, nreg =
    // -6 with nreg0 = 1 gives 6 coefficients, and with nreg0 = 0 it gives 7.
    set.ncoef = std::abs(model.nreg(c1, t1)) - model.nreg0(c1, t1) + 1;
    // Occurrences index the rows and columns of randomvars.sigs for this effect, so their number
    // must equal the order of that matrix.
    if (set.occurrences != model.krfit(irand))
      internal_fault("spline set " + std::to_string(set.set) + ": " + std::to_string(set.occurrences) +
                     " occurrences for a matrix of order " + std::to_string(model.krfit(irand)));
    set.null_projection = null_projection(set.set, set.ncoef, set.structure);
    f.sets.push_back(std::move(set));
    // Counted from 1, so that 0 in place can mean a covariable outside the spline sets. From here
    // on the set is read through f.sets.back(), since the local one has been moved from.
    const auto place = static_cast<std::int32_t>(f.sets.size());
    for (std::int32_t m = 1; m <= f.sets.back().occurrences; ++m)
      for (std::int32_t a = 1; a <= f.sets.back().ncoef; ++a) {
        const std::int32_t eq = spline_coefficient_equation(f.sets.back().set, m, a) - mmequations.cv_minus;
        if (eq < 1 || eq > lim1) internal_fault("spline coefficient outside the covariables' equations");
        f.place[static_cast<std::size_t>(eq)] = place;
        f.occurrence[static_cast<std::size_t>(eq)] = m;
        f.coefficient[static_cast<std::size_t>(eq)] = a;
      }
  }
}

// Needs theta in s, indexed by ordered equation number. It gives the same sum as the row of
// covariables_design_in_factor_form times theta.
double covariables_fit_in_factor_form(std::int32_t i, const base::Vec<double>& s) {
  const SplineFactorRows& f = spline_factor_rows;
  const DatavecsBlock& d = datavecs;
  const std::int32_t cvm = mmequations.cv_minus;
  auto solution = [&](std::int32_t q) {
    const std::int32_t e = orders.ieqnew(q);
    // An equation left out by the ordering has number 0 and counts as a solution of 0.
    return e > 0 ? s(e) : 0.0;
  };
  double fit = 0.0;
  for (std::int32_t k = 1; k <= numbers.nfr(d.ynq(i)); ++k) {
    const double x = d.xcov(k, i);
    // Spline covariables are passed over here because the loop over the sets adds them in their
    // split form; taking them here too would count them twice.
    if (x != 0.0 && f.place[static_cast<std::size_t>(d.icov(k, i) - cvm)] == 0) fit += x * solution(d.icov(k, i));
  }
  std::vector<double> xs, xn, xr;
  for (std::size_t q = 0; q < f.sets.size(); ++q) {
    const std::int32_t own = record_values(i, q, xs);
    if (own == 0) continue;
    const SplineFactorSet& set = f.sets[q];
    split_values(set, xs, xn, xr);
    for (std::int32_t a = 1; a <= set.ncoef; ++a) {
      const auto b = static_cast<std::size_t>(a - 1);
      // The null-space part meets only the record's own occurrence, while the range part below
      // meets every occurrence through row own of T.
      fit += xn[b] * solution(spline_coefficient_equation(set.set, own, a));
      if (xr[b] == 0.0) continue;
      for (std::int32_t m = 1; m <= set.occurrences; ++m)
        fit += randomvars.sigs(own, m, set.irand) * xr[b] * solution(spline_coefficient_equation(set.set, m, a));
    }
  }
  return fit;
}

// The equations in out are positions 1..lim1, ordinary covariables first and then set by set; they
// are not sorted.
void covariables_design_in_factor_form(std::int32_t i, std::vector<std::pair<std::int32_t, double>>& out) {
  out.clear();
  const SplineFactorRows& f = spline_factor_rows;
  const DatavecsBlock& d = datavecs;
  const std::int32_t cvm = mmequations.cv_minus;
  for (std::int32_t k = 1; k <= numbers.nfr(d.ynq(i)); ++k) {
    const double x = d.xcov(k, i);
    const std::int32_t eq = d.icov(k, i) - cvm;
    if (x != 0.0 && f.place[static_cast<std::size_t>(eq)] == 0) out.emplace_back(eq, x);
  }
  std::vector<double> xs, xn, xr;
  for (std::size_t q = 0; q < f.sets.size(); ++q) {
    const std::int32_t own = record_values(i, q, xs);
    if (own == 0) continue;
    const SplineFactorSet& set = f.sets[q];
    split_values(set, xs, xn, xr);
    for (std::int32_t a = 1; a <= set.ncoef; ++a) {
      const auto b = static_cast<std::size_t>(a - 1);
      for (std::int32_t m = 1; m <= set.occurrences; ++m) {
        // With xn = xr = 0.5 and T(own, own) = 2, the own occurrence gets 0.5 * 2 + 0.5 = 1.5.
        // Another occurrence m with T(own, m) = 0.3 gets 0.15, so a record can have elements in
        // equations of occurrences it does not belong to.
        double v = xr[b] == 0.0 ? 0.0 : xr[b] * randomvars.sigs(own, m, set.irand);
        if (m == own) v += xn[b];
        if (v != 0.0) out.emplace_back(spline_coefficient_equation(set.set, m, a) - cvm, v);
      }
    }
  }
}

// dt(t, m) supplies the derivative of T(t, m). The null-space part and the ordinary covariables do
// not depend on T, so only xr enters and out stays empty for a record without values in a set of
// irand.
void spline_design_derivative(std::int32_t i, std::int32_t irand,
                              const std::function<double(std::int32_t, std::int32_t)>& dt,
                              std::vector<std::pair<std::int32_t, double>>& out) {
  out.clear();
  const SplineFactorRows& f = spline_factor_rows;
  std::vector<double> xs, xn, xr;
  for (std::size_t q = 0; q < f.sets.size(); ++q) {
    const SplineFactorSet& set = f.sets[q];
    if (set.irand != irand) continue;
    const std::int32_t own = record_values(i, q, xs);
    if (own == 0) continue;
    split_values(set, xs, xn, xr);
    for (std::int32_t m = 1; m <= set.occurrences; ++m) {
      const double t = dt(own, m);
      if (t == 0.0) continue;
      for (std::int32_t a = 1; a <= set.ncoef; ++a) {
        const double v = t * xr[static_cast<std::size_t>(a - 1)];
        if (v != 0.0) out.emplace_back(spline_coefficient_equation(set.set, m, a) - mmequations.cv_minus, v);
      }
    }
  }
}

void spline_coefficients_from_factor_form(base::Vec<double>& sol, base::Vec<double>* pev,
                                          const std::function<bool(std::int32_t, std::int32_t, double&)>& element) {
  // Marks that sol now holds b. A second call would multiply by J again.
  spline_factor_rows.coefficients_taken = true;
  for (const SplineFactorSet& set : spline_factor_rows.sets) {
    const std::int32_t n = set.ncoef, occ = set.occurrences, size = n * occ;
    // The equations after ordering of (occurrence m, coefficient a), at
    // (m - 1) n + a - 1; 0 where an equation is left out.
    std::vector<std::int32_t> eq(static_cast<std::size_t>(size));
    std::vector<double> theta(static_cast<std::size_t>(size), 0.0);
    for (std::int32_t m = 1; m <= occ; ++m)
      for (std::int32_t a = 1; a <= n; ++a) {
        const auto at = static_cast<std::size_t>((m - 1) * n + a - 1);
        eq[at] = orders.ieqnew(spline_coefficient_equation(set.set, m, a));
        // theta is copied out first because each b needs the theta of all occurrences, and sol is
        // overwritten below.
        theta[at] = eq[at] > 0 ? sol(eq[at]) : 0.0;
      }
    // J[(t, a), (m, c)] = [t = m] NN'(a, c) + T(t, m) ([a = c] - NN'(a, c)).
    std::vector<double> j(static_cast<std::size_t>(size) * size, 0.0);
    for (std::int32_t t = 1; t <= occ; ++t)
      for (std::int32_t a = 1; a <= n; ++a)
        for (std::int32_t m = 1; m <= occ; ++m)
          for (std::int32_t c = 1; c <= n; ++c) {
            const double nn = set.null_projection[static_cast<std::size_t>((c - 1) * n + a - 1)];
            const double tm = randomvars.sigs(t, m, set.irand);
            const std::size_t row = static_cast<std::size_t>((t - 1) * n + a - 1);
            const std::size_t col = static_cast<std::size_t>((m - 1) * n + c - 1);
            // J is stored by rows. With NN'(a, c) = 0.5, a diagonal element with T = 2 is 0.5 + 2
            // * 0.5 = 1.5; one with t != m, a != c and T = 0.3 is 0.3 * (0 - 0.5) = -0.15.
            j[row * static_cast<std::size_t>(size) + col] = (t == m ? nn : 0.0) + tm * ((a == c ? 1.0 : 0.0) - nn);
          }
    std::vector<double> b(static_cast<std::size_t>(size), 0.0);
    for (std::size_t r = 0; r < b.size(); ++r)
      for (std::size_t c = 0; c < b.size(); ++c) b[r] += j[r * b.size() + c] * theta[c];
    std::vector<double> var;
    if (pev != nullptr) {
      std::vector<double> ci(static_cast<std::size_t>(size) * size, 0.0);
      bool held = true;
      for (std::size_t r = 0; r < b.size() && held; ++r)
        for (std::size_t c = 0; c <= r && held; ++c) {
          double x = 0.0;
          // element supplies x for a pair of ordered equations and returns false when it cannot.
          // One such pair ends the collection, and var then stays 0 for the whole set. Pairs with
          // a left-out equation are not asked for and count as 0.
          if (eq[r] > 0 && eq[c] > 0) held = element(eq[r], eq[c], x);
          ci[r * b.size() + c] = ci[c * b.size() + r] = x;
        }
      var.assign(b.size(), 0.0);
      // Only the diagonal of J C J' is formed, C being the matrix in ci. The off-diagonal elements
      // of C are needed because each b mixes several thetas.
      for (std::size_t r = 0; r < b.size() && held; ++r)
        for (std::size_t c = 0; c < b.size(); ++c)
          for (std::size_t e = 0; e < b.size(); ++e)
            var[r] += j[r * b.size() + c] * ci[c * b.size() + e] * j[r * b.size() + e];
    }
    for (std::size_t r = 0; r < b.size(); ++r) {
      // A left-out equation has no position in sol or pev, so its b is not stored.
      if (eq[r] < 1) continue;
      sol(eq[r]) = b[r];
      if (pev != nullptr) (*pev)(eq[r]) = var[r];
    }
  }
}

}  // namespace tarsil
