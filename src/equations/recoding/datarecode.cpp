// The second pass over the data: every subject's records recoded into
// equation numbers and handed to the recoded data files.
#include "equations/recoding/data_recode.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/memory.h"
#include "base/team_chunks.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/given_rank.h"
#include "relationships/nrm_dispatch.h"
#include "units/covariable_units.h"
#include "units/data_scale.h"
#include "equations/recoding/covarvec.h"
#include "equations/recoding/power_basis.h"
#include "equations/numbering/dpositions.h"
#include "equations/numbering/polynomial_orders.h"
#include "randreg/legendre.h"
#include "equations/recoding/recodedata.h"
#include "randreg/usrfuncs.h"
#include "input/data/data_scan1st.h"
#include "input/data/datfile.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/covmeans.h"
#include "state/datafile.h"
#include "state/data_order.h"
#include "state/datavecs.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "input/data/interaction_code.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/pedigreelist.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace datarecode {

// A joint matrix of two correlated effects beside a matrix taken on the
// reduced-rank form (a matrix fitted at reduced rank, or a diagonal one on
// the log scale of its variances): the lines that say so in the user's
// words, with what to give, before the program's own label of the stop.
void pair_beside_principal() {
  bool reduced = false, diagonal = false;
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    reduced = reduced || model.krfit(r) < model.kkfit(r);
    diagonal = diagonal || (model.diagonal.allocated() && model.diagonal(r));
  }
  const std::string file(base::trim_right(filenames.parfile));
  MessageBuffer& errl = errorlines.errl;
  if (reduced || !diagonal) {
    errl.put(1, "\"" + file + "\": an analysis of principal components (PC) is not available with a joint matrix");
    errl.put(2, "... of two correlated effects (VAR <a>+<b>): fit the matrices at full rank, without PC");
  } else {
    errl.put(1, "\"" + file + "\": a diagonal matrix (DIA, DIAG1) on the log scale of its variances is not available");
    errl.put(2, "... beside a joint matrix of two correlated effects (VAR <a>+<b>): give --nologd (variances on their own scale)");
  }
  write_errlines(1, 2, false);
}

namespace {
constexpr std::int32_t iun_dat = 1;
}  // namespace

Context* ctx = nullptr;

std::string trimmed(const std::string& s) {
  std::size_t n = s.find_last_not_of(' ');
  return n == std::string::npos ? std::string() : s.substr(0, n + 1);
}

bool is_missing(double x, std::int32_t q) {
  return x == static_cast<double>(datafile.missvalue(q));
}

std::int32_t get_nn(std::int32_t k, std::int32_t iq, std::int32_t e) {
  // A social effect: a block for each group mate (the columns of the
  // factor of its matrix where the equations carry it by its factor).
  if (socialeffects.social.allocated() && socialeffects.social(k, iq))
    return options.principal ? (socialeffects.mxmates - 1) * model.krfit(e) + traits_scale_slots(e)
                             : (socialeffects.mxmates - 1) * model.ksfit(e, iq);
  if (options.randreg && numbers.nq > 1 && !options.principal) return model.ksfit(e, iq);
  if (options.randreg || options.principal) return model.krfit(e) + (options.principal ? traits_scale_slots(e) : 0);
  return 1;
}

std::int32_t effect_code(double x) { return scan_code(x); }

namespace {
// Per level of the PEQ effect the first subject whose records carry it.
std::vector<std::int32_t> peq_owner;

// The last two lines of the refusals, from line first of the buffer.
void peq_refusal_tail(std::int32_t first) {
  const std::string name = trimmed(model.krandom(residualvars.krndpeq));
  errorlines.errl.put(first, "      ... the option PEQ makes \"" + name +
                                 "\" each individual's own permanent environment, carried by the residuals of its");
  errorlines.errl.put(first + 1, "      records: give every individual one code of its own in that column, or fit \"" +
                                     name + "\" with the option IDE");
}

// Level l of the PEQ effect k for record r of the subject in hand.
void note_peq_level(Context& c, std::int32_t r, std::int32_t k, std::int32_t l) {
  if (r == 1 || c.peq_level == 0) {
    c.peq_level = l;
    return;
  }
  if (l == c.peq_level) return;
  // A thread of a team leaves the report to the main thread, which recodes
  // the subject again.
  if (recoding_in_team) throw RecodingFault{};
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, "***** ERROR : the records of one individual carry two codes of \"" + trimmed(model.krandom(k)) +
                  "\", " + std::to_string(levels.rn_codes(c.peq_level, k, 1)) + " and " +
                  std::to_string(levels.rn_codes(l, k, 1)));
  errl.put(2, "      ... in " + datfile_record_place());
  peq_refusal_tail(3);
  write_errlines(1, 4, true);
}
}  // namespace

// The subject just recoded takes level c.peq_level of the PEQ effect: no
// earlier subject may have it.
void claim_peq_level(std::int32_t level) {
  if (!residualvars.peq_model || level < 1) return;
  const std::size_t l = static_cast<std::size_t>(level);
  if (peq_owner.size() <= l) peq_owner.resize(l + 1, 0);
  if (peq_owner[l] == 0) {
    peq_owner[l] = numbers.nsubject;
    return;
  }
  const std::int32_t k = residualvars.krndpeq;
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, "***** ERROR : code " + std::to_string(levels.rn_codes(level, k, 1)) + " of \"" +
                  trimmed(model.krandom(k)) + "\" stands in the records of two individuals of data file \"" +
                  trimmed(filenames.datfile) + "\"");
  peq_refusal_tail(2);
  write_errlines(1, 3, true);
}

// All traits of one model on one data line: every trait value is a record
// of its own (recoded through its own trait's code lists and equations).
bool all_traits_layout() { return options.equal_model && !datafile.renumber_iq; }

// A covariable of trait t is zero and to be ignored: the scan took no level
// of this trait or of the later traits on the line.
bool ignored_zero(const base::Vec<double>& dvec, std::int32_t t) {
  for (std::int32_t j = 1; j <= numbers.ncov(t); ++j)
    if (dvec(mudmap.cv_dcolno(j, t)) == 0.0 && base::same_text(model.covzer(j, t), "IGN")) return true;
  return false;
}

void gather_record(Context& c, std::int32_t q, double x);

std::int32_t CodeLookup::operator()(std::int32_t code, std::int32_t n, const std::int32_t* codes) {
  if (options.datpreproc || n < 64) return find_code(code, n, codes);
  Table* t = nullptr;
  for (Table& x : tables_)
    if (x.codes == codes && x.n == n) t = &x;
  if (t == nullptr) {
    tables_.push_back({codes, n, 0, false, {}});
    t = &tables_.back();
    const std::int64_t low = codes[0], range = std::int64_t{codes[n - 1]} - low + 1;
    bool ascending = true;
    for (std::int32_t i = 1; i < n && ascending; ++i) ascending = codes[i] > codes[i - 1];
    if (ascending && range <= 4 * std::int64_t{n}) {
      t->low = low;
      t->level.assign(static_cast<std::size_t>(range), 0);
      for (std::int32_t i = 0; i < n; ++i) t->level[static_cast<std::size_t>(codes[i] - low)] = i + 1;
      t->usable = true;
    }
  }
  if (!t->usable) return find_code(code, n, codes);
  const std::int64_t k = std::int64_t{code} - t->low;
  return k >= 0 && k < static_cast<std::int64_t>(t->level.size()) ? t->level[static_cast<std::size_t>(k)] : 0;
}

