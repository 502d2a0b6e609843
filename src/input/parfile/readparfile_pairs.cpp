// Combinations of model features that this version does not estimate,
// refused when the parameter file has been read, before any data: the
// refusal names the combination, the lines that give it and what to drop.
#include <string>

#include "covariances/given_rank.h"
#include "input/parfile/readparfile_internal.h"
#include "services/trzroutines.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil::readparfile {

namespace {

std::string at_line(std::int32_t line) { return line > 0 ? " (line " + std::to_string(line) + ")" : std::string(); }

// "RAN pe on line 22 of "m.par"", or the bare keyword and name.
std::string place_of(const std::string& name, const std::string& what) {
  const auto at = model.given_at.find(name);
  return at == model.given_at.end() ? what : at->second;
}

// A PEQ effect is carried with the residual covariances of the records of
// each individual, which univariate and multivariate analyses form; the
// residuals of random regressions (homogeneous, by class or by step of the
// control variable) are formed per record and carry none.
void peq_in_random_regression() {
  if (!options.randreg) return;
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    for (std::int32_t r = 1; r <= numbers.nrand(t); ++r) {
      if (rtrim(model.covrand(r, t)) != "PEQ") continue;
      const std::string term = rtrim(model.random(r, t));
      const std::string effect = term.substr(0, term.find('('));
      const std::string classes = rtrim(model.rr_resvar);
      const bool with_classes = classes == "HET" || classes == "IND";
      const bool residual_known = model.cov_place.allocated() && !model.cov_place(0).empty();
      errorlines.print_curline = false;
      parerr(std::string("\"").append(rtrim(filenames.parfile))
                 .append("\": PEQ is not available in random regression analyses"),
             place_of(effect, "RAN " + effect) + " gives the covariance option PEQ, the ANALYSIS line" +
                 at_line(given_line(Line::analysis, "")) + " a random regression" +
                 (with_classes ? std::string(",\nbeside residual classes (") + classes +
                                     (residual_known ? " of " + model.cov_place(0) : std::string()) + ")"
                               : std::string()) +
                 ":\na PEQ effect is carried with the residuals of UNI and MUV analyses only; fit the permanent\n"
                 "environment as a random regression of its own with the option IDE (for example RAN " +
                 effect + "(1,ONE) IDE),\nor analyse the records with ANALYSIS UNI or MUV");
    }
}

// The rows of a joint matrix of two correlated random effects follow the
// coefficients of one trait; in a random regression of several traits
// the coefficients of the other traits have no place in it, in every run
// mode (the iterative solvers too: their recoding has no equations for
// such a pair).
void joint_matrix_in_multitrait_regression() {
  if (!options.randreg || numbers.nq < 2 || options.socialint || options.principal) return;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string name = rtrim(model.krandom(k));
    const std::size_t plus = name.find('+');
    if (plus == std::string::npos) continue;
    const bool known = model.cov_place.allocated() && k <= model.cov_place.ubound() && !model.cov_place(k).empty();
    const std::string a = name.substr(0, plus), b = name.substr(plus + 1);
    errorlines.print_curline = false;
    parerr(std::string("\"").append(rtrim(filenames.parfile))
               .append("\": a joint matrix of two effects is not available in MRR"),
           (known ? model.cov_place(k) : "VAR " + name) + " joins \"" + a + "\" and \"" + b +
               "\" in a random regression of " + std::to_string(numbers.nq) + " traits (the ANALYSIS line" +
               at_line(given_line(Line::analysis, "")) + "):\ngive each effect a matrix of its own (VAR " + a +
               " and VAR " + b + "), or analyse one trait (ANALYSIS RR)");
  }
}

// The joint matrix of a direct and a social effect in a random regression
// of several traits holds each effect's coefficients of every trait; its
// equations are those of its factor (given_rank.cpp), which AI-REML, EM
// rounds, the runs that take a point as it stands (--like1, --blup,
// --best) and the iterative solvers (--solvit and its forms) form, and
// from whose factor a simulation draws, and sampling takes the sampling
// covariances its estimation writes; the other run modes (the single
// step, the validation, Gibbs sampling, ...) form none for it
// (social_matrix_of_traits_carried).
void social_matrix_in_multitrait_regression() {
  if (!options.randreg || numbers.nq < 2 || !options.socialint || options.principal) return;
  if (social_matrix_of_traits_carried()) return;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string name = rtrim(model.krandom(k));
    const std::size_t plus = name.find('+');
    if (plus == std::string::npos) continue;
    const bool known = model.cov_place.allocated() && k <= model.cov_place.ubound() && !model.cov_place(k).empty();
    const std::int32_t social = given_line(Line::special_option, "SOCIAL");
    errorlines.print_curline = false;
    parerr(std::string("\"").append(rtrim(filenames.parfile))
               .append("\": a direct and social joint matrix in MRR is not taken by this run"),
           (known ? model.cov_place(k) : "VAR " + name) + " joins \"" + name.substr(0, plus) +
               "\" and the social effect \"" + name.substr(plus + 1) + "\"" +
               (social > 0 ? " (the SOCIAL line" + at_line(social) + ")" : std::string()) + " in a random regression of " +
               std::to_string(numbers.nq) + " traits (the ANALYSIS line" +
               at_line(given_line(Line::analysis, "")) + "):\nits equations are those of the factor of the matrix, " +
               "which AI-REML (the default, also after --powell or --simplex),\nEM rounds, --like1, --blup, " +
               "--best and the iterative solvers (--solvit, --solvita, --solvitgs, --solve)\n" +
               "take, a simulation (--simul) draws from that factor and sampling (--sample, --samplecov) from the\n" +
               "sampling covariances of its estimation; the other run modes take none");
  }
}

}  // namespace

void refuse_unbuilt_pairs() {
  peq_in_random_regression();
  joint_matrix_in_multitrait_regression();
  social_matrix_in_multitrait_regression();
}

}  // namespace tarsil::readparfile
