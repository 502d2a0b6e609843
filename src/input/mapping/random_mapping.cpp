// Random-effect mapping: each covariance matrix of the parameter file joined
// to the random-effect terms of the traits' models (an uncorrelated effect,
// or a pair of correlated effects named A+B), with the checks of the
// matrix's order against the model and the choice of the subject column.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

#include "base/text.h"
#include "input/mapping/model2mudmap.h"
#include "input/mapping/model2mudmap_support.h"
#include "input/parfile/parlines.h"
#include "input/parfile/readparfile_internal.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/semiparam.h"

namespace tarsil::mudmapping {

namespace {

// Where the parameter file gives an effect (its VAR or RAN line), or the
// file alone.
std::string parfile_place(const std::string& name) {
  const std::string n(base::trim_right(name));
  const auto at = model.given_at.find(n);
  if (at != model.given_at.end()) return at->second;
  return "Parameter file " + quoted(filenames.parfile);
}


// The name part of a random-effect term: before its first "(", left-adjusted;
// the whole term when it has none.
std::string effect_name(const std::string& term) {
  std::int32_t p = 0;
  findsym(term, name_length, '(', p);
  return p > 0 ? left_adjusted(raw_chars(term, 1, p - 1)) : term;
}

// The order of fit written in a random-regression term, between its first
// "(" and its first "," (or its first ")" when it has no ","); false when
// the term holds neither or the text is no integer.
bool order_of_fit(const std::string& term, std::int32_t& kfit) {
  std::int32_t p = 0, e = 0;
  findsym(term, name_length, '(', p);
  findsym(term, name_length, ',', e);
  if (e == 0) findsym(term, name_length, ')', e);
  if (e == 0) return false;
  return readparfile::ld_int(raw_chars(term, p + 1, e - 1), kfit);
}

[[noreturn]] void misspecified_rr(const std::string& term) {
  line(2, "Miss-specification of RR ? " + quoted(term));
  model_error(1);
}

// Random-regression settings of matrix k from term i of trait q.
void rr_settings(std::int32_t k, std::int32_t i, std::int32_t q, const std::string& term) {
  std::int32_t m = model.irmeta(i, q);
  model.kkmeta(k) = m;
  model.rrtype(k) = model.irtype(i, q);
  model.rrdegree(k) = model.spldegree(i, q);
  std::int32_t kfit = 0;
  if (!order_of_fit(term, kfit)) misspecified_rr(term);
  model.ksfit(k, q) = kfit;
  if (m >= 1 && m <= model.mrrfit.ubound()) model.mrrfit(m) = std::max(model.mrrfit(m), kfit);
}

// The first term of trait q whose name is `name`; 0 when there is none.
std::int32_t matching_term(std::string_view name, std::int32_t q) {
  for (std::int32_t i = 1; i <= numbers.nrand(q); ++i)
    if (base::same_text(effect_name(pad20(model.random(i, q))), name)) return i;
  return 0;
}

// The subject column of trait q taken from term i, unless already set. The
// term of the genetic-groups effect has no data column and cannot serve.
bool take_subject(std::int32_t i, std::int32_t q) {
  std::int32_t c = mudmap.rn_dcolno(i, q);
  if (c < 1) return false;
  mudmap.subject(q) = c;
  return true;
}

// The subject of a trait without a SUBJ line is the column of the first of
// its random effects in the order of the VAR lines, when that effect is NRM
// or the trait's only random effect: a later NRM effect does not take its
// place. Term i of trait q, of matrix k, is neither: the stop says which
// effect decided and what to give.
[[noreturn]] void no_subject(std::int32_t k, std::int32_t i, std::int32_t q) {
  const std::string effect = rt(effect_name(pad20(model.random(i, q))));
  std::string animal;
  for (std::int32_t j = 1; j <= numbers.nrand(q) && animal.empty(); ++j)
    if (base::pad(model.covrand(j, q), 3).substr(0, 3) == "NRM") animal = rt(effect_name(pad20(model.random(j, q))));
  line(2, "The model given does not allow TARSIL to determine the SUBJECT of recording");
  line(3, "Please add a SUBJ statement in MODEL part");
  line(4, "... trait " + quoted(model.trait(q)) + " has " + std::to_string(numbers.nrand(q)) +
              " random effects, and the first of their VAR lines is that of " + quoted(effect) + " (" +
              rt(model.kovrnd(k)) + ")");
  std::int32_t n = 4;
  const bool known = model.cov_place.allocated() && k <= model.cov_place.ubound() && !model.cov_place(k).empty();
  if (known) line(++n, "    " + model.cov_place(k));
  line(++n, "... the subject is the column of that effect only when it is NRM or the trait's only random effect");
  if (animal.empty())
    line(++n, "-> give SUBJ and the column of the individual whose records belong together in the MODEL block");
  else
    line(++n, "-> give \"SUBJ " + animal + "\" in the MODEL block, or the VAR line of " + quoted(animal) +
                  " (NRM) before that of " + quoted(effect));
  model_error(n - 1);
}

void all_traits_column(std::int32_t col) {
  for (std::int32_t j = 1; j <= numbers.nq; ++j) model.kqrun(j, col) = j;
}

// Under one model for all traits only trait 1 is searched; every other
// trait has the same terms, so the traits counted for an effect taken in
// trait 1 are all traits (row `first_row` on of column k of model.kqrun).
void extend_to_all_traits(std::int32_t k, std::int32_t& count, std::int32_t first_row) {
  if (!options.equal_model || count != 1) return;
  for (std::int32_t q = 2; q <= numbers.nq; ++q) {
    count += 1;
    model.kqrun(first_row + count - 1, k) = q;
    if (options.randreg) model.ksfit(k, q) = model.ksfit(k, 1);
  }
}

}  // namespace

void random_regular(std::int32_t k) {
  const std::string name = pad20(model.krandom(k));
  bool matched = false;
  for (std::int32_t q = 1; q <= nqmap; ++q) {
    std::int32_t i = matching_term(name, q);
    if (i == 0) continue;
    std::string term = pad20(model.random(i, q));
    model.kranno(k, q) = i;
    model.nranno(i, q) = k;
    model.nnq(k) += 1;
    model.kqrun(model.nnq(k), k) = q;
    matched = true;
    if (options.randreg) rr_settings(k, i, q, term);
    mudmap.miss_iq(i, q) = 0;
    model.kovrnd(k) = base::pad(model.covrand(i, q), 3).substr(0, 3);
    if (mudmap.subject(q) < 0) {
      if (!options.siremodel) {
        if (model.kovrnd(k) == "NRM" || numbers.nrand(q) == 1) {
          take_subject(i, q);
        } else {
          no_subject(k, i, q);
        }
      } else {
        ScreenAndLog() << " sire model analysis - no \"subject\" set - temporary fix:\n"
                  << "  assuming new subject begins when trait no. decreases \n";
      }
    }
  }
  if (!matched && options.semipar) {
    for (std::int32_t q = 1; q <= nqmap; ++q) {
      for (std::int32_t i = 1; i <= numbers.ncov(q); ++i) {
        if (!base::same_text(effect_name(pad20(model.covar(i, q))), name)) continue;
        if (base::same_text(model.covcov(i, q), "XXX")) continue;
        model.kovrnd(k) = base::pad(model.covcov(i, q), 3).substr(0, 3);
        semiparam.cv_miss_iq(i, q) = 0;
        model.kranno(k, q) = -i;
        semiparam.cv_nranno(i, q) = k;
        model.nnq(k) += 1;
        model.kqrun(model.nnq(k), k) = q;
        model.semiprnd(k) = -1;
        if (options.randreg) model.ksfit(k, q) = 1;
        matched = true;
        break;
      }
    }
  }
  if (!matched) {
    line(2, "Mismatch in random effects name ? " + quoted(name));
    model_error(1);
  }
  extend_to_all_traits(k, model.nnq(k), 1);
  if (options.randreg) {
    std::int64_t sum = 0;
    for (std::int32_t q = 1; q <= numbers.nq; ++q) sum += model.ksfit(k, q);
    if (sum != model.kkfit(k)) {
      const std::string trimmed(base::trim_right(name));
      line(2, "Order of fit of random regression effect " + quoted(trimmed) + " (covariance matrix" + iw(k, 2) +
                  ") does not match its covariance matrix:");
      std::string fits = "   order of fit in the model " + std::to_string(sum);
      if (numbers.nq > 1) {
        fits += " (traits:";
        for (std::int32_t q = 1; q <= numbers.nq && fits.size() + 8 <= MessageBuffer::width; ++q)
          fits += " " + std::to_string(model.ksfit(k, q));
        fits += ")";
      }
      line(3, fits);
      const bool known = model.cov_place.allocated() && k <= model.cov_place.ubound() && !model.cov_place(k).empty();
      line(4, "   order of its covariance matrix " + std::to_string(model.kkfit(k)) +
                  (known ? " (" + model.cov_place(k) + ")" : std::string()));
      if (numbers.nq == 1) {
        const std::int64_t values = std::int64_t{sum} * (sum + 1) / 2;
        line(5, "-> give the covariance matrix the order of the model (\"VAR " + trimmed + " " + std::to_string(sum) +
                    "\" with " + std::to_string(values) + " values),");
        line(6, "   or fit the order of the covariance matrix in the model (order " + std::to_string(model.kkfit(k)) +
                    " on the RAN line of " + quoted(trimmed) + ")");
        model_error(5);
      }
      line(5, "-> the order of the covariance matrix must be the sum of the orders of fit of the effect over the traits");
      model_error(4);
    }
  } else {
    all_traits_column(numbers.krand + 1);
    all_traits_column(numbers.krand + 2);
  }
  if (model.kovrnd(k) == "PEQ") {
    residualvars.peq_model = true;
    residualvars.krndpeq = k;
    if (options.randreg) {
      ScreenAndLog() << " " << parfile_place(name) << ": the random effect " << quoted(name)
                     << " has the covariance option PEQ in a random regression analysis\n"
                     << " ... give PEQ in an analysis of traits (ANALYSIS UNI or MUV), or fit the effect with IDE\n";
      trz_notyet();
    }
  }
  if (!options.randreg && model.nnq(k) != model.kkfit(k)) {
    line(2, "Mismatch: size of cov. matrix & model spec.s ");
    line(3, "Random effect: " + quoted(name));
    line(4, "Dimension of covariance matrix given   " + i12(model.kkfit(k)));
    line(5, "No. of traits this effect is fitted for" + i12(model.nnq(k)));
    model_error(4);
  }
}

void random_sigam(std::int32_t k, std::int32_t p) {
  const std::string name = pad20(model.krandom(k));
  // Levels treated as fixed beside a joint matrix were refused with the
  // parameter file, unless the run only solves.
  model.ksigam(k) = -1;
  std::string option = "XXX";
  std::int32_t fit1 = 0, fit2 = 0;

  // A direct and a social effect in a random regression of several traits
  // (another pair is refused there with the parameter file): the joint
  // matrix holds each effect's coefficients of every trait in turn.
  const bool of_traits = options.randreg && numbers.nq > 1 && options.socialint;
  std::int32_t all1 = 0, all2 = 0;
  const std::string first = chars(name, 1, p - 1);
  for (std::int32_t q = 1; q <= nqmap; ++q) {
    std::int32_t i = matching_term(first, q);
    if (i == 0) continue;
    std::string term = pad20(model.random(i, q));
    if (options.randreg) {
      std::int32_t kfit = 0;
      if (order_of_fit(term, kfit)) {
        fit1 = kfit;
        all1 += kfit;
        model.kzfit(i, q) = kfit;
      }
    }
    std::string opt = base::pad(model.covrand(i, q), 3).substr(0, 3);
    if (opt == "IDE") {
      line(2, "invalid cov option " + name);
      model_error(1);
    }
    model.mark_sigam(i, q) = 1;
    model.add_sigam(i, q) = 0;
    model.kranno(k, q) = i;
    model.nranno(i, q) = k;
    model.nnq(k) += 1;
    model.kqrun(model.nnq(k), k) = q;
    mudmap.miss_iq(i, q) = 0;
    model.kovrnd(k) = opt;
    option = opt;
    if (mudmap.subject(q) < 0) take_subject(i, q);
    if (options.randreg) rr_settings(k, i, q, term);
  }

  extend_to_all_traits(k, model.nnq(k), 1);
  if (options.equal_model) all1 = fit1 * model.nnq(k);

  const std::string second = chars(name, p + 1, name_length);
  for (std::int32_t q = 1; q <= nqmap; ++q) {
    std::int32_t i = matching_term(second, q);
    if (i == 0) continue;
    std::string term = pad20(model.random(i, q));
    if (options.randreg) {
      std::int32_t kfit = 0;
      if (!order_of_fit(term, kfit)) misspecified_rr(term);
      fit2 = kfit;
      all2 += kfit;
      model.kzfit(i, q) = kfit;
    }
    std::string opt = base::pad(model.covrand(i, q), 3).substr(0, 3);
    if (opt != option) {
      std::cout << " covariance option 1st RE: " << option << '\n'
                << " covariance option 2nd RE: " << opt << '\n';
      line(2, "Invalid cov option 2 " + name);
      model_error(1);
    }
    if (i == model.kranno(k, q)) {
      line(2, "Correlated REs same ? " + name);
      model_error(1);
    }
    model.mark_sigam(i, q) = 2;
    model.add_sigam(i, q) = options.randreg ? fit1 : model.nnq(k);
    model.kranno2(k, q) = i;
    model.nranno2(i, q) = k;
    model.nnq2(k) += 1;
    model.kqrun(model.nnq(k) + model.nnq2(k), k) = q;
    mudmap.miss_iq(i, q) = 0;
  }

  extend_to_all_traits(k, model.nnq2(k), model.nnq(k) + 1);
  if (options.equal_model) all2 = fit2 * model.nnq2(k);

  std::int32_t a = options.randreg ? (of_traits ? all1 : fit1) : model.nnq(k);
  std::int32_t b = options.randreg ? (of_traits ? all2 : fit2) : model.nnq2(k);
  if (std::int64_t(a) + b != model.kkfit(k)) {
    line(2, "Correlated random effects " + quoted(first) + " and " + quoted(second) + ": their joint VAR matrix " +
                quoted(name) + " has order " + std::to_string(model.kkfit(k)));
    line(3, "... but the two effects are fitted with " + std::to_string(a) + " and " + std::to_string(b) +
                (options.randreg ? " coefficients" : " traits") + ": give the joint matrix the order " +
                std::to_string(std::int64_t(a) + b));
    model_error(2);
  }
  model.kovrnd(k) = option;
  if (!options.randreg) {
    all_traits_column(numbers.krand + 1);
    all_traits_column(numbers.krand + 2);
  }
  // Warnings go to the screen and the log.
  if (model.kkfit(k) >= 3) {
    errorlines.errl.put(1, "Option for covariances between random effects had very little testing !!!");
    write_errlines(1, 1, false);
  }
  if (!options.solvitonly) {
    if (!options.socialint && (options.randreg || options.principal)) {
      errorlines.errl.put(1, "\"sigam\" with randreg or principal");
      write_errlines(1, 1, false);
      if (!options.principal) {
        if (numbers.nq >= 2) {
          ScreenAndLog() << " " << parfile_place(chars(name, 1, p - 1)) << ": the correlated random effects "
                         << quoted(name)
                         << " in a random regression of " << numbers.nq << " traits are fitted only at reduced rank\n"
                         << " ... give ANALYSIS MRR PC, or each of the two effects a matrix of its own\n";
          trz_notyet();
        }
        trz_caution("a pair of correlated random effects (A+B) in a random regression",
                    "the run goes on, estimating the covariances between the two effects");
      }
    }
    if (numbers.nq >= 2)
      trz_caution("a pair of correlated random effects (A+B) with more than one trait",
                  "the run goes on, estimating the covariances between the two effects");
  }
}

}  // namespace tarsil::mudmapping