std::int32_t CodeLookup::find(std::int32_t code, std::int32_t n, const std::int32_t* codes) const {
  if (options.datpreproc || n < 64) return find_code(code, n, codes);
  for (const Table& t : tables_) {
    if (t.codes != codes || t.n != n) continue;
    if (!t.usable) break;
    const std::int64_t k = std::int64_t{code} - t.low;
    return k >= 0 && k < static_cast<std::int64_t>(t.level.size()) ? t.level[static_cast<std::size_t>(k)] : 0;
  }
  return find_code(code, n, codes);
}

void gather(Context& c) {
  const base::Vec<double>& dvec = c.dvec;
  if (all_traits_layout()) {
    for (std::int32_t t = 1; t <= numbers.nq; ++t) {
      const double x = dvec(mudmap.tr_dcolno(t));
      if (is_missing(x, t)) continue;
      if (ignored_zero(dvec, t)) break;
      gather_record(c, t, x);
    }
    return;
  }
  const std::int32_t q = nint_code(dvec(1));
  const double x = dvec(mudmap.tr_dcolno(q));
  if (is_missing(x, q)) return;
  gather_record(c, q, x);
}

// Adds the record of trait q (value x) of the line in c.dvec.
void gather_record(Context& c, std::int32_t q, double x) {
  const base::Vec<double>& dvec = c.dvec;
  // 1. Trait value.
  datavecs.nobs += 1;
  const std::int32_t v = datavecs.nobs;
  datavecs.ynq(v) = q;
  // In standard units: the record over its trait's unit.
  datavecs.yvec(v) = (options.ycenter ? x - means.tr_xbar(q) : x) / trait_unit(q);
  c.mark(q) += 1;
  // 2.
  c.nrec += 1;
  const std::int32_t r = c.nrec;
  // 3. Random effects.
  for (std::int32_t i = 1; i <= numbers.nrand(q); ++i) {
    const std::int32_t d = mudmap.rn_dcolno(i, q);
    if (d < 0) continue;
    std::int32_t k = model.nranno(i, q);
    if (options.sigam && k == 0) k = model.nranno2(i, q);
    const std::int32_t n = levels.rn_nlev(k, 1);
    const std::string& cov = model.covrand(i, q);
    // Identities of animals are rounded, other codes taken as the scan took them.
    const bool animal = cov == "NRM" || cov == "SEX" || cov == "HIN";
    const std::int32_t code = animal ? nint_code(dvec(d)) : effect_code(dvec(d));
    std::int32_t level = 0;
    if (animal)
      level = c.level(code, n, pedigreelist.idwec.col(pedigreelist.iranno(k)));
    else
      level = c.level(code, n, levels.rn_codes.col(k, 1));
    if (level == 0) not_found(code, i, q, 1, n);
    datavecs.iraand(i, r) = level;
    if (residualvars.peq_model && k == residualvars.krndpeq) note_peq_level(c, r, k, level);
    // The groups go with the animal's own proportions: of a joint matrix
    // (direct and maternal effects) only its first effect is the animal,
    // the second one (the dam) is not.
    if (geneticgroups.gengroups && k == geneticgroups.gkrand && model.nranno(i, q) == k) {
      if (r == 1)
        geneticgroups.gganim = level;
      else if (level != geneticgroups.gganim)
        throw ProgrammedStop("mismatch gganim");
    }
  }
  // 4. Fixed effects.
  for (std::int32_t j = 1; j <= numbers.nfix(q); ++j) {
    const std::int32_t p1 = mudmap.fx_dcolno(j, q);
    std::int32_t code = 0;
    if (mudmap.fx_interact(j, q)) {
      code = interaction_code(dvec(p1), dvec(mudmap.fx_dcolno2(j, q)), levels.fx_mult(j, q));
    } else {
      code = effect_code(dvec(p1));
    }
    const std::int32_t n = levels.fx_nlev(j, q);
    const std::int32_t level = c.level(code, n, levels.fx_codes.col(j, q));
    if (level == 0) not_found(code, j, q, 2, n);
    c.ifix(j, r) = level;
  }
  // 5. Covariables.
  if (options.snipit)
    accum_covarsnp(q, r, c.nn, dvec);
  else
    accum_covarvec(q, r, c.nn, dvec);
  // 6. Control variables.
  if (options.randreg) {
    for (std::int32_t j = 1; j <= numbers.nmeta(q); ++j) {
      const std::int32_t code = effect_code(dvec(mudmap.mm_dcolno(j, q)));
      const std::int32_t n = levels.mm_nlev(j, 1);
      const std::int32_t level = find_code(code, n, levels.mm_codes.col(j, 1));
      if (level == 0) not_found(code, j, q, 4, n);
      datavecs.imeta(j, r) = level;
    }
  }
  // 7. Weights, refused here (naming the data record) when they cannot be
  // used: not a number, or zero or negative where they scale the record.
  // Weights applied before the analysis multiply the (centred) record, which
  // must stay a number.
  if (weightedanal.useweights) {
    weightedanal.weight(r) = dvec(weightedanal.wt_dcolno(q));
    const bool sirdam = weightedanal.weigh_type == "sirdam";
    if (sirdam) weightedanal.weight2(r) = dvec(weightedanal.wt_dcolno2(q));
    const bool prescale = weightedanal.prescale;
    if (options.weighted || prescale) {
      const double w1 = weightedanal.weight(r), w2 = sirdam ? weightedanal.weight2(r) : 1.0;
      const double scaled = prescale ? datavecs.yvec(v) * w1 : 0.0;
      // The record times its weight must stay a number in the trait's units.
      const bool usable = sirdam ? std::isfinite(w1) && std::isfinite(w2)
                                 : w1 > 0.0 && std::isfinite(w1) && std::isfinite(scaled * trait_unit(q));
      if (!usable) {
        auto text = [](double x) {
          std::string t = base::list_line(x);
          return t.substr(1, t.size() - 2);
        };
        errorlines.errl.put(1, "***** ERROR : weighted analysis (\"" + weightedanal.weigh_type +
                                   "\"): data record " + std::to_string(datafile.ndatrec) + ", trait " +
                                   std::to_string(q));
        std::string why;
        if (sirdam)
          why = "      inbreeding coefficients " + text(w1) + " and " + text(w2) + " are not both numbers";
        else if (!(w1 > 0.0 && std::isfinite(w1)))
          why = "      the weight " + text(w1) + " is not a positive number";
        else
          why = "      the weight " + text(w1) + " times the record" +
                (options.ycenter ? "'s deviation from the trait mean (" : " (") + text(datavecs.yvec(v) * trait_unit(q)) +
                ") is too large for a number";
        errorlines.errl.put(2, why);
        errorlines.errl.put(3, "      ... in " + datfile_record_place() +
                                   (sirdam ? ": give both inbreeding coefficients as numbers"
                                           : ": give a weight above 0 that keeps the record a number"));
        write_errlines(1, 3, true);
      }
      if (prescale) {
        datavecs.yvec(v) = scaled;
        if (c.scaled_n.size() >= static_cast<std::size_t>(q)) {
          const std::size_t t = static_cast<std::size_t>(q - 1);
          c.scaled_n[t] += 1.0;
          const double d = scaled - c.scaled_mean[t];
          c.scaled_mean[t] += d / c.scaled_n[t];
          c.scaled_m2[t] += d * (scaled - c.scaled_mean[t]);
        }
      }
    }
  }
  // 8. Social group.
  if (options.socialint) {
    const std::int32_t l = socialeffects.lsocial(q);
    if (l >= 1) {
      datavecs.igroup(r) = c.ifix(l, r);
    } else {
      const std::int32_t code = effect_code(dvec(mudmap.ex_dcolno(-l, q)));
      datavecs.igroup(r) = find_code(code, levels.ex_nlev(-l, q), levels.ex_codes.col(-l, q));
    }
  }
  // 9. Time indicator.
  if (options.carry_tvar) {
    const std::int32_t code = effect_code(dvec(mudmap.peq_dcolno(q)));
    const std::int32_t n = levels.tv_nlev(1, q);
    residualvars.iitime(r) = code;
    c.jjtime(r, 1) = find_code(code, n, levels.tv_codes.col(1, q));
    c.jjtime(r, 2) = q;
  }
}

