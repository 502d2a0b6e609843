// The single-step run: its driver, the two set-up steps and the routing of
// coefficients into the three stores of the equations.
#include "modes/singlestep/single_step.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covs2parvec.h"
#include "estimation/get_estimates.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/mmmrows.h"
#include "equations/numbering/dpositions.h"
#include "equations/numbering/equation_nos.h"
#include "equations/recoding/data_recode.h"
#include "equations/recoding/recodedata.h"
#include "linalg/linkedlist.h"
#include "output/write_estimates.h"
#include "output/write_modelsum.h"
#include "relationships/ginverse.h"
#include "relationships/h22add.h"
#include "services/trzroutines.h"
#include "solve/llbuild.h"
#include "solve/solvers.h"
#include "solve/solvit_setup.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/px_lnklst.h"
#include "state/randomvars.h"
#include "state/singlestep.h"

namespace tarsil {

namespace {
// Padding with three blanks before the cut makes the result exactly three characters long, so an
// empty or one-letter option cannot make substr throw and compares unequal to the codes tested
// here. Only the first three characters count: a longer option that starts with "GIN" also passes
// as "GIN".
std::string code3(const std::string& s) { return (s + "   ").substr(0, 3); }

// Random effect k as the messages name it: its name in quotes and, where
// known, its line of the parameter file.
std::string effect_named(std::int32_t k) {
  // The blank-trimmed name is the key of given_at, so the lookup must use the trimmed form too. An
  // effect without an entry there gets its quoted name alone, with no empty parentheses.
  const std::string name(base::trim_right(model.krandom(k)));
  const auto at = model.given_at.find(name);
  return "\"" + name + "\"" + (at == model.given_at.end() ? std::string() : " (" + at->second + ")");
}
}  // namespace

// Goes from the refusals that need one look at an option or effect to the choice of the animal
// effect, which needs the list of GIN effects and, if that is empty, of NRM effects. Error lines
// are filled from 1 upwards, and write_errlines gets the range that was filled. The choice made
// here is local: get_krndgin makes it again and stores it.
void s1step_precheck() {
  if (options.dat_incore || options.nrm_incore || options.gin_incore) {
    errorlines.errl.put(1, "\"S1STEP\": in-core storage options not available");
    write_errlines(1, 1, true);
  }
  // A value outside 1..krand means that no marker effect is given, and the range test also keeps
  // krandom from being read out of bounds.
  const std::int32_t mark = singlestep.krndmark;
  if (mark >= 1 && mark <= numbers.krand) {
    // The build has no design of marker effects: their equations would be
    // solved as if they had no records.
    errorlines.errl.put(1, "\"S1STEP\": the marker effect \"" + std::string(base::trim_right(model.krandom(mark))) +
                               "\" is not fitted by the single-step solve");
    errorlines.errl.put(2, "  leave out the MARKER line of the parameter file");
    write_errlines(1, 2, true);
  }
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (code3(model.kovrnd(k)) != "HIN") continue;
    errorlines.errl.put(1, "\"S1STEP\": random effect \"" + std::string(base::trim_right(model.krandom(k))) +
                               "\" has the covariance option \"HIN\", which --s1step does not take");
    errorlines.errl.put(2, "  give H-inverse as a user-supplied inverse instead: option \"GIN\" with the files");
    errorlines.errl.put(3, "  <name>.gin (or .bin) and <name>.codes, whose codes carry the animal type");
    errorlines.errl.put(4, "  (1 not genotyped, 2 genotyped)");
    write_errlines(1, 4, true);
  }
  // A PEQ effect has no equations: it is carried with the residual, which
  // the single-step equations do not take.
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (code3(model.kovrnd(k)) != "PEQ") continue;
    const std::string name(base::trim_right(model.krandom(k)));
    // n is the last error line filled. The optional line with the place in the parameter file
    // shifts those after it, so the message has 3 lines without a place and 4 with one; the count
    // passed to write_errlines must follow.
    std::int32_t n = 1;
    errorlines.errl.put(1, "\"S1STEP\": random effect \"" + name +
                               "\" has the covariance option \"PEQ\", which --s1step does not take");
    if (const auto at = model.given_at.find(name); at != model.given_at.end())
      errorlines.errl.put(++n, "  ... " + at->second);
    errorlines.errl.put(++n, "  give the permanent environmental effect the option IDE (an effect with equations of its");
    errorlines.errl.put(++n, "  own; for one trait the same model), or solve with --blup");
    write_errlines(1, n, true);
  }
  // The animal effect among the GIN effects: the one the line S1STEP
  // GENOMIC names, or the only one.
  std::vector<std::int32_t> gins;
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (code3(model.kovrnd(k)) == "GIN") gins.push_back(k);
  // Joins the quoted names with commas and puts "and" before the last: three effects a, b, c give
  // "a", "b" and "c", two give "a" and "b", and an empty list gives an empty string.
  auto names_of = [&] {
    std::string list;
    for (std::size_t i = 0; i < gins.size(); ++i)
      list += std::string(i == 0 ? "" : i + 1 == gins.size() ? " and " : ", ") + "\"" +
              std::string(base::trim_right(model.krandom(gins[i]))) + "\"";
    return list;
  };
  // The lines of the parameter file that give the GIN effects.
  auto places_of = [&](std::int32_t& n) {
    // n comes in as the last line filled and goes out advanced by one for each effect whose place
    // is known, so the caller can go on numbering from it.
    for (const std::int32_t k : gins)
      if (const auto at = model.given_at.find(std::string(base::trim_right(model.krandom(k))));
          at != model.given_at.end())
        errorlines.errl.put(++n, "  ... " + at->second);
  };
  // Stays 0 when the animal effect is an NRM effect or none was found; the check of the codes file
  // at the end then does not apply.
  std::int32_t animal = 0;
  const std::int32_t named = singlestep.krndgenomic;
  if (named >= 1 && named <= numbers.krand) {
    // The named effect must itself be a GIN effect, even if the model has just one other that
    // would have been picked without the line. get_krndgin relies on this and takes krndgenomic
    // without looking at its option.
    if (code3(model.kovrnd(named)) != "GIN") {
      errorlines.errl.put(1, "\"S1STEP\": the line S1STEP GENOMIC names " + effect_named(named) +
                                 ", whose covariance option is \"" + std::string(base::trim_right(model.kovrnd(named))) + "\"");
      // With no GIN effect in the model there is no name to propose, so the advice changes from
      // naming one of the list to leaving the line out.
      errorlines.errl.put(2, gins.empty() ? std::string("  it names the animal effect of --s1step, a GIN effect (whose codes carry the animal "
                                                        "types): leave the line out")
                                          : "  it names the animal effect of --s1step, a GIN effect (whose codes carry the animal "
                                            "types): name " + names_of());
      write_errlines(1, 2, true);
    }
    animal = named;
  } else if (gins.size() > 1) {
    std::int32_t n = 1;
    errorlines.errl.put(1, "More than one \"GIN\" effect found in model: " + names_of());
    places_of(n);
    errorlines.errl.put(++n, "  --s1step takes one of them as the animal effect, whose codes file carries the animal types:");
    errorlines.errl.put(++n, "  name it on the line S1STEP GENOMIC <effect> of the SPECIAL block");
    write_errlines(1, n, true);
  } else if (gins.size() == 1) {
    animal = gins[0];
  } else {
    // Without a GIN effect the animal effect is the one NRM effect, whose
    // inverse the H-inverse replaces; nothing names one among several
    // (S1STEP GENOMIC takes a GIN effect only). A second effect of the
    // pedigree (a maternal effect) is taken as a pair with the animal
    // effect under one matrix (VAR a+b), both then of the H-inverse.
    std::vector<std::int32_t> nrms;
    for (std::int32_t k = 1; k <= numbers.krand; ++k)
      if (code3(model.kovrnd(k)) == "NRM") nrms.push_back(k);
    // The message quotes the run option in force. The order matters if several flags are set:
    // s5step wins over s2step, and --s1step is the fallback.
    const char* run = options.s5step ? "--s5step" : options.s2step ? "--s2step" : "--s1step";
    // A run with hinvonly may go on without any GIN or NRM effect; more than one NRM effect is
    // still refused below in that case.
    if (nrms.empty() && !options.hinvonly) {
      errorlines.errl.put(1, "Parameter file \"" + std::string(base::trim_right(filenames.parfile)) +
                                 "\": no random effect has the covariance option \"GIN\" or \"NRM\"; " + run +
                                 " needs the animal effect");
      errorlines.errl.put(2, "  the single-step solvers put H-inverse in place of its relationships: give the animal effect");
      errorlines.errl.put(3, "  the option NRM (relationships from the PEDS file) or GIN (a user-supplied inverse whose");
      errorlines.errl.put(4, "  <effect>.codes carry the animal types), or solve this model with --blup or --solvit");
      write_errlines(1, 4, true);
    }
    if (nrms.size() > 1) {
      std::int32_t n = 1;
      errorlines.errl.put(1, "Parameter file \"" + std::string(base::trim_right(filenames.parfile)) + "\": " +
                                 std::to_string(nrms.size()) + " random effects have the covariance option \"NRM\"; " +
                                 run + " takes one");
      for (const std::int32_t k : nrms) errorlines.errl.put(++n, "  ... " + effect_named(k));
      errorlines.errl.put(++n, "  the single-step solvers (--s1step, --s2step, --s5step) take one effect of relationships from the");
      errorlines.errl.put(++n, "  pedigree, the animal's, whose relationships the genotypes enter; a second one (such as a maternal");
      // The ready-made VAR line is offered for exactly two effects, since it joins nrms[0] and
      // nrms[1] and states a matrix of order 2. For effects a and b it reads "VAR a+b 2"; with
      // three or more no such line is proposed.
      if (nrms.size() == 2) {
        errorlines.errl.put(++n, "  effect) only as a pair with it under one covariance matrix, in place of their own VAR lines:");
        errorlines.errl.put(++n, "  VAR " + std::string(base::trim_right(model.krandom(nrms[0]))) + "+" +
                                     std::string(base::trim_right(model.krandom(nrms[1]))) +
                                     " 2 (covariance 0 where uncorrelated); or solve this model with --blup or --solvit");
      } else {
        errorlines.errl.put(++n, "  effect) only as a pair with it: solve this model with --blup or --solvit (--solvita, --solvitgs)");
      }
      write_errlines(1, n, true);
    }
  }
  // Its animal types come from its codes file, which must be at hand.
  if (animal >= 1) {
    const std::string codes = ginverse_internal::gin_name(animal, ".codes");
    // With the error_code argument exists does not throw: a path that cannot be examined gives
    // false and ends in the same message as an absent file.
    std::error_code ec;
    if (!std::filesystem::exists(codes, ec)) {
      errorlines.errl.put(1, "\"Single step\" option selected - \"" + codes + "\" file not found");
      errorlines.errl.put(2, "  --s1step takes the animal types of " + effect_named(animal) + " from it:");
      errorlines.errl.put(3, "  give one line per row of \"" + ginverse_internal::gin_name(animal, ".gin") + "\" (or \"" +
                                 ginverse_internal::gin_name(animal, ".bin") + "\"): the row, the animal's code");
      errorlines.errl.put(4, "  and its type (1 not genotyped, 2 genotyped)");
      write_errlines(1, 4, true);
    }
  }
}

