// A small random regression of two traits on one data line (ANALYSIS MRR
// 2): a genetic (NRM) and a permanent environmental (IDE) regression of
// each trait on normalised Legendre polynomials of order 2 of the control
// variable dim (1..8), a residual matrix of the two traits in one class,
// the herd (four levels) fixed within each trait. Founders and their
// offspring (founders_and_offspring's pedigree); every offspring and every
// other founder has 3 or 4 records at distinct values of dim, trait 2
// missing on one line in eight. The records are drawn from the dense
// model at the truth given (residual, G1, G2 in the order of point(); the
// coefficients trait by trait, intercept then slope); the starting values
// are positive definite and apart from it.
#pragma once

#include <cmath>
#include <cstddef>
#include <set>
#include <vector>

#include "founders_and_offspring.h"
#include "lcg.h"
#include "reference/reference_cases.h"
#include "reference/reference_model.h"

namespace tarsil::testing {

inline reference::GeneratedCase two_trait_regressions(const std::vector<reference::Dense>& truth, unsigned seed,
                                                      int founders = 16, int offspring = 48) {
  using namespace reference;
  GeneratedCase g;
  Description& d = g.description;
  d.title = "two traits, two regressions each";
  d.ntraits = 2;
  d.random_regression = true;
  d.traits_on_one_line = true;
  d.control = "dim";
  d.columns = {{"animal", 0}, {"herd", 0}, {"pe", 0}, {"dim", 0}, {"y1", 0}, {"y2", 0}};
  d.trait_columns = {"y1", "y2"};
  d.missing = {-99, -99};
  d.fixed = {{"herd", "", {}}};
  RandomTerm a{"animal", Structure::nrm, {}, 2, Basis::leg};
  RandomTerm p{"pe", Structure::identity, {}, 2, Basis::leg};
  d.randoms = {a, p};
  Lcg r{seed * 977ULL + 3};
  founders_and_offspring(d.pedigree, r, founders, offspring);
  for (const PedigreeLine& l : d.pedigree) {
    if (l.sire == 0 && l.id % 2 == 0) continue;
    const int herd = 1 + static_cast<int>(r.uniform() * 4), n = 3 + static_cast<int>(r.uniform() * 2);
    std::set<int> dims;
    while (static_cast<int>(dims.size()) < n) dims.insert(1 + static_cast<int>(r.uniform() * 8));
    for (const int dim : dims) {
      const double y2 = r.uniform() < 0.125 ? -99.0 : 1.0;
      d.lines.push_back({0, {double(l.id), double(herd), double(l.id), double(dim), 1.0, y2}});
    }
  }
  d.residual = {{0, 0, from_upper(2, {1.0, 0.1, 1.0})}};
  CovarianceMatrix g1, g2;
  g1.effects = {0};
  g2.effects = {1};
  g1.value = from_upper(4, {1.0, 0.1, 0.2, 0.0, 0.5, 0.0, 0.1, 1.0, 0.1, 0.5});
  g2.value = g1.value;
  d.matrices = {g1, g2};
  g.truth = truth;
  // The records at the truth, about means ten units apart per trait.
  Reference ref(d);
  ref.set_point(truth);
  const std::vector<double> y = ref.draw(r, 0.8);
  const auto& obs = ref.observations();
  for (std::size_t i = 0; i < obs.size(); ++i)
    d.lines[static_cast<std::size_t>(obs[i].line)].values[static_cast<std::size_t>(d.column(obs[i].trait == 1 ? "y1" : "y2"))] =
        std::round((10.0 * obs[i].trait + y[i]) * 1e6) / 1e6;
  return g;
}

}  // namespace tarsil::testing
