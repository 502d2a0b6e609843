// The model-to-data map: every model term of every trait onto its data-file
// column, with the codes of interactions, nesting, covariable bases, random
// regression terms, the level limits of the data passes, and the numbering
// of the random effects against their covariance matrices.
#include "input/mapping/model2mudmap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/text.h"
#include "input/mapping/model2mudmap_support.h"
#include "input/parfile/parlines.h"
#include "input/parfile/readparfile_internal.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/equation_limits.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/semiparam.h"
#include "state/singlestep.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace tarsil {
namespace mudmapping {

namespace {

// The extents of the data layout, 49 columns by 42 trait sections. declared_levels, datposition
// and places_of_quoted bound their subscripts with them, so a change in the size of the datafile
// arrays has to be followed here.
constexpr std::int32_t max_traits = 42;
constexpr std::int32_t max_columns = 49;
// Kept as a 64-bit value, so that a product or sum formed in 64 bits is compared with it before
// anything is narrowed to four bytes.
constexpr std::int64_t int4_max = std::numeric_limits<std::int32_t>::max();

// ---- lookups that never let a column outside the data layout index an array

// The declared maximum number of levels of column c of trait section t;
// -1 (none declared) for a column outside 1..49 (such as the -9 of the
// genetic-groups effect) or a section outside 1..42.
std::int32_t declared_levels(std::int32_t c, std::int32_t t) {
  if (c < 1 || c > max_columns || t < 1 || t > max_traits) return -1;
  return datafile.mlevels(c, t);
}

// Column of a name that must be a data column: the genetic-groups effect,
// which has none, is refused.
std::int32_t data_column(const std::string& name, std::int32_t itr1, std::int32_t itr2,
                         std::int32_t& itr) {
  // datposition does not come back for a name it cannot find, so an icol below 1 at the test can
  // only be the -9 of the genetic groups. On return itr holds the trait section in which the name
  // was found.
  std::int32_t icol = 0;
  datposition(name, itr1, itr2, icol, itr);
  if (icol < 1) {
    line(2, "No data column for " + quoted(name) + " : it is the effect of the genetic groups");
    model_error(1);
  }
  return icol;
}
// Looks in trait section t alone, so the section found is already known and is dropped.
std::int32_t data_column(const std::string& name, std::int32_t t) {
  std::int32_t itr = 0;
  return data_column(name, t, t, itr);
}

// "No max. no. of levels specified for "name"?" (or with " ?").
[[noreturn]] void no_levels(std::string_view name, const char* tail) {
  line(2, "No max. no. of levels specified for " + quoted(name) + tail);
  model_error(1);
}

// Reads one integer in free format from text; false when it is not one.
bool read_count(std::string_view text, std::int32_t& v) { return readparfile::ld_int(text, v); }

// ---- counts given by the parameter file, checked before they index arrays

void check_counts() {
  // Runs before any table is allocated or indexed. A bad count is thrown as a ProgrammedStop and
  // does not go through model_error, which would look up names in the model and data tables.
  auto bad = [](const std::string& what) {
    throw ProgrammedStop("model2mudmap: invalid count of " + what);
  };
  std::int32_t nq = numbers.nq;
  if (nq < 1 || nq > max_traits) bad("traits");
  // The four count arrays must exist and cover 1..nq before the loop below reads them. That is why
  // this test comes first and stands outside that loop.
  for (auto* v : {&numbers.nfix, &numbers.ncov, &numbers.nrand, &numbers.next})
    if (!v->allocated() || v->lbound() > 1 || v->ubound() < nq) bad(v->name());
  for (std::int32_t t = 1; t <= nq; ++t) {
    // A count is compared with the first extent of the table that holds the names, so the later
    // loops from 1 to nfix(t), ncov(t) and so on stay within those tables. Zero is valid and makes
    // such a loop empty.
    if (numbers.nfix(t) < 0 || numbers.nfix(t) > model.fixed.ubound(1)) bad("fixed effects");
    if (numbers.ncov(t) < 0 || numbers.ncov(t) > model.covar.ubound(1)) bad("covariables");
    if (numbers.nrand(t) < 0 || numbers.nrand(t) > model.random.ubound(1)) bad("random effects");
    if (numbers.next(t) < 0 || numbers.next(t) > model.extra.ubound(1)) bad("extra effects");
    if (options.randreg && (numbers.nmeta(t) < 0 || numbers.nmeta(t) > model.rricontrol.ubound(1)))
      bad("control variables");
  }
  // A model without covariance matrices (krand = 0) may leave krandom unallocated. With one or
  // more matrices, the names, the orders of fit and the diagonal flags must all reach krand.
  if (numbers.krand < 0 || (numbers.krand > 0 && (!model.krandom.allocated() ||
                                                  model.krandom.ubound() < numbers.krand ||
                                                  model.kkfit.ubound() < numbers.krand ||
                                                  model.diagonal.ubound() < numbers.krand)))
    bad("covariance matrices");
  if (numbers.mmeta < 0 || numbers.mmeta > model.rrcontrol.ubound()) bad("control variables");
  if (randasfix.npsfix < 0 || (randasfix.npsfix > 0 && randasfix.psfixname.ubound() < randasfix.npsfix))
    bad("pseudo-fixed levels");
}

// ---- steps 1 to 4: maxima, allocation, initial values

void maxima() {
  std::int32_t nq = numbers.nq;
  numbers.mfix = numbers.mcov = numbers.mext = 0;
  // Starts from the number of covariance matrices, not from zero, so mrand is never below krand.
  // With traits of 2 and 3 random terms and 4 matrices, mrand becomes 4.
  std::int32_t mr = numbers.krand;
  for (std::int32_t t = 1; t <= nq; ++t) {
    numbers.mfix = std::max(numbers.mfix, numbers.nfix(t));
    numbers.mcov = std::max(numbers.mcov, numbers.ncov(t));
    numbers.mext = std::max(numbers.mext, numbers.next(t));
    mr = std::max(mr, numbers.nrand(t));
  }
  numbers.mrand = mr;
}

// The tables get a column for all nq traits even when one model serves them all, because the
// copying steps later fill columns 2..nq from column 1. Tables allocated here without a fill are
// set by a later step before they are read: miss_iq in trait_columns, fx_interact and fx_dcolno2
// in model2mudmap, the nesting tables and nreg0 in covariables, and rn_dcolno in random_effects.
void first_allocation() {
  std::int32_t nq = numbers.nq, mf = numbers.mfix, mc = numbers.mcov, mr = numbers.mrand;
  allocating("alloc mudmap", [&] {
    mudmap.tr_dcolno.assign(1, nq, 0);
    mudmap.tr_trno.assign(1, nq, 0);
    mudmap.fx_dcolno.allocate(1, mf, 1, nq);
    mudmap.fx_dcolno.fill(0);
    mudmap.fx_dcolno2.allocate(1, mf, 1, nq);
    mudmap.fx_interact.allocate(1, mf, 1, nq);
    mudmap.cv_dcolno.allocate(1, mc, 1, nq);
    mudmap.cv_dcolno.fill(0);
    mudmap.cv_nested.allocate(1, mc, 1, nq);
    mudmap.cv_type.allocate(1, mc, 1, nq);
    mudmap.cv_type.fill("   ");
    mudmap.cv_nestcolno.allocate(1, mc, 1, nq);
    model.nreg.allocate(1, mc, 1, nq);
    model.nreg.fill(0);
    mudmap.cv_nesteffno.allocate(1, mc, 1, nq);
    mudmap.miss_iq.allocate(1, mr, 1, nq);
    // -1 stays in place for a trait without a subject, which keeps it apart from a real column
    // number, as those start at 1.
    mudmap.subject.assign(1, nq, -1);
    mudmap.rn_dcolno.allocate(1, mr, 1, nq);
    model.kfitrnd.allocate(1, mr, 1, nq);
    model.kfitrnd.fill(0);
    model.irtype.allocate(1, mr, 1, nq);
    model.irtype.fill(0);
    model.spldegree.allocate(1, mr, 1, nq);
    model.spldegree.fill(0);
    model.ngeneff.assign(1, nq, 0);
    model.nreg0.allocate(1, mc, 1, nq);
    model.covdegree.allocate(1, mc, 1, nq);
    model.covdegree.fill(0);
    numbers.nfxx.assign(1, nq, 0);
    socialeffects.social.allocate(1, mr, 1, nq);
    socialeffects.social.fill(false);
  });
  // Without extra effects ex_dcolno is left unallocated. extra_effects can still run, since its
  // loops over numbers.next(t) are then empty.
  if (numbers.mext >= 1) {
    allocating("alloc mudmap 2", [&] {
      mudmap.ex_dcolno.allocate(1, numbers.mext, 1, nq);
      mudmap.ex_dcolno.fill(0);
    });
  }
}

// ---- steps 5 to 7: trait columns and subjects

void trait_columns() {
  std::int32_t nq = numbers.nq;
  // nqmap is the number of trait sections whose terms are looked up: 1 when one model serves all
  // traits, nq otherwise. The later steps loop to nqmap and then copy trait 1 to the others, so
  // trait_columns has to run before them.
  nqmap = options.equal_model ? 1 : nq;
  mudmap.miss_iq.fill(options.equal_model ? 0 : -1);
  for (std::int32_t t = 1; t <= nq; ++t) {
    std::int32_t itr = 0;
    // The trait names are searched through sections 1..nqmap, not in section t alone, and tr_trno
    // keeps the section that held the name. The sections are taken in rising order, so a name
    // present in two of them resolves to the lower one.
    mudmap.tr_dcolno(t) = data_column(model.trait(t), 1, nqmap, itr);
    mudmap.tr_trno(t) = itr;
  }
  for (std::int32_t t = 1; t <= nq; ++t) {
    if (model.subject_set(t)) {
      std::int32_t itr = 0;
      mudmap.subject(t) = data_column(model.subjname(t), 1, nqmap, itr);
    } else if (t >= 2 && model.subject_set(t - 1)) {
      line(2, "error: subject must be set for all traits");
      errorlines.errl.set(3, "  no code \"" + rt(model.subjname(t)) + "\" for trait" +
                                 iw(mudmap.tr_trno(t), 4) + iw(t, 4) + " ?");
      model_error(2);
    }
  }
}

// ---- step 9: fixed effects and interactions

void fixed_effects() {
  // Finds the column or columns of each fixed effect and, along the way, the largest number of
  // levels of a single effect. most is kept in 64 bits because an interaction has the product of
  // two declared maxima.
  std::int64_t most = 0;
  std::string most_of;  // the effect of that count
  for (std::int32_t t = 1; t <= nqmap; ++t) {
    // The overall mean counts as one more fixed effect: 3 named effects and a mean give nfxx = 4,
    // while nfix stays 3 and keeps bounding the loops over names.
    numbers.nfxx(t) = numbers.nfix(t) + (model.mean(t) ? 1 : 0);
    for (std::int32_t j = 1; j <= numbers.nfix(t); ++j) {
      std::string a = left_adjusted(model.fixed(j, t));
      std::int32_t p = 0;
      // p is the 1-based position of the interaction symbol, or 0 for a plain effect. Columns
      // 1..p-1 then name the first factor and the columns after p the second.
      findsym(a, name_length, parameters.intactsym, p);
      std::int64_t count = 0;
      if (p == 0) {
        std::int32_t itr = 0, c = 0;
        datposition(a, t, t, c, itr);
        mudmap.fx_dcolno(j, t) = c;
        // This also turns away the genetic-groups name: datposition gives it column -9, for which
        // declared_levels answers -1, so the run stops in no_levels.
        count = declared_levels(c, t);
        if (count < 1) no_levels(a, "?");
      } else {
        mudmap.fx_interact(j, t) = true;
        std::int32_t itr = 0, c1 = 0, c2 = 0;
        datposition(chars(a, 1, p - 1), t, t, c1, itr);
        mudmap.fx_dcolno(j, t) = c1;
        datposition(chars(a, p + 1, name_length), t, t, c2, itr);
        mudmap.fx_dcolno2(j, t) = c2;
        std::int32_t l1 = declared_levels(c1, t), l2 = declared_levels(c2, t);
        if (l1 < 1 || l2 < 1) no_levels(a, " ?");
        // Both factors are widened before they are multiplied. Two columns of 50000 levels make
        // 2500000000 combinations, which is above 2147483647 and would overflow a 4-byte product
        // before the test could see it.
        count = std::int64_t(l2) * std::int64_t(l1);
        if (count > int4_max) {
          line(2, "No. of levels of interaction " + quoted(a) + " too large :" + i12(count));
          line(3, "... the product of the maxima of its columns must not exceed" + i12(int4_max));
          model_error(2);
        }
      }
      // The name is updated before most and only for a strictly larger count, so with equal counts
      // the first effect is the one named in the message below.
      if (count > most) most_of = a;
      most = std::max(most, count);
    }
  }
  levels.fx_maxlev = 0;
  if (most >= 1) {
    // Margin of 5% and 5 more, formed in single precision.
    float scaled = static_cast<float>(most) * 1.05f;
    // For 100 levels the scaled value is about 105, rounding removes the error of the
    // single-precision product, and the limit becomes 110.
    double limit = std::round(static_cast<double>(scaled)) + 5.0;
    // Tested while still a double, because the margin can carry a valid count past four bytes:
    // 2100000000 levels pass the test on count but come to about 2205000000 here. The cast further
    // down relies on this.
    if (limit > static_cast<double>(int4_max)) {
      line(2, "Max. no. of levels of fixed effects too large :" + i12(most));
      line(3, "... with its margin it must not exceed" + i12(int4_max));
      line(4, "... the largest is that of " + quoted(rt(most_of)) + ": give it a number of levels near that of its codes");
      model_error(3);
    }
    levels.fx_maxlev = static_cast<std::int32_t>(limit);
    // The arrays sized by the margin name the line that gave the count.
    if (const std::optional<base::SizeOrigin> o = base::size_origin_of(most))
      base::note_size_origin(levels.fx_maxlev, o->where, o->remedy);
  }
  // fx_maxlev needs no second look, since the other traits take over exactly the columns and
  // interactions of trait 1.
  if (options.equal_model) {
    for (std::int32_t t = 2; t <= numbers.nq; ++t) {
      for (std::int32_t j = 1; j <= numbers.nfix(1); ++j) {
        mudmap.fx_dcolno(j, t) = mudmap.fx_dcolno(j, 1);
        mudmap.fx_dcolno2(j, t) = mudmap.fx_dcolno2(j, 1);
        mudmap.fx_interact(j, t) = mudmap.fx_interact(j, 1);
      }
      numbers.nfxx(t) = numbers.nfxx(1);
    }
  }
}

// ---- step 10: time indicator of repeated records

void time_column() {
  // With any other setting of repeat_resids, peq_dcolno is not allocated here and tv_maxlev is
  // left as it was, so code that uses them has to depend on the same option.
  if (!base::same_text(residualvars.repeat_resids, "TSELECT")) return;
  std::int32_t nq = numbers.nq;
  allocating("peq_dcolno", [&] { mudmap.peq_dcolno.assign(1, nq, 0); });
  levels.tv_maxlev = 0;
  std::string name = left_adjusted(residualvars.repeat_time);
  for (std::int32_t t = 1; t <= nqmap; ++t) {
    std::int32_t itr = 0, c = 0;
    datposition(name, t, t, c, itr);
    mudmap.peq_dcolno(t) = c;
    std::int32_t l = declared_levels(c, t);
    // The time column needs a declared maximum because tv_maxlev is formed from these counts as
    // the largest over the traits.
    if (l < 1) no_levels(name, "?");
    levels.tv_maxlev = std::max(levels.tv_maxlev, l);
  }
  if (options.equal_model)
    for (std::int32_t t = 2; t <= nq; ++t) mudmap.peq_dcolno(t) = mudmap.peq_dcolno(1);
  std::string out = " peqcolumn";
  for (std::int32_t t = 1; t <= nq; ++t) out += i12(mudmap.peq_dcolno(t));
  std::cout << out << i12(levels.tv_maxlev) << '\n';
}

// ---- step 11: social-group and weight columns

void columns_by_trait(const std::string& name, base::Vec<std::int32_t>& col) {
  // col must already be allocated for 1..nq. Unlike the columns of fixed or extra effects, a group
  // or weight column needs no declared number of levels; it only has to be a real data column,
  // which data_column enforces.
  std::string a = left_adjusted(name);
  for (std::int32_t t = 1; t <= nqmap; ++t) col(t) = data_column(a, t);
  if (options.equal_model)
    for (std::int32_t t = 2; t <= numbers.nq; ++t) col(t) = col(1);
}

std::string column_list(const char* label, const base::Vec<std::int32_t>& col) {
  std::string out = std::string(" ") + label;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) out += i12(col(t));
  return out;
}

// Finds the covariance matrices that give the sire and the dam variance for the two weights.
// iwtsir and iwtdam are matrix numbers, and iisir_add and iidam_add are offsets that stay 0 unless
// the effect is the second one of a joined matrix.
void sire_dam_variances() {
  auto& w = weightedanal;
  std::int32_t nq = numbers.nq;
  w.iwtsir = w.iwtdam = -1;
  w.iisir_add = w.iidam_add = 0;
  allocating("all wt_dcol", [&] { w.wt_dcolno2.assign(1, nq, 0); });
  columns_by_trait(w.weightname2, w.wt_dcolno2);
  std::cout << column_list("wtcolumn2", w.wt_dcolno2) << '\n';
  // There is no break, so a later match replaces an earlier one. The test on allocated() covers a
  // model without matrices, where krandom may not exist and the loop must not read even entry 0.
  for (std::int32_t i = 0; i <= numbers.krand && model.krandom.allocated(); ++i) {
    std::string name = pad20(model.krandom(i));
    if (base::same_text(w.sirevar, name)) {
      w.iwtsir = i;
      std::cout << " SD-Model - sire variance due to RE no." << i12(i) << " " << name << '\n';
    } else if (base::same_text(w.damvar, name)) {
      w.iwtdam = i;
      std::cout << " SD-Model - dam variance due to RE no. " << i12(i) << " " << name << '\n';
    } else if (options.sigam) {
      // With joined effects a matrix name has the form first+second, and both halves are compared.
      // For two traits, a matrix i named sire+dam with those names as sirevar and damvar gives
      // iwtsir = iwtdam = i, iisir_add = 0 and iidam_add = 2: the second effect is offset by the
      // nq traits of the first.
      std::int32_t p = 0;
      findsym(name, name_length, '+', p);
      if (p < 1) continue;
      std::string first = chars(name, 1, p - 1), second = chars(name, p + 1, name_length);
      if (base::same_text(w.sirevar, first)) {
        w.iwtsir = i;
        std::cout << " SD-Model - sire variance  RE no." << i12(i) << " " << first << i12(i) << '\n';
      } else if (base::same_text(w.damvar, first)) {
        w.iwtdam = i;
        std::cout << " SD-Model - dam variance RE no. " << i12(i) << " " << first << i12(i) << '\n';
      }
      if (base::same_text(w.sirevar, second)) {
        w.iwtsir = i;
        w.iisir_add = nq;
        std::cout << " SD-Model - sire variance  RE no." << i12(i) << " " << second << i12(i) << i12(nq)
                  << '\n';
      } else if (base::same_text(w.damvar, second)) {
        w.iwtdam = i;
        w.iidam_add = nq;
        std::cout << " SD-Model - dam variance RE no. " << i12(i) << " " << second << i12(i) << i12(nq)
                  << '\n';
      }
    }
  }
  // Both variances must belong to a matrix numbered from 1, so a match on entry 0 alone is treated
  // as not found.
  if (w.iwtsir < 1 || w.iwtdam < 1) {
    line(2, "could not find random effect for weight(s) " + w.sirevar + " " + w.damvar);
    model_error(1);
  }
}

void social_and_weights() {
  std::int32_t nq = numbers.nq;
  if (options.socialint) {
    allocating("all sg_dcol", [&] { mudmap.sg_dcolno.assign(1, nq, 0); });
    columns_by_trait(socialeffects.social_group, mudmap.sg_dcolno);
    if (options.details) std::cout << column_list("sgcolumn", mudmap.sg_dcolno) << '\n';
  }
  // Social groups and weights are independent options. Without weights the step ends here and
  // leaves the weight columns unallocated.
  if (!weightedanal.useweights) return;
  auto& w = weightedanal;
  allocating("all wt_dcol", [&] { w.wt_dcolno.assign(1, nq, 0); });
  columns_by_trait(w.weightname, w.wt_dcolno);
  std::cout << column_list("wtcolumn", w.wt_dcolno) << '\n';
  if (w.weigh_type == "macewt") {
    // The search takes the first match and also accepts entry 0, hence the start value of -1 and
    // the test for a negative number afterwards. This differs from the sire and dam search, which
    // requires at least 1.
    w.imace = -1;
    for (std::int32_t i = 0; i <= numbers.krand && model.krandom.allocated(); ++i) {
      if (base::same_text(w.macevar, model.krandom(i))) {
        w.imace = i;
        std::cout << " mace - variance due to RE no." << i12(i) << " " << pad20(model.krandom(i)) << '\n';
        break;
      }
    }
    if (w.imace < 0) {
      line(2, "could not find random effect for MACE weights " + w.macevar);
      model_error(1);
    }
  } else if (w.weigh_type == "sirdam") {
    sire_dam_variances();
  }
}

// ---- step 12: extra effects

void extra_effects() {
  // Works as the plain case of fixed_effects does, but ex_maxlev is the bare maximum without a
  // margin.
  levels.ex_maxlev = 0;
  for (std::int32_t t = 1; t <= nqmap; ++t) {
    for (std::int32_t i = 1; i <= numbers.next(t); ++i) {
      std::string name = left_adjusted(model.extra(i, t));
      std::int32_t itr = 0, c = 0;
      datposition(name, t, t, c, itr);
      mudmap.ex_dcolno(i, t) = c;
      std::int32_t m = declared_levels(c, t);
      if (m < 1) no_levels(name, " ?");
      levels.ex_maxlev = std::max(levels.ex_maxlev, m);
    }
  }
  if (options.equal_model)
    for (std::int32_t t = 2; t <= numbers.nq; ++t)
      for (std::int32_t i = 1; i <= numbers.next(1); ++i) mudmap.ex_dcolno(i, t) = mudmap.ex_dcolno(i, 1);
}

// ---- step 13: covariables (column step, then type step)

// Column of covariable i of trait t, plain or nested; returns the position
// of the first "(" of the term.
std::int32_t covariable_column(std::int32_t i, std::int32_t t) {
  // A term reads name(n,type), or nest*name(n,type) when nested. In herd*age(2,LEG) the symbol is
  // at s = 5 and the parenthesis at p = 9, so columns 6 to 8 give the covariable age and columns 1
  // to 4 the nesting effect herd. The returned p tells covariable_type where the count starts.
  std::string e = pad20(model.covar(i, t));
  std::int32_t p = 0, s = 0;
  findsym(e, name_length, '(', p);
  findsym(e, name_length, parameters.intactsym, s);
  if (s == 0) {
    mudmap.cv_dcolno(i, t) = data_column(left_adjusted(raw_chars(e, 1, p - 1)), t);
    return p;
  }
  options.nestedcov = true;
  mudmap.cv_dcolno(i, t) = data_column(left_adjusted(raw_chars(e, s + 1, p - 1)), t);
  mudmap.cv_nested(i, t) = true;
  std::string nest = left_adjusted(raw_chars(e, 1, s - 1));
  mudmap.cv_nestcolno(i, t) = data_column(nest, t);
  // The nesting name must be an effect of the model for this trait, not merely a data column. The
  // sign of cv_nesteffno tells the two kinds apart: k for the k-th fixed effect, -k for the k-th
  // extra effect, 0 for a covariable that is not nested. Fixed effects are searched first, so a
  // name in both lists resolves to the fixed one.
  for (std::int32_t k = 1; k <= numbers.nfix(t); ++k) {
    if (base::same_text(nest, model.fixed(k, t))) {
      mudmap.cv_nesteffno(i, t) = k;
      return p;
    }
  }
  for (std::int32_t k = 1; k <= numbers.next(t); ++k) {
    if (base::same_text(nest, model.extra(k, t))) {
      mudmap.cv_nesteffno(i, t) = -k;
      return p;
    }
  }
  line(2, "Error : Cannot find FE for nested covariable ");
  line(3, "        Covariable   : " + rt(model.covar(i, t)));
  line(4, "        Fixed effect : " + rt(nest));
  line(5, "        Data column no. - covar." + i12(mudmap.cv_dcolno(i, t)));
  line(6, "        Data column no. - f.eff." + i12(mudmap.cv_nestcolno(i, t)));
  model_error(5);
}

void covariable_type(std::int32_t i, std::int32_t t, std::int32_t p) {
  // Reads what stands between the parentheses: the number of coefficients and, after a comma, the
  // type. In age(-2,LEG), p = 4, the comma is at c = 7 and the closing parenthesis at e = 11, so
  // columns 5 to 6 give -2 and columns 8 to 10 give LEG.
  std::string term = pad20(model.covar(i, t));
  std::int32_t e = 0, c = 0;
  findsym(term, name_length, ')', e);
  findsym(term, name_length, ',', c);
  std::string type = "POL";
  if (c == 0) {
    // Without a comma the closing parenthesis ends the count, so the one read below serves both
    // forms and the type stays POL.
    c = e;
  } else {
    if (e - 1 < c + 3) {
      line(2, "Error : Covariable type too short : \"" + raw_chars(term, c + 1, e - 1) + "\"");
      model_error(1);
    }
    std::string letters = raw_chars(term, c + 1, c + 3);
    // Leading blanks within the three columns are removed and the rest is padded to three again.
    // An entirely blank type is kept as three blanks and ends in the error for an invalid type.
    std::size_t a = letters.find_first_not_of(' ');
    letters = a == std::string::npos ? std::string("   ") : base::pad(letters.substr(a), 3);
    capitalise(letters, 3);
    if (letters == "LEG") {
      options.legendre = true;
    } else if (letters == "BSP" || letters == "PSP" || letters == "SPL") {
      if (letters == "SPL") {
        line(2, "Covariable " + quoted(base::trim_right(term)) + ": the type \"SPL\" is not available");
        line(3, "... give B-splines (BSP with a degree letter, as BSPC) or penalised B-splines (PSP)");
        model_error(2);
      }
      // A penalised spline is stored as type BSP, so cv_type no longer shows the difference. What
      // marks it from here on is options.semipar together with the covariance structure in covcov,
      // which must be DD1, DD2 or CAN. numbering_tables depends on that flag for its
      // semiparametric tables.
      if (letters == "PSP") {
        const std::string& cs = model.covcov(i, t);
        std::string s3 = base::pad(cs, 3).substr(0, 3);
        if (s3 != "DD1" && s3 != "DD2" && s3 != "CAN") {
          line(2, "Invalid covariance structure for penalised splines " + s3);
          model_error(1);
        }
        options.semipar = true;
        letters = "BSP";
      }
      // The degree letter is the fourth character after the comma. In age(5,BSPC) it is at column
      // 10, before the parenthesis at 11, and gives degree 3. In age(5,BSP) there is none, and the
      // X put in its place makes spline_degree stop with its message.
      char cc = c + 4 < e ? char_at(term, c + 4) : 'X';
      model.covdegree(i, t) = spline_degree(cc, term);
      if (mudmap.cv_nested(i, t)) {
        // On the screen and in the log, as every warning.
        errorlines.errl.put(1, "WARNING : You have chosen to fit a regression on a spline function");
        errorlines.errl.put(2, "for a \"nested\" covariable - there is a chance for dependencies");
        errorlines.errl.put(3, "among fixed effects that are not properly accounted for.");
        write_errlines(1, 3, false);
        trz_caution("a spline regression on a nested covariable",
                    "the run goes on: check FixSolutions.out for dependencies among the fixed effects");
      }
    } else if (letters == "USR") {
    } else if (letters == "POL") {
      ScreenAndLog() << " Option \"POL\" redundant\n";
    } else {
      line(2, "Error : Invalid type of covariable " + letters);
      model_error(1);
    }
    type = letters;
  }
  mudmap.cv_type(i, t) = type;
  std::int32_t n = 0;
  if (!read_count(raw_chars(term, p + 1, c - 1), n)) {
    line(2, "Error reading no. of regression coefficients in " + quoted(term));
    model_error(1);
  }
  std::int64_t add = 0;
  // The sign of the count says whether there is a term of order zero. 3 gives orders 1 to 3, three
  // coefficients; -2 gives orders 0 to 2, also three; 0 gives order 0 alone, one coefficient.
  // nreg0 holds the lowest order, nreg the highest, and add the number of coefficients. USR
  // accepts positive counts only.
  if (n >= 1) {
    model.nreg0(i, t) = 1;
    model.nreg(i, t) = n;
    add = n;
  } else if (type == "USR") {
    line(2, " Minus sign for no. of regression coefficients invalid");
    line(3, " for USR defined basis function !");
    model_error(2);
  } else {
    if (n == std::numeric_limits<std::int32_t>::min()) n += 1;  // its negative must be a 4-byte integer
    model.nreg0(i, t) = 0;
    model.nreg(i, t) = -n;
    add = std::int64_t(-n) + 1;
  }
  // Each coefficient is an equation: a count beyond the equations a model
  // may have could never be fitted, and the sums of counts stay within
  // four bytes.
  const std::int64_t limit = options.solvitonly ? max_equations_solvit : max_equations;
  if (add > limit) {
    line(2, "No. of regression coefficients in " + quoted(rt(term)) + " too large :" + i12(add));
    line(3, "... each is an equation, and a model has at most" + i12(limit) + " equations");
    model_error(2);
  }
  // nfr(t) is a running sum over the covariables of the trait and is not reset in this step, so
  // the value it holds on entry counts towards the limit. The sum is formed in 64 bits and tested
  // before it is stored in four bytes.
  std::int64_t total = std::int64_t(numbers.nfr(t)) + add;
  if (total > limit) {
    line(2, "Too many covariable coefficients for trait" + i12(t) + " :" + i12(total) + " (with " +
                quoted(rt(term)) + ")");
    line(3, "... each is an equation, and a model has at most" + i12(limit) + " equations");
    model_error(2);
  }
  numbers.nfr(t) = static_cast<std::int32_t>(total);
}

// The coefficients of a polynomial covariable (POL, LEG) are all in every
// record that has it, so the least-squares equations of the fixed part hold
// the product of each coefficient with every other one of a record, in the
// rows of both (p(p - 1) elements for p coefficients, each a real and two
// 4-byte indices), and the factor of the mixed model equations each pair
// again: an order of fit whose products the store cannot take, or the
// memory cannot hold, stops the run here, before the data are read, naming
// the terms and their lines, instead of filling the memory with the
// recoded records and the store first.
void check_covariable_products() {
  // Works on cv_type, nreg and nreg0 of all nq traits, so it must follow covariables with its
  // copies for an equal model.
  if (options.simulonly) return;  // simulated records only: no equations
  // The largest store of the least-squares equations, in elements, and the
  // bytes of one element.
  constexpr std::int64_t store_elements = 2112345678;
  constexpr std::uint64_t element_bytes = sizeof(double) + 2 * sizeof(std::int32_t);
  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    std::int64_t p = 0;
    std::string terms;
    bool every_line = true;  // each term's line is known
    for (std::int32_t i = 1; i <= numbers.ncov(t); ++i) {
      const std::string& type = mudmap.cv_type(i, t);
      if (type != "POL" && type != "LEG") continue;
      // Adds the coefficient of order zero where there is one: nreg = 2 with nreg0 = 0 counts as
      // 3, with nreg0 = 1 as 2.
      p += std::abs(std::int64_t{model.nreg(i, t)}) + (model.nreg0(i, t) == 0 ? 1 : 0);
      const std::string term(base::trim_right(model.covar(i, t)));
      // The line that gave the term for this trait (an equal model gives
      // the terms of trait 1 to every trait).
      std::int32_t at = readparfile::given_line(readparfile::Line::covariable, term + '\x1f' + std::to_string(t));
      // The fallback serves terms recorded under trait 1 only. The literal is split in two because
      // a hexadecimal escape takes in every hex digit that follows, so a 1 written directly after
      // \x1f would become part of the character.
      if (at == 0) at = readparfile::given_line(readparfile::Line::covariable, term + "\x1f" "1");
      terms += (terms.empty() ? "COV " : ", COV ") + term;
      if (at > 0) terms += " on line " + std::to_string(at);
      else every_line = false;
    }
    // A single coefficient has no other to be multiplied with, so the trait adds no products.
    if (p < 2) continue;
    // Fewer than 2^31 coefficients (the trait's count is a 4-byte integer):
    // their products fit 64 bits.
    const std::int64_t products = p * (p - 1);
    const std::string file = "\"" + std::string(base::trim_right(filenames.parfile)) + "\"";
    const std::string given = terms + (every_line ? " of " : " in the model of ") + file + " (trait " +
                              std::to_string(t) + ")";
    if (products > store_elements) {
      // Searches for the largest number m with m(m - 1) within the store. The loop ends at 45960,
      // as 45960 * 45959 = 2112275640 still fits and 45961 * 45960 = 2112367560 does not.
      std::int64_t most = 2;
      while ((most + 1) * most <= store_elements) ++most;
      line(2, "The " + std::to_string(p) + " coefficients of " + given + " are in every record that has them:");
      line(3, "... the least-squares equations would hold " + std::to_string(products) +
                  " of their products; they hold at most " + std::to_string(store_elements));
      line(4, "... give a lower order of fit: at most " + std::to_string(most) + " coefficients in all");
      model_error(3);
    }
    // A named object, so that it lives until the memory check below has finished; an unnamed
    // temporary would be gone before that call.
    const base::SizedBy by("the " + std::to_string(p) + " coefficients of " + given +
                           ", which every record has: give a lower order of fit");
    // One element takes 16 bytes, so 1000 coefficients give 999000 products and ask for 15984000
    // bytes. The factor is widened first, which keeps the byte count out of four-byte arithmetic.
    base::check_memory_for(static_cast<std::uint64_t>(products) * element_bytes,
                           "the products of the covariable coefficients of a record in the least-squares "
                           "equations (" + std::to_string(products) + " products of " + std::to_string(p) +
                               " coefficients)");
  }
}

