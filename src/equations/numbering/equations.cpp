// Equation numbering and the fixed-effect equations set to zero.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>

#include "equations/assembly/spline_structure.h"
#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/numbering/equation_nos.h"
#include "equations/recoding/recodedata.h"
#include "services/trzroutines.h"
#include "state/equation_limits.h"
#include "state/errorlines.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/singlestep.h"
#include "state/snp_analyses.h"

namespace tarsil {

namespace equations {

bool report_lines() { return options.details || (options.verbose && options.setup_only); }

// The limit stop: the total needed exceeds the limit.
[[noreturn]] void too_many_equations(std::int64_t limit, std::int64_t needed) {
  errorlines.errl.put(1, "Max. no. of equations allowed in mixed model exceeded!");
  errorlines.errl.put(2, "Current limit is               : " + std::to_string(limit));
  errorlines.errl.put(3, "Number required for analysis is: " + std::to_string(needed));
  write_errlines(1, 3, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached: write_errlines stops the run
}

std::int64_t equation_limit() {
  return options.solvitonly ? max_equations_solvit : max_equations;
}

// Advances the running counter by n equations; a counter that would leave
// the 4-byte range is beyond every limit.
void advance(std::int32_t& neq, std::int64_t n) {
  const std::int64_t next = std::int64_t{neq} + n;
  if (next > std::numeric_limits<std::int32_t>::max())
    too_many_equations(equation_limit(), next);
  neq = static_cast<std::int32_t>(next);
}

std::string name_of(const std::string& s) { return std::string(base::trim_right(s)); }

// Fixed-effect and covariable report line.
void effect_line(std::int32_t iq, std::int32_t j, const std::string& name, std::int32_t first,
                 std::int32_t last) {
  static const base::Format f("(1x,a12,2i2,2x,a,t44,a4,i10,a4,i10)");
  std::cout << f("EquationNos:", iq, j, name_of(name), "From", first, "  To", last);
}

// Level number of a ZER code of fixed effect j of trait iq; 0 when it is
// not a level (with preprocessed data the code itself, within the levels).
std::int32_t zer_level(std::int32_t code, std::int32_t j, std::int32_t iq) {
  const std::int32_t nlev = levels.fx_nlev(j, iq);
  if (options.datpreproc) return (code >= 1 && code <= nlev) ? code : 0;
  return find_level(levels.fx_codes, nlev, j, iq, code);
}

void zero_line(std::string_view text, std::int32_t iq, std::int32_t j, std::int32_t count,
               std::int32_t eq) {
  // The name runs from column 4 + len(text) + 5 and is cut before column 44.
  std::string name = name_of(model.fixed(j, iq));
  const std::size_t start = 4 + text.size() + 4;  // columns before the name
  if (start + name.size() > 43) name.resize(start < 43 ? 43 - start : 0);
  static const base::Format f("(4x,a,i2,2x,a,t44,i3,2x,a6,i9)");
  std::cout << f(text, iq, name, count, " EqNo.", eq);
}

void append_zero(base::Vec<std::int32_t>& list, std::int32_t& count, std::int32_t eq) {
  if (count + 1 > mmequations.mmfix) throw ProgrammedStop("too many fixed dependencies");
  count += 1;
  list(count) = eq;
}

}  // namespace equations

void update_fx_start(std::int32_t j, std::int32_t iq, std::int32_t& neq,
                     base::Mat<std::int32_t>& fx_start) {
  fx_start(j, iq) = neq;
  equations::advance(neq, levels.fx_nlev(j, iq));
  if (equations::report_lines())
    equations::effect_line(iq, j, model.fixed(j, iq), fx_start(j, iq) + 1, neq);
}

std::int32_t update_cv_start(std::int32_t j, std::int32_t iq, std::int32_t& neq,
                             base::Mat<std::int32_t>& cv_start) {
  if (mudmap.cv_start11 < 0) mudmap.cv_start11 = neq;
  cv_start(j, iq) = neq;
  std::int32_t nlev = 1, ie = 0;
  get_cvnest_lev(j, iq, nlev, ie);
  const std::int64_t c =
      std::int64_t{model.nreg(j, iq) - model.nreg0(j, iq) + 1} * std::int64_t{nlev};
  equations::advance(neq, c);
  if (equations::report_lines())
    equations::effect_line(iq, j, model.covar(j, iq), cv_start(j, iq) + 1, neq);
  return static_cast<std::int32_t>(c);
}

void update_rn_start(std::int32_t k, std::int32_t nfit, std::int32_t& neq,
                     base::Vec<std::int32_t>& rn_start) {
  rn_start(k) = neq;
  // The random coefficients of a penalised spline are the covariable's own
  // equations: the effect has none of its own.
  if (is_spline_effect(k)) return;
  equations::advance(neq, std::int64_t{levels.rn_nlev(k, 1)} * nfit);
  if (equations::report_lines()) {
    static const base::Format f("(1x,a12,i4,2x,a,t44,a4,i10,a4,i10)");
    std::cout << f("EquationNos:", k, equations::name_of(model.krandom(k)), "From",
                   rn_start(k) + 1, "  To", neq);
  }
}

void get_cvnest_lev(std::int32_t j, std::int32_t iq, std::int32_t& nlev, std::int32_t& ie) {
  nlev = 1;
  ie = 0;
  if (!mudmap.cv_nested(j, iq)) return;
  ie = mudmap.cv_nesteffno(j, iq);
  if (ie > 0)
    nlev = levels.fx_nlev(ie, iq);
  else if (ie < 0)
    nlev = levels.ex_nlev(-ie, iq);
}

void order_fixeff(std::int32_t nfix, std::int32_t iq, std::int32_t length,
                  base::Vec<std::int32_t>& ind, base::Vec<std::int32_t>& jnd) {
  (void)iq;
  (void)length;
  for (std::int32_t k = 1; k <= nfix; ++k) {
    ind(k) = k;
    jnd(k) = k;
  }
}

void zero_out_fix(std::int32_t nfix, std::int32_t iq, const base::Mat<std::int32_t>& fx_start,
                  base::Vec<std::int32_t>& list, std::int32_t& count) {
  const std::int32_t first = model.mean(iq) ? 1 : 2;
  for (std::int32_t i = first; i <= nfix; ++i) {
    equations::append_zero(list, count, fx_start(i, iq) + 1);
    if (options.verbose) equations::zero_line("Zero out: 1st level ", iq, i, count, list(count));
  }
  for (std::int32_t n = 1; n <= mmequations.naddzer; ++n) {
    if (mmequations.iaddzer(2, n) != iq) continue;
    for (std::int32_t j = 1; j <= nfix; ++j) {
      if (!base::same_text(model.fixed(j, iq), mmequations.addzername(n))) continue;
      const std::int32_t code = mmequations.iaddzer(1, n);
      const std::int32_t level = equations::zer_level(code, j, iq);
      if (level == 0) not_found(code, j, iq, 2, levels.fx_nlev(j, iq));
      const std::int32_t eq = fx_start(j, iq) + level;
      bool listed = false;
      for (std::int32_t m = 1; m <= count && !listed; ++m) listed = list(m) == eq;
      if (listed) break;
      equations::append_zero(list, count, eq);
      if (options.verbose) equations::zero_line("Zero out: additional ", iq, j, count, eq);
    }
  }
}

void equation_nos() {
  const std::int32_t nq = numbers.nq;
  const std::int32_t krand = numbers.krand;
  if (geneticgroups.gengroups) {
    // The effect of the groups has no data column: its levels are the
    // groups, and each is known by its number.
    const std::int32_t g = geneticgroups.krndggrp, ng = geneticgroups.nggroups;
    levels.rn_nlev(g, 1) = ng;
    if (levels.rn_codes.allocated() && levels.rn_codes.extent(1) >= ng && levels.rn_codes.extent(2) >= g)
      for (std::int32_t l = 1; l <= ng; ++l) levels.rn_codes(l, g, 1) = l;
  }

  mmequations.mmfix = (numbers.mfix + 20) * nq + 499;
  try {
    mudmap.fx_start.allocate(1, numbers.mfix, 1, nq);
    mudmap.cv_start.allocate(1, numbers.mcov, 1, nq);
    mudmap.rn_start.allocate(1, krand);
    mmequations.ieqzero.allocate(1, mmequations.mmfix);
    mmequations.neq_mean.allocate(1, nq);
  } catch (const ProgrammedStop&) {
    internal_fault("alloc start");
  }
  mudmap.fx_start.fill(0);
  mudmap.cv_start.fill(-1);
  mudmap.rn_start.fill(0);
  mmequations.neq_mean.fill(0);
  std::int32_t neq = 0;
  mmequations.nzero = 0;
  mudmap.cv_start11 = -9;
  mmequations.cv_minus = 0;

  // Covariables: SNP effects first. Each numbering counts the equations of
  // each trait's covariables afresh (an estimation that sets its equations
  // up again in the same run numbers them twice).
  numbers.n2fr.fill(0);
  if (options.snipit) {
    for (std::int32_t i = 1; i <= snp_analyses.nqtl; ++i)
      for (std::int32_t iq = 1; iq <= nq; ++iq)
        numbers.n2fr(iq) += update_cv_start(snp_analyses.qtleff(iq, i), iq, neq, mudmap.cv_start);
  }
  for (std::int32_t iq = 1; iq <= nq; ++iq)
    for (std::int32_t j = 1; j <= numbers.ncov(iq); ++j)
      if (mudmap.cv_start(j, iq) < 0) numbers.n2fr(iq) += update_cv_start(j, iq, neq, mudmap.cv_start);
  mmequations.neq_cov = neq;

  // Fixed effects, with the equations set to zero by rule and by name.
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    const std::int32_t jq = options.equal_model ? 1 : iq;
    for (std::int32_t j = 1; j <= numbers.nfix(jq); ++j)
      update_fx_start(j, iq, neq, mudmap.fx_start);
    zero_out_fix(numbers.nfix(jq), iq, mudmap.fx_start, mmequations.ieqzero, mmequations.nzero);
  }
  mmequations.neq_fix = neq - mmequations.neq_cov;