// The records of a subject whose lines carry all traits come line by line;
// the recoded subject holds them trait by trait (the order of the trait
// combinations), lines kept in their order within a trait.
void order_by_trait(Context& c) {
  const std::int32_t n = c.nrec;
  c.data_places.clear();
  bool sorted = true;
  for (std::int32_t r = 2; r <= n && sorted; ++r) sorted = datavecs.ynq(r - 1) <= datavecs.ynq(r);
  if (sorted) return;
  std::vector<std::int32_t> perm(static_cast<std::size_t>(n));
  for (std::int32_t r = 0; r < n; ++r) perm[static_cast<std::size_t>(r)] = r + 1;
  std::stable_sort(perm.begin(), perm.end(),
                   [](std::int32_t a, std::int32_t b) { return datavecs.ynq(a) < datavecs.ynq(b); });
  c.data_places.resize(static_cast<std::size_t>(n));
  for (std::int32_t r = 0; r < n; ++r)
    c.data_places[static_cast<std::size_t>(perm[static_cast<std::size_t>(r)] - 1)] = r + 1;
  auto permute_vec = [&](auto& v) {
    if (!v.allocated()) return;
    std::vector<std::decay_t<decltype(v(1))>> tmp(static_cast<std::size_t>(n));
    for (std::int32_t r = 0; r < n; ++r) tmp[static_cast<std::size_t>(r)] = v(perm[static_cast<std::size_t>(r)]);
    for (std::int32_t r = 0; r < n; ++r) v(r + 1) = tmp[static_cast<std::size_t>(r)];
  };
  auto permute_cols = [&](auto& m) {
    if (!m.allocated() || m.rows() < 1) return;
    auto copy = m;
    for (std::int32_t r = 0; r < n; ++r)
      std::copy_n(copy.col(perm[static_cast<std::size_t>(r)]), m.rows(), m.col(r + 1));
  };
  auto permute_rows = [&](auto& m) {
    if (!m.allocated()) return;
    auto copy = m;
    for (std::int64_t j = m.lbound(2); j <= m.ubound(2); ++j)
      for (std::int32_t r = 0; r < n; ++r) m(r + 1, j) = copy(perm[static_cast<std::size_t>(r)], j);
  };
  permute_vec(datavecs.yvec);
  permute_vec(datavecs.ynq);
  permute_cols(datavecs.iraand);
  permute_cols(c.ifix);
  permute_cols(datavecs.xcov);
  permute_cols(datavecs.icov);
  if (options.randreg) permute_cols(datavecs.imeta);
  if (weightedanal.useweights) {
    permute_vec(weightedanal.weight);
    if (weightedanal.weigh_type == "sirdam") permute_vec(weightedanal.weight2);
  }
  if (options.carry_tvar) {
    permute_vec(residualvars.iitime);
    permute_rows(c.jjtime);
  }
  if (options.socialint) permute_vec(datavecs.igroup);
}

void tselect_pairs(Context& c) {
  // Only the rows filled for this subject: one per data line. When all
  // traits stand on one line the values outnumber the lines.
  const std::int32_t n = c.nrec;
  for (std::int32_t k = 1; k <= n; ++k)
    for (std::int32_t l = k + 1; l <= n; ++l)
      if (c.jjtime(k, 1) == c.jjtime(l, 1)) c.iipairs(c.jjtime(k, 2), c.jjtime(l, 2)) += 1;
  c.jjtime.fill(-1);
}

namespace {
bool warn_combis(std::ostream& out) {
  bool combi_pause = false;
  for (std::int32_t i = 1; i <= combinations.ncombi; ++i)
    for (std::int32_t a = 1; a < numbers.nq; ++a) {
      if (combinations.nqcombi(a, i) == 0) continue;
      for (std::int32_t b = a + 1; b <= numbers.nq; ++b) {
        if (combinations.nqcombi(b, i) == 0 || combinations.nqcombi(b, i) == combinations.nqcombi(a, i))
          continue;
        out << base::list_line("WARNING: ")
            << base::list_line("Unequal no. of repeated records for combination", i, " n=",
                               combinations.nncombi(i))
            << base::list_line("Trait = ", a, " No. of observations =", combinations.nqcombi(a, i))
            << base::list_line("Trait = ", b, " No. of observations =", combinations.nqcombi(b, i));
        combi_pause = true;
      }
    }
  return combi_pause;
}
}  // namespace

void check_rep_combis(Context& c) {
  if (!residualvars.repeat_set) return;
  // The log gets the warnings with the rest of the screen.
  if (warn_combis(std::cout)) trz_pause();
  std::cout << base::list_line("Option set: residual covariances among repeated records for",
                               " different traits: \"" + trimmed(residualvars.repeat_resids) + "\"");
  if (options.carry_tvar) {
    base::TextOutFile f(trimmed(filenames.repeatcounts), base::TextOutFile::Mode::append);
    f << "\n" << "No. of pairs of records taken at the same time\n";
    char line[80];
    for (std::int32_t a = 1; a < numbers.nq; ++a)
      for (std::int32_t b = a + 1; b <= numbers.nq; ++b) {
        std::snprintf(line, sizeof line, "Trait%3d  Trait%3d  No. pairs =%12d\n", a, b, c.iipairs(a, b));
        f << line;
      }
    f.commit();
  }
}

void check_scaled_records(const Context& c) {
  if (!weightedanal.prescale) return;
  for (std::size_t t = 0; t < c.scaled_n.size(); ++t) {
    const double n = c.scaled_n[t];
    if (n < 1.0) continue;
    const std::int32_t q = static_cast<std::int32_t>(t) + 1;
    // The records are in standard units here: their spread in the trait's.
    const double s = (n > 1.0 ? std::sqrt(c.scaled_m2[t] / (n - 1.0)) : 0.0) * trait_unit(q);
    // The bounds within which the records of a trait are analysed.
    if (s <= greatest_trait_sd && s >= least_trait_sd) continue;
    auto& errl = errorlines.errl;
    errl.put(1, "***** ERROR : weights applied prior to analysis (column \"" + trimmed(weightedanal.weightname) +
                    "\"): trait " + std::to_string(q) + " \"" + trimmed(model.trait(q)) + "\"");
    errl.set(2, base::list_line("      the records times their weights have standard deviation", s));
    errl.put(3, "      ... in data file \"" + trimmed(filenames.datfile) + "\": " +
                    (s == 0.0 ? "there is no variation of the scaled records to analyse"
                              : "give weights that keep the scaled records within a spread of 1e-4 to 1e7"));
    write_errlines(1, 3, true);
  }
}

