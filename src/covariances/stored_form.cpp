// The parameters of a point taken to the parameterisation of a stored
// information matrix.
#include "covariances/stored_form.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/pivot_limit.h"
#include "linalg/pivoted_cholesky.h"
#include "state/combinations.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil {

namespace {

bool is_peq(std::int32_t m) { return m >= 1 && residualvars.peq_model && m == residualvars.krndpeq; }
bool diag_of(std::int32_t m) { return model.diagonal.allocated() && model.diagonal(m); }
bool by_factor(std::string_view word) {
  return base::same_text(word, "Cholesky") || base::same_text(word, "Variance");
}
std::int32_t steps_of(std::int32_t m) { return m == 0 ? std::max(model.rr_resteps, 1) : 1; }

}  // namespace

std::vector<std::int32_t> matrices_in_parameter_order() {
  std::vector<std::int32_t> order{0};
  if (residualvars.peq_model && residualvars.krndpeq >= 1 && residualvars.krndpeq <= numbers.krand)
    order.push_back(residualvars.krndpeq);
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (!is_peq(k)) order.push_back(k);
  return order;
}

std::vector<StoredForm> forms_held() {
  std::vector<StoredForm> forms;
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    StoredForm f;
    f.word = std::string(base::trim_right(estimates.para_form(k)));
    f.logs = estimates.logdiagonals(k);
    for (std::int32_t r = 1; r <= static_cast<std::int32_t>(estimates.index.rows()); ++r)
      f.index.push_back(estimates.index(static_cast<std::int32_t>(estimates.index.lbound(1)) + r - 1, k));
    forms.push_back(std::move(f));
  }
  return forms;
}

bool parameters_as_stored(const std::vector<StoredForm>& forms, base::Vec<double>& par, std::string& why) {
  auto& e = estimates;
  for (std::int32_t m : matrices_in_parameter_order()) {
    const StoredForm& f = forms[static_cast<std::size_t>(m)];
    const std::string name = m == 0 ? std::string("the residual matrix") : "the matrix of random effect " + std::to_string(m);
    // "Cholesky" and "Variance" both take the elements of the factor as
    // the parameters (their derivatives are formed otherwise): the
    // estimation in the equations of the factors (given_rank.h) writes the
    // one, --best sets up the other.
    if (!base::same_text(f.word, e.para_form(m)) && !(by_factor(f.word) && by_factor(e.para_form(m)))) {
      why = "the information matrix is for " + name + " as \"" + f.word + "\", this run has \"" +
            std::string(base::trim_right(e.para_form(m))) + "\"";
      return false;
    }
    if (!by_factor(f.word)) continue;
    const std::int32_t q = model.kkfit(m);
    bool same_order = static_cast<std::int32_t>(f.index.size()) >= q;
    for (std::int32_t i = 1; same_order && i <= q; ++i)
      same_order = f.index[static_cast<std::size_t>(i - 1)] == e.index(i, m);
    if (same_order && f.logs == static_cast<bool>(e.logdiagonals(m))) continue;
    if (same_order) {
      // The same factor, its diagonals on the other scale; the elements of
      // a column at zero 0.
      e.logdiagonals(m) = f.logs;
      for (std::int32_t p = 1; p <= e.nparm; ++p) {
        if (e.iparnos(1, p) != m) continue;
        const bool zero = parameter_at_zero(p);
        const double v = zero ? 0.0 : e.parlogs(p) ? std::exp(par(p)) : par(p);
        e.parlogs(p) = f.logs && !zero && e.iparnos(2, p) == e.iparnos(3, p);
        if (e.parlogs(p) && !(v > 0.0)) {
          why = "the factor of " + name + " has a diagonal of " + std::to_string(v) +
                ", which the information matrix takes on the log scale";
          return false;
        }
        par(p) = e.parlogs(p) ? std::log(v) : v;
      }
      continue;
    }
    const bool plain = !is_peq(m) && steps_of(m) == 1 && !(m == 0 && options.randreg && combinations.rrmecovs0) &&
                       !common_variance(m) && static_cast<std::int32_t>(f.index.size()) >= q;
    std::vector<bool> seen(static_cast<std::size_t>(q) + 1, false);
    for (std::int32_t i = 1; plain && i <= q; ++i) {
      const std::int32_t r = f.index[static_cast<std::size_t>(i - 1)];
      if (r < 1 || r > q || seen[static_cast<std::size_t>(r)]) {
        why = "the pivot order of " + name + " in the information matrix is not a permutation";
        return false;
      }
      seen[static_cast<std::size_t>(r)] = true;
    }
    if (!plain) {
      why = "the information matrix is for another pivot order or scale of the factor of " + name;
      return false;
    }
    // The covariance matrix of the best point, L L'.
    base::Mat<double> l(q, q, "factor of the best point"), sig(q, q, "matrix of the best point");
    l.fill(0.0);
    for (std::int32_t p = 1; p <= e.nparm; ++p) {
      if (e.iparnos(1, p) != m) continue;
      const std::int32_t a = e.iparnos(2, p), b = e.iparnos(3, p);
      const double v = e.parlogs(p) ? std::exp(par(p)) : par(p);
      if (diag_of(m))
        l(a, a) = v;
      else
        l(e.index(b, m), a) = v;
    }
    for (std::int32_t j = 1; j <= q; ++j)
      for (std::int32_t i = 1; i <= q; ++i) {
        double sum = 0.0;
        for (std::int32_t k = 1; k <= q; ++k) sum += l(i, k) * l(j, k);
        sig(i, j) = sum;
      }
    // Its factor in the stored pivot order: M M' = sig(index, index), the
    // first columns up to the rank fitted.
    auto at = [&](std::int32_t i) { return f.index[static_cast<std::size_t>(i - 1)]; };
    const std::int32_t rank = diag_of(m) ? q : model.krfit(m);
    base::Mat<double> w = sig;  // factorised in place, lower triangle
    if (diag_of(m))
      for (std::int32_t j = 1; j <= q; ++j)
        for (std::int32_t i = 1; i <= q; ++i)
          if (i != j) w(i, j) = 0.0;
    RowOrder order(std::vector<std::int32_t>(f.index.begin(), f.index.begin() + q));
    auto elem = lower_triangle(w);
    auto positive = [](std::int32_t, std::int32_t, double d) -> std::optional<double> {
      if (!(d > 0.0)) return std::nullopt;
      return d;
    };
    // A matrix that its estimation took to a rank below that fitted (its
    // columns at zero held at exactly 0 by the conversion of the point, or
    // its rows at zero marked where the point is taken at that rank): the
    // columns past that rank in the stored order are at zero, 0 whole.
    const std::int32_t zero_columns = diag_of(m) ? 0 : columns_at_zero(m);
    const std::int32_t taken = pivoted_cholesky(elem, order, q, rank - zero_columns, false, positive);
    if (taken < rank - zero_columns) {
      why = "the factor of " + name + " has no positive pivot " + std::to_string(taken + 1) + " in the stored order";
      return false;
    }
    base::Mat<double> mm(q, q, "factor in the stored order");
    mm.fill(0.0);
    for (std::int32_t a = 1; a <= std::min(rank, taken); ++a)
      for (std::int32_t b = a; b <= q; ++b) mm(b, a) = elem(at(b), at(a));
    for (std::int32_t i = 1; i <= q; ++i) e.index(i, m) = at(i);
    e.logdiagonals(m) = f.logs;
    for (std::int32_t p = 1; p <= e.nparm; ++p) {
      if (e.iparnos(1, p) != m) continue;
      const std::int32_t a = e.iparnos(2, p), b = e.iparnos(3, p);
      const double v = diag_of(m) ? mm(a, a) : mm(b, a);
      if (!diag_of(m) && a > taken) {
        e.parlogs(p) = false;
        if (e.at_zero.allocated()) e.at_zero(p) = true;
        par(p) = 0.0;
        continue;
      }
      if (e.at_zero.allocated()) e.at_zero(p) = false;
      e.parlogs(p) = f.logs && a == b;
      par(p) = e.parlogs(p) ? std::log(v) : v;
    }
  }
  return true;
}

