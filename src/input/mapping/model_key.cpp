// The key of the model as the parameter file gives it: what tells the best
// point of one analysis from that of another in runs that read no data.
#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/array.h"
#include "base/checksum.h"
#include "base/text.h"
#include "input/mapping/model2mudmap.h"
#include "state/combinations.h"
#include "state/datafile.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace model_key_internal {

// A whole array: its bounds and every element (texts without their
// trailing blanks); an array not allocated counts as such.
template <class T>
void add_values(base::Checksum& h, const base::Vec<T>& v) {
  h.add(static_cast<std::int32_t>(v.allocated()));
  if (!v.allocated()) return;
  h.add(static_cast<std::int64_t>(v.lbound()));
  h.add(static_cast<std::int64_t>(v.ubound()));
  for (base::index_t i = v.lbound(); i <= v.ubound(); ++i) {
    if constexpr (std::is_same_v<T, std::string>)
      h.add_text(base::trim_right(v(i)));
    else
      h.add(v(i));
  }
}

template <class T>
void add_values(base::Checksum& h, const base::Mat<T>& m) {
  h.add(static_cast<std::int32_t>(m.allocated()));
  if (!m.allocated()) return;
  for (int d = 1; d <= 2; ++d) {
    h.add(static_cast<std::int64_t>(m.lbound(d)));
    h.add(static_cast<std::int64_t>(m.ubound(d)));
  }
  for (base::index_t j = m.lbound(2); j <= m.ubound(2); ++j)
    for (base::index_t i = m.lbound(1); i <= m.ubound(1); ++i) {
      if constexpr (std::is_same_v<T, std::string>)
        h.add_text(base::trim_right(m(i, j)));
      else
        h.add(m(i, j));
    }
}

void add_flag(base::Checksum& h, bool b) { h.add(static_cast<std::int32_t>(b)); }

// The levels of the ZEROOUT block as a set (in any order of its lines):
// trait, the fixed effect's place among the trait's fixed effects (its
// column is in the key already), the code.
void add_zeroed_levels(base::Checksum& h) {
  const MmequationsBlock& m = mmequations;
  if (m.naddzer < 1 || !m.addzername.allocated() || !m.iaddzer.allocated()) return;
  std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>> levels;
  for (std::int32_t n = 1; n <= m.naddzer; ++n) {
    const std::int32_t q = m.iaddzer(2, n);
    std::int32_t effect = 0;
    for (std::int32_t j = 1; q >= 1 && q <= numbers.nq && j <= numbers.nfix(q); ++j)
      if (base::trim_right(model.fixed(j, q)) == base::trim_right(m.addzername(n))) effect = j;
    levels.emplace_back(q, effect, m.iaddzer(1, n));
  }
  std::sort(levels.begin(), levels.end());
  h.add_text("levels set to zero");
  h.add(static_cast<std::int32_t>(levels.size()));
  for (const auto& [q, effect, code] : levels) {
    h.add(q);
    h.add(effect);
    h.add(code);
  }
}

}  // namespace model_key_internal