// A pass over the data file as the covariables' statistics take it:
// f(t, y) for each trait t of each record in use with the trait's value y
// (not missing; all traits on one line: each trait of the line, up to one
// whose covariable is a zero to be ignored), the record's values in
// c.dvec. Rewinds the file after the pass.
template <class F>
void each_trait_record(Context& c, F&& f) {
  bool llskip = false, endfil = false;
  for (;;) {
    getrec_dvec(c.dvec, c.nn, iun_dat, datafile.ndatrec, datafile.ndatsub, c.iq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    // All traits on one line: the statistics of each trait from its own records.
    const bool all = all_traits_layout();
    for (std::int32_t t = all ? 1 : c.iq; t <= (all ? numbers.nq : c.iq); ++t) {
      if (all && ignored_zero(c.dvec, t) && !is_missing(c.dvec(mudmap.tr_dcolno(t)), t)) break;
      const double y = c.dvec(mudmap.tr_dcolno(t));
      if (!is_missing(y, t)) f(t, y);
    }
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  rewind_datfile(iun_dat);
}

// Whether the value x of covariable j of trait t is a zero to be ignored.
bool ignored_value(double x, std::int32_t j, std::int32_t t) { return x == 0.0 && model.covzer(j, t) == "IGN"; }

void get_cbar_nested(Context& c) {
  const std::int32_t nq = numbers.nq;
  std::int32_t nlev = 0;
  std::string nesting;  // the nesting effect of the most levels
  for (std::int32_t t = 1; t <= nq; ++t)
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) {
      if (!mudmap.cv_nested(j, t)) continue;
      const std::int32_t e = mudmap.cv_nesteffno(j, t);
      const std::int32_t n = e > 0 ? levels.fx_nlev(e, t) : e < 0 ? levels.ex_nlev(-e, t) : 0;
      if (n <= nlev) continue;
      nlev = n;
      nesting = base::trim_right(e > 0 ? model.fixed(e, t) : model.extra(-e, t));
    }
  CovmeansBlock& m = covmeans;
  // The sums of squares of the values about their running mean in each
  // level (Welford), for the levels' units.
  base::Vec<double> m2("the sums of squares of the nested covariables");
  // Every array holds a value of each level of the nesting effects, each
  // covariable and each trait: a failed allocation says what sized them.
  const auto said = [&] {
    const auto count = [](std::int32_t n, const char* what) {
      return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    return "The means of the nested covariables in the " + std::to_string(nlev) + " levels of \"" + nesting + "\" (" +
           count(numbers.mcov, "covariable") + ", " + count(nq, "trait") +
           ") do not fit in memory\n ... the levels are the codes of \"" + nesting + "\" in data file \"" +
           std::string(base::trim_right(filenames.datfile)) +
           "\"\n ... free memory on this machine, or run the analysis on one with more memory";
  };
  allocate_or_say("alloc cnest", said, [&] {
    m.cnest_nrec.allocate(nlev, numbers.mcov, nq);
    m.cnest_xbar.allocate(nlev, numbers.mcov, nq);
    m.cnest_xmin.allocate(nlev, numbers.mcov, nq);
    m.cnest_xmax.allocate(nlev, numbers.mcov, nq);
    m.cnest_ybar.allocate(nlev, numbers.mcov, nq);
    m2.allocate(std::int64_t{std::max(nlev, 0)} * std::max(numbers.mcov, 0) * nq);
  });
  double* const sums = m2.data();
  const auto at = [&](std::int32_t l, std::int32_t j, std::int32_t t) -> double& {
    return sums[static_cast<std::size_t>(l - 1) +
                static_cast<std::size_t>(nlev) *
                    (static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(numbers.mcov) * (t - 1))];
  };
  m.cnest_nrec.fill(0);
  m.cnest_xbar.fill(0.0);
  m.cnest_ybar.fill(0.0);
  m.cnest_xmin.fill(1.0e22);
  m.cnest_xmax.fill(-1.0e22);
  each_trait_record(c, [&](std::int32_t t, double y) {
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) {
      if (!mudmap.cv_nested(j, t)) continue;
      const double x = c.dvec(mudmap.cv_dcolno(j, t));
      if (ignored_value(x, j, t)) continue;
      std::int32_t jcol = 0, ie = 0, l = 0;
      get_nest_codes(c.dvec, c.nn, j, t, jcol, ie, l);
      if (l < 1 || l > nlev)
        throw ProgrammedStop("Nested covariable " + std::to_string(j) + " of trait " + std::to_string(t) + ": level " +
                             std::to_string(l) + " of its nesting effect lies outside 1.." + std::to_string(nlev) +
                             " (data record " + std::to_string(datafile.ndatrec) + ")");
      const std::int32_t n = ++m.cnest_nrec(l, j, t);
      double& mean = m.cnest_xbar(l, j, t);
      const double delta = x - mean;
      mean += delta / static_cast<double>(n);
      at(l, j, t) += delta * (x - mean);
      if (x < m.cnest_xmin(l, j, t)) m.cnest_xmin(l, j, t) = x;
      if (x > m.cnest_xmax(l, j, t)) m.cnest_xmax(l, j, t) = x;
      m.cnest_ybar(l, j, t) += y;
    }
  });
  for (std::int32_t t = 1; t <= nq; ++t)
    for (std::int32_t j = 1; j <= numbers.mcov; ++j)
      for (std::int32_t l = 1; l <= nlev; ++l) {
        const std::int32_t n = m.cnest_nrec(l, j, t);
        if (n > 0) m.cnest_ybar(l, j, t) /= n;
      }
  set_nested_covariable_units(nlev, [&](std::int32_t l, std::int32_t j, std::int32_t t) { return at(l, j, t); });
}

// The orthogonal polynomials of the covariables fitted as powers of order
// 2 or more (equations/recoding/power_basis.h), from the standardised
// values of their records: a pass of its own over the data file.
void set_up_power_bases(Context& c) {
  PowerBasisBuilder bases;
  if (bases.empty()) return;
  each_trait_record(c, [&](std::int32_t t, double) {
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) {
      if (!bases.wants(j, t)) continue;
      const double x = c.dvec(mudmap.cv_dcolno(j, t));
      if (ignored_value(x, j, t)) continue;
      std::int32_t l = 1;
      if (mudmap.cv_nested(j, t)) {
        std::int32_t jcol = 0, ie = 0;
        get_nest_codes(c.dvec, c.nn, j, t, jcol, ie, l);
      }
      bases.add(j, t, standardised_value(j, t, x, l));
    }
  });
  bases.finish();
  refuse_unformed_polynomials();
}

// ---- The subjects recoded by a team of threads, block by block

// Whether the subjects may be recoded by a team: the records of each
// subject rewrite every value of the arrays that are written out, so that
// a thread's earlier subjects leave nothing in them (slots and lists of
// every trait as long as the longest, no options whose arrays are kept
// outside the block of the subject), and no step of a subject writes
// anything but the subject's own arrays and its combination.
bool team_road_fits() {
  if (options.dat_incore || options.socialint || options.carry_tvar || weightedanal.useweights ||
      weightedanal.prescale || geneticgroups.gengroups || options.snipit || options.sweetfa ||
      options.ampaired || options.details || options.datpreproc || numbers.mobs > 99999)
    return false;
  if (mudmap.cv_type.allocated())
    for (std::int64_t j = 1; j <= mudmap.cv_type.cols(); ++j)
      for (std::int64_t i = 1; i <= mudmap.cv_type.rows(); ++i) {
        const std::string& t = mudmap.cv_type(i, j);
        if (!t.empty() && t != "POL") return false;
      }
  for (std::int32_t q = 1; q <= numbers.nq; ++q) {
    if (numbers.nrand(q) != numbers.mrand || std::abs(numbers.nfr(q)) != numbers.mreg) return false;
    // (The levels of the control variables of a random regression: as
    // many for every trait.)
    if (options.randreg && numbers.nmeta(q) != numbers.mmeta) return false;
    for (std::int32_t i = 1; i <= numbers.nrand(q); ++i)
      if (mudmap.rn_dcolno(i, q) < 0) return false;
  }
  return true;
}