namespace s1step_setup1_internal {

// Settles singlestep.krndgin in a fixed order: a value already set is kept, then the effect named
// by S1STEP GENOMIC, then the single GIN effect, then the single NRM effect.
void get_krndgin() {
  SinglestepBlock& s = singlestep;
  if (s.krndgin > 0) return;
  // The effect that the line S1STEP GENOMIC names (a GIN effect, checked
  // before the data were read).
  if (s.krndgenomic >= 1 && s.krndgenomic <= numbers.krand) {
    s.krndgin = s.krndgenomic;
    return;
  }
  // Returns the number of the one effect with the given option, or 0 if there is none. The loop
  // runs on after a hit, because a second hit has to be reported instead of being passed over.
  auto find = [](const char* code, const char* line1, const char* line2) {
    std::int32_t found = 0;
    for (std::int32_t k = 1; k <= numbers.krand; ++k) {
      if (code3(model.kovrnd(k)) != code) continue;
      if (found > 0) {
        errorlines.errl.put(1, line1);
        errorlines.errl.put(2, line2);
        write_errlines(1, 2, true);
      }
      found = k;
    }
    return found;
  };
  std::int32_t k = find("GIN", "More than one \"GIN\" effect found in model", " not implemented for S1STEP");
  // NRM effects are looked at only when no GIN effect exists, so a model with one GIN effect and
  // several NRM effects is accepted and the GIN effect is taken.
  if (k == 0) k = find("NRM", "More than one \"NRM\" effect found in model", " don't know which is \"animal\" ");
  if (k == 0) {
    errorlines.errl.put(1, "Could not determine \"animal\" effect automatically");
    errorlines.errl.put(2, "... supply information in *.par file");
    write_errlines(1, 2, true);
  }
  s.krndgin = k;
}

}  // namespace s1step_setup1_internal