void covariables() {
  // These tables were allocated without values. The fills must come before the loop, since
  // covariable_column sets the nesting entries only for nested terms and covariable_type reads
  // cv_nested.
  mudmap.cv_nested.fill(false);
  mudmap.cv_nestcolno.fill(0);
  mudmap.cv_nesteffno.fill(0);
  model.nreg0.fill(0);
  for (std::int32_t t = 1; t <= nqmap; ++t) {
    for (std::int32_t i = 1; i <= numbers.ncov(t); ++i) {
      std::int32_t p = covariable_column(i, t);
      covariable_type(i, t, p);
    }
  }
  if (!options.equal_model) return;
  // Copied once all terms of trait 1 are done, because only then is nfr(1) the complete count of
  // coefficients.
  for (std::int32_t t = 2; t <= numbers.nq; ++t) {
    for (std::int32_t i = 1; i <= numbers.ncov(1); ++i) {
      mudmap.cv_dcolno(i, t) = mudmap.cv_dcolno(i, 1);
      mudmap.cv_type(i, t) = mudmap.cv_type(i, 1);
      mudmap.cv_nested(i, t) = mudmap.cv_nested(i, 1);
      mudmap.cv_nestcolno(i, t) = mudmap.cv_nestcolno(i, 1);
      mudmap.cv_nesteffno(i, t) = mudmap.cv_nesteffno(i, 1);
      model.nreg(i, t) = model.nreg(i, 1);
      model.nreg0(i, t) = model.nreg0(i, 1);
      model.covdegree(i, t) = model.covdegree(i, 1);
    }
    numbers.nfr(t) = numbers.nfr(1);
  }
}