// The accepted records of a run of subjects, as the pass read them.
struct HeldRecords {
  std::int32_t nn = 0;
  std::vector<double> values;  // nn per record
  std::vector<std::int32_t> iq, ndatrec, ndatsub;
  std::vector<std::int64_t> ndatline;
  std::vector<std::int64_t> first;  // the first record of each subject; then the end

  std::int64_t records() const { return static_cast<std::int64_t>(iq.size()); }
  std::int64_t subjects() const { return static_cast<std::int64_t>(first.size()) - 1; }
  void clear() {
    values.clear();
    iq.clear();
    ndatrec.clear();
    ndatsub.clear();
    ndatline.clear();
    first.clear();
  }
  void push(const Context& c) {
    values.insert(values.end(), c.dvec.data(), c.dvec.data() + nn);
    iq.push_back(c.iq);
    ndatrec.push_back(datafile.ndatrec);
    ndatsub.push_back(datafile.ndatsub);
    ndatline.push_back(datafile.ndatline);
  }
  // Record r into the context, and the reader's counters as they were after it.
  void take(std::int64_t r, Context& c) const {
    std::copy_n(values.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(nn), nn, c.dvec.data());
    c.iq = iq[static_cast<std::size_t>(r)];
  }
  void restore(std::int64_t r) const {
    datafile.ndatrec = ndatrec[static_cast<std::size_t>(r)];
    datafile.ndatsub = ndatsub[static_cast<std::size_t>(r)];
    datafile.ndatline = ndatline[static_cast<std::size_t>(r)];
  }
};

// What a thread makes of a block of subjects: their records in memory,
// numbered and keyed afterwards in the order of the subjects.
struct RecodedBlock {
  base::RecordWriter w1 = base::RecordWriter::in_memory("recoded block 1");
  base::RecordWriter w2 = base::RecordWriter::in_memory("recoded block 2");
  CombinationsBlock combis;  // the combinations of the block's subjects
  std::int32_t maxnr = 0;
  // Per subject recoded: counts, combination in combis, where its records
  // begin (bytes, records) in w1 and w2, and its pieces of the key.
  std::vector<std::int32_t> nobs, nrec, icombi;
  std::vector<std::int64_t> at1, rec1, at2, rec2;
  std::vector<std::size_t> key_pieces;
  // The data-file places of the subjects put in trait order: the block's
  // index of each such subject, and its places one after the other.
  std::vector<std::size_t> reordered;
  std::vector<std::int32_t> places;
  std::vector<std::int32_t> peq_level;  // per subject, with a PEQ effect
  RecodedKeyPart key;
  bool failed = false;
  bool out_of_memory = false;  // the failure was a memory check's

  void clear() {
    w1.clear_memory();
    w2.clear_memory();
    combis.ncombi = 0;
    combis.nncombi.fill(0);
    combis.pairs.fill(0);
    maxnr = 0;
    nobs.clear();
    nrec.clear();
    icombi.clear();
    at1.clear();
    rec1.clear();
    at2.clear();
    rec2.clear();
    key_pieces.clear();
    reordered.clear();
    places.clear();
    peq_level.clear();
    key.clear();
    failed = false;
    out_of_memory = false;
  }
};

// The subjects first..last (of held) recoded by this thread into block.
void recode_block(const HeldRecords& held, std::int64_t first, std::int64_t last, bool prince, Context& w,
                  RecodedBlock& block) {
  block.clear();
  recoding_in_team = true;
  try {
    for (std::int64_t s = first; s <= last; ++s) {
      datavecs.nobs = 0;
      w.nrec = 0;
      w.mark.fill(0);
      for (std::int64_t r = held.first[static_cast<std::size_t>(s)]; r < held.first[static_cast<std::size_t>(s) + 1]; ++r) {
        held.take(r, w);
        gather(w);
      }
      if (w.nrec == 0) continue;
      if (all_traits_layout()) order_by_trait(w);
      recode_equations(prince, w.nrec, model.krfit, w.ifix, block.maxnr, mudmap.fx_start, mudmap.rn_start.data());
      combination_in(block.combis, datavecs.icombi, numbers.nq, w.mark);
      if (residualvars.peq_model) block.peq_level.push_back(w.peq_level);
      if (all_traits_layout() && !w.data_places.empty()) {
        block.reordered.push_back(block.nobs.size());
        block.places.insert(block.places.end(), w.data_places.begin(), w.data_places.end());
      }
      block.nobs.push_back(datavecs.nobs);
      block.nrec.push_back(w.nrec);
      block.icombi.push_back(datavecs.icombi);
      block.at1.push_back(block.w1.bytes_written());
      block.rec1.push_back(block.w1.records_written());
      block.at2.push_back(block.w2.bytes_written());
      block.rec2.push_back(block.w2.records_written());
      const std::size_t before = block.key.pieces();
      block.key.add_subject(datavecs.nobs, w.nrec);
      block.key_pieces.push_back(block.key.pieces() - before);
      write_subject_records(block.w1, block.w2, 52, w.nrec);
    }
  } catch (const OutOfMemory&) {
    block.failed = true;
    block.out_of_memory = true;
  } catch (...) {
    block.failed = true;
  }
  recoding_in_team = false;
}