// Must run before the equations are numbered, because it replaces the level count of the animal
// effect. s1step_numbering later uses the effect, the types and the counts settled here.
void s1step_setup1() {
  SinglestepBlock& s = singlestep;
  // The reader of the parameter file refuses a GENGROUPS line naming an
  // effect of an option other than IDE, so this holds for every input.
  if (geneticgroups.gengroups) {
    const std::int32_t g = geneticgroups.krndggrp;
    // g is tested against 1..krand before kovrnd is read; an index outside gives blanks, which
    // differ from "IDE" and so lead to the same stop with its own wording.
    const std::string kov = g >= 1 && g <= numbers.krand ? code3(model.kovrnd(g)) : std::string("   ");
    if (kov != "IDE")
      internal_fault("the single-step equations take the genetic groups of GENGROUPS (effect \"" +
                     std::string(base::trim_right(geneticgroups.rr_ggroups)) + "\") as an effect of option IDE, and " +
                     (g >= 1 && g <= numbers.krand ? "its matrix has the option \"" +
                                                         std::string(base::trim_right(kov)) + "\""
                                                   : std::string("no matrix of the model is that effect")));
  }
  s1step_setup1_internal::get_krndgin();
  if (s.krndgin <= 0) return;
  // If no types are held yet, every level gets type 1, which s1step_numbering treats as not
  // genotyped. The lower bound of 0 turns a negative level count into an empty vector.
  if (!s.itvec.allocated()) s.itvec.assign(1, std::max(levels.rn_nlev(s.krndgin, 1), 0), 1);
  count_genos();
  // The count is taken over only after count_genos has run, and itvec above is sized with the
  // level count as it stood before this line.
  levels.rn_nlev(s.krndgin, 1) = numbers.nanim;
}