  // Random effects: identity effects, the others, the marker effect last.
  const std::int32_t mark = singlestep.krndmark;
  for (std::int32_t k = 1; k <= krand; ++k)
    if (base::same_text(model.kovrnd(k), "IDE") && k != mark)
      update_rn_start(k, model.krfit(k), neq, mudmap.rn_start);
  for (std::int32_t k = 1; k <= krand; ++k)
    if (!base::same_text(model.kovrnd(k), "IDE") && !base::same_text(model.kovrnd(k), "PEQ") &&
        k != mark)
      update_rn_start(k, model.krfit(k), neq, mudmap.rn_start);
  if (mark > 0) {
    std::cout << base::list_line("marker effects last", mark);
    update_rn_start(mark, model.krfit(mark), neq, mudmap.rn_start);
  }
  mmequations.neq_rnd = neq - mmequations.neq_cov - mmequations.neq_fix;
  mmequations.neqns = mmequations.neq_cov + mmequations.neq_fix + mmequations.neq_rnd;

  // One equation per trait with an overall mean, after all others.
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    if (!model.mean(iq)) continue;
    equations::advance(mmequations.neqns, 1);
    mmequations.neq_mean(iq) = mmequations.neqns;
    if (equations::report_lines()) {
      static const base::Format f("(1x,a12,i2,4x,a4,t44,a4,i8,a4,i8)");
      std::cout << f("EquationNos:", iq, "Mean", "From", mmequations.neqns, "  To",
                     mmequations.neqns);
    }
  }

