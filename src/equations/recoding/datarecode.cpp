// The second pass over the data: every subject's records recoded into
// equation numbers and handed to the recoded data files.
#include "equations/recoding/data_recode.h"

#include <algorithm>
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
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/recoding/covarvec.h"
#include "equations/numbering/dpositions.h"
#include "randreg/legendre.h"
#include "equations/recoding/recodedata.h"
#include "equations/recoding/usrfuncs.h"
#include "input/data/datfile.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/covmeans.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace datarecode {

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
  if (socialeffects.social.allocated() && socialeffects.social(k, iq))
    return (socialeffects.mxmates - 1) * model.ksfit(e, iq);
  if (options.randreg && numbers.nq > 1 && !options.principal) return model.ksfit(e, iq);
  if (options.randreg || options.principal) return model.krfit(e);
  return 1;
}

std::int32_t effect_code(double x) { return scan_code(x); }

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
  datavecs.yvec(v) = options.ycenter ? x - means.tr_xbar(q) : x;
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
      level = c.level_of(code, n, pedigreelist.idwec.col(pedigreelist.iranno(k)));
    else
      level = c.level_of(code, n, levels.rn_codes.col(k, 1));
    if (level == 0) not_found(code, i, q, 1, n);
    datavecs.iraand(i, r) = level;
    if (geneticgroups.gengroups && k == geneticgroups.gkrand) {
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
      // The combined code of the two columns, formed as the first scan forms
      // it: the first factor's value times its declared number of levels,
      // plus the second factor's value (not its column number).
      const double x = static_cast<double>(datafile.mlevels(p1, q)) * dvec(p1) +
                       dvec(mudmap.fx_dcolno2(j, q));
      code = effect_code(x);
    } else {
      code = effect_code(dvec(p1));
    }
    const std::int32_t n = levels.fx_nlev(j, q);
    const std::int32_t level = c.level_of(code, n, levels.fx_codes.col(j, q));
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
      const bool usable = sirdam ? std::isfinite(w1) && std::isfinite(w2)
                                 : w1 > 0.0 && std::isfinite(w1) && std::isfinite(scaled);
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
                (options.ycenter ? "'s deviation from the trait mean (" : " (") + text(datavecs.yvec(v)) +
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
  bool sorted = true;
  for (std::int32_t r = 2; r <= n && sorted; ++r) sorted = datavecs.ynq(r - 1) <= datavecs.ynq(r);
  if (sorted) return;
  std::vector<std::int32_t> perm(static_cast<std::size_t>(n));
  for (std::int32_t r = 0; r < n; ++r) perm[static_cast<std::size_t>(r)] = r + 1;
  std::stable_sort(perm.begin(), perm.end(),
                   [](std::int32_t a, std::int32_t b) { return datavecs.ynq(a) < datavecs.ynq(b); });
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
  if (warn_combis(std::cout)) {
    std::ostringstream log;
    warn_combis(log);
    std::ofstream f(trimmed(filenames.errlogfile), std::ios::app);
    f << log.str();
    f.close();
    trz_pause();
  }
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
    const double s = n > 1.0 ? std::sqrt(c.scaled_m2[t] / (n - 1.0)) : 0.0;
    // The bounds within which the records of a trait are analysed unscaled.
    if (s <= 1e7 && s >= 1e-4) continue;
    const std::int32_t q = static_cast<std::int32_t>(t) + 1;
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