// Builds the map from the ordinary equation numbers to the single-step ones. Example: kkstart 10,
// nf 2, types 1, 2, 2 give kkeqns 4 and kkend 14. Old equations 11 to 16 become 15, 16, 11, 12,
// 13, 14; with options.principal they become 15, 16, 11, 13, 12, 14, as each component then has
// its own run of genotyped animals.
void s1step_numbering() {
  SinglestepBlock& s = singlestep;
  const std::int32_t nf = model.krfit(s.krndgin);
  // kkstart is the equation just before the animal effect, so the genotyped block covers kkstart +
  // 1 to kkend.
  s.kkstart = mudmap.rn_start(s.krndgin);
  s.kkeqns = nf * s.nanim22;
  s.kkend = s.kkstart + s.kkeqns;
  // With options.principal the block splits into nf sub-blocks of nanim22 equations, one per
  // component; otherwise it is a single sub-block of all kkeqns. Either way ndensub times kkeqnsub
  // equals kkeqns.
  s.ndensub = options.principal ? nf : 1;
  s.kkeqnsub = options.principal ? s.nanim22 : s.kkeqns;
  const std::int32_t neqns = mmequations.neqns;
  try {
    orders.ieqnew.deallocate();
    orders.ieqnew.allocate(1, neqns);
    s.ieqsub.deallocate();
    s.ieqsub.allocate(s.kkstart + 1, s.kkend);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("all ieqnew");
  }
  // Equations outside the animal effect keep their numbers; the loop over animals overwrites only
  // the entries of the animal effect.
  for (std::int32_t i = 1; i <= neqns; ++i) orders.ieqnew(i) = i;
  s.ieqsub.fill(1);
  // p runs through the old numbers in order, m holds the new number of a genotyped equation, c
  // counts the equations placed after kkend, and g counts the genotyped animals met so far.
  std::int32_t p = s.kkstart, m = s.kkstart, c = 0, g = 0;
  for (std::int32_t a = 1; a <= numbers.nanim; ++a) {
    // Every type other than 1 goes into the genotyped block. The number of such animals has to
    // equal nanim22, or the new numbers would run past kkend and collide with those of the other
    // animals.
    if (s.itvec(a) == 1) {
      for (std::int32_t j = 1; j <= nf; ++j) orders.ieqnew(++p) = s.kkend + ++c;
    } else {
      ++g;
      for (std::int32_t j = 1; j <= nf; ++j) {
        if (options.principal) {
          // Component j starts (j - 1) * nanim22 after kkstart and the animal takes place g within
          // it. In the example above, the second genotyped animal and component 2 give 10 + 2 + 2
          // = 14, in sub-block 2.
          m = s.kkstart + g + (j - 1) * s.nanim22;
          s.ieqsub(m) = j;
        } else {
          ++m;
        }
        orders.ieqnew(++p) = m;
      }
    }
  }
}