// ---- step 15: random effects and random-regression terms

void rr_term(std::int32_t j, std::int32_t t, const std::string& term, std::int32_t lp) {
  // Takes apart a term such as anim(3,LEG,age), where lp is the position of the opening
  // parenthesis: the order of fit 3, the basis LEG and the control variable age. The results go to
  // kfitrnd, irtype, spldegree, irmeta and jrmeta for term j of trait t.
  std::int32_t comma = 0, rp = 0;
  findsym(term, name_length, ',', comma);
  if (comma == 0) {
    line(2, "Missing comma in RR effect " + quoted(term));
    model_error(1);
  }
  std::int32_t kfit = 0;
  if (!read_count(raw_chars(term, lp + 1, comma - 1), kfit)) {
    line(2, "Error reading order of fit in " + quoted(term));
    model_error(1);
  }
  model.kfitrnd(j, t) = kfit;
  findsym(term, name_length, ')', rp);
  if (rp == 0) {
    line(2, "Missing \")\" in RR effect " + quoted(term));
    model_error(1);
  }
  // end is the second comma if there is one, otherwise the closing parenthesis. In anim(3,LEG,age)
  // the first comma is at 7, end at 11 and the parenthesis at 15, so the basis is read from
  // columns 8 to 10 and the control variable from 12 to 14.
  std::int32_t end = rp;
  for (std::int32_t k = comma + 1; k < rp; ++k) {
    if (char_at(term, k) == ',') {
      end = k;
      break;
    }
  }
  if (end - 1 < comma + 3) {
    line(2, "RR type option too short " + quoted(term));
    model_error(1);
  }
  std::string opt = raw_chars(term, comma + 1, comma + 3);
  capitalise(opt, 3);
  std::int32_t code = 0;
  check_rropt(opt, kfit, code, term);
  model.irtype(j, t) = code;
  // The character after the three basis letters has a meaning for two bases only. For BSP it is
  // the degree letter, and a comma or parenthesis in its place is refused by spline_degree. For
  // EIG it is a digit, and anything else stands for degree 1.
  char cc = char_at(term, comma + 4);
  if (code == 2) {
    model.spldegree(j, t) = spline_degree(cc, term);
  } else if (code == 4) {
    model.spldegree(j, t) = is_digit(std::string(1, cc)) ? cc - '0' : 1;
  }
  // With a single control variable in the model the term need not name one, and a name that is
  // given is not compared.
  if (numbers.mmeta == 1) {
    model.irmeta(j, t) = 1;
    model.jrmeta(1, t) = j;
    return;
  }
  // irmeta leads from a term to its control variable and jrmeta back from the variable to a term.
  // Several terms may share a variable, in which case jrmeta keeps the last one.
  std::string control = chars(term, end + 1, rp - 1);
  for (std::int32_t i = 1; i <= numbers.mmeta; ++i) {
    if (base::same_text(control, model.rrcontrol(i))) {
      model.irmeta(j, t) = i;
      model.jrmeta(i, t) = j;
      return;
    }
  }
  line(2, " No match for RR control variable found " + term);
  model_error(1);
}

