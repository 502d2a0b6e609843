// Genetic groups beside the features that do not take them, refused at the
// end of the parameter file, before any data are read: the message names
// the combination, the lines of the file that make it, and what to give.
//
// - Explicit groups (SPECIAL GENGROUPS, or PEDS +GGRP) in a random
//   regression analysis (social effects included, which exist only there):
//   the records of a random regression carry no group proportions, so
//   neither their equations nor their residuals take the groups.
// - Explicit groups that name an effect with relationships (or any option
//   other than IDE) as the effect of the groups: the groups are an effect
//   of their own beside the animal effect, with no data column; the
//   animal effect named there would take its identities from no column.
//   What to give follows the file: its effect of option IDE without a data
//   column, named on the GENGROUPS line, or else such an effect of a name
//   the file does not use.
// - Levels treated as fixed (PSEUDOFIX) beside a joint matrix of two
//   effects (VAR a+b), unless the run only solves (--solvit): the two
//   effects of one matrix do not take levels treated as fixed.
// - Levels treated as fixed with an X-linked effect (option SEX): its
//   relationship inverse cannot treat a level as fixed, and a level named
//   for the autosomal effect of the same pedigree would be an animal (a
//   parent of the animals it stands for) in the X-linked matrix.
#include <algorithm>
#include <cstdint>
#include <string>

#include "input/parfile/readparfile_internal.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"