// The order of steps matters: the store for the residual inverse is allocated before rinverse
// runs, and detl, sigs and detran before g_inverse. The numbering needs krndgin and nanim22, which
// the first set-up step must have settled.
void s1step_setup2() {
  if (options.details) std::cout << " Start S1STEP_SETUP2\n";
  alloc_rinverse_store(false);
  if (!likelihoods.current.allocated()) likelihoods.current.assign(1, 1, -1.0);
  bool invalid = false;
  rinverse(estimates.parvec, estimates.nparm, 0, invalid);
  if (invalid) {
    errorlines.errl.put(1, "\"S1STEP\": Invalid matrix of error covariances");
    write_errlines(1, 1, true);
  }
  const std::int32_t krand = numbers.krand, mfit = numbers.mfit;
  try {
    randomvars.detl.assign(1, krand, 0.0);
    randomvars.sigs.deallocate();
    randomvars.sigs.allocate({1, 1, 1}, {mfit, mfit, krand});
    randomvars.detran.assign(1, krand, 0.0);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("all sigs");
  }
  std::int32_t k = 0;
  g_inverse(estimates.parvec, estimates.nparm, 0, k, invalid);
  if (invalid) {
    errorlines.errl.put(1, "\"S1STEP\": Invalid matrix of random effects covariances");
    write_errlines(1, 1, true);
  }
  dpositions();

  s1step_numbering();
  alloc_qhq(numbers.maxnr);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
}

// Runs the whole mode in sequence. s1step_setup1 comes before equation_nos because it changes the
// number of levels of the animal effect, and s1step_setup2 comes after it because it reads
// mmequations.neqns and the start of that effect.
void single_step() {
  s1step_precheck();
  options.solvitonly = true;
  s1step_setup1();
  equation_nos();
  data_recode();
  write_modelsum();
  covs2parvec(true, false, chosen_maximiser());
  // The levels the check of dependent fixed levels sets to zero are left
  // out of the equations solved (their solutions 0), as in --blup.
  lsq_fixed();
  s1step_setup2();
  // The preconditioners other than over-relaxation stall beside levels
  // treated as fixed and a row at zero held at its pivot (solvit_setup.h).
  if (!base::same_text(singlestep.how_precond, "imprssor"))
    refuse_fixed_levels_beside_row_at_zero(
        "S1STEP", "the conjugate gradients (preconditioner: " + preconditioner_named(singlestep.how_precond) + ") do",
        "solve with --s1step (preconditioned by symmetric successive over-relaxation) or with --blup");
  std::int32_t neqn = 0;
  // The first pass receives neqn by reference and sets the number of equations; the later passes
  // and the solver take it by value, so none of them can run before it.
  s1step_1stpass(neqn);
  s1step_2ndpass(neqn);
  s1step_3rdpass(neqn);
  s1step_pcg(neqn);
  report_solution_files(false);
  tarsildone();
}

// Diagonals have a vector of their own and need no place in the row lists, so the placing pass
// does nothing for them. Off the diagonal ll_locate is called in both passes, and x counts only
// when values is true. The indices are not put in order here: the caller has to name a pair the
// same way in both passes.
void add_sparse(std::int32_t irow, std::int32_t jcol, bool values, double x) {
  if (irow == jcol) {
    if (values) px_lnklst.zdia(irow) += x;
    return;
  }
  const std::int64_t p = ll_locate(irow, jcol, values);
  if (values) px_lnklst.zhz(p) += x;
}

void add_dense(std::int32_t irow, std::int32_t jcol, std::int32_t isub, double x) {
  SinglestepBlock& s = singlestep;
  // k is the equation just before the sub-block. With kkstart 10, kkeqnsub 2 and isub 2 it is 12,
  // so equations 14 and 13 become local 2 and 1 and are added at zhz(1, 2, 2). An isub of 0 or 1
  // means the first sub-block.
  const std::int32_t k = s.kkstart + (isub > 1 ? (isub - 1) * s.kkeqnsub : 0);
  const std::int32_t i = irow - k, j = jcol - k;
  // Both orders of a pair reach the same element of the upper triangle, so a caller that passes
  // (i, j) and also (j, i) adds the coefficient twice.
  s.zhz(std::min(i, j), std::max(i, j), std::max(isub, 1)) += x;
}

// Unlike add_dense, this takes the indices as they come, with no offset subtracted, so they must
// already be in the index range of ghg.
void add_gdense(std::int32_t i, std::int32_t j, double x) { geneticgroups.ghg(std::min(i, j), std::max(i, j)) += x; }

// kkstart itself lies outside and kkend inside: with 10 and 14 the block is equations 11 to 14.
// The test applies to the new numbers from ieqnew, since in the old numbering genotyped and other
// animals are mixed.
bool dense_range(std::int32_t i) { return i > singlestep.kkstart && i <= singlestep.kkend; }

// Here both ends belong to the range, in contrast to dense_range, whose lower limit is the
// equation before the block.
bool gdense_range(std::int32_t i) { return i >= geneticgroups.kghg1 && i <= geneticgroups.kghg2; }

}  // namespace tarsil