void random_effects() {
  std::int32_t nq = numbers.nq;
  if (options.randreg) {
    allocating("all irmeta", [&] {
      // Row 0 does not belong to a random term: control_variables uses it for the control variable
      // of the ME variances.
      model.irmeta.allocate(0, numbers.mrand, 1, nq);
      model.irmeta.fill(0);
      model.jrmeta.allocate(1, numbers.mmeta, 1, nq);
      model.jrmeta.fill(0);
    });
  }
  model.ngeneff.fill(0);
  levels.rn_maxlev = 0;
  // -99 marks an entry without a term, a value that differs both from real columns and from the -9
  // of the genetic groups.
  mudmap.rn_dcolno.fill(-99);
  for (std::int32_t t = 1; t <= nqmap; ++t) {
    for (std::int32_t j = 1; j <= numbers.nrand(t); ++j) {
      std::string term = pad20(model.random(j, t));
      std::int32_t lp = 0, itr = 0, c = 0;
      findsym(term, name_length, '(', lp);
      if (lp == 0) {
        datposition(term, t, t, c, itr);
        mudmap.rn_dcolno(j, t) = c;
      } else {
        datposition(left_adjusted(raw_chars(term, 1, lp - 1)), t, t, c, itr);
        mudmap.rn_dcolno(j, t) = c;
        rr_term(j, t, term, lp);
      }
      const std::string& opt = model.covrand(j, t);
      // The branches are tried in this order to settle who needs a declared number of levels. NRM
      // and SEX effects are counted as genetic effects and ask for none, genetic groups take their
      // number from nggroups, and what remains after HIN must have a declared maximum.
      if (base::same_text(opt, "NRM") || base::same_text(opt, "SEX")) {
        model.ngeneff(t) += 1;
      } else if (c == -9) {
        levels.rn_maxlev = std::max(levels.rn_maxlev, geneticgroups.nggroups);
      } else if (base::same_text(opt, "HIN")) {
        // The levels of the single-step effect are the animals of the
        // pedigree: a number of levels may be given, none is needed.
        levels.rn_maxlev = std::max(levels.rn_maxlev, declared_levels(c, t));
      } else {
        std::int32_t l = declared_levels(c, t);
        if (l < 1) no_levels(term, " ?");
        levels.rn_maxlev = std::max(levels.rn_maxlev, l);
      }
    }
  }
  if (options.equal_model) {
    // The other traits take trait 1's terms, with their bases and control
    // variables, so that each trait value of a line is regressed as a
    // record of its own trait would be.
    for (std::int32_t t = 2; t <= nq; ++t) {
      if (options.randreg)
        for (std::int32_t m = 1; m <= numbers.mmeta; ++m) model.jrmeta(m, t) = model.jrmeta(m, 1);
      for (std::int32_t j = 1; j <= numbers.nrand(1); ++j) {
        mudmap.rn_dcolno(j, t) = mudmap.rn_dcolno(j, 1);
        model.covrand(j, t) = model.covrand(j, 1);
        if (options.randreg) {
          model.kfitrnd(j, t) = model.kfitrnd(j, 1);
          model.irtype(j, t) = model.irtype(j, 1);
          model.spldegree(j, t) = model.spldegree(j, 1);
          model.irmeta(j, t) = model.irmeta(j, 1);
        }
      }
    }
  }
}

