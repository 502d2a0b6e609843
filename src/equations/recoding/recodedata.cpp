// Recoding one subject, equation lists and trait combinations, code lookup,
// and the writer of the recoded data.
#include "equations/recoding/recodedata.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/memory.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/data/datfile.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/data_incore.h"
#include "state/datavecs.h"
#include "state/errorlines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace recodedata {

std::string trimmed(const std::string& s) {
  std::size_t n = s.find_last_not_of(' ');
  return n == std::string::npos ? std::string() : s.substr(0, n + 1);
}

// The data file and the line (or record) in hand, where known.
std::string data_place() {
  if (datafile.ndatline > 0 || datafile.ndatrec > 0) return datfile_record_place();
  return "data file \"" + trimmed(filenames.datfile) + "\"";
}

// The residual covariance matrix is held fixed as a whole and is an identity.
bool fixed_identity_residual() {
  return fixparameters.fixedrand.allocated() && fixparameters.fixedrand(0) &&
         fixparameters.fix_ivarno.allocated() && fixparameters.fix_ivarno(0, 0) < 0 &&
         model.identity.allocated() && model.identity(0);
}

// Host values of one record being recoded.
struct Record {
  std::int32_t r = 0;  // data record
  std::int32_t q = 0;  // its trait
  std::int32_t k = 0;  // slots used so far
};

// The stop of a record that needs more slots than its room.
[[noreturn, gnu::noinline, gnu::cold]] void beyond_the_slots(std::int32_t record) {
  std::string text = "RECODE: record " + std::to_string(record) + " of the individual in hand needs more than " +
                     std::to_string(datavecs.ieqnr.rows()) + " equation slots";
  if (datafile.ndatline > 0 || datafile.ndatrec > 0) text.append(", ").append(datfile_record_place());
  text.append("\n ... a fault of the program's sizes, not of the data: please report it with the parameter file");
  throw ProgrammedStop(std::move(text));
}

// Slot rec.k + 1 taken (beyond the room: a fault of the sizes).
void next_slot(Record& rec) {
  rec.k += 1;
  if (rec.k > datavecs.ieqnr.rows()) beyond_the_slots(rec.r);
}

void store(Record& rec, std::int32_t eq) {
  next_slot(rec);
  datavecs.ieqnr(rec.k, rec.r) = eq;
  add_code(eq, datavecs.nr);
}

void fill(Record& rec, std::int32_t n, std::int32_t base_eq) {
  for (std::int32_t i = 1; i <= n; ++i) store(rec, base_eq + i);
}