std::uint64_t model_key() {
  using model_key_internal::add_flag;
  using model_key_internal::add_values;
  // Raised when what the key holds changes, so that a key of an earlier
  // build is not taken for one of this.
  constexpr std::int32_t key_rules = 1;
  base::Checksum h;
  h.add(key_rules);
  // The analysis and its traits: the data columns each term is read from
  // (not the names the parameter file gives them), the missing-value codes,
  // the trait codes of the data file and the records a random regression
  // takes.
  h.add(model.anal_type);
  h.add(numbers.nq);
  h.add(numbers.krand);
  for (const base::Vec<std::int32_t>* v : {&numbers.nrand, &numbers.nfix, &numbers.ncov, &numbers.next,
                                            &numbers.nmeta, &numbers.nsemip, &numbers.nfxx})
    add_values(h, *v);
  add_values(h, model.mean);
  add_values(h, mudmap.tr_dcolno);
  add_values(h, mudmap.subject);
  add_values(h, datafile.missvalue);
  add_flag(h, datafile.renumber_iq);
  if (datafile.renumber_iq) add_values(h, datafile.iq_newno);
  add_flag(h, options.limit_rrc);
  if (options.limit_rrc) {
    h.add(datafile.rrc_minval);
    h.add(datafile.rrc_maxval);
  }
  // Fixed effects, covariables and their bases, extra effects, control
  // variables, the time and social-group columns.
  add_values(h, mudmap.fx_dcolno);
  add_values(h, mudmap.fx_dcolno2);
  add_values(h, mudmap.fx_interact);
  add_values(h, mudmap.cv_dcolno);
  add_values(h, mudmap.cv_type);
  add_values(h, mudmap.cv_nested);
  add_values(h, mudmap.cv_nestcolno);
  add_values(h, mudmap.cv_nesteffno);
  add_values(h, model.covzer);
  add_values(h, model.nreg);
  add_values(h, model.nreg0);
  add_values(h, model.covdegree);
  add_values(h, mudmap.ex_dcolno);
  add_values(h, mudmap.mm_dcolno);
  add_values(h, mudmap.peq_dcolno);
  add_values(h, mudmap.sg_dcolno);
  // Random effects: their columns, covariance options, orders of fit and
  // bases, and the covariance matrices they are numbered against.
  add_values(h, mudmap.rn_dcolno);
  add_values(h, mudmap.miss_iq);
  add_values(h, model.covrand);
  add_values(h, model.kfitrnd);
  add_values(h, model.irtype);
  add_values(h, model.spldegree);
  add_values(h, model.irmeta);
  add_values(h, model.kkmeta);
  add_values(h, model.rrtype);
  add_values(h, model.rrdegree);
  add_values(h, model.ksfit);
  add_values(h, model.kzfit);
  add_values(h, model.kranno);
  add_values(h, model.nranno);
  add_values(h, model.kranno2);
  add_values(h, model.nranno2);
  add_values(h, model.kovrnd);
  add_values(h, model.ksigam);
  add_values(h, model.semiprnd);
  add_values(h, model.kkfit);
  add_values(h, model.krfit);
  add_values(h, model.diagonal);
  add_values(h, model.diagon1);
  h.add_text(base::trim_right(model.rr_resvar));
  h.add(model.rr_resteps);
  h.add_text(base::trim_right(model.me_control));
  add_values(h, model.me_range);
  // What the SPECIAL block adds to the model: weights, levels fitted as
  // fixed, genetic groups, correlated and social effects, the sire model.
  for (const bool flag : {options.randreg, options.equal_model, options.sigam, options.socialint, options.weighted,
                          options.pseudofix, options.siremodel, options.siremgd, options.metafounder,
                          options.carry_tvar, options.semipar, geneticgroups.gengroups})
    add_flag(h, flag);
  // Weights in any mode, those applied to the records before the analysis
  // included.
  if (options.weighted || weightedanal.prescale) {
    h.add_text(base::trim_right(weightedanal.weigh_type));
    add_values(h, weightedanal.wt_dcolno);
    add_values(h, weightedanal.wt_dcolno2);
  }
  if (options.pseudofix) {
    h.add(randasfix.psfixfact);
    h.add(randasfix.npsfix);
    for (std::int32_t i = 1; i <= randasfix.npsfix; ++i) {
      h.add_text(base::trim_right(randasfix.psfixname(i)));
      h.add(randasfix.psfixcode(i));
    }
  }
  // Further lines that change the model, each added only where it is
  // given, so that a model without them keeps the key it had: the levels of
  // fixed effects set to zero (ZEROOUT); groups treated as fixed, which the
  // least-squares pass sets to zero where the fixed effects absorb them;
  // the inbreeding given in the pedigree file (PEDS +INBR) and the dosage
  // compensation of males (+SEX<factor>); the scale of explicit groups'
  // proportions and their effects (GENGROUPS); how records of several
  // traits share residual covariances (RPTCOV) and the covariances of
  // repeated values of a control variable (RRCRPT0) or between the traits
  // of a random regression (MECOVS0) set to zero; the dilution of social
  // effects (SOCIAL); the bandwidths of Gaussian kernels (KERNEL).
  model_key_internal::add_zeroed_levels(h);
  if (options.pseudofix) h.add_text("levels treated as fixed checked against the fixed effects");
  if (options.pedigrees && pedigreelist.inbrpredef) h.add_text("inbreeding given");
  if (options.pedigrees && pedigreelist.dosage) {
    h.add_text("dosage compensation");
    h.add(pedigreelist.dc_gamma);
    add_flag(h, pedigreelist.dose_ainv);
  }
  if (geneticgroups.gengroups) {
    h.add_text("explicit groups");
    h.add(geneticgroups.ggscale);
    h.add(geneticgroups.nggroups);
    h.add(geneticgroups.krndggrp);
    h.add(geneticgroups.gkrand);
  }
  if (residualvars.repeat_set) h.add_text("repeated records: " + std::string(base::trim_right(residualvars.repeat_resids)));
  if (residualvars.repeat_rr0) h.add_text("repeated values of the control variable: covariances 0");
  if (combinations.rrmecovs0) h.add_text("covariances between the traits of a random regression 0");
  if (options.socialint && socialeffects.dilset) {
    h.add_text("dilution " + std::string(base::trim_right(socialeffects.dilmode)));
    h.add(socialeffects.dilution);
    add_values(h, socialeffects.dilfactor);
  }
  if (geninverse.ggkernel) {
    h.add_text("kernels");
    add_values(h, geninverse.gkernel);
    for (std::int32_t k = 1; k <= numbers.krand; ++k)
      if (geninverse.gkernel.allocated() && k >= geninverse.gkernel.lbound() && k <= geninverse.gkernel.ubound() &&
          geninverse.gkernel(k) && geninverse.gkband.allocated() && k <= geninverse.gkband.ubound())
        h.add(geninverse.gkband(k));
  }
  // Run options that change the likelihood. Each is added only where it
  // does, so that a model without them keeps the key it had before.
  // Records not taken about their trait mean (--nocent) are other values
  // where a weight multiplies them (w y in place of w (y - mean)) and where
  // a trait has neither a fixed effect nor an overall mean to take up a
  // shift of its mean; elsewhere they absorb the shift and log L is the
  // same.
  if (!options.ycenter) {
    bool shift_absorbed = !weightedanal.prescale;
    for (std::int32_t q = 1; q <= (options.equal_model ? 1 : numbers.nq) && shift_absorbed; ++q)
      shift_absorbed = numbers.nfxx.allocated() && q <= numbers.nfxx.ubound() && numbers.nfxx(q) > 0;
    if (!shift_absorbed) h.add_text("records not centred");
  }
  // A constant added to the diagonals of the equations (--fudge).
  if (options.fudge_diags) {
    h.add_text("diagonals fudged");
    h.add(numbers.fudge_factor);
  }
  return h.value();
}

}  // namespace tarsil