// ---- step 16: control variables of random regression and of ME variances

void control_variables() {
  // Runs for random regression only and after random_effects, which allocates the irmeta whose row
  // 0 is written at the end of this step.
  std::int32_t nq = numbers.nq, kr = numbers.krand, mm = numbers.mmeta;
  levels.mm_maxlev = 0;
  allocating("alloc meta", [&] {
    mudmap.mm_dcolno.allocate(1, mm, 1, nq);
    mudmap.mm_dcolno.fill(0);
    model.kkmeta.allocate(0, kr);
    model.rrtype.allocate(1, kr);
    model.rrdegree.allocate(1, kr);
    model.mrrfit.allocate(1, mm);
    model.ksfit.allocate(1, kr, 1, nq);
    model.kzfit.allocate(1, numbers.mrand, 1, nq);
  });
  for (std::int32_t t = 1; t <= nqmap; ++t) {
    std::int32_t nm = std::min(numbers.nmeta(t), mm);
    for (std::int32_t m = 1; m <= nm; ++m) {
      std::int32_t itr = 0, c = 0;
      datposition(model.rricontrol(m, t), t, t, c, itr);
      mudmap.mm_dcolno(m, t) = c;
      std::int32_t l = declared_levels(c, t);
      // Control variables need a declared maximum as well; mm_maxlev becomes the largest over
      // variables and traits.
      if (l < 1) no_levels(model.rricontrol(m, t), " ?");
      levels.mm_maxlev = std::max(levels.mm_maxlev, l);
    }
  }
  if (options.equal_model) {
    std::int32_t nm = std::min(numbers.nmeta(1), mm);
    for (std::int32_t t = 2; t <= nq; ++t)
      for (std::int32_t m = 1; m <= nm; ++m) mudmap.mm_dcolno(m, t) = mudmap.mm_dcolno(m, 1);
  }
  model.mrrfit.fill(0);
  model.ksfit.fill(0);
  model.kzfit.fill(0);
  model.kkmeta.fill(0);
  model.rrtype.fill(0);
  model.rrdegree.fill(0);
  // A single control variable also serves the ME variances, so me_control is not consulted. With
  // several, it must match one of their names or the run stops.
  if (mm == 1) {
    model.kkmeta(0) = 1;
    return;
  }
  for (std::int32_t m = 1; m <= mm; ++m) {
    if (base::same_text(model.me_control, model.rrcontrol(m))) {
      model.kkmeta(0) = m;
      for (std::int32_t t = 1; t <= nq; ++t) model.irmeta(0, t) = m;
      return;
    }
  }
  line(2, "Control variable for ME var.s not found \"" + pad20(model.me_control) + "\"");
  model_error(1);
}

