// A small model for the tests of equation numbering and the least-squares
// pass: the state blocks that model mapping and the first data scan fill,
// set by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/errorlines.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/singlestep.h"
#include "state/snp_analyses.h"
#include "state/solutions.h"

namespace tarsil::testing {

// Turns short descriptions of traits and random effects into the global state that equation
// numbering reads. A test clears the blocks with reset_equation_state, describes the model through
// set_model, appends any extra zeroed levels with add_zer, runs the numbering and reads the
// outcome with zero_list. The order matters, because set_model restarts the list that add_zer
// extends. Effects, traits and levels are numbered from 1 in the state, while the describing
// vectors count from 0.
struct EqFixed {
  std::string name;
  std::vector<std::int32_t> codes;  // ascending level codes
};
struct EqCovar {
  std::string name;
  std::int32_t nreg = 1, nreg0 = 1;
  std::int32_t nested_in = 0;  // fixed effect k > 0, extra effect -k, 0 none
};
struct EqTrait {
  bool mean = true;
  std::vector<EqFixed> fixed;
  std::vector<EqCovar> covs;
  // Level counts of the extra effects; a covariable with nested_in = -k refers to entry k, counted
  // from 1.
  std::vector<std::int32_t> extra_levels = {};
};
struct EqRandom {
  std::string name;
  std::string option;  // "NRM", "IDE", "PEQ", ...
  std::int32_t nlev = 0;
  std::int32_t krfit = 1;
};

// Batch mode is switched on last, since replacing the options block would otherwise discard it.
inline void reset_equation_state() {
  numbers = NumbersBlock{};
  model = ModelBlock{};
  levels = LevelsBlock{};
  mudmap = MudmapBlock{};
  mmequations = MmequationsBlock{};
  options = OptionsBlock{};
  geneticgroups = GeneticgroupsBlock{};
  singlestep = SinglestepBlock{};
  snp_analyses = SnpAnalysesBlock{};
  solutions = SolutionsBlock{};
  linked_list = LinkedListBlock{};
  errorlines = ErrorlinesBlock{};
  options.batchrun = true;
}

// Traits may differ in their numbers of effects, so a first pass finds the maxima that size the
// shared arrays and a second fills them. For traits with fixed-effect level counts {2, 3} and {3},
// mfix is 2 and mlev is 3; the unused slot of trait 2 keeps a level count of 0.
inline void set_model(const std::vector<EqTrait>& traits, const std::vector<EqRandom>& randoms) {
  const auto nq = static_cast<std::int32_t>(traits.size());
  const auto krand = static_cast<std::int32_t>(randoms.size());
  numbers.nq = nq;
  numbers.krand = krand;
  numbers.mfix = 0;
  numbers.mcov = 0;
  std::int32_t mlev = 1, mext = 0;
  for (const auto& t : traits) {
    numbers.mfix = std::max<std::int32_t>(numbers.mfix, static_cast<std::int32_t>(t.fixed.size()));
    numbers.mcov = std::max<std::int32_t>(numbers.mcov, static_cast<std::int32_t>(t.covs.size()));
    mext = std::max<std::int32_t>(mext, static_cast<std::int32_t>(t.extra_levels.size()));
    for (const auto& f : t.fixed) mlev = std::max<std::int32_t>(mlev, static_cast<std::int32_t>(f.codes.size()));
  }
  // Array extents are at least 1 even for a model without fixed effects or covariables, while mfix
  // and mcov themselves stay 0.
  const std::int32_t mf = std::max(numbers.mfix, 1), mc = std::max(numbers.mcov, 1);
  numbers.nfix.assign(1, nq, 0);
  numbers.ncov.assign(1, nq, 0);
  numbers.n2fr.assign(1, nq, 0);
  numbers.nfr.assign(1, nq, 0);
  model.mean.assign(1, nq, false);
  model.nreg.assign(mc, nq, 0);
  model.nreg0.assign(mc, nq, 0);
  mudmap.cv_nested.assign(mc, nq, false);
  mudmap.cv_nesteffno.assign(mc, nq, 0);
  levels.fx_nlev.assign(mf, nq, 0);
  // Codes are written only up to each effect's own level count, so entries past fx_nlev(j, q)
  // carry no meaning.
  levels.fx_codes.allocate(mlev, mf, nq);
  levels.ex_nlev.assign(std::max(mext, 1), nq, 0);
  for (std::int32_t q = 1; q <= nq; ++q) {
    const EqTrait& t = traits[static_cast<std::size_t>(q - 1)];
    model.mean(q) = t.mean;
    numbers.nfix(q) = static_cast<std::int32_t>(t.fixed.size());
    numbers.ncov(q) = static_cast<std::int32_t>(t.covs.size());
    for (std::int32_t j = 1; j <= numbers.nfix(q); ++j) {
      const EqFixed& f = t.fixed[static_cast<std::size_t>(j - 1)];
      model.fixed(j, q) = f.name;
      levels.fx_nlev(j, q) = static_cast<std::int32_t>(f.codes.size());
      for (std::size_t l = 0; l < f.codes.size(); ++l)
        levels.fx_codes(static_cast<std::int32_t>(l + 1), j, q) = f.codes[l];
    }
    for (std::size_t e = 0; e < t.extra_levels.size(); ++e)
      levels.ex_nlev(static_cast<std::int32_t>(e + 1), q) = t.extra_levels[e];
    for (std::int32_t j = 1; j <= numbers.ncov(q); ++j) {
      const EqCovar& c = t.covs[static_cast<std::size_t>(j - 1)];
      model.covar(j, q) = c.name;
      model.nreg(j, q) = c.nreg;
      model.nreg0(j, q) = c.nreg0;
      // Either sign counts as nested; the sign is kept in cv_nesteffno to tell a fixed effect from
      // an extra one.
      mudmap.cv_nested(j, q) = c.nested_in != 0;
      mudmap.cv_nesteffno(j, q) = c.nested_in;
    }
  }
  // Names and fit orders have an element 0 that is left blank or zero; the random effects occupy 1
  // to krand.
  model.krandom.assign(0, krand, std::string(20, ' '));
  model.krfit.assign(0, krand, 0);
  model.kovrnd.assign(1, std::max(krand, 1), "   ");
  levels.rn_nlev.assign(std::max(krand, 1), 1, 0);
  for (std::int32_t k = 1; k <= krand; ++k) {
    const EqRandom& r = randoms[static_cast<std::size_t>(k - 1)];
    model.krandom(k) = r.name;
    model.kovrnd(k) = r.option;
    model.krfit(k) = r.krfit;
    levels.rn_nlev(k, 1) = r.nlev;
  }
  // Empties the list of additional zeroed levels and gives it room for 499 entries.
  mmequations.naddzer = 0;
  mmequations.addzername.assign(1, 499, std::string(20, ' '));
  mmequations.iaddzer.assign(2, 499, 0);
}

// Needs set_model first, which allocates the arrays. Neither the name nor the trait is checked
// here, so tests can enter unknown effects, absent traits and duplicates.
inline void add_zer(const std::string& name, std::int32_t code, std::int32_t trait) {
  const std::int32_t n = ++mmequations.naddzer;
  mmequations.addzername(n) = name;
  mmequations.iaddzer(1, n) = code;
  mmequations.iaddzer(2, n) = trait;
}

// Returns the first nzero entries in stored order, unsorted, so comparisons also check the order
// in which equations were listed.
inline std::vector<std::int32_t> zero_list() {
  std::vector<std::int32_t> v;
  for (std::int32_t i = 1; i <= mmequations.nzero; ++i) v.push_back(mmequations.ieqzero(i));
  return v;
}

}  // namespace tarsil::testing