// The block's subjects numbered after those before, their combinations
// merged into the run's in the order they were found, their records
// appended to units 52 and 53 and their parts added to the key.
void merge_block(RecodedBlock& block) {
  CombinationsBlock& all = combinations;
  const std::int32_t nq = numbers.nq;
  for (std::int32_t i = 1; i <= nq; ++i)
    for (std::int32_t j = 1; j <= nq; ++j) all.pairs(i, j) += block.combis.pairs(i, j);
  // The block's combination k is the run's global[k], found by its key.
  // Where every subject takes combination 1 (a residual held at the
  // identity), a block holds that one alone, with the run's empty key.
  std::vector<std::int32_t> global(static_cast<std::size_t>(block.combis.ncombi) + 1, 0);
  for (std::int32_t k = 1; k <= block.combis.ncombi; ++k) {
    std::int32_t g = 0;
    for (std::int32_t c = 1; c <= all.ncombi && g == 0; ++c)
      if (all.xcombi(c) == block.combis.xcombi(k)) g = c;
    if (g == 0) {
      g = all.ncombi + 1;
      if (g > 2999 || g > all.xcombi.size()) throw ProgrammedStop("too many combinations");
      all.ncombi = g;
      all.xcombi(g) = block.combis.xcombi(k);
      for (std::int32_t q = 1; q <= nq; ++q) all.nqcombi(q, g) = block.combis.nqcombi(q, k);
    }
    global[static_cast<std::size_t>(k)] = g;
    all.nncombi(g) += block.combis.nncombi(k);
  }
  numbers.maxnr = std::max(numbers.maxnr, block.maxnr);
  base::RecordWriter& out1 = *datavecs.writers.at(52);
  base::RecordWriter& out2 = *datavecs.writers.at(53);
  const std::span<char> bytes1 = block.w1.memory_bytes();
  const std::span<char> bytes2 = block.w2.memory_bytes();
  // The combination stands first in a subject's first record, unless the
  // record holds the one value of a single-trait subject, or begins with
  // the count of the records of a random regression of one trait.
  const bool combination_written = !(numbers.nq == 1 && (numbers.mobs == 1 || options.randreg));
  std::size_t byte = 0, piece = 0, next_reordered = 0, place = 0;
  for (std::size_t s = 0; s < block.nobs.size(); ++s) {
    const std::int32_t isub = ++numbers.nsubject;
    if (next_reordered < block.reordered.size() && block.reordered[next_reordered] == s) {
      const std::size_t n = static_cast<std::size_t>(block.nrec[s]);
      data_order.add(isub, std::span<const std::int32_t>(block.places.data() + place, n));
      place += n;
      ++next_reordered;
    }
    if (s < block.peq_level.size()) claim_peq_level(block.peq_level[s]);
    note_recoded_subject(isub, {out1.bytes_written() + block.at1[s], out1.records_written() + block.rec1[s]},
                         {out2.bytes_written() + block.at2[s], out2.records_written() + block.rec2[s]});
    const std::int32_t icombi = global[static_cast<std::size_t>(block.icombi[s])];
    if (combination_written) std::memcpy(bytes1.data() + block.at1[s] + 4, &icombi, 4);
    datavecs.recoded_key = block.key.add_to(datavecs.recoded_key, isub, block.nobs[s], block.nrec[s], icombi, byte,
                                            piece, block.key_pieces[s]);
  }
  out1.append_records(std::string_view(bytes1.data(), bytes1.size()), block.w1.records_written());
  out2.append_records(std::string_view(bytes2.data(), bytes2.size()), block.w2.records_written());
}

namespace {

// The record of the pass, as long as the longest record of the data file,
// and the sums of the records scaled by weights.
void set_up_record(Context& c) {
  const std::int32_t nq = numbers.nq;
  c.nn = 0;
  for (std::int64_t i = datafile.ndatcol.lbound(); i <= datafile.ndatcol.ubound(); ++i)
    c.nn = std::max(c.nn, datafile.ndatcol(i));
  c.dvec.assign(1, c.nn, 0.0);
  if (weightedanal.prescale) {
    c.scaled_n.assign(static_cast<std::size_t>(nq), 0.0);
    c.scaled_mean.assign(static_cast<std::size_t>(nq), 0.0);
    c.scaled_m2.assign(static_cast<std::size_t>(nq), 0.0);
  }
}

// The bound on the effect codes of a subject (numbers.maxnr) for the
// arrays of the pass, and the social groups of the data.
void set_up_code_bound(Context& c) {
  const std::int32_t nq = numbers.nq;
  datavecs.iraand.assign(numbers.mrand, numbers.mobs, 0);
  const std::int64_t perq = static_cast<std::int64_t>(numbers.mfix) + numbers.mrand + geneticgroups.maxngg1;
  std::int64_t bound = (options.randreg ? 10000 : 1000) * static_cast<std::int64_t>(nq) * perq;
  numbers.maxnr = static_cast<std::int32_t>(std::min<std::int64_t>(bound, numbers.ibig > 0 ? numbers.ibig : 2147483647));
  log_note(base::list_line("Bound on the equations of one subject:", numbers.maxnr));
  socialeffects.social.assign(std::max(numbers.mrand, 1), nq, false);
  if (options.socialint) collect_socgroups(iun_dat, c.nn, c.dvec);
}

// The effect codes a record of each trait carries (numbers.neff), the
// most of any trait (numbers.meff) and the most covariables (numbers.mreg).
void count_codes_per_record() {
  const std::int32_t nq = numbers.nq;
  for (std::int32_t iq = 1; iq <= nq; ++iq) numbers.neff(iq) = numbers.nfxx(iq);
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    for (std::int32_t j = 1; j <= numbers.krand; ++j) {
      std::int32_t k = model.kranno(j, iq);
      if (k > 0) numbers.neff(iq) += get_nn(k, iq, model.nranno(k, iq));
      if (options.sigam) {
        k = model.kranno2(j, iq);
        if (k > 0) {
          // The second effect of a pair counts with its own number.
          const std::int32_t n = get_nn(k, iq, model.nranno2(k, iq));
          // (A joint matrix of a random regression of several traits, that
          // of a direct and a social effect, is carried by its factor only:
          // the parameter file's refusal names the runs that take it.)
          if (options.randreg && nq > 1 && !options.principal)
            internal_fault("count_codes_per_record: a joint matrix of a random regression of several traits outside "
                           "the equations of its factor");
          // (A point taken as it stands with rows at zero carries the pair's
          // joint matrix by its factor of full order: given_rank.h.)
          if (options.principal && !options.randreg && !given_point_in_factor_form()) {
            if (!options.daredevil) pair_beside_principal();
            std::cout << base::list_line("recode: sigam with principal");
            if (!options.daredevil) trz_notyet();
          } else if (options.principal && options.randreg && !given_point_in_factor_form()) {
            std::cout << base::list_line("sigam with randreg & principal ");
            if (!options.daredevil) trz_notyet();
          }
          numbers.neff(iq) += n;
        }
      }
    }
  }
  numbers.meff = 0;
  numbers.mreg = 0;
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    numbers.meff = std::max(numbers.meff, numbers.neff(iq));
    numbers.mreg = std::max(numbers.mreg, std::abs(numbers.nfr(iq)));
  }
}

// The values of the covariables of a user's functions at the records of
// their traits, with their counts: a pass of its own over the data file.
std::vector<UsrRecordValues> user_function_values(Context& c) {
  std::vector<UsrRecordValues> values;
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j)
      if (mudmap.cv_type(j, t) == "USR") values.push_back({j, t, {}});
  each_trait_record(c, [&](std::int32_t t, double) {
    for (UsrRecordValues& v : values) {
      if (v.t != t) continue;
      const double x = c.dvec(mudmap.cv_dcolno(v.j, t));
      if (!ignored_value(x, v.j, t)) v.count[x] += 1.0;
    }
  });
  return values;
}

// The bases of the covariable curves of the model: Legendre polynomials,
// B-splines and the user's functions.
void set_up_bases(Context& c) {
  bool any_leg = false, any_bsp = false, any_usr = false;
  if (mudmap.cv_type.allocated()) {
    for (std::int64_t j = 1; j <= mudmap.cv_type.cols(); ++j)
      for (std::int64_t i = 1; i <= mudmap.cv_type.rows(); ++i) {
        const std::string& t = mudmap.cv_type(i, j);
        any_leg = any_leg || t == "LEG";
        any_bsp = any_bsp || t == "BSP";
        any_usr = any_usr || t == "USR";
      }
  }
  if (any_leg) setup_legendre(numbers.mreg + 1);
  if (any_bsp) setup_bsplines();
  if (any_usr) setup_usrfuncs(user_function_values(c));
}