void get_cbar_nested(Context& c) {
  const std::int32_t nq = numbers.nq;
  std::int32_t nlev = 0;
  for (std::int32_t t = 1; t <= nq; ++t)
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) {
      if (!mudmap.cv_nested(j, t)) continue;
      const std::int32_t e = mudmap.cv_nesteffno(j, t);
      if (e > 0) nlev = std::max(nlev, levels.fx_nlev(e, t));
      if (e < 0) nlev = std::max(nlev, levels.ex_nlev(-e, t));
    }
  CovmeansBlock& m = covmeans;
  try {
    m.cnest_nrec.allocate(nlev, numbers.mcov, nq);
    m.cnest_xbar.allocate(nlev, numbers.mcov, nq);
    m.cnest_xmin.allocate(nlev, numbers.mcov, nq);
    m.cnest_xmax.allocate(nlev, numbers.mcov, nq);
    m.cnest_ybar.allocate(nlev, numbers.mcov, nq);
  } catch (const ProgrammedStop&) {
    internal_fault("alloc cnest");
  }
  m.cnest_nrec.fill(0);
  m.cnest_xbar.fill(0.0);
  m.cnest_ybar.fill(0.0);
  m.cnest_xmin.fill(1.0e22);
  m.cnest_xmax.fill(-1.0e22);
  bool llskip = false, endfil = false;
  for (;;) {
    getrec_dvec(c.dvec, c.nn, iun_dat, datafile.ndatrec, datafile.ndatsub, c.iq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    // All traits on one line: the means of each trait from its own records.
    const bool all = all_traits_layout();
    for (std::int32_t t = all ? 1 : c.iq; t <= (all ? nq : c.iq); ++t) {
      if (all && ignored_zero(c.dvec, t) && !is_missing(c.dvec(mudmap.tr_dcolno(t)), t)) break;
      for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) {
        if (!mudmap.cv_nested(j, t)) continue;
        const double x = c.dvec(mudmap.cv_dcolno(j, t));
        if (x == 0.0 && model.covzer(j, t) == "IGN") continue;
        const double y = c.dvec(mudmap.tr_dcolno(t));
        if (is_missing(y, t)) continue;
        std::int32_t jcol = 0, ie = 0, l = 0;
        get_nest_codes(c.dvec, c.nn, j, t, jcol, ie, l);
        if (l < 1 || l > nlev)
          throw ProgrammedStop("Nested covariable " + std::to_string(j) + " of trait " +
                               std::to_string(t) + ": level " + std::to_string(l) +
                               " of its nesting effect lies outside 1.." + std::to_string(nlev) +
                               " (data record " + std::to_string(datafile.ndatrec) + ")");
        m.cnest_xbar(l, j, t) += x;
        if (x < m.cnest_xmin(l, j, t)) m.cnest_xmin(l, j, t) = x;
        if (x > m.cnest_xmax(l, j, t)) m.cnest_xmax(l, j, t) = x;
        m.cnest_ybar(l, j, t) += y;
        m.cnest_nrec(l, j, t) += 1;
      }
    }
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  rewind_datfile(iun_dat);
  for (std::int32_t t = 1; t <= nq; ++t)
    for (std::int32_t j = 1; j <= numbers.mcov; ++j)
      for (std::int32_t l = 1; l <= nlev; ++l) {
        const std::int32_t n = m.cnest_nrec(l, j, t);
        if (n > 0) {
          m.cnest_xbar(l, j, t) /= n;
          m.cnest_ybar(l, j, t) /= n;
        }
      }
}

}  // namespace datarecode