// ---- steps 17 to 22: numbering of random effects against the matrices

void numbering_tables() {
  // Prepares the tables that link random terms and covariance matrices. Here kranno(k, t) is the
  // term of trait t that belongs to matrix k, with 0 for none, and nranno is laid out the other
  // way, by term and trait.
  std::int32_t nq = numbers.nq, kr = numbers.krand, mr = numbers.mrand;
  allocating("alloc kranno", [&] {
    model.kranno.allocate(1, kr, 1, nq);
    model.kovrnd.allocate(1, kr);
    model.nranno.allocate(1, mr, 1, nq);
    model.nnq.allocate(1, kr);
    model.ksigam.allocate(1, kr + 2);
    model.kqrun.allocate(1, 2 * nq, 0, kr + 2);
    model.semiprnd.allocate(1, kr);
    model.semipno.allocate(1, kr);
    model.mark_sigam.allocate(1, mr, 1, nq);
  });
  model.kranno.fill(0);
  model.nranno.fill(0);
  model.nnq.fill(0);
  model.kqrun.fill(0);
  model.ksigam.fill(0);
  model.semiprnd.fill(0);
  model.kovrnd.fill("IDE");
  model.mark_sigam.fill(-1);
  // The second set is for the second effect of a joined matrix and exists only under
  // options.sigam. Code that touches kranno2, nranno2, nnq2 or add_sigam must test that option
  // first, as copy_numbering and joint_rows_of_traits do.
  if (options.sigam) {
    allocating("all kranno2", [&] {
      model.kranno2.allocate(1, kr, 1, nq);
      model.nranno2.allocate(1, mr, 1, nq);
      model.nnq2.allocate(1, kr);
      model.add_sigam.allocate(1, mr, 1, nq);
    });
    model.kranno2.fill(0);
    model.nranno2.fill(0);
    model.nnq2.fill(0);
    model.add_sigam.fill(0);
  }
  // The flag is set while covariable_type reads a PSP term, so covariables has to be finished
  // before this point.
  if (options.semipar) {
    allocating("all cv_nranno", [&] {
      semiparam.cv_nranno.allocate(1, numbers.mcov, 1, nq);
      semiparam.cv_miss_iq.allocate(1, numbers.mcov, 1, nq);
    });
    semiparam.cv_nranno.fill(0);
    semiparam.cv_miss_iq.fill(-1);
  }
  // Column 0 is the identity: trait t stands in row t.
  for (std::int32_t t = 1; t <= nq; ++t) model.kqrun(t, 0) = t;
}