// The arrays that hold the records of a subject as they are recoded.
void allocate_subject_arrays(Context& c) {
  const std::int32_t nq = numbers.nq;
  const std::int32_t mobs = numbers.mobs;
  datavecs.yvec.assign(1, mobs, 0.0);
  datavecs.ynq.assign(1, mobs, 0);
  // A subject carries at most the codes of all its records (a record of a
  // marker effect as many as its markers): the bound is raised to them.
  const std::int64_t codes = std::int64_t{mobs} * std::max(numbers.meff, 0);
  numbers.maxnr = static_cast<std::int32_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(numbers.maxnr, codes), numbers.ibig > 0 ? numbers.ibig : 2147483647));
  datavecs.jvec.assign(1, numbers.maxnr, 0);
  datavecs.ieqnr.assign(numbers.meff, mobs, -9);
  datavecs.xcov.assign(numbers.mreg, mobs, 0.0);
  datavecs.icov.assign(numbers.mreg, mobs, 0);
  if (geneticgroups.gengroups) {
    datavecs.genprops.assign(1, geneticgroups.maxngg1, 0.0);
    datavecs.ieqgen.assign(1, geneticgroups.maxngg1, 0);
  }
  c.ifix.assign(std::max(numbers.mfix, 1), mobs, 0);
  c.mark.assign(1, nq, 0);
  c.jjtime.assign(mobs, 2, 0);
  c.iipairs.assign(nq, nq, 0);
  if (options.randreg) datavecs.imeta.assign(numbers.mmeta, mobs, 0);
  if (weightedanal.useweights && !weightedanal.weight.allocated()) {
    weightedanal.weight.assign(1, mobs, 0.0);
    if (weightedanal.weigh_type == "sirdam" && !weightedanal.weight2.allocated())
      weightedanal.weight2.assign(1, mobs, 0.0);
  }
  if (options.carry_tvar && !residualvars.iitime.allocated()) residualvars.iitime.assign(1, mobs, 0);
}

// The table of the combinations of traits recorded per subject, empty.
void allocate_combinations() {
  const std::int32_t nq = numbers.nq;
  const std::int32_t mxcombi = recodedata::fixed_identity_residual() ? 1 : 2999;
  combinations.xcombi.deallocate();
  combinations.xcombi.allocate(1, mxcombi);
  combinations.nqcombi.assign(nq, mxcombi, 0);
  combinations.nncombi.assign(1, mxcombi, 0);
  combinations.pairs.assign(nq, nq, 0);
}

// Where the recoded records go: memory, or the files of units 52 and 53.
void open_recoded_outputs() {
  if (options.dat_incore) {
    alloc_datincore();
  } else {
    open_recoded_output(52, filenames.recdatfil1);
    open_recoded_output(53, filenames.recdatfil2);
  }
}

// The counts of the pass from zero: subjects, combinations, the most
// effect codes of a subject, the data-file order and the PEQ levels taken.
void start_counts() {
  numbers.maxnr = 0;
  numbers.nsubject = 0;
  combinations.ncombi = 0;
  data_order.clear();
  peq_owner.clear();
}

// Where one subject's records end and the next one's begin: the subject
// of each record, from its column or one per record.
struct SubjectStarts {
  std::int32_t ipre = -99;  // the subject of the record before
  std::int32_t isubj = 0;   // that of the record in hand
  // Whether the record in c.dvec is the first of a subject.
  bool next(const Context& c) {
    const std::int32_t tq = options.equal_model ? 1 : c.iq;
    if (mudmap.subject(tq) > 0) {
      const std::int32_t id = nint_code(c.dvec(mudmap.subject(tq)));
      isubj = id;
    } else {
      isubj += 1;
    }
    const bool starts = isubj != ipre;
    ipre = isubj;
    return starts;
  }
};

// The subject gathered in c recoded and written, in this thread.
void finish_subject(Context& c, bool prince) {
  c.data_places.clear();
  if (all_traits_layout()) order_by_trait(c);
  recode(prince, c.nrec, c.mark, numbers.neff, model.krfit, c.ifix, 52, 53, numbers.maxnr, mudmap.fx_start,
         mudmap.rn_start.data());
  if (!c.data_places.empty()) data_order.add(numbers.nsubject, c.data_places);
  claim_peq_level(c.peq_level);
  if (options.carry_tvar) tselect_pairs(c);
}

// The pass subject by subject in this thread; the last subject is left
// gathered in c.
void recode_in_thread(Context& c, SubjectStarts& starts, bool prince) {
  bool llskip = false, endfil = false;
  for (;;) {
    getrec_dvec(c.dvec, c.nn, iun_dat, datafile.ndatrec, datafile.ndatsub, c.iq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    if (starts.next(c)) {
      if (c.nrec > 0) finish_subject(c, prince);
      datavecs.nobs = 0;
      c.nrec = 0;
      c.mark.fill(0);
    }
    gather(c);
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
}

// The tables of the code lists, made once for the lookups of the team.
void prepare_shared_levels(Context& c) {
  for (std::int32_t q = 1; q <= numbers.nq; ++q) {
    for (std::int32_t i = 1; i <= numbers.nrand(q); ++i) {
      std::int32_t k = model.nranno(i, q);
      if (options.sigam && k == 0) k = model.nranno2(i, q);
      const std::string& cov = model.covrand(i, q);
      const std::int32_t n = levels.rn_nlev(k, 1);
      if (cov == "NRM" || cov == "SEX" || cov == "HIN")
        c.level_of.prepare(n, pedigreelist.idwec.col(pedigreelist.iranno(k)));
      else
        c.level_of.prepare(n, levels.rn_codes.col(k, 1));
    }
    for (std::int32_t j = 1; j <= numbers.nfix(q); ++j) c.level_of.prepare(levels.fx_nlev(j, q), levels.fx_codes.col(j, q));
  }
}

// Reads the records of the next run of subjects into held, until a subject
// starts after budget records: that subject's first record waits in next
// (pending) for the run after. True at the end of the records to read.
bool read_run(Context& c, SubjectStarts& starts, HeldRecords& held, HeldRecords& next, bool& pending,
              std::int64_t budget) {
  held.clear();
  if (pending) {
    std::swap(held, next);
    held.first.push_back(0);
    pending = false;
  }
  bool done = false, llskip = false, endfil = false;
  for (;;) {
    getrec_dvec(c.dvec, c.nn, iun_dat, datafile.ndatrec, datafile.ndatsub, c.iq, llskip, endfil);
    if (endfil) {
      done = true;
      break;
    }
    if (llskip) continue;
    if (starts.next(c)) {
      if (held.records() >= budget) {
        next.clear();
        next.push(c);
        pending = true;
        break;
      }
      held.first.push_back(held.records());
    }
    held.push(c);
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) {
      done = true;
      break;
    }
  }
  held.first.push_back(held.records());
  return done;
}

// The subjects of held recoded by the team into pieces blocks, each thread
// with a record context and subject arrays of its own.
void recode_blocks(const HeldRecords& held, std::int64_t pieces, bool prince, const Context& c,
                   std::vector<RecodedBlock>& blocks) {
  const std::int64_t nsub = held.subjects();
  const DatavecsBlock* const main_block = &datavecs;
#pragma omp parallel num_threads(base::parallel_team(pieces))
  {
    Context w;
    w.nn = c.nn;
    w.dvec.assign(1, c.nn, 0.0);
    w.iq = 0;
    base::shape_like(w.ifix, c.ifix);
    base::shape_like(w.mark, c.mark);
    w.shared_levels = &c.level_of;
    DatavecsBlock& d = datavecs;
    if (&d != main_block) {
      base::shape_like(d.yvec, main_block->yvec);
      base::shape_like(d.ynq, main_block->ynq);
      base::shape_like(d.jvec, main_block->jvec);
      base::shape_like(d.ieqnr, main_block->ieqnr);
      base::shape_like(d.xcov, main_block->xcov);
      base::shape_like(d.icov, main_block->icov);
      base::shape_like(d.iraand, main_block->iraand);
      base::shape_like(d.imeta, main_block->imeta);
    }
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t k = 0; k < pieces; ++k) {
      RecodedBlock& b = blocks[static_cast<std::size_t>(k)];
      if (!b.combis.xcombi.allocated()) {
        base::shape_like(b.combis.xcombi, combinations.xcombi);
        base::shape_like(b.combis.nqcombi, combinations.nqcombi);
        base::shape_like(b.combis.nncombi, combinations.nncombi);
        base::shape_like(b.combis.pairs, combinations.pairs);
      }
      recode_block(held, base::chunk_begin(k, pieces, nsub), base::chunk_begin(k + 1, pieces, nsub) - 1, prince, w, b);
    }
    if (&d != main_block) {
      d.yvec.deallocate();
      d.ynq.deallocate();
      d.jvec.deallocate();
      d.ieqnr.deallocate();
      d.xcov.deallocate();
      d.icov.deallocate();
      d.iraand.deallocate();
      d.imeta.deallocate();
    }
  }
}