// Random effects of one record, the standard case.
void rec_standard(Record& rec, bool prince, const base::Vec<std::int32_t>& kxfit,
                  const std::int32_t* rn_start) {
  const std::int32_t q = rec.q;
  for (std::int32_t j = 1; j <= numbers.nrand(q); ++j) {
    const std::int32_t l = datavecs.iraand(j, rec.r);
    std::int32_t irand = model.nranno(j, q);
    if (base::same_text(model.covrand(j, q), "PEQ") || l < 1) {
      // Carried by the residual covariances, or the effect of the genetic
      // groups (no data column, no level): slots without equations, as
      // many as the coefficient positions of the record give the effect
      // (one per component in the equations of principal components; one
      // in those of the full-rank model of PX-EM and in random regressions).
      rec.k += prince && options.principal && !options.randreg && irand >= 1 ? kxfit(irand) + traits_scale_groups(irand)
                                                                             : 1;
      continue;
    }
    std::int32_t a = 0;
    if (options.sigam && model.mark_sigam(j, q) == 2) {
      irand = model.nranno2(j, q);
      a = model.add_sigam(j, q);
    }
    const std::int32_t s = rn_start[irand - 1];
    const std::int32_t kk = kxfit(irand);
    if (!options.randreg) {
      if (prince) {
        fill(rec, kk, s + (l - 1) * kk);
        // Levels treated as fixed on the traits' scale: the equation of
        // the record's trait on each group's level (get_dvec_muv gives it
        // the group's proportion of the animal); a group of no share in
        // the animal takes no equation of the subject's (its slot names
        // the level's first, of coefficient 0). The second effect of a
        // joint pair (a maternal one, its level the dam) takes its own
        // rows of the group's level, after those of the first.
        const std::int32_t ng = traits_scale_groups(irand);
        const TraitsScaleShares& rf = traits_scale_shares(irand);
        base::index_t at = ng > 0 ? rf.share_start(l) : 0;
        const base::index_t end = ng > 0 ? rf.share_start(l + 1) : 0;
        for (std::int32_t g = 1; g <= ng; ++g) {
          if (at < end && rf.share_group(at) == g) {
            ++at;
            store(rec, s + (rf.level_of_group(g) - 1) * kk + a + model.iqrun(q, j));
          } else {
            next_slot(rec);
            datavecs.ieqnr(rec.k, rec.r) = s + (l - 1) * kk + 1;
          }
        }
      } else {
        store(rec, s + (l - 1) * kk + a + model.iqrun(q, j));
      }
    } else if (socialeffects.social.allocated() && socialeffects.social(j, q)) {
      // The equations of each group mate but the record's own individual:
      // the effect's coefficients per mate, or the columns of the factor
      // of its matrix where the equations carry it by its factor.
      const std::int32_t g = datavecs.igroup(rec.r);
      const std::int32_t n = options.principal ? kk : get_kxx(irand, j, q, kxfit);
      const std::int32_t at = options.principal ? 0 : a;
      for (std::int32_t m = 1; m <= socialeffects.mxmates; ++m) {
        const std::int32_t d = socialeffects.idmates(m, g, q);
        if (d == 0) {
          // Empty places of the group keep their slots, without equations.
          for (std::int32_t i = 1; i <= n; ++i) next_slot(rec);
        } else if (d != l) {
          fill(rec, n, s + at + (d - 1) * kk);
        }
      }
      // Levels treated as fixed on the traits' scale, after the mates: the
      // equations of the effect's own coefficients on each group's level
      // (its rows of a joint pair's, after the first effect's), where some
      // mate descends from the group (get_dvec_rreg gives them the mates'
      // proportions times the basis values, diluted); other slots name the
      // level's first equation, of coefficient 0.
      const std::int32_t ng = options.principal ? traits_scale_groups(irand) : 0;
      if (ng > 0) {
        const TraitsScaleShares& rf = traits_scale_shares(irand);
        const bool pair_term = options.sigam && model.mark_sigam.allocated() && model.mark_sigam(j, q) >= 1;
        const std::int32_t own = pair_term ? model.kzfit(j, q) : kk;
        // (A slot of no share names an equation of the record's list, of
        // coefficient 0: a joint pair's level's first, which its first
        // effect holds; a social effect of a matrix of its own holds no
        // equation of the record's own level, so the record's first.)
        std::int32_t none = s + (l - 1) * kk + 1;
        if (!pair_term)
          for (std::int32_t k = 1; k <= rec.k; ++k)
            if (datavecs.ieqnr(k, rec.r) > 0) {
              none = datavecs.ieqnr(k, rec.r);
              break;
            }
        std::vector<bool> shared(static_cast<std::size_t>(ng) + 1, false);
        for (std::int32_t m = 1; m <= socialeffects.mxmates; ++m) {
          const std::int32_t d = socialeffects.idmates(m, g, q);
          if (d == 0 || d == l) continue;
          for (base::index_t x = rf.share_start(d); x < rf.share_start(d + 1); ++x)
            shared[static_cast<std::size_t>(rf.share_group(x))] = true;
        }
        for (std::int32_t h = 1; h <= ng; ++h)
          for (std::int32_t k = 1; k <= rf.width; ++k) {
            if (shared[static_cast<std::size_t>(h)] && k <= own) {
              store(rec, s + (rf.level_of_group(h) - 1) * kk + a + k);
            } else {
              next_slot(rec);
              datavecs.ieqnr(rec.k, rec.r) = none;
            }
          }
      }
    } else if (options.principal) {
      fill(rec, kk, s + (l - 1) * kk);
      // Levels treated as fixed on the traits' scale: the equations of
      // each group's coefficients on the group's level (get_dvec_rreg gives
      // them the group's proportion of the animal times the basis values);
      // a group of no share in the animal takes no equation (its slots
      // name the level's first, of coefficient 0). An effect of a joint
      // pair (a direct and a maternal regression, the maternal one's level
      // the dam) takes its own coefficients' rows of the group's level, the
      // second effect's after those of the first.
      const std::int32_t ng = traits_scale_groups(irand);
      const TraitsScaleShares& rf = traits_scale_shares(irand);
      const std::int32_t own = options.sigam && model.mark_sigam(j, q) >= 1 ? model.kzfit(j, q) : rf.width;
      base::index_t at = ng > 0 ? rf.share_start(l) : 0;
      const base::index_t end = ng > 0 ? rf.share_start(l + 1) : 0;
      for (std::int32_t g = 1; g <= ng; ++g) {
        const bool shared = at < end && rf.share_group(at) == g;
        if (shared) ++at;
        for (std::int32_t k = 1; k <= rf.width; ++k) {
          if (shared && k <= own) {
            store(rec, s + (rf.level_of_group(g) - 1) * kk + a + k);
          } else {
            next_slot(rec);
            datavecs.ieqnr(rec.k, rec.r) = s + (l - 1) * kk + 1;
          }
        }
      }
    } else if (numbers.nq < 2) {
      const std::int32_t n = options.sigam ? get_kxx(irand, j, q, kxfit) : kk;
      fill(rec, n, s + a + (l - 1) * kk);
    } else {
      std::int32_t t_sum = 0;
      for (std::int32_t t = 1; t < q; ++t) t_sum += model.ksfit(irand, t);
      fill(rec, model.ksfit(irand, q), s + a + (l - 1) * kk + t_sum);
    }
  }
}

// Random effects of one record for the solve-only mode of joined pairs
// ("--ampair"): one slot per effect, or one per coefficient of its level
// block with principal components or random regression.
void rec_sigam(Record& rec, bool prince, const base::Vec<std::int32_t>& kxfit,
               const std::int32_t* rn_start) {
  const std::int32_t q = rec.q;
  for (std::int32_t j = 1; j <= numbers.nrand(q); ++j) {
    std::int32_t irand = model.nranno(j, q);
    std::int32_t a = 0;
    if (options.sigam && model.mark_sigam(j, q) == 2) {
      irand = model.nranno2(j, q);
      a = model.add_sigam(j, q);
    }
    // The second effect of a joined pair uses the level blocks of the joined
    // matrix, so their size too (its own number is 0, the residual's entry).
    const std::int32_t kk = kxfit(irand);
    const std::int32_t l = datavecs.iraand(j, rec.r);
    if (l < 1) {
      // The effect of the genetic groups (no data column, no level): its
      // slots without equations, as many as it takes at a level (the
      // record's group coefficients are placed with the proportions).
      rec.k += prince ? kk : 1;
      if (rec.k > datavecs.ieqnr.rows()) beyond_the_slots(rec.r);
      continue;
    }
    const std::int32_t b = kk * (l - 1) + rn_start[irand - 1];
    if (options.randreg && numbers.nq >= 2 && !options.principal) {
      ScreenAndLog() << " Parameter file \"" << recodedata::trimmed(filenames.parfile)
                     << "\": a joint covariance matrix of two random regressions of several traits (MRR) is fitted "
                        "only at reduced rank\n ... give ANALYSIS MRR PC, or a matrix of its own to each effect\n";
      trz_notyet();
    }
    if (prince)
      fill(rec, kk, b);
    else
      store(rec, b + a + model.iqrun(q, j));
  }
}