void mark_stored_rows_at_zero() {
  auto& e = estimates;
  if (e.nparm < 1 || !e.iparnos.allocated() || !e.parvec.allocated()) return;
  if (!e.at_zero.allocated() || e.at_zero.lbound() != 1 || e.at_zero.ubound() < e.nparm) {
    e.at_zero.deallocate();
    e.at_zero.allocate(1, e.nparm);
  }
  e.at_zero.fill(false);
  const auto& held = fixparameters.fixedrand;
  for (std::int32_t p = 1; p <= e.nparm; ++p) {
    const std::int32_t m = e.iparnos(1, p), a = e.iparnos(2, p);
    if (m < 1 || m > numbers.krand || a != e.iparnos(3, p) || model.krfit(m) < model.kkfit(m)) continue;
    if (held.allocated() && m >= held.lbound() && m <= held.ubound() && held(m)) continue;
    const std::string_view word = base::trim_right(e.para_form(m));
    if (!base::same_text(word, "Cholesky") && !base::same_text(word, "Variance")) continue;
    const bool logs = e.parlogs.allocated() && e.parlogs(p);
    const double pivot = logs ? std::exp(2.0 * e.parvec(p)) : e.parvec(p) * e.parvec(p);
    if (!(pivot < zero_pivot_threshold(m, parameter_row(p)))) continue;
    // Every element of its column: the diagonal and those below it.
    for (std::int32_t c = 1; c <= e.nparm; ++c)
      if (e.iparnos(1, c) == m && e.iparnos(2, c) == a && e.iparnos(4, c) == e.iparnos(4, p)) e.at_zero(c) = true;
  }
}

}  // namespace tarsil