// The blocks merged in order; from a block whose thread met a fault on,
// the subjects are left to this thread (serial, for the rest of the pass),
// which reports the fault. Returns the first subject left.
std::int64_t merge_blocks(std::vector<RecodedBlock>& blocks, std::int64_t pieces, const HeldRecords& held,
                          bool& serial) {
  const std::int64_t nsub = held.subjects();
  std::int64_t from = nsub;
  for (std::int64_t k = 0; k < pieces; ++k) {
    if (blocks[static_cast<std::size_t>(k)].failed) {
      from = base::chunk_begin(k, pieces, nsub);
      serial = true;
      break;
    }
    merge_block(blocks[static_cast<std::size_t>(k)]);
  }
  if (serial) {
    // A thread stopped by a memory check left its report waiting for
    // the end of the run; the thread's records are dropped and made
    // again here, written as they come, whose own checks report a need
    // that does not fit. The report is not the run's: it is said in a
    // line and dropped.
    bool short_of_memory = false;
    for (std::int64_t k = 0; k < pieces; ++k) short_of_memory |= blocks[static_cast<std::size_t>(k)].out_of_memory;
    blocks.clear();
    if (short_of_memory) {
      (void)base::take_memory_report();
      held.restore(held.first[static_cast<std::size_t>(from)]);
      ScreenAndLog() << base::list_line("Recoding: too little memory for a team of threads; the subjects from " +
                                        datfile_record_place() + " on are recoded in one thread");
    }
  }
  if (pieces == 0) from = 0;
  return from;
}

// The subjects of held from from on recoded in this thread.
void recode_held_subjects(const HeldRecords& held, std::int64_t from, bool prince, Context& c) {
  for (std::int64_t sub = from; sub < held.subjects(); ++sub) {
    datavecs.nobs = 0;
    c.nrec = 0;
    c.mark.fill(0);
    for (std::int64_t r = held.first[static_cast<std::size_t>(sub)]; r < held.first[static_cast<std::size_t>(sub) + 1]; ++r) {
      held.restore(r);
      held.take(r, c);
      gather(c);
    }
    if (c.nrec > 0) finish_subject(c, prince);
  }
}

// The pass by a team: the records of a run of subjects are read first and
// their subjects recoded block by block by the team, each block's records
// then numbered and appended in the order of the subjects.
void recode_with_team(Context& c, SubjectStarts& starts, bool prince) {
  prepare_shared_levels(c);
  HeldRecords held, next;  // next: the first record of the next run of subjects
  held.nn = next.nn = c.nn;
  // Runs of about 64 pieces of records (a million by default).
  const std::int64_t budget = 64 * base::parallel_chunk_size();
  bool pending = false, done = false, serial = false;
  std::vector<RecodedBlock> blocks;
  while (!done) {
    done = read_run(c, starts, held, next, pending, budget);
    const std::int32_t ndatrec = datafile.ndatrec, ndatsub = datafile.ndatsub;
    const std::int64_t ndatline = datafile.ndatline;
    // Pieces by the records (the subjects of a random regression hold
    // many), at most one per subject.
    const std::int64_t pieces =
        serial ? 0 : std::min(base::parallel_chunks(held.records()), std::max<std::int64_t>(held.subjects(), 1));
    if (static_cast<std::int64_t>(blocks.size()) < pieces) blocks.resize(static_cast<std::size_t>(pieces));
    if (pieces > 0) recode_blocks(held, pieces, prince, c, blocks);
    const std::int64_t from = merge_blocks(blocks, pieces, held, serial);
    recode_held_subjects(held, from, prince, c);
    datafile.ndatrec = ndatrec;
    datafile.ndatsub = ndatsub;
    datafile.ndatline = ndatline;
  }
  c.nrec = 0;
}

// The counts of the pass on the screen, and the checks of the recoded
// records as a whole.
void report_pass(Context& c) {
  const std::int32_t nq = numbers.nq;
  std::cout << base::list_line("No. of \"subjects\" in data        =", numbers.nsubject)
            << base::list_line("No. of combinations of records   =", combinations.ncombi)
            << base::list_line("No. of effect codes per subject  =", numbers.maxnr);
  numbers.maxnrgg = numbers.maxnr + nq * geneticgroups.maxngg1;
  if (nq >= 2) check_rep_combis(c);
  check_scaled_records(c);
}

}  // namespace

}  // namespace datarecode

void data_recode() {
  using namespace datarecode;
  if (options.details) std::cout << base::list_line("Start DATA_RECODE");
  if (options.sweetfa) check_sweet_pairs();
  open_datfile(iun_dat);
  Context c;
  ctx = &c;
  struct Reset {
    ~Reset() { datarecode::ctx = nullptr; }
  } reset;
  datavecs.recoded_key = base::Checksum::initial;
  set_up_record(c);
  set_up_code_bound(c);
  // (Levels treated as fixed on the traits' scale: each record of their
  // effect takes an equation of every group, of its proportion.)
  form_group_shares();
  count_codes_per_record();
  // Every coefficient of a random effect takes a slot of its own (random
  // regression, principal components): decided afresh for each pass from
  // the run's options, never carried over from an earlier pass.
  const bool prince = options.randreg || options.principal;
  set_up_bases(c);
  dpositions();
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
  allocate_subject_arrays(c);
  allocate_combinations();
  if (options.nestedcov) get_cbar_nested(c);
  set_up_power_bases(c);
  open_recoded_outputs();
  start_counts();
  // The pass: subject by subject in one thread, or by a team where the
  // subjects allow it.
  SubjectStarts starts;
  const int team = base::parallel_team(base::parallel_chunks(std::int64_t{1} << 62));
  if (team > 1 && team_road_fits()) {
    recode_with_team(c, starts, prince);
  } else {
    recode_in_thread(c, starts, prince);
  }
  if (c.nrec > 0) finish_subject(c, prince);
  report_pass(c);
  close_datfile(iun_dat);
  deall_recdata(52, 53);
  if (options.details) std::cout << base::list_line("End of routine \"data_recode\" ");
}

}  // namespace tarsil