void number_random_effects() {
  numbering_tables();
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    std::int32_t p = 0;
    // A plus sign in the matrix name marks two effects with a joint covariance matrix.
    // random_sigam then gets its position to split the name; a matrix of a single effect goes to
    // random_regular.
    findsym(pad20(model.krandom(k)), name_length, '+', p);
    if (p > 0) {
      random_sigam(k, p);
    } else {
      random_regular(k);
    }
    // Read only after the numbering call, because numbering_tables has set kovrnd to IDE for all
    // matrices and the tests below need the option of this matrix.
    const std::string& opt = model.kovrnd(k);
    if (opt == "NRM" || opt == "SEX") {
      // A matrix named among the pseudo-fixed effects is flagged, but only with a relationship
      // option, NRM or SEX. The bounds of psfixrand are tested because it may be unallocated or
      // not reach matrix k.
      for (std::int32_t i = 1; i <= randasfix.npsfix; ++i) {
        if (base::same_text(model.krandom(k), randasfix.psfixname(i))) {
          if (randasfix.psfixrand.allocated() && k >= randasfix.psfixrand.lbound() &&
              k <= randasfix.psfixrand.ubound())
            randasfix.psfixrand(k) = true;
          break;
        }
      }
    }
    if (opt == "HIN") {
      // A krndgin of 1 or more means that an earlier matrix has claimed the single-step effect, so
      // it must be below 1 when this step starts.
      if (singlestep.krndgin >= 1) {
        const std::string first(base::trim_right(model.krandom(singlestep.krndgin)));
        const std::string second(base::trim_right(model.krandom(k)));
        line(1, "Two random effects with the covariance option HIN: " + quoted(first) + " and " + quoted(second));
        std::int32_t n = 1;
        for (const std::string& name : {first, second})
          if (const auto at = model.given_at.find(name); at != model.given_at.end()) line(++n, " ... " + at->second);
        line(++n, " -> a model takes one single-step effect (HIN): give the other its own covariance option (NRM, GIN)");
        write_errlines(1, n, true);
      }
      singlestep.krndgin = k;
      std::cout << " krndgin set to" << i12(k) << '\n';
    }
  }
}

void genetic_group_effect() {
  // A gkrand of 0 or more is taken as already settled and is left alone.
  if (!geneticgroups.gengroups || geneticgroups.gkrand >= 0) return;
  const char* wanted = options.pedigrees ? "NRM" : "GIN";
  // Chooses the first matrix with the wanted option: NRM when there is a pedigree, GIN when there
  // is not. kovrnd must be final by then, so this follows number_random_effects. Finding none ends
  // the run.
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (model.kovrnd(k) != wanted) continue;
    geneticgroups.gkrand = k;
    line(1, "\"Animal\" effect corresponding to genetic groups");
    line(2, "set to " + quoted(model.krandom(k)) + " " + model.kovrnd(k));
    if (model.kovrnd(k) == "NRM") {
      geneticgroups.ggrpeds = true;
      line(3, "Read genetic group proportions from pedigree file!");
    } else {
      line(3, "Read genetic group proportions from .codes file!");
    }
    write_errlines(1, 3, false);
    return;
  }
  line(1, "Parameter file " + quoted(filenames.parfile) +
              ": no random effect for the genetic groups (GENGROUPS) to belong to");
  line(2, std::string(" ... give the animal effect the covariance option ") + wanted +
              (options.pedigrees ? " (a relationship matrix from the pedigree)" : " (a user-supplied inverse, as no "
                                                                                  "pedigree is given)"));
  write_errlines(1, 2, true);
  stoptarsil();
}

void copy_numbering() {
  // random_sigam and random_regular must have finished with trait 1 before this. Tables by random
  // term (i) and tables by matrix (k) are copied in separate loops because their row counts
  // differ.
  if (options.equal_model) {
    for (std::int32_t t = 2; t <= numbers.nq; ++t) {
      mudmap.subject(t) = mudmap.subject(1);
      for (std::int32_t i = 1; i <= numbers.nrand(1); ++i) {
        model.nranno(i, t) = model.nranno(i, 1);
        mudmap.miss_iq(i, t) = mudmap.miss_iq(i, 1);
        model.mark_sigam(i, t) = model.mark_sigam(i, 1);
        if (options.sigam) {
          model.nranno2(i, t) = model.nranno2(i, 1);
          model.add_sigam(i, t) = model.add_sigam(i, 1);
        }
        // kzfit is allocated in control_variables, which runs for random regression only, hence
        // the test.
        if (options.randreg) model.kzfit(i, t) = model.kzfit(i, 1);
      }
      for (std::int32_t k = 1; k <= numbers.krand; ++k) {
        model.kranno(k, t) = model.kranno(k, 1);
        if (options.sigam) model.kranno2(k, t) = model.kranno2(k, 1);
      }
    }
  }
  if (options.details) {
    std::string out = " subject codes in col.s";
    for (std::int32_t t = 1; t <= numbers.nq; ++t) out += i12(mudmap.subject(t));
    std::cout << out << '\n';
  }
}

// The rows of each trait's coefficients in the joint matrix of a direct
// and a social effect in a random regression of several traits:
// the first effect's coefficients of trait 1, 2, ..., then the second
// effect's in the same order. A term of trait q starts at add_sigam(i, q)
// within the matrix (copy_numbering gave every trait those of trait 1).
void joint_rows_of_traits() {
  if (!options.sigam || !options.socialint || !options.randreg || numbers.nq < 2) return;
  const std::int32_t nq = numbers.nq;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    // Zero means that the matrix does not join two effects, and its terms need no offsets.
    if (model.ksigam(k) == 0) continue;
    // The block of the second effect starts after all rows of the first, so these have to be
    // summed over the traits before any offset is given. With 3 and 2 coefficients for the first
    // effect and 2 and 2 for the second, first_rows is 5, the first effect starts at 0 and 3 and
    // the second at 5 and 7.
    std::int32_t first_rows = 0;
    for (std::int32_t t = 1; t <= nq; ++t)
      if (model.kranno(k, t) > 0) first_rows += model.kzfit(model.kranno(k, t), t);
    std::int32_t at1 = 0, at2 = first_rows;
    for (std::int32_t t = 1; t <= nq; ++t) {
      const std::int32_t i1 = model.kranno(k, t), i2 = model.kranno2(k, t);
      // A trait without this effect has 0 here and takes up no rows, so the next trait follows on
      // directly.
      if (i1 > 0) {
        model.add_sigam(i1, t) = at1;
        at1 += model.kzfit(i1, t);
      }
      if (i2 > 0) {
        model.add_sigam(i2, t) = at2;
        at2 += model.kzfit(i2, t);
      }
    }
  }
}

}  // namespace

// ---- column lookup and the error report

void datposition(std::string_view aa, std::int32_t itr1, std::int32_t itr2, std::int32_t& icol,
                 std::int32_t& itr) {
  // Searches trait sections itr1..itr2 for a column name and returns column and section of the
  // first match. A name that is not found does not come back to the caller; it ends in
  // model_error.
  icol = 0;
  itr = 0;
  // Tested before the data columns, so a column with the same name as the genetic-groups effect is
  // not reached. Callers must be ready for -9, which is no valid subscript.
  if (geneticgroups.gengroups && base::same_text(aa, geneticgroups.rr_ggroups)) {
    icol = -9;
    itr = 1;
    return;
  }
  // The section range and the number of columns are both cut to the data layout, so a wide range
  // from a caller cannot index outside colname.
  for (std::int32_t i = std::max(itr1, 1); i <= std::min(itr2, max_traits); ++i) {
    std::int32_t n = std::min(datafile.ndatcol(i), max_columns);
    for (std::int32_t j = 1; j <= n; ++j) {
      if (base::same_text(aa, datafile.colname(j, i))) {
        itr = i;
        icol = j;
        return;
      }
    }
  }
  line(2, "Variable in MODEL not found in DATA : " + quoted(aa));
  line(3, "Trait no." + i12(itr1) + i12(itr2));
  // A trait without columns of its own whose column another trait has:
  // the traits stand on one data line, which only one model for all
  // traits (MODEL EQ) reads.
  if (itr1 == itr2 && itr1 >= 1 && itr1 <= max_traits && datafile.ndatcol(itr1) == 0) {
    for (std::int32_t i = 1; i <= max_traits; ++i)
      for (std::int32_t j = 1; j <= std::min(datafile.ndatcol(i), max_columns); ++j)
        if (base::same_text(aa, datafile.colname(j, i))) {
          line(4, "... the DATA block gives no columns of trait" + i12(itr1) + ": the column is one of trait" + i12(i));
          line(5, "... for traits on one data line give MODEL EQ (one model for all traits); else give each trait");
          line(6, "    its own columns in the DATA block (TR1, TR2, ... lines), one trait a data line, its number first");
          model_error(5);
        }
  }
  model_error(2);
}