// The refusal of a model that --sweet<n> cannot solve: what it solves,
// then the lines given (each within the 120 columns of the message
// buffer; names of effects and traits have at most 30 characters).
[[noreturn]] void refuse_sweet(const std::vector<std::string>& what) {
  auto& errl = errorlines.errl;
  const std::int32_t s = numbers.isweet;
  std::int32_t n = 0;
  errl.put(++n, "Run option \"--sweet" + std::to_string(s) + "\": the first " + std::to_string(2 * s) +
                    " random effects of each trait are solved as " + std::to_string(s) + (s == 1 ? " pair" : " pairs"));
  errl.put(++n, "  of effects of one individual (a factor-analytic model), at the levels and with the");
  errl.put(++n, "  relationship matrix (NRM) of the first effect of each pair");
  for (const std::string& line : what) errl.put(++n, " ... " + line);
  write_errlines(1, n, true);
  throw ProgrammedStop("sweet pairs");  // not reached: write_errlines stops
}

std::string trait_named(std::int32_t q) {
  return "trait " + std::to_string(q) + " \"" + std::string(base::trim_right(model.trait(q))) + "\"";
}

std::string effect_named(std::int32_t j, std::int32_t q) {
  return "\"" + std::string(base::trim_right(model.random(j, q))) + "\"";
}

std::string pair_named(std::int32_t j, std::int32_t q) {
  return "the pair " + effect_named(j, q) + " and " + effect_named(j + 1, q) + " of " + trait_named(q);
}

// Random effects of one record for the solve-only mode with pairs of
// effects sharing one block per level ("--sweet" with the number of pairs).
void rec_sweetfa(Record& rec, const base::Vec<std::int32_t>& kxfit, const std::int32_t* rn_start) {
  const std::int32_t q = rec.q;
  const std::int32_t s = numbers.isweet;
  // Every trait has the effects of the pairs (check_sweet_pairs).
  const bool mrr = options.randreg && numbers.nq >= 2 && !options.principal;
  for (std::int32_t j = 1; j <= 2 * s - 1; j += 2) {
    const std::int32_t i1 = model.nranno(j, q), i2 = model.nranno(j + 1, q);
    const std::int32_t k1 = mrr ? model.ksfit(i1, q) : kxfit(i1);
    const std::int32_t k2 = mrr ? model.ksfit(i2, q) : kxfit(i2);
    // Both effects of a pair take the level of the first: a record that
    // gives the second another level is of another model.
    if (datavecs.iraand(j + 1, rec.r) != datavecs.iraand(j, rec.r))
      refuse_sweet({pair_named(j, q) + ": a record gives them other levels (codes)",
                    "the two effects of a pair are effects of one individual, with the same code in each record",
                    "solve this model with --solvit, or leave out --sweet"});
    const std::int32_t b = (k1 + k2) * (datavecs.iraand(j, rec.r) - 1) + rn_start[i1 - 1];
    fill(rec, k1, b);
    fill(rec, k2, b + k1);
  }
  for (std::int32_t j = 2 * s + 1; j <= numbers.nrand(q); ++j) {
    const std::int32_t irand = model.nranno(j, q);
    const std::int32_t kk =
        (options.randreg && numbers.nq >= 2) ? model.ksfit(irand, q) : kxfit(irand);
    fill(rec, kk, kk * (datavecs.iraand(j, rec.r) - 1) + rn_start[irand - 1]);
  }
}

}  // namespace recodedata