namespace tarsil::readparfile {

namespace {

std::string at_line(std::int32_t line) { return line > 0 ? " (line " + std::to_string(line) + ")" : std::string(); }

std::string file_quoted() {
  std::string q = "\"";
  q.append(rtrim(filenames.parfile)).append("\"");
  return q;
}

// The lines that fit explicit groups: the SPECIAL line GENGROUPS, else the
// group proportions of the PEDS line.
std::string explicit_groups_lines() {
  const std::int32_t special = given_line(Line::special_option, "GENGROUPS");
  return special > 0 ? "the SPECIAL line GENGROUPS" + at_line(special)
                     : "the group proportions of the PEDS line (+GGRP)" + at_line(given_line(Line::pedigree, ""));
}

std::string pseudofix_lines() { return "the PSEUDOFIX block" + at_line(given_line(Line::pseudofix, "")); }

// Where random effect (or matrix) name was given, as the messages of the
// file say it ("RAN xl on line 20 of ..."), else the name in quotes.
std::string given_at(const std::string& name) {
  const auto at = model.given_at.find(name);
  return at != model.given_at.end() ? at->second : "\"" + name + "\"";
}

void explicit_groups_in_random_regressions() {
  if (!geneticgroups.gengroups || !options.randreg) return;
  const std::int32_t social = given_line(Line::special_option, "SOCIAL");
  errorlines.print_curline = false;
  parerr("explicit genetic groups with random regressions are not available",
         explicit_groups_lines() + " of " + file_quoted() + " fits explicit genetic groups, and the ANALYSIS line" +
             at_line(given_line(Line::analysis, "")) + "\nasks for random regressions" +
             (social > 0 ? " (the social effects of the SOCIAL line" + at_line(social) + " among them),\n"
                         : std::string(", ")) +
             "whose records carry no group proportions:\ngive the groups as pseudo-animals of the pedigree treated "
             "as fixed (PSEUDOFIX), which random regressions take,\nor leave the explicit groups out");
}

// Whether name is that of a column of the DATA block (of any record type).
bool data_column_named(const std::string& name) {
  const DatafileBlock& df = datafile;
  for (base::index_t t = std::max<base::index_t>(df.ndatcol.lbound(), 1); t <= df.ndatcol.ubound(); ++t)
    for (std::int32_t c = 1; c <= df.ndatcol(t) && c <= df.colname.rows(); ++c)
      if (rtrim(df.colname(c, t)) == name) return true;
  return false;
}

// Whether name is that of a random effect of the model (of any trait).
bool random_effect_named(const std::string& name) {
  for (std::int32_t q = 1; q <= numbers.nq; ++q)
    for (std::int32_t r = 1; r <= numbers.nrand(q); ++r) {
      const std::string term = rtrim(model.random(r, q));
      if (term.substr(0, term.find('(')) == name) return true;
    }
  return false;
}

// An effect of the model that can stand for the genetic groups as the
// file holds it: option IDE and no data column ("" where there is none).
std::string groups_effect_of_the_file() {
  for (std::int32_t q = 1; q <= numbers.nq; ++q)
    for (std::int32_t r = 1; r <= numbers.nrand(q); ++r) {
      const std::string term = rtrim(model.random(r, q));
      const std::string name = term.substr(0, term.find('('));
      if (rtrim(model.covrand(r, q)) == "IDE" && !data_column_named(name)) return name;
    }
  return {};
}

// What to give for the groups where the file names an effect of another
// option: name on the GENGROUPS line the effect of the file that can stand
// for them (IDE, no data column), or, where there is none, such an effect
// of a name the file does not use yet, with its VAR line.
std::string what_to_give_for_the_groups(const std::string& animal) {
  const std::string n = std::to_string(geneticgroups.nggroups);
  const std::string keep = ", and keep \"" + animal + "\" as the animal effect";
  const std::string held = groups_effect_of_the_file();
  if (!held.empty()) {
    bool has_var = false;
    for (std::int32_t k = 1; k <= numbers.krand && !has_var; ++k) has_var = rtrim(model.krandom(k)) == held;
    return "a VAR line and no data column, as " + given_at(held) + " is:\nname it on the GENGROUPS line, \"GENGROUPS " +
           held + " " + n + "\"" + (has_var ? std::string() : " with \"VAR " + held + " 1\"") + keep;
  }
  std::string g = "group";
  for (const char* other : {"group", "groups", "ggroup", "gengroup"}) {
    g = other;
    if (!data_column_named(g) && !random_effect_named(g)) break;
  }
  return "a VAR line and no data column: give them one, for example\n\"RAN " + g + " IDE\" with \"VAR " + g +
         " 1\" and \"GENGROUPS " + g + " " + n + "\"" + keep;
}

void groups_named_as_an_effect_of_their_own() {
  if (!geneticgroups.gengroups) return;
  const std::string name = rtrim(geneticgroups.rr_ggroups);
  for (std::int32_t q = 1; q <= numbers.nq; ++q)
    for (std::int32_t r = 1; r <= numbers.nrand(q); ++r) {
      const std::string term = rtrim(model.random(r, q));
      if (term.substr(0, term.find('(')) != name) continue;
      const std::string opt = rtrim(model.covrand(r, q));
      if (opt == "IDE") continue;
      errorlines.print_curline = false;
      parerr("GENGROUPS names \"" + name + "\", an effect with the covariance option " + opt,
             explicit_groups_lines() + " of " + file_quoted() + " names \"" + name +
                 "\" as the effect of the genetic groups,\nand " + given_at(name) + " gives it the option " + opt +
                 ":\nthe groups form a random effect of their own beside the animal effect, with option IDE,\n" +
                 what_to_give_for_the_groups(name));
    }
}

void fixed_levels_beside_joint_matrices() {
  if (!options.pseudofix || options.solvitonly) return;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string name = rtrim(model.krandom(k));
    const auto plus = name.find('+');
    if (plus == std::string::npos) continue;
    const bool known = model.cov_place.allocated() && k <= model.cov_place.ubound() && !model.cov_place(k).empty();
    const std::string first = name.substr(0, plus), second = name.substr(plus + 1);
    errorlines.print_curline = false;
    parerr("levels treated as fixed (PSEUDOFIX) beside a joint matrix are not available",
           pseudofix_lines() + " of " + file_quoted() + " treats levels as fixed,\nand the matrix \"" + name +
               "\" joins two effects" + (known ? " (" + model.cov_place(k) + ")" : std::string()) + ":\n" +
               "give \"" + first + "\" and \"" + second + "\" matrices of their own (VAR " + first + ", VAR " + second +
               "; the two are then uncorrelated),\nor leave out the PSEUDOFIX block" +
               (options.randreg ? std::string()
                                : " (explicit genetic groups, SPECIAL GENGROUPS, take a joint matrix)") +
               ",\nor solve with --solvit");
  }
}

void fixed_levels_with_x_linked_effects() {
  if (!options.pseudofix || randasfix.npsfix < 1) return;
  for (std::int32_t q = 1; q <= numbers.nq; ++q)
    for (std::int32_t r = 1; r <= numbers.nrand(q); ++r) {
      if (rtrim(model.covrand(r, q)) != "SEX") continue;
      const std::string term = rtrim(model.random(r, q)), name = term.substr(0, term.find('('));
      bool named = false;
      for (std::int32_t i = 1; i <= randasfix.npsfix; ++i) named = named || rtrim(randasfix.psfixname(i)) == name;
      errorlines.print_curline = false;
      parerr("levels treated as fixed (PSEUDOFIX) with an X-linked effect are not available",
             pseudofix_lines() + " of " + file_quoted() +
                 (named ? " treats levels of the X-linked effect \"" + name + "\" as fixed\n"
                        : " treats levels of the pedigree as fixed, and the X-linked\neffect \"" + name +
                              "\" takes relationships from the same pedigree\n") +
                 "(" + given_at(name) + "), whose X-linked inverse cannot treat a level as fixed:\n"
                 "give the genetic groups explicitly (SPECIAL GENGROUPS with the proportions of PEDS +GGRP),\n"
                 "which X-linked effects take, or leave out the PSEUDOFIX block or the X-linked effect");
    }
}

// A run with metafounders writes the relationship inverse with them and
// ends; the metafounders stand for the base populations, related among
// themselves by their gamma matrix, in place of groups taken as unknown
// parents. A level treated as fixed there would be no level of that
// inverse, yet the run wrote the inverse of every animal as without the
// block (and said the levels were treated as fixed), and the analysis that
// fits the pair (GIN) takes no such levels.
void fixed_levels_with_metafounders() {
  if (!options.pseudofix || !options.metafounder) return;
  errorlines.print_curline = false;
  parerr("levels treated as fixed (PSEUDOFIX) with metafounders are not available",
         pseudofix_lines() + " of " + file_quoted() + " treats levels as fixed, and the SPECIAL line METAFOUNDERS" +
             at_line(given_line(Line::special_option, "METAFOU")) +
             "\nasks for the relationship inverse with metafounders, which stand for the base populations of the "
             "founders\n(related by their gamma matrix) in place of genetic groups taken as unknown parents:\n"
             "leave out the PSEUDOFIX block (the metafounders take the place of the groups),\n"
             "or leave out METAFOUNDERS and give the groups as pseudo-animals treated as fixed");
}

}  // namespace

void groups_beside_features() {
  explicit_groups_in_random_regressions();
  groups_named_as_an_effect_of_their_own();
  fixed_levels_beside_joint_matrices();
  fixed_levels_with_x_linked_effects();
  fixed_levels_with_metafounders();
}

}  // namespace tarsil::readparfile