namespace {

// The lines of the parameter file that gave the names quoted in lines
// 2..last of the message: the model lines (model.given_at) and the data
// columns of the DATA block.
std::vector<std::string> places_of_quoted(std::int32_t last) {
  // Works on the text of the message itself: whatever stands between a pair of double quotes is
  // tried as a term or column name. Names therefore have to be quoted in a message if their line
  // is to be shown.
  std::vector<std::string> places;
  auto add = [&](const std::string& p) {
    // Drops repeated places while keeping the order in which they were found; a name often occurs
    // twice in one message.
    if (!p.empty() && std::find(places.begin(), places.end(), p) == places.end()) places.push_back(p);
  };
  const std::string file = quoted(filenames.parfile);
  for (std::int32_t i = 2; i <= last; ++i) {
    const std::string& text = errorlines.errl(i);
    for (std::size_t a = text.find('"'); a != std::string::npos;) {
      const std::size_t b = text.find('"', a + 1);
      if (b == std::string::npos) break;
      std::string name = text.substr(a + 1, b - a - 1);
      a = text.find('"', b + 1);
      if (name.empty() || name.size() > 20) continue;
      // The name up to the first parenthesis, so that age(3,LEG) is also looked up as age. Without
      // a parenthesis find gives npos and the whole name is kept.
      const std::string base = name.substr(0, name.find('('));
      for (const std::string& n : {name, base}) {
        const auto at = model.given_at.find(n);
        if (at != model.given_at.end()) add(at->second);
      }
      // The columns of the term: both columns of an interaction a*b.
      std::vector<std::string> columns{base};
      if (const std::size_t star = base.find(parameters.intactsym); star != std::string::npos)
        columns = {base.substr(0, star), base.substr(star + 1)};
      for (const std::string& column : columns)
        for (std::int32_t t = 1; t <= max_traits && t <= datafile.colline.ubound(2); ++t)
          for (std::int32_t c = 1; c <= std::min(datafile.ndatcol(t), max_columns); ++c)
            if (base::same_text(datafile.colname(c, t), column) && datafile.colline(c, t) > 0)
              add("data column " + quoted(column) + " on line " + std::to_string(datafile.colline(c, t)) + " of " +
                  file);
    }
  }
  return places;
}

}  // namespace

void model_error(std::int32_t nlines) {
  // Two lines of the buffer are reserved, one for the heading and one for the closing request, so
  // line nlines + 2 exists for any argument.
  nlines = std::clamp(nlines, 0, MessageBuffer::nlines - 2);
  line(1, "***** ERROR  mapping model to data file *****");
  const std::vector<std::string> places = places_of_quoted(nlines + 1);
  line(nlines + 2, "Please check the parameter file - something is not quite right!");
  std::int32_t last = nlines + 2;
  for (std::size_t i = 0; i < places.size() && last < MessageBuffer::nlines && i < 6; ++i)
    line(++last, "... " + places[i]);
  write_errlines(1, last, true);
  // Callers count on not coming back from here: covariable_column, for one, has nothing to return
  // after its error.
  stoptarsil();
}

// ---- basis options

void check_rropt(std::string_view opt, std::int32_t kfit, std::int32_t& irtyp, std::string_view term) {
  static const struct {
    const char* name;
    std::int32_t code;
  } table[] = {{"POL", 0}, {"LEG", 1}, {"BSP", 2}, {"EIG", 4}, {"ONE", 8}, {"USR", 9}, {"IDE", -1}};
  // The comparison is exact, so opt must arrive as three capital letters, as rr_term prepares it.
  // irtyp is set only on a match; without one the run stops.
  for (const auto& entry : table) {
    if (opt != entry.name) continue;
    irtyp = entry.code;
    if (entry.code == 1) options.legendre = true;
    // Only a warning: any order of fit other than 1 is reported for ONE and the code is still
    // returned.
    if (entry.code == 8 && kfit != 1) {
      errorlines.errl.put(1, "WARNING: basis functions with all coefficients = 1 chosen");
      errorlines.errl.put(2, "         but order of fit given is > 1 =" + i12(kfit));
      write_errlines(1, 2, false);
      trz_caution("basis functions ONE with an order of fit above 1",
                  "the run goes on: every basis function is 1, so the coefficients are confounded");
    }
    return;
  }
  line(2, "Invalid option for RR basis function " + quoted(term));
  model_error(1);
}

std::int32_t spline_degree(char& cc, std::string_view term) {
  // cc is a reference, and a lower-case letter is changed to a capital in the caller's variable
  // too. The digit 0 is the only digit accepted.
  if (cc == '0') return 0;
  if (cc >= 'a' && cc <= 'z') cc = static_cast<char>(cc - 'a' + 'A');
  if (cc == 'L') return 1;
  if (cc == 'Q') return 2;
  if (cc == 'C') return 3;
  const std::string shown(base::trim_right(term));
  line(2, "Invalid option for degree of spline \"" + std::string(1, cc) + "\" " +
              (shown.empty() ? std::string() : "in " + quoted(shown)));
  // The same term with a cubic spline, as an example of a valid one.
  std::string example;
  // Builds a correct form of the user's own term. A wrong letter after BSP is removed first, and
  // then C is inserted: both age(5,BSPX) and age(5,BSP) become age(5,BSPC). A term without the
  // letters BSP, such as a PSP one, gets no example.
  if (const auto at = base::upper(shown).find("BSP"); at != std::string::npos) {
    example = shown;
    if (at + 3 < example.size() && example[at + 3] != ')' && example[at + 3] != ',') example.erase(at + 3, 1);
    example.insert(at + 3, "C");
    example = ", for example " + quoted(example);
  }
  line(3, "-> the letter after BSP gives the degree of the B-spline: L (linear), Q (quadratic), C (cubic)");
  line(4, "   or 0 (step function)" + example);
  model_error(3);
}

// Recognises a factor-analytic model by two neighbouring matrices: names equal from the second
// character on, the same order of fit, the same covariance option, and a diagonal second matrix.
// The first holds the common factors and the second the specific ones, so their order matters. The
// search ends with the first such pair.
void check4fa_model() {
  if (numbers.krand < 2) return;
  for (std::int32_t k = 2; k <= numbers.krand; ++k) {
    std::string a = pad20(model.krandom(k)), b = pad20(model.krandom(k - 1));
    if (!base::same_text(std::string_view(a).substr(1), std::string_view(b).substr(1))) continue;
    if (model.kkfit(k) != model.kkfit(k - 1)) continue;
    if (model.kovrnd(k) != model.kovrnd(k - 1)) continue;
    if (!model.diagonal(k)) continue;
    options.fa_model = true;
    if (options.verbose) {
      std::cout << " Have identified FA model !\n"
                << "   ... common factors:   " << b << i12(model.krfit(k - 1)) << '\n'
                << "   ... specific factors: " << a << i12(model.krfit(k)) << '\n';
    }
    return;
  }
}

}  // namespace mudmapping

void model2mudmap() {
  using namespace mudmapping;
  // The order of the calls carries meaning: counts are checked before they size or index tables,
  // trait_columns sets nqmap for the steps after it, and the numbering of matrices needs the
  // finished random effects.
  check_counts();
  maxima();
  first_allocation();
  trait_columns();
  // fixed_effects writes these two tables for interactions only, so plain effects depend on the
  // values set here.
  mudmap.fx_interact.fill(false);
  mudmap.fx_dcolno2.fill(0);
  fixed_effects();
  time_column();
  social_and_weights();
  extra_effects();
  covariables();
  // Placed before the random effects, so an order of fit that cannot be stored ends the run before
  // further tables are allocated.
  check_covariable_products();
  random_effects();
  if (options.randreg) control_variables();
  number_random_effects();
  genetic_group_effect();
  check4fa_model();
  // Must precede joint_rows_of_traits: in an equal model it copies add_sigam of trait 1 to the
  // other traits and would overwrite the offsets worked out for them.
  copy_numbering();
  joint_rows_of_traits();
  // Formed last, when the steps above have filled the tables and set the options they derive from
  // the model.
  model.model_key = model_key();
}

}  // namespace tarsil