namespace {

// The lines that name --dpproc as the cause of a code that is not a level
// number of its effect (n levels).
void say_not_a_level_number(std::int32_t code, std::int32_t n, bool stop) {
  errorlines.errl.put(1, "Run option \"--dpproc\": code " + std::to_string(code) + " in data file \"" +
                             std::string(base::trim_right(filenames.datfile)) +
                             "\" is not a level number of its effect (1 to " + std::to_string(n) + ")");
  errorlines.errl.put(2, "... with \"--dpproc\" each code is the level number of its effect: give such a data file, "
                         "or leave out \"--dpproc\"");
  write_errlines(1, 2, stop);
}

// Taken as it stands such a code would give an equation of another effect.
[[noreturn]] void not_a_level_number(std::int32_t code, std::int32_t n) {
  say_not_a_level_number(code, n, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached
}

}  // namespace

std::int32_t find_code(std::int32_t code, std::int32_t n, const std::int32_t* codes) {
  // Pre-processed data: the code is the level number; 0 stands for no
  // level, as a code that is not found.
  if (options.datpreproc) {
    if (code < 0 || code > n) not_a_level_number(code, n);
    return code;
  }
  std::int32_t k1 = 1, k2 = n + 1;
  while (k1 != k2) {
    const std::int32_t kk = k1 + (k2 - k1) / 2;
    const std::int32_t c = codes[kk - 1];
    if (code < c) {
      k2 = kk;
    } else if (code == c) {
      return kk;
    } else {
      if (kk == k1) return 0;
      k1 = kk;
    }
  }
  return 0;
}

void not_found(std::int32_t code, std::int32_t place, std::int32_t trait, std::int32_t kind,
               std::int32_t nlev) {
  if (recoding_in_team) throw RecodingFault{};
  if (options.datpreproc) say_not_a_level_number(code, nlev, false);
  errorlines.errl.set(1, "***** Error : a code of the data is no level of its effect");
  const base::Mat<std::string>* names = nullptr;
  const char* text = nullptr;
  switch (kind) {
    case 1:
      names = &model.random;
      text = "      Could not find code for random effect \"";
      break;
    case 2:
      names = &model.fixed;
      text = "      Could not find code for fixed effect \"";
      break;
    case 3:
      names = &model.extra;
      text = "      Could not find code for extra effect \"";
      break;
    case 4:
      names = &model.rricontrol;
      text = "      Could not find code for RR control variable \"";
      break;
    default:
      break;
  }
  if (names != nullptr) {
    std::string name;
    if (place >= 1 && place <= names->rows() && trait >= 1 && trait <= names->cols())
      name = recodedata::trimmed((*names)(place, trait));
    errorlines.errl.set(2, base::list_line(std::string(text) + name + "\"", place));
  }
  errorlines.errl.set(3, base::list_line("      Code in data file =", code));
  errorlines.errl.set(4, base::list_line("      No. of levels     =", nlev));
  std::int32_t last = 4;
  if (datafile.ndatline > 0 || datafile.ndatrec > 0) errorlines.errl.put(++last, "      ... in " + datfile_record_place());
  // The levels of a user-supplied inverse are the codes its codes file
  // gives (without one, 1 to its order).
  if (kind == 1 && model.nranno.allocated() && trait >= 1 && trait <= model.nranno.cols() && place >= 1 &&
      place <= model.nranno.rows()) {
    const std::int32_t k = model.nranno(place, trait);
    if (k >= 1 && k <= numbers.krand && base::same_text(model.kovrnd(k), "GIN")) {
      const std::string name(base::trim_right(model.krandom(k)));
      errorlines.errl.put(++last, "      the codes of \"" + name + "\" are those of \"" + name +
                                      ".codes\" (or 1 to the order of its inverse without that file):");
      errorlines.errl.put(++last, "      give the code a row of the codes file and of the inverse, or leave its records out");
    }
  }
  write_errlines(1, last, true);
  stoptarsil();
}

void check_sweet_pairs() {
  using recodedata::refuse_sweet;
  const std::int32_t s = numbers.isweet;
  if (options.sigam)
    refuse_sweet({"this model has a pair of correlated effects with levels of their own (a VAR line of",
                  "two names joined by \"+\", such as direct and maternal genetic effects)",
                  "solve it with --solvit, or leave out --sweet"});
  for (std::int32_t q = 1; q <= numbers.nq; ++q) {
    const std::string trait = recodedata::trait_named(q);
    if (numbers.nrand(q) < 2 * s)
      refuse_sweet({trait + " has " + std::to_string(numbers.nrand(q)) + " random effects, fewer than " +
                        std::to_string(2 * s),
                    "give --sweet<n> with n at most " + std::to_string(numbers.nrand(q) / 2) +
                        ", or solve with --solvit"});
    for (std::int32_t j = 1; j <= 2 * s - 1; j += 2) {
      const std::int32_t first = model.nranno(j, q);
      if (!base::same_text(model.kovrnd(first), "NRM"))
        refuse_sweet({recodedata::pair_named(j, q) + ": " + recodedata::effect_named(j, q) +
                          " has the covariance option \"" + std::string(base::trim_right(model.kovrnd(first))) +
                          "\", not NRM",
                      "put an NRM effect first in each pair, or solve with --solvit"});
    }
  }
}

void add_code(std::int32_t x, std::int32_t& n) {
  base::Vec<std::int32_t>& jvec = datavecs.jvec;
  const auto check_jvec = [&] {
    const std::int64_t cap = jvec.allocated() ? jvec.size() : 0;
    if (n > cap && recoding_in_team) throw RecodingFault{};
    if (n > cap) {
      errorlines.errl.put(1, "RECODE DATA: vector \"jvec\" too small!");
      errorlines.errl.set(2, base::list_line("... current maximum =", static_cast<std::int64_t>(cap)));
      errorlines.errl.set(3, base::list_line("... required        =", n));
      write_errlines(1, 3, true);
      stoptarsil();
    }
  };
  if (n == 0 || jvec(n) < x) {
    n += 1;
    check_jvec();
    jvec(n) = x;
    return;
  }
  for (std::int32_t k = 1; k <= n; ++k) {
    if (jvec(k) == x) return;
    if (x < jvec(k)) {
      n += 1;
      check_jvec();
      for (std::int32_t i = n; i > k; --i) jvec(i) = jvec(i - 1);
      jvec(k) = x;
      return;
    }
  }
}

void new_code(std::int32_t& icode, std::int32_t n) {
  if (icode == -9) return;
  if (icode < 1) {
    if (recoding_in_team) throw RecodingFault{};
    ScreenAndLog() << base::list_line("Error NEW_CODE: Code < 1 ", icode);
    stoptarsil();
  }
  const base::Vec<std::int32_t>& jvec = datavecs.jvec;
  std::int32_t low = 1, high = n + 1;
  while (low < high) {
    const std::int32_t mid = low + (high - low) / 2;
    if (icode < jvec(mid)) {
      high = mid;
    } else if (icode == jvec(mid)) {
      icode = mid;
      return;
    } else {
      if (mid == low) break;
      low = mid;
    }
  }
  if (recoding_in_team) throw RecodingFault{};
  std::cout << base::list_line("icode", icode);
  std::string list = " jvec";
  for (std::int32_t k = 1; k <= n; ++k) list.append(" ").append(std::to_string(jvec(k)));
  std::cout << list << "\n" << base::list_line("error: code not found ! ");
  throw ProgrammedStop("routine \"new_code\"");
}

void combination_no(std::int32_t& icombi, std::int32_t nq, const base::Vec<std::int32_t>& mark) {
  combination_in(combinations, icombi, nq, mark);
}

void combination_in(CombinationsBlock& combinations, std::int32_t& icombi, std::int32_t nq,
                    const base::Vec<std::int32_t>& mark) {
  for (std::int32_t i = 1; i <= nq; ++i) {
    if (mark(i) <= 0) continue;
    for (std::int32_t j = i + 1; j <= nq; ++j) {
      if (mark(j) <= 0) continue;
      combinations.pairs(j, i) += 1;
      combinations.pairs(i, j) += std::min(mark(i), mark(j));
    }
  }
  if (recodedata::fixed_identity_residual()) {
    icombi = 1;
    combinations.ncombi = 1;
    combinations.nncombi(1) += 1;
    return;
  }
  if (options.randreg) {
    icombi = 1;
    combinations.ncombi = 1;
    return;
  }
  const std::int32_t mobs = numbers.mobs;
  if (mobs > 99999) {
    if (recoding_in_team) throw RecodingFault{};
    ScreenAndLog() << " " << recodedata::data_place() << ": an individual has " << mobs
                   << " records of one trait, more than 99999 (the records of a trait of one individual are counted "
                      "in five digits)\n ... give each individual at most 99999 records per trait, or check that the "
                      "subject column (SUBJ) tells the individuals apart\n";
    stoptarsil();
  }
  const int w = mobs <= 9 ? 1 : mobs <= 99 ? 2 : mobs <= 999 ? 3 : mobs <= 9999 ? 4 : 5;
  // One field of w characters per trait: 42 traits of 5 digits need more
  // than 200 characters, so the key is not cut to that length.
  // Each field as "%*d" writes it: the count right-aligned in w characters
  // (more when it needs more).
  static thread_local std::string key;
  key.clear();
  char field[16];
  for (std::int32_t q = 1; q <= nq; ++q) {
    const std::int32_t m = mark(q);
    std::uint32_t u = m < 0 ? 0u - static_cast<std::uint32_t>(m) : static_cast<std::uint32_t>(m);
    int k = sizeof field;
    do {
      field[--k] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u > 0);
    if (m < 0) field[--k] = '-';
    for (int pad = w - (static_cast<int>(sizeof field) - k); pad > 0; --pad) key.push_back(' ');
    key.append(field + k, sizeof field - static_cast<std::size_t>(k));
  }
  for (std::int32_t c = 1; c <= combinations.ncombi; ++c) {
    if (combinations.xcombi(c) == key) {
      icombi = c;
      combinations.nncombi(c) += 1;
      return;
    }
  }
  const std::int32_t c = combinations.ncombi + 1;
  if (c > 2999 || c > combinations.xcombi.size())
    throw ProgrammedStop(
        recodedata::data_place() + ": the individuals show more than " +
        std::to_string(std::min<std::int64_t>(2999, combinations.xcombi.size())) +
        " patterns of recorded traits (which traits, how many records of each)\n ... too many combinations: give "
        "fewer traits in one analysis, or records whose traits are missing in fewer different patterns");
  combinations.ncombi = c;
  combinations.xcombi(c) = key;
  for (std::int32_t q = 1; q <= nq; ++q) combinations.nqcombi(q, c) = mark(q);
  if (options.details) {
    std::string line;
    std::snprintf(field, sizeof field, "%5d", c);
    line = std::string(" Combination") + field + " " + key + " ";
    for (std::int32_t q = 1; q <= nq; ++q) {
      std::snprintf(field, sizeof field, "%5d", combinations.nqcombi(q, c));
      line += field;
    }
    std::cout << line << "\n";
  }
  icombi = c;
  combinations.nncombi(c) += 1;
}

std::int32_t get_kxx(std::int32_t irand, std::int32_t j, std::int32_t q,
                     const base::Vec<std::int32_t>& kxfit) {
  if (model.mark_sigam(j, q) < 1) return kxfit(irand);
  return model.kzfit(j, q);
}

void recode(bool prince, std::int32_t nrec, const base::Vec<std::int32_t>& mark,
            const base::Vec<std::int32_t>& /*neff*/, const base::Vec<std::int32_t>& kxfit,
            const base::Mat<std::int32_t>& ifix, std::int32_t iun1, std::int32_t iun2,
            std::int32_t& maxnr, const base::Mat<std::int32_t>& fx_start,
            const std::int32_t* rn_start) {
  recode_equations(prince, nrec, kxfit, ifix, maxnr, fx_start, rn_start);
  combination_no(datavecs.icombi, numbers.nq, mark);
  if (geneticgroups.gengroups) {
    datavecs.ngg1 = 0;
    for (std::int32_t i = 1; i <= geneticgroups.nggroups; ++i) {
      const double p = geneticgroups.gprops_all(i, geneticgroups.gganim);
      if (p > 0) {
        datavecs.ngg1 += 1;
        datavecs.genprops(datavecs.ngg1) = p;
        datavecs.ieqgen(datavecs.ngg1) = i;
      }
    }
  }
  numbers.nsubject += 1;
  write_recdata(iun1, iun2, nrec, numbers.nsubject);
}

void recode_equations(bool prince, std::int32_t nrec, const base::Vec<std::int32_t>& kxfit,
                      const base::Mat<std::int32_t>& ifix, std::int32_t& maxnr,
                      const base::Mat<std::int32_t>& fx_start, const std::int32_t* rn_start) {
  datavecs.nr = 0;
  datavecs.ieqnr.fill(-9);
  // Slots used per record; kept for the next subject (of the thread).
  static thread_local base::Vec<std::int32_t> mvec("mvec");
  if (!mvec.allocated() || mvec.size() < nrec) mvec.allocate(1, std::max(nrec, 1));
  for (std::int32_t r = 1; r <= nrec; ++r) {
    recodedata::Record rec;
    rec.r = r;
    rec.q = datavecs.ynq(r);
    const std::int32_t q = rec.q;
    for (std::int32_t e = 1; e <= numbers.nfix(q); ++e) recodedata::store(rec, fx_start(e, q) + ifix(e, r));
    if (model.mean(q)) recodedata::store(rec, mmequations.neq_mean(q));
    if (options.sweetfa)
      recodedata::rec_sweetfa(rec, kxfit, rn_start);
    else if (options.ampaired)
      recodedata::rec_sigam(rec, prince, kxfit, rn_start);
    else
      recodedata::rec_standard(rec, prince, kxfit, rn_start);
    mvec(r) = rec.k;
  }
  if (maxnr < datavecs.nr) maxnr = datavecs.nr;
  for (std::int32_t r = 1; r <= nrec; ++r)
    for (std::int32_t s = 1; s <= mvec(r); ++s) new_code(datavecs.ieqnr(s, r), datavecs.nr);
}

// ---- Writer ---------------------------------------------------------------

namespace recdata {

template <class T>
std::span<const T> head(const base::Vec<T>& v, std::int64_t n) {
  return std::span<const T>(v.data(), static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
}
template <class T>
std::span<const T> columns(const base::Mat<T>& m, std::int64_t ncol) {
  return std::span<const T>(m.data(), static_cast<std::size_t>(m.rows() * std::max<std::int64_t>(ncol, 0)));
}

base::RecordWriter& writer(std::int32_t unit) {
  auto it = datavecs.writers.find(unit);
  if (it == datavecs.writers.end() || !it->second)
    internal_fault("recoded data: unit " + std::to_string(unit) + " is not open for writing");
  return *it->second;
}

bool sirdam() { return weightedanal.weigh_type == "sirdam"; }

// Adds the subject about to be written to datavecs.recoded_key: all that
// is stored of it except the trait values, on which the pattern of the
// equations does not depend. The same in both storages.
template <class Sum>
void key_body(Sum& h, std::int32_t nobs, std::int32_t nrec);

void add_to_key(std::int32_t isub, std::int32_t nobs, std::int32_t nrec) {
  base::Checksum h(datavecs.recoded_key);
  h.add(isub);
  h.add(nobs);
  h.add(nrec);
  h.add(datavecs.icombi);
  key_body(h, nobs, nrec);
  datavecs.recoded_key = h.value();
}

// All the key holds of the subject after its combination.
template <class Sum>
void key_body(Sum& h, std::int32_t nobs, std::int32_t nrec) {
  if (numbers.nq > 1) h.add(head(datavecs.ynq, nobs));
  if (options.randreg) h.add(columns(datavecs.imeta, nobs));
  if (options.weighted) {
    h.add(head(weightedanal.weight, nobs));
    if (sirdam()) h.add(head(weightedanal.weight2, nobs));
  }
  if (options.carry_tvar) h.add(head(residualvars.iitime, nobs));
  if (numbers.mreg > 0) {
    h.add(columns(datavecs.xcov, nrec));
    h.add(columns(datavecs.icov, nrec));
  }
  h.add(columns(datavecs.ieqnr, nrec));
  if (datavecs.iraand.allocated()) h.add(columns(datavecs.iraand, nobs));
  if (options.socialint) h.add(head(datavecs.igroup, nobs));
  if (geneticgroups.gengroups) {
    h.add(datavecs.ngg1);
    h.add(head(datavecs.ieqgen, datavecs.ngg1));
    h.add(head(datavecs.genprops, datavecs.ngg1));
  }
  h.add(datavecs.nr);
  h.add(head(datavecs.jvec, datavecs.nr));
}

template <class T>
void copy_cols(const base::Mat<T>& from, std::int64_t ncol, base::Arr3<T>& to, std::int32_t isub) {
  const std::int64_t rows = from.rows();
  for (std::int64_t c = 1; c <= ncol; ++c) {
    const T* src = from.col(c);
    T* dst = to.col(c, isub);
    std::copy(src, src + rows, dst);
  }
}

}  // namespace recdata

void open_recoded_output(std::int32_t unit, const std::string& name) {
  forget_recoded_chunks();
  if (unit == 52) start_recoded_index();
  datavecs.readers.erase(unit);
  datavecs.writers.erase(unit);
  datavecs.writers[unit] = std::make_unique<base::RecordWriter>(base::RecordWriter::work_file(recodedata::trimmed(name)));
}

void RecodedKeyPart::add_subject(std::int32_t nobs, std::int32_t nrec) { recdata::key_body(*this, nobs, nrec); }

std::uint64_t RecodedKeyPart::add_to(std::uint64_t key, std::int32_t isub, std::int32_t nobs, std::int32_t nrec,
                                     std::int32_t icombi, std::size_t& byte, std::size_t& piece,
                                     std::size_t pieces) const {
  base::Checksum h(key);
  h.add(isub);
  h.add(nobs);
  h.add(nrec);
  h.add(icombi);
  for (std::size_t k = 0; k < pieces; ++k, ++piece) {
    const std::uint32_t n = sizes_[piece];
    h.add_bytes(bytes_.data() + byte, n);
    byte += n;
  }
  return h.value();
}

namespace recdata {
// The subject held in datavecs into the store in memory at subject isub.
void write_incore(std::int32_t iun1, std::int32_t nrec, std::int32_t isub);
}  // namespace recdata

void write_recdata(std::int32_t iun1, std::int32_t iun2, std::int32_t nrec, std::int32_t isub) {
  const std::int32_t nobs = datavecs.nobs;
  recdata::add_to_key(isub, nobs, nrec);
  if (!options.dat_incore) {
    if (iun1 == 52 && iun2 == 53) note_recoded_subject(isub);
    write_subject_records(recdata::writer(iun1), recdata::writer(iun2), iun1, nrec);
    return;
  }
  recdata::write_incore(iun1, nrec, isub);
}

void write_subject_records(base::RecordWriter& w1, base::RecordWriter& w2, std::int32_t iun1, std::int32_t nrec) {
  using recdata::columns;
  using recdata::head;
  const std::int32_t nobs = datavecs.nobs;
  {
    const std::int32_t nq = numbers.nq;
    if (nq == 1 && !options.randreg) {
      if (numbers.mobs == 1)
        w1.write(datavecs.yvec(1));
      else
        w1.write(datavecs.icombi, nobs, nrec, head(datavecs.yvec, nobs));
    } else if (nq == 1) {
      w1.write(nobs, head(datavecs.yvec, nobs), columns(datavecs.imeta, nobs));
    } else if (options.randreg) {
      w1.write(datavecs.icombi, nobs, head(datavecs.ynq, nobs), head(datavecs.yvec, nobs),
               columns(datavecs.imeta, nobs));
    } else {
      w1.write(datavecs.icombi, nobs, nrec, head(datavecs.ynq, nobs), head(datavecs.yvec, nobs));
    }
    if (options.weighted) {
      w1.write(head(weightedanal.weight, nobs));
      if (recdata::sirdam()) w1.write(head(weightedanal.weight2, nobs));
    }
    if (options.carry_tvar) w1.write(head(residualvars.iitime, nobs));
    if (numbers.mreg > 0) {
      w1.write(columns(datavecs.xcov, nrec));
      w1.write(columns(datavecs.icov, nrec));
    }
    w1.write(columns(datavecs.ieqnr, nrec));
    if (iun1 != 55) w1.write(columns(datavecs.iraand, nobs));
    if (options.socialint) w1.write(head(datavecs.igroup, nobs));
    if (geneticgroups.gengroups)
      w1.write(datavecs.ngg1, head(datavecs.ieqgen, datavecs.ngg1),
               head(datavecs.genprops, datavecs.ngg1));
    w2.write(datavecs.nr, head(datavecs.jvec, datavecs.nr));
  }
}

void recdata::write_incore(std::int32_t iun1, std::int32_t nrec, std::int32_t isub) {
  using recdata::columns;
  const std::int32_t nobs = datavecs.nobs;
  DataIncoreBlock& d = data_incore;
  if (iun1 == 55) {
    // The full-rank recoding keeps only its equation slots and lists; the
    // rest of the subject is that of the ordinary store.
    if (isub < 1 || isub > d.cor2_nr.size() || datavecs.nr > d.cor2_jvec.rows() ||
        nrec > d.cor2_ieqnr.extent(2) || datavecs.ieqnr.rows() != d.cor2_ieqnr.extent(1))
      throw ProgrammedStop("write_recdata: subject " + std::to_string(isub) +
                           " does not fit the store of the full-rank recoding in memory");
    recdata::copy_cols(datavecs.ieqnr, nrec, d.cor2_ieqnr, isub);
    d.cor2_nr(isub) = datavecs.nr;
    for (std::int32_t k = 1; k <= datavecs.nr; ++k) d.cor2_jvec(k, isub) = datavecs.jvec(k);
    return;
  }
  if (isub < 1 || isub > d.cor_nr.size() || datavecs.nr > d.cor_jvec.rows() || nrec > numbers.mobs)
    throw ProgrammedStop("write_recdata: subject " + std::to_string(isub) +
                         " does not fit the store of the recoded data in memory");
  if (options.randreg) {
    if (numbers.mobs > 1) d.cor_nos1(1, isub) = nobs;
    recdata::copy_cols(datavecs.imeta, nobs, d.cor_imeta, isub);
  } else if (numbers.nq > 1 || numbers.mobs > 1) {
    d.cor_nos1(1, isub) = nobs;
    d.cor_nos1(2, isub) = datavecs.icombi;
    d.cor_nos1(3, isub) = nrec;
  }
  for (std::int32_t i = 1; i <= nobs; ++i) d.cor_yvec(i, isub) = datavecs.yvec(i);
  if (numbers.nq > 1)
    for (std::int32_t i = 1; i <= nobs; ++i) d.cor_ynq(i, isub) = datavecs.ynq(i);
  if (options.weighted) {
    for (std::int32_t i = 1; i <= nobs; ++i) d.cor_weight(i, isub) = weightedanal.weight(i);
    if (recdata::sirdam())
      for (std::int32_t i = 1; i <= nobs; ++i) d.cor_weight2(i, isub) = weightedanal.weight2(i);
  }
  if (options.carry_tvar)
    for (std::int32_t i = 1; i <= nobs; ++i) d.cor_iitime(i, isub) = residualvars.iitime(i);
  if (numbers.mreg > 0) {
    recdata::copy_cols(datavecs.xcov, nrec, d.cor_xcov, isub);
    recdata::copy_cols(datavecs.icov, nrec, d.cor_icov, isub);
  }
  recdata::copy_cols(datavecs.ieqnr, nrec, d.cor_ieqnr, isub);
  recdata::copy_cols(datavecs.iraand, nobs, d.cor_iraand, isub);
  if (options.socialint)
    for (std::int32_t i = 1; i <= nobs; ++i) d.cor_igroup(i, isub) = datavecs.igroup(i);
  d.cor_nr(isub) = datavecs.nr;
  for (std::int32_t k = 1; k <= datavecs.nr; ++k) {
    d.cor_jvec(k, isub) = datavecs.jvec(k);
    d.cor1_jvec(k, isub) = datavecs.jvec(k);
  }
  if (geneticgroups.gengroups) {
    d.cor_ngg1(isub) = datavecs.ngg1;
    for (std::int32_t i = 1; i <= datavecs.ngg1; ++i) {
      d.cor_ieqgen(i, isub) = datavecs.ieqgen(i);
      d.cor_genprops(i, isub) = datavecs.genprops(i);
    }
  }
}

void alloc_datincore() {
  DataIncoreBlock& d = data_incore;
  const std::int32_t ns = numbers.nsubject, mobs = numbers.mobs;
  const auto mat = [](auto& a, std::int64_t m, std::int64_t n) {
    a.deallocate();
    a.allocate(1, m, 1, n);
  };
  const auto arr3 = [](auto& a, std::int64_t n1, std::int64_t n2, std::int64_t n3) {
    a.deallocate();
    a.allocate(n1, n2, n3);
  };
  // The arrays together first: each alone would be checked against the
  // memory the ones before it have not written yet.
  {
    const auto per = [&](std::int64_t rows, std::size_t bytes) {
      return static_cast<std::uint64_t>(std::max<std::int64_t>(rows, 0)) * bytes;
    };
    const std::int64_t lists = std::min<std::int64_t>(numbers.maxnr, static_cast<std::int64_t>(mobs) *
                                                                         std::max(numbers.meff, 0));
    std::uint64_t record = per(mobs, 8) + per(mobs, 4) * (numbers.nq > 1 ? 1 : 0) +
                           per(std::int64_t{numbers.mmeta} * mobs, 4) * (options.randreg ? 1 : 0) + 12 +
                           per(mobs, 8) * ((options.weighted ? 2 : 0) + (options.thrmodel ? 1 : 0)) +
                           per(mobs, 4) * ((options.carry_tvar ? 1 : 0) + (options.socialint ? 1 : 0)) +
                           per(std::int64_t{numbers.mreg} * mobs, 12) + per(std::int64_t{numbers.meff} * mobs, 4) +
                           per(std::int64_t{numbers.mrand} * mobs, 4) + 4 + per(lists, 8);
    if (geneticgroups.gengroups) record += 4 + per(geneticgroups.maxngg1, 12);
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(ns, 0));
    base::check_memory_for(n != 0 && record > ~std::uint64_t{0} / n ? ~std::uint64_t{0} : record * n,
                           "the recoded data of " + std::to_string(ns) + " subjects held in memory (COR)");
  }
  mat(d.cor_yvec, mobs, ns);
  if (numbers.nq > 1) mat(d.cor_ynq, mobs, ns);
  if (options.randreg) arr3(d.cor_imeta, numbers.mmeta, mobs, ns);
  if (numbers.nq > 1 || mobs > 1) mat(d.cor_nos1, options.randreg ? (numbers.nq > 1 ? 2 : 1) : 3, ns);
  if (options.weighted) {
    mat(d.cor_weight, mobs, ns);
    if (weightedanal.weigh_type == "sirdam") mat(d.cor_weight2, mobs, ns);
  }
  if (options.thrmodel) {
    mat(d.cor_liab, mobs, ns);
    d.cor_liab.fill(-99.0);
    std::cout << base::list_line("th", options.thrmodel, d.cor_liab.allocated());
  }
  if (options.carry_tvar) mat(d.cor_iitime, mobs, ns);
  if (numbers.mreg > 0) {
    arr3(d.cor_xcov, numbers.mreg, mobs, ns);
    arr3(d.cor_icov, numbers.mreg, mobs, ns);
  }
  arr3(d.cor_ieqnr, numbers.meff, mobs, ns);
  arr3(d.cor_iraand, numbers.mrand, mobs, ns);
  if (options.socialint) mat(d.cor_igroup, mobs, ns);
  if (geneticgroups.gengroups) {
    d.cor_ngg1.deallocate();
    d.cor_ngg1.allocate(1, ns);
    mat(d.cor_ieqgen, geneticgroups.maxngg1, ns);
    mat(d.cor_genprops, geneticgroups.maxngg1, ns);
  }
  std::cout << base::list_line(ns, numbers.maxnr, d.cor_jvec.allocated(), d.cor1_jvec.allocated(),
                               d.cor_nr.allocated());
  d.cor_nr.deallocate();
  d.cor_nr.allocate(1, ns);
  // A subject's list holds at most meff equations per record: the lists
  // need no more rows than that, however large the bound of the pass (a
  // thousand equations per effect would take gigabytes for large data).
  const std::int64_t rows = std::min<std::int64_t>(
      numbers.maxnr, static_cast<std::int64_t>(mobs) * std::max(numbers.meff, 0));
  mat(d.cor_jvec, rows, ns);
  mat(d.cor1_jvec, rows, ns);
  errorlines.errl.put(1, "Successfully allocated arrays for in-core DATA");
  write_errlines(1, 1, false);
  std::cout << base::list_line("alloc cor nr", ns, rows, d.cor_nr.allocated(), d.cor_jvec.allocated(),
                               d.cor1_jvec.allocated());
}

}  // namespace tarsil
