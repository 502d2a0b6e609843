// Residual (and random-effect) covariance models for the tests of the
// covariance inverses, with reference results formed here from the
// definitions: the record-level matrices, their inverses and log
// determinants by LAPACK, and central differences of the inverses.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../linalg/dense_reference.h"
#include "covmodel_fixture.h"
#include "covariances/residualcovs.h"
#include "state/combinations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/randomvars.h"
#include "state/residualvars.h"

namespace tarsil::testing {

using dense_reference::Square;

// Lower Cholesky factor of a positive definite matrix (plain algorithm).
inline Square cholesky_lower(const Square& a) {
  Square l(a.n);
  for (int j = 0; j < a.n; ++j) {
    double d = a(j, j);
    for (int k = 0; k < j; ++k) d -= l(j, k) * l(j, k);
    l(j, j) = std::sqrt(d);
    for (int i = j + 1; i < a.n; ++i) {
      double s = a(i, j);
      for (int k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / l(j, j);
    }
  }
  return l;
}

inline Square symmetric(int n, std::vector<double> upper_by_rows) {
  Square a(n);
  std::size_t k = 0;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) a(i, j) = a(j, i) = upper_by_rows[k++];
  return a;
}

class ResidualTest : public CovModelTest {
 protected:
  void SetUp() override {
    CovModelTest::SetUp();
    reset();
  }
  void reset() {
    CovModelTest::reset();
    randomvars = RandomvarsBlock{};
  }

  // nq traits, residual matrix 0 and random effects of the given orders
  // (orders[0] = nq), every word the same.
  void make_residual_model(std::vector<std::int32_t> orders, const std::string& word) {
    const std::int32_t nq = orders[0];
    make_model(orders, nq);
    for (auto& w : estimates.para_form) w = word;
    model.identity.assign(0, numbers.krand, false);
    model.trait.assign(1, nq, "");
    for (std::int32_t t = 1; t <= nq; ++t) model.trait(t) = "trait" + std::to_string(t);
    model.krandom.assign(0, numbers.krand, "effect");
    model.krandom(0) = "residual";
    model.kqrun.allocate(1, 2 * nq, 0, numbers.krand + 2);
    model.kqrun.fill(0);
    for (std::int32_t k = 0; k <= numbers.krand; ++k)
      for (std::int32_t t = 1; t <= model.kkfit(k); ++t) model.kqrun(t, k) = t;
    numbers.nq_repeats = 0;
  }

  // Trait combinations: records per trait of each, and its subjects.
  void set_combinations(std::vector<std::vector<std::int32_t>> counts, std::int32_t mobx) {
    const std::int32_t nq = numbers.nq;
    combinations.ncombi = static_cast<std::int32_t>(counts.size());
    combinations.nqcombi.allocate(nq, combinations.ncombi);
    combinations.nncombi.allocate(combinations.ncombi);
    numbers.mobs = 0;
    for (std::int32_t c = 1; c <= combinations.ncombi; ++c) {
      std::int32_t nobs = 0;
      for (std::int32_t t = 1; t <= nq; ++t) {
        combinations.nqcombi(t, c) = counts[static_cast<std::size_t>(c - 1)][static_cast<std::size_t>(t - 1)];
        nobs += combinations.nqcombi(t, c);
        numbers.mxobs(t) = std::max(numbers.mxobs(t), combinations.nqcombi(t, c));
      }
      combinations.nncombi(c) = 10 + c;
      numbers.mobs = std::max(numbers.mobs, nobs);
    }
    numbers.mobx = mobx;
  }

  // The parameter counts of the residual block (nres parameters, npeq of
  // a PEQ effect) and of the whole vector.
  void set_counts(std::int32_t nres, std::int32_t npeq, std::int32_t nparm,
                  std::int32_t nrderivs = -1) {
    estimates.nrparm1 = nres;
    estimates.nrparm2 = npeq;
    estimates.nrparm = nres + npeq;
    estimates.nrderivs = estimates.nrdend = nrderivs < 0 ? nres + npeq : nrderivs;
    estimates.ngdstrt = estimates.nrparm;
    estimates.ngdend = nparm;
    make_parameters(nparm);
  }

  // The residual covariance matrix of the records of combination c, by
  // its definition, from the trait-level matrices e (temporary) and p
  // (permanent) and the rule for records of different traits.
  static Square record_matrix(const std::vector<std::int32_t>& counts, const Square& e,
                              const Square& p, const std::string& code,
                              const std::vector<std::int32_t>& times = {}) {
    struct Rec { int trait, pos; };
    std::vector<Rec> recs;
    for (int t = 0; t < static_cast<int>(counts.size()); ++t)
      for (int k = 0; k < counts[static_cast<std::size_t>(t)]; ++k) recs.push_back({t, k});
    const int n = static_cast<int>(recs.size());
    Square r(n);
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) {
        const int s = recs[a].trait, t = recs[b].trait;
        double x = 0;
        if (a == b) {
          x = e(s, s) + p(s, s);
        } else if (s == t) {
          x = p(s, s);
        } else if (code == "XXXXXXX") {
          x = e(s, t);
        } else if (code == "INDESCR") {
          x = e(s, t) + p(s, t);
        } else if (code == "ALIGNED") {
          x = recs[a].pos == recs[b].pos ? e(s, t) + p(s, t) : p(s, t);
        } else if (code == "TSELECT") {
          x = times[a] == times[b] ? e(s, t) + p(s, t) : p(s, t);
        }
        r(a, b) = x;
      }
    return r;
  }

  std::vector<std::int32_t> counts_of(std::int32_t c) const {
    std::vector<std::int32_t> v;
    for (std::int32_t t = 1; t <= numbers.nq; ++t) v.push_back(combinations.nqcombi(t, c));
    return v;
  }

  static Square block_of(const CombinationSlabs<double>& a, std::int32_t s, std::int32_t c) {
    const int n = a.order(c);
    Square m(n);
    const double* p = a.block(s, c);
    for (int k = 0; k < n * n; ++k) m.v[static_cast<std::size_t>(k)] = p[k];
    return m;
  }
  static Square block_of(const CombinationSlabs<double, false>& a, std::int32_t s,
                         std::int32_t c) {
    const int n = a.order(c);
    Square m(n);
    const double* p = a.block(s, c);
    for (int k = 0; k < n * n; ++k) m.v[static_cast<std::size_t>(k)] = p[k];
    return m;
  }
  static Square leading(const base::Mat<double>& a, int n) {
    return dense_reference::from_mat(a, n);
  }

  // rinverse at parameters x; the outcome's stop text, if any.
  Outcome run_rinverse(const std::vector<double>& x, std::int32_t iopt, bool& invalid) {
    for (std::size_t k = 0; k < x.size(); ++k)
      estimates.parvec(static_cast<std::int32_t>(k) + 1) = x[k];
    return capture([&] { rinverse(estimates.parvec, estimates.nparm, iopt, invalid); });
  }
};

}  // namespace tarsil::testing