void data_recode() {
  using datarecode::Context;
  if (options.details) std::cout << base::list_line("Start DATA_RECODE");
  open_datfile(datarecode::iun_dat);
  Context c;
  datarecode::ctx = &c;
  struct Reset {
    ~Reset() { datarecode::ctx = nullptr; }
  } reset;
  const std::int32_t nq = numbers.nq;
  // Set-up.
  datavecs.recoded_key = base::Checksum::initial;
  c.nn = 0;
  for (std::int64_t i = datafile.ndatcol.lbound(); i <= datafile.ndatcol.ubound(); ++i)
    c.nn = std::max(c.nn, datafile.ndatcol(i));
  c.dvec.assign(1, c.nn, 0.0);
  if (weightedanal.prescale) {
    c.scaled_n.assign(static_cast<std::size_t>(nq), 0.0);
    c.scaled_mean.assign(static_cast<std::size_t>(nq), 0.0);
    c.scaled_m2.assign(static_cast<std::size_t>(nq), 0.0);
  }
  datavecs.iraand.assign(numbers.mrand, numbers.mobs, 0);
  const std::int64_t perq = static_cast<std::int64_t>(numbers.mfix) + numbers.mrand + geneticgroups.maxngg1;
  std::int64_t bound = (options.randreg ? 10000 : 1000) * static_cast<std::int64_t>(nq) * perq;
  numbers.maxnr = static_cast<std::int32_t>(std::min<std::int64_t>(bound, numbers.ibig > 0 ? numbers.ibig : 2147483647));
  log_note(base::list_line("maxnr", numbers.maxnr));
  socialeffects.social.assign(std::max(numbers.mrand, 1), nq, false);
  if (options.socialint) collect_socgroups(datarecode::iun_dat, c.nn, c.dvec);
  // Codes per record.
  for (std::int32_t iq = 1; iq <= nq; ++iq) numbers.neff(iq) = numbers.nfxx(iq);
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    for (std::int32_t j = 1; j <= numbers.krand; ++j) {
      std::int32_t k = model.kranno(j, iq);
      if (k > 0) numbers.neff(iq) += datarecode::get_nn(k, iq, model.nranno(k, iq));
      if (options.sigam) {
        k = model.kranno2(j, iq);
        if (k > 0) {
          // The second effect of a pair counts with its own number.
          const std::int32_t n = datarecode::get_nn(k, iq, model.nranno2(k, iq));
          if (options.randreg && nq > 1 && !options.principal) throw ProgrammedStop("sigam with mrr");
          if (options.principal && !options.randreg) {
            std::cout << base::list_line("recode: sigam with principal");
            if (!options.daredevil) trz_notyet();
          } else if (options.principal && options.randreg) {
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
  // Every coefficient of a random effect takes a slot of its own (random
  // regression, principal components): decided afresh for each pass from
  // the run's options, never carried over from an earlier pass.
  const bool prince = options.randreg || options.principal;
  // Basis set-ups.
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
  if (any_usr) setup_usrfuncs();
  dpositions();
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
  const std::int32_t mobs = numbers.mobs;
  datavecs.yvec.assign(1, mobs, 0.0);
  datavecs.ynq.assign(1, mobs, 0);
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
  std::int32_t mxcombi = 2999;
  if (fixparameters.fixedrand.allocated() && fixparameters.fixedrand(0) &&
      fixparameters.fix_ivarno.allocated() && fixparameters.fix_ivarno(0, 0) < 0 &&
      model.identity.allocated() && model.identity(0))
    mxcombi = 1;
  combinations.xcombi.deallocate();
  combinations.xcombi.allocate(1, mxcombi);
  combinations.nqcombi.assign(nq, mxcombi, 0);
  combinations.nncombi.assign(1, mxcombi, 0);
  combinations.pairs.assign(nq, nq, 0);
  if (options.nestedcov) datarecode::get_cbar_nested(c);
  if (options.dat_incore) {
    alloc_datincore();
  } else {
    open_recoded_output(52, filenames.recdatfil1);
    open_recoded_output(53, filenames.recdatfil2);
  }
  std::int32_t ipre = -99;
  numbers.maxnr = 0;
  numbers.nsubject = 0;
  combinations.ncombi = 0;
  std::int32_t isubj = 0;
  const auto finish_subject = [&] {
    if (datarecode::all_traits_layout()) datarecode::order_by_trait(c);
    recode(prince, c.nrec, c.mark, numbers.neff, model.krfit, c.ifix, 52, 53,
           numbers.maxnr, mudmap.fx_start, mudmap.rn_start.data());
    if (options.carry_tvar) datarecode::tselect_pairs(c);
  };
  // The pass.
  bool llskip = false, endfil = false;
  for (;;) {
    getrec_dvec(c.dvec, c.nn, datarecode::iun_dat, datafile.ndatrec, datafile.ndatsub, c.iq,
                llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    const std::int32_t tq = options.equal_model ? 1 : c.iq;
    if (mudmap.subject(tq) > 0) {
      const std::int32_t id = nint_code(c.dvec(mudmap.subject(tq)));
      isubj = id;
    } else {
      isubj += 1;
    }
    if (isubj != ipre) {
      if (c.nrec > 0) finish_subject();
      ipre = isubj;
      datavecs.nobs = 0;
      c.nrec = 0;
      c.mark.fill(0);
    }
    datarecode::gather(c);
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  if (c.nrec > 0) finish_subject();
  // End of the call.
  std::cout << base::list_line("No. of \"subjects\" in data        =", numbers.nsubject)
            << base::list_line("No. of combinations of records   =", combinations.ncombi)
            << base::list_line("No. of effect codes/ind. (maxnr) =", numbers.maxnr);
  numbers.maxnrgg = numbers.maxnr + nq * geneticgroups.maxngg1;
  if (nq >= 2) datarecode::check_rep_combis(c);
  datarecode::check_scaled_records(c);
  close_datfile(datarecode::iun_dat);
  deall_recdata(52, 53);
  if (options.details) std::cout << base::list_line("End of routine \"data_recode\" ");
}

}  // namespace tarsil