  std::int64_t lim1 = 0;
  for (std::int32_t iq = 1; iq <= nq; ++iq) lim1 += numbers.n2fr(iq);
  numbers.lim1 = static_cast<std::int32_t>(lim1);  // at most neq_cov

  if (options.details)
    std::cout << base::list_line(mmequations.neqns, mmequations.neq_rnd, mmequations.neq_fix,
                                 mmequations.neq_cov, "lim1", numbers.lim1);

  // A variance among the levels of an effect with a single level cannot be
  // estimated: refuse the model rather than report the start as converged.
  if (!options.bluponly && !options.solvitonly)
    for (std::int32_t k = 1; k <= krand; ++k) {
      if (base::same_text(model.kovrnd(k), "PEQ") || levels.rn_nlev(k, 1) >= 2 || is_spline_effect(k)) continue;
      errorlines.errl.set(1, "***** Error : random effect \"" + std::string(base::trim_right(model.krandom(k))) +
                                 "\" has " + std::to_string(levels.rn_nlev(k, 1)) + " level(s)");
      errorlines.errl.set(2, "      A random effect needs two or more levels: fit it as fixed or drop it");
      write_errlines(1, 2, true);
    }

  if (mmequations.neqns > equations::equation_limit())
    equations::too_many_equations(equations::equation_limit(), mmequations.neqns);

  if (options.details) trz_pause();
}

}  // namespace tarsil
