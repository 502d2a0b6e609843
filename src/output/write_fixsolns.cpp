// FixSolutions.out: for every trait the regression coefficients of the
// covariables, the overall mean and the level solutions of every fixed
// effect with their standard errors, the solutions centred to sum to zero
// within an effect, and the number of records and raw mean of the trait in
// each level (one pass over the data file per effect); then the counts and
// raw means of the levels of the extra effects.
#include "output/write_fixsolns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include "base/array.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/numbering/equation_nos.h"
#include "equations/recoding/recodedata.h"
#include "input/data/datfile.h"
#include "main/trzroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/solutions.h"

namespace tarsil {

namespace fixsolns {

// The working arrays and the data unit of one call.
struct Work {
  base::Vec<double> dvec{"dvec"};
  std::int32_t mcol = 0;
  base::Vec<std::int32_t> nnvec{"nnvec"};
  base::Vec<double> fbar{"fbar"};
  base::Vec<double> svec{"svec"};
};

bool stats_skipped() { return options.solvitonly && !options.raw_means; }

double solution_of(std::int32_t old) {
  const std::int32_t n = orders.ieqnew(old);
  return n > 0 ? solutions.solsave(n) : 0.0;
}

double std_error_of(std::int32_t old) {
  const std::int32_t n = orders.ieqnew(old);
  const double v = n > 0 ? solutions.solerrs(n) : 0.0;
  return v > 0.0 ? std::sqrt(v) : v;
}

// One pass over the data file: records and trait sum per level of a fixed
// (kind 2) or extra (kind 3) effect of trait t.
void gather_counts(Work& w, std::int32_t kind, std::int32_t k, std::int32_t t) {
  w.nnvec.fill(0);
  w.fbar.fill(0.0);
  if (stats_skipped()) return;
  const std::int32_t nlev = kind == 2 ? levels.fx_nlev(k, t) : levels.ex_nlev(k, t);
  const std::int32_t* codes = kind == 2 ? levels.fx_codes.col(k, t) : levels.ex_codes.col(k, t);
  const std::int32_t col = kind == 2 ? mudmap.fx_dcolno(k, t) : mudmap.ex_dcolno(k, t);
  const bool interact = kind == 2 && mudmap.fx_interact(k, t);
  const bool all_traits = options.equal_model && !datafile.renumber_iq;
  rewind_datfile(51);
  std::int32_t jq = 1;
  bool llskip = false, endfil = false;
  for (;;) {
    getrec_dvec(w.dvec, w.mcol, 51, datafile.ndatrec, datafile.ndatsub, jq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    if (all_traits || jq == t) {
      const double value = w.dvec(mudmap.tr_dcolno(t));
      if (value != static_cast<double>(datafile.missvalue(t))) {
        double x = w.dvec(col);
        if (interact)
          x = static_cast<double>(datafile.mlevels(col, t)) * x + w.dvec(mudmap.fx_dcolno2(k, t));
        const std::int32_t code = base::real_to_int32(x, "level code");
        const std::int32_t pos = find_code(code, nlev, codes);
        if (pos < 1 || pos > nlev) not_found(code, k, t, kind, nlev);
        ++w.nnvec(pos);
        w.fbar(pos) += value;
      }
    }
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  for (std::int32_t i = 1; i <= nlev; ++i)
    if (w.nnvec(i) > 1) w.fbar(i) /= static_cast<double>(w.nnvec(i));
}

// The level solutions of fixed effect k of trait t less their mean; returns
// the mean.
double centred_solutions(Work& w, std::int32_t k, std::int32_t t) {
  const std::int32_t n = levels.fx_nlev(k, t);
  w.svec.fill(0.0);
  double sum = 0.0;
  for (std::int32_t l = 1; l <= n; ++l) {
    w.svec(l) = solution_of(mudmap.fx_start(k, t) + l);
    sum += w.svec(l);
  }
  const double mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
  for (std::int32_t l = 1; l <= n; ++l) w.svec(l) -= mean;
  return mean;
}

void trait_heading(std::ostream& out, const char* text, std::int32_t t) {
  out << "\n" << base::format_of("(1x,a,t32,i3,3x,'\"',a,'\"')")(text, t, base::trim_right(model.trait(t)));
}

void fixed_heading(std::ostream& out) {
  if (solutions.solserrors)
    out << base::format_of("(5x,a,t20,5x,a,2x,a,4x,a,8x,a,8x,a,6x,a,3x,a)")(
        "Effect", "Orig.code", "Level", "Solution", " S.Error", "SolSum=0", "No.recs", "Raw_Mean");
  else
    out << base::format_of("(5x,a,t20,5x,a,2x,a,4x,a,8x,a,6x,a,3x,a)")("Effect", "Orig.code", "Level", "Solution",
                                                                       "SolSum=0", "No.recs", "Raw_Mean");
}

void covariable_section(std::ostream& out, std::int32_t t) {
  trait_heading(out, "Covariables for trait no.", t);
  const bool se = solutions.solserrors;
  for (std::int32_t c = 1; c <= numbers.ncov(t); ++c) {
    std::int32_t nlev = 1, ie = 0;
    get_cvnest_lev(c, t, nlev, ie);
    const bool nested = nlev > 1;
    if (se && nested)
      out << base::format_of("(5x,a,t25,4x,a,1x,a,4x,a,8x,a)")("Covariable", " Nested", "Reg.coeff", "Solution",
                                                               "S.Error");
    else if (se)
      out << base::format_of("(5x,a,t25,12x,a,4x,a,8x,a)")("Covariable", "Reg.coeff", "Solution", "S.Error");
    else if (nested)
      out << base::format_of("(5x,a,t25,4x,a,1x,a,4x,a)")("Covariable", " Nested", "Reg.coeff", "Solution");
    else
      out << base::format_of("(5x,a,t25,12x,a,4x,a)")("Covariable", "Reg.coeff", "Solution");
    const std::string name(base::trim_right(model.covar(c, t)));
    std::int32_t q = mudmap.cv_start(c, t);
    for (std::int32_t r = 1; r <= nlev; ++r) {
      for (std::int32_t j = model.nreg0(c, t); j <= model.nreg(c, t); ++j) {
        ++q;
        const double s = solution_of(q);
        if (nested) {
          if (se)
            out << base::format_of("(i3,2x,a,t25,i11,3x,i7,3g16.6)")(c, name, r, j, s, std_error_of(q));
          else
            out << base::format_of("(i3,2x,a,t25,i11,3x,i7,3g16.6)")(c, name, r, j, s);
        } else {
          if (se)
            out << base::format_of("(i3,2x,a,t25,14x,i7,3g16.6)")(c, name, j, s, std_error_of(q));
          else
            out << base::format_of("(i3,2x,a,t25,14x,i7,3g16.6)")(c, name, j, s);
        }
      }
    }
  }
}

void fixed_section(std::ostream& out, Work& w, std::int32_t t) {
  trait_heading(out, "Fixed effects for trait no.", t);
  const bool se = solutions.solserrors;
  if (model.mean(t)) {
    fixed_heading(out);
    const std::int32_t old = mmequations.neq_mean(t);
    const double s = solution_of(old);
    if (se)
      out << base::format_of("(i3,2x,a,t34,i7,3g16.6,i9,g15.5,a)")(0, "Overall Mean", 1, s, std_error_of(old), s,
                                                                  means.nrec(t), means.tr_xbar(t));
    else
      out << base::format_of("(i3,2x,a,t34,i7,2g16.6,i9,g15.5,a)")(0, "Overall Mean", 1, s, s, means.nrec(t),
                                                                  means.tr_xbar(t));
  }
  const bool marks = solutions.setzero.allocated();
  for (std::int32_t k = 1; k <= numbers.nfix(t); ++k) {
    fixed_heading(out);
    gather_counts(w, 2, k, t);
    const double mean = centred_solutions(w, k, t);
    const std::int32_t nlev = levels.fx_nlev(k, t);
    const std::string name(base::trim_right(model.fixed(k, t)));
    std::int32_t one = 0, two = 0;
    for (std::int32_t l = 1; l <= nlev; ++l) {
      const std::int32_t old = mudmap.fx_start(k, t) + l;
      const double s = solution_of(old);
      const bool zeroed = marks && old >= solutions.setzero.lbound() && old <= solutions.setzero.ubound() &&
                          solutions.setzero(old);
      const std::string mark = zeroed ? "** " : "   ";
      const std::int32_t code = levels.fx_codes(l, k, t);
      if (se)
        out << base::format_of("(i3,2x,a,t20,i14,i7,3g16.6,i9,g15.5,a)")(k, name, code, l, s, std_error_of(old),
                                                                        w.svec(l), w.nnvec(l), w.fbar(l), mark);
      else
        out << base::format_of("(i3,2x,a,t20,i14,i7,2g16.6,i9,g15.5,a)")(k, name, code, l, s, w.svec(l),
                                                                        w.nnvec(l), w.fbar(l), mark);
      if (w.nnvec(l) == 1) ++one;
      if (w.nnvec(l) == 2) ++two;
    }
    if (nlev > 1) out << base::format_of("(i3,2x,a,t20,21x,2g16.6,i9,g15.5)")(k, name, mean);
    if (one > 0) out << base::format_of("(5x,a,i8)")("No. of subclasses with only 1 record  =", one);
    if (two > 0) out << base::format_of("(5x,a,i8)")("No. of subclasses with only 2 records =", two);
  }
}

void extra_section(std::ostream& out, Work& w, std::int32_t t) {
  trait_heading(out, "Extra effects for trait no.", t);
  for (std::int32_t k = 1; k <= numbers.next(t); ++k) {
    out << base::format_of("(5x,a,t20,5x,a,2x,a,2x,a,3x,a)")("Effect", "Orig.code", "Level", "No.recs", "Raw_Mean");
    gather_counts(w, 3, k, t);
    const std::string name(base::trim_right(model.extra(k, t)));
    for (std::int32_t l = 1; l <= levels.ex_nlev(k, t); ++l)
      out << base::format_of("(i3,2x,a,t20,i14,i7,i9,g15.5)")(k, name, levels.ex_codes(l, k, t), l, w.nnvec(l),
                                                             w.fbar(l));
  }
}

}  // namespace fixsolns

void write_fixsolns() {
  using namespace fixsolns;
  const std::int32_t nq = numbers.nq;
  Work w;
  w.mcol = datfile_mcol();
  w.dvec.allocate(std::max(w.mcol, 1));
  std::int32_t mfx = 0, mex = 0, mnext = 0;
  for (std::int32_t t = 1; t <= nq; ++t) {
    for (std::int32_t k = 1; k <= numbers.nfix(t); ++k) mfx = std::max(mfx, levels.fx_nlev(k, t));
    for (std::int32_t k = 1; k <= numbers.next(t); ++k) mex = std::max(mex, levels.ex_nlev(k, t));
    mnext = std::max(mnext, numbers.next(t));
  }
  const std::int32_t msize = std::max({mfx, mex, 1});
  w.nnvec.allocate(msize);
  w.fbar.allocate(msize);
  w.svec.allocate(msize);

  const std::string name(base::trim_right(filenames.fixsolfile));
  std::ofstream out(name, std::ios::out | std::ios::trunc);
  if (!out) throw ProgrammedStop("Cannot open the file \"" + name + "\" for writing");
  open_datfile(51);
  const bool wide = options.wide_output;
  options.wide_output = true;
  try {
    write_trzhead(out, "GLS solutions for fixed effects", 31);
    if (options.comment) out << base::format_of("(1x,a,/)")(base::pad(model.commentline, 75));
    bool covariables = false;
    for (std::int32_t t = 1; t <= nq; ++t)
      if (numbers.ncov(t) > 0) {
        covariable_section(out, t);
        covariables = true;
      }
    // Said once on the screen, so that a user does not look for them.
    if (covariables && !options.solvitonly)
      std::cout << " Fitted covariable curves (Curve_ files) are not yet available in this version of TARSIL\n";
    if (options.texfile)
      std::cout << " LaTeX tables of fixed effects and covariables are not yet available in this version of TARSIL\n";
    for (std::int32_t t = 1; t <= nq; ++t)
      if (numbers.nfix(t) > 0 || model.mean(t)) fixed_section(out, w, t);
    if (mnext > 0)
      for (std::int32_t t = 1; t <= nq; ++t)
        if (numbers.next(t) != 0) extra_section(out, w, t);
    out << base::list_line(" ");
    out << base::list_line("**  marks effects which have been set to zero for the analysis ");
    if (stats_skipped()) out << base::list_line(" Raw means & no.s of records not calculated");
    write_trzbottom(out);
  } catch (...) {
    options.wide_output = wide;
    close_datfile(51);
    throw;
  }
  close_datfile(51);
  options.wide_output = wide;
}

}  // namespace tarsil
