// FixSolutions.out: for every trait the regression coefficients of the
// covariables, the overall mean and the level solutions of every fixed
// effect with their standard errors, the solutions centred to sum to zero
// within an effect, and the number of records and raw mean of the trait in
// each level (one pass over the data file for all effects); then the counts and
// raw means of the levels of the extra effects. Beside it, for every
// covariable, a curve file Curve_<covariable>[_<trait>].dat with the fitted
// trait value at each covariable value next to the number of records and the
// raw trait mean there; with --tex the body rows of two LaTeX tables,
// covar.tex and fixed.tex.
#include "output/write_fixsolns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/array.h"
#include "base/checksum.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "units/covariable_units.h"
#include "units/data_scale.h"
#include "equations/numbering/equation_nos.h"
#include "equations/recoding/covarvec.h"
#include "equations/recoding/power_basis.h"
#include "equations/dense/dense_equations.h"
#include "estimation/em/emsteps.h"
#include "linalg/dense_address.h"
#include "equations/recoding/recodedata.h"
#include "input/data/datfile.h"
#include "input/data/interaction_code.h"
#include "output/fixsolns_curves.h"
#include "services/trzroutines.h"
#include "input/data/collect_covalues.h"
#include "state/datafile.h"
#include "state/densemme.h"
#include "state/likelihoods.h"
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

// The coefficients of one level of a covariable and their standard errors,
// in the order of their powers, and the solutions of their equations (in
// standard units).
struct LevelCoefficients {
  std::vector<double> value, error, equation;
};

// The working arrays and the data unit of one call.
struct Work {
  base::Vec<double> dvec{"dvec"};
  std::int32_t mcol = 0;
  base::Vec<std::int32_t> nnvec{"nnvec"};
  base::Vec<double> fbar{"fbar"};
  base::Vec<double> svec{"svec"};
  // LaTeX rows (open only with --tex).
  std::optional<base::TextOutFile> tex;
};

// t-value and significance stars of a solution and its standard error.
double t_value(double sol, double se) { return se > 0.0 ? sol / se : 0.0; }
const char* stars(double t) {
  const double a = std::fabs(t);
  if (a > static_cast<double>(3.2905f)) return "***";
  if (a > static_cast<double>(2.5758f)) return "** ";
  if (a > static_cast<double>(1.96f)) return "*  ";
  return "   ";
}

bool stats_skipped() { return options.solvitonly && !options.raw_means; }

// The solution of equation old of unit u and its standard error, in the
// user's terms (the equations are in standard units): u is the unit of the
// trait for a level of a fixed effect and an overall mean, that of a
// covariable's coefficient (coefficient_unit) for a covariable.
double solution_of(std::int32_t old, double u) {
  const std::int32_t n = orders.ieqnew(old);
  return n > 0 ? solutions.solsave(n) * u : 0.0;
}

double std_error_of(std::int32_t old, double u) {
  const std::int32_t n = orders.ieqnew(old);
  const double v = n > 0 ? solutions.solerrs(n) : 0.0;
  return v > 0.0 ? std::sqrt(v) * u : v;
}

// Whether equation old (numbers before ordering) is set to zero.
bool zeroed(std::int32_t old) {
  const base::Vec<bool>& z = solutions.setzero;
  return z.allocated() && old >= z.lbound() && old <= z.ubound() && z(old);
}

// The numbers of records and trait sums of every level of every fixed and
// extra effect, gathered in one pass over the data file before the first of
// them is written. A code that the pass cannot place is kept per effect and
// reported when that effect's turn comes, as a pass of its own would have.
struct LevelStats {
  struct Slot {
    std::int32_t kind = 0, k = 0, t = 0, nlev = 0, col = 0, col2 = 0;
    bool interact = false;
    const std::int32_t* codes = nullptr;
    std::int64_t first = 0;  // position of level 1 in count and sum
    bool bad = false;        // a code not placed: the first such value
    double bad_value = 0.0;
  };
  std::vector<Slot> slots;
  std::vector<std::vector<std::size_t>> of_trait;  // slots of each trait
  std::vector<std::int32_t> count;
  std::vector<double> sum;
  bool gathered = false;

  std::size_t find(std::int32_t kind, std::int32_t k, std::int32_t t) const {
    for (std::size_t i : of_trait[static_cast<std::size_t>(t)])
      if (slots[i].kind == kind && slots[i].k == k) return i;
    internal_fault("write_fixsolns: no statistics for effect " + std::to_string(k) + " of trait " + std::to_string(t));
  }
};

// The slots of every fixed and extra effect of every trait, and their
// counts and sums at zero.
void lay_out(LevelStats& st) {
  const std::int32_t nq = numbers.nq;
  st.slots.clear();
  st.of_trait.assign(static_cast<std::size_t>(nq) + 1, {});
  std::int64_t total = 0;
  for (std::int32_t t = 1; t <= nq; ++t)
    for (std::int32_t kind = 2; kind <= 3; ++kind)
      for (std::int32_t k = 1; k <= (kind == 2 ? numbers.nfix(t) : numbers.next(t)); ++k) {
        LevelStats::Slot s;
        s.kind = kind;
        s.k = k;
        s.t = t;
        s.nlev = kind == 2 ? levels.fx_nlev(k, t) : levels.ex_nlev(k, t);
        s.codes = kind == 2 ? levels.fx_codes.col(k, t) : levels.ex_codes.col(k, t);
        s.col = kind == 2 ? mudmap.fx_dcolno(k, t) : mudmap.ex_dcolno(k, t);
        s.interact = kind == 2 && mudmap.fx_interact(k, t);
        if (s.interact) s.col2 = mudmap.fx_dcolno2(k, t);
        s.first = total;
        total += std::max(s.nlev, 0);
        st.of_trait[static_cast<std::size_t>(t)].push_back(st.slots.size());
        st.slots.push_back(s);
      }
  st.count.assign(static_cast<std::size_t>(total), 0);
  st.sum.assign(static_cast<std::size_t>(total), 0.0);
}

// The pass over the data file: nrec and nsub count its records and
// subjects as getrec_dvec counts them.
void count_records(Work& w, LevelStats& st, std::int32_t& nrec, std::int32_t& nsub) {
  const std::int32_t nq = numbers.nq;
  const bool all_traits = options.equal_model && !datafile.renumber_iq;
  rewind_datfile(51);
  nrec = nsub = 0;
  std::int32_t jq = 1;
  bool llskip = false, endfil = false;
  for (;;) {
    getrec_dvec(w.dvec, w.mcol, 51, nrec, nsub, jq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    for (std::int32_t t = 1; t <= nq; ++t) {
      if (!(all_traits || jq == t)) continue;
      const double value = w.dvec(mudmap.tr_dcolno(t));
      if (value == static_cast<double>(datafile.missvalue(t))) continue;
      for (std::size_t i : st.of_trait[static_cast<std::size_t>(t)]) {
        LevelStats::Slot& s = st.slots[i];
        if (s.bad) continue;
        const double x = w.dvec(s.col);
        // The code as the first scan of the data took it into the list.
        const std::int32_t code =
            s.interact ? interaction_code(x, w.dvec(s.col2), levels.fx_mult(s.k, t)) : scan_code(x);
        std::int32_t pos = 0;
        if (code != std::numeric_limits<std::int32_t>::min()) pos = find_code(code, s.nlev, s.codes);
        if (pos < 1 || pos > s.nlev) {
          s.bad = true;
          s.bad_value = s.interact ? static_cast<double>(code) : x;
          continue;
        }
        const std::size_t at = static_cast<std::size_t>(s.first + pos - 1);
        ++st.count[at];
        st.sum[at] += value;
      }
    }
    if (options.nreconly && nsub >= datafile.nr_only) break;
  }
}

// What the counts are gathered from beside the data file: the layout of
// the records, the traits' columns and missing values, and every slot with
// its list of codes.
std::uint64_t inputs_of(const Work& w, const LevelStats& st) {
  base::Checksum h;
  auto add = [&h](const auto&... v) { (h.add(v), ...); };
  add(numbers.nq, w.mcol, options.equal_model, options.raw_incore, options.nreconly, options.datpreproc,
      datafile.renumber_iq, datafile.nr_only, datafile.nskip_drecs);
  h.add_text(filenames.datfile);
  // A data file changed since (its size or time) is read again.
  std::error_code ec;
  const std::filesystem::path file(base::trim_right(filenames.datfile));
  const auto size = std::filesystem::file_size(file, ec);
  h.add(ec ? std::uintmax_t{0} : size);
  const auto time = std::filesystem::last_write_time(file, ec);
  h.add(ec ? std::int64_t{0} : static_cast<std::int64_t>(time.time_since_epoch().count()));
  for (std::int32_t t = 1; t <= numbers.nq; ++t) add(mudmap.tr_dcolno(t), datafile.missvalue(t), datafile.ndatcol(t));
  for (const LevelStats::Slot& s : st.slots) {
    add(s.kind, s.k, s.t, s.nlev, s.col, s.col2, s.interact);
    if (s.interact) h.add(levels.fx_mult(s.k, s.t));
    h.add(std::span<const std::int32_t>(s.codes, static_cast<std::size_t>(std::max(s.nlev, 0))));
  }
  return h.value();
}

// Counts gathered ahead (gather_fixsolns_counts), what they were gathered
// from, and where the pass left the counters of the data file.
struct Ahead {
  bool ready = false;
  std::uint64_t inputs = 0;
  LevelStats st;
  std::int32_t nrec = 0, nsub = 0;
  std::int64_t line = 0;
};
Ahead ahead;

void gather_all_counts(Work& w, LevelStats& st) {
  st.gathered = true;
  lay_out(st);
  if (ahead.ready) {
    // Taken over when gathered from the same inputs; the data file's
    // counters are left as the pass would have left them.
    Ahead a = std::move(ahead);
    ahead = Ahead{};
    if (a.inputs == inputs_of(w, st) && a.st.count.size() == st.count.size()) {
      st = std::move(a.st);
      st.gathered = true;
      datafile.ndatrec = a.nrec;
      datafile.ndatsub = a.nsub;
      datafile.ndatline = a.line;
      return;
    }
  }
  if (st.slots.empty()) return;
  count_records(w, st, datafile.ndatrec, datafile.ndatsub);
}

// Records and raw trait mean per level of a fixed (kind 2) or extra (kind 3)
// effect of trait t into nnvec and fbar.
void gather_counts(Work& w, LevelStats& st, std::int32_t kind, std::int32_t k, std::int32_t t) {
  w.nnvec.fill(0);
  w.fbar.fill(0.0);
  if (stats_skipped()) return;
  if (!st.gathered) gather_all_counts(w, st);
  const LevelStats::Slot& s = st.slots[st.find(kind, k, t)];
  if (s.bad) {
    not_found(scan_code(s.bad_value), k, t, kind, s.nlev);
  }
  for (std::int32_t i = 1; i <= s.nlev; ++i) {
    const std::size_t at = static_cast<std::size_t>(s.first + i - 1);
    w.nnvec(i) = st.count[at];
    w.fbar(i) = st.sum[at];
    if (w.nnvec(i) > 1) w.fbar(i) /= static_cast<double>(w.nnvec(i));
  }
}

// The level solutions of fixed effect k of trait t less their mean; returns
// the mean.
double centred_solutions(Work& w, std::int32_t k, std::int32_t t) {
  const std::int32_t n = levels.fx_nlev(k, t);
  w.svec.fill(0.0);
  double sum = 0.0;
  for (std::int32_t l = 1; l <= n; ++l) {
    w.svec(l) = solution_of(mudmap.fx_start(k, t) + l, trait_unit(t));
    sum += w.svec(l);
  }
  const double mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
  for (std::int32_t l = 1; l <= n; ++l) w.svec(l) -= mean;
  return mean;
}

void trait_heading(std::ostream& out, const char* text, std::int32_t t) {
  out << "\n" << base::format_of("(1x,a,t32,i3,3x,'\"',a,'\"')")(text, t, base::trim_right(model.trait(t)));
}

void fixed_heading(std::ostream& out, Work& w) {
  if (solutions.solserrors && w.tex.has_value())
    *w.tex << base::format_of("('%',a,8('&',a),'\\\\')")("Effect", "Orig.code", "Level", "Solution", " S.Error",
                                                           "SolSum=0", "No.recs", "Raw_Mean", "t-value");
  if (solutions.solserrors)
    out << base::format_of("(5x,a,t20,5x,a,2x,a,4x,a,8x,a,8x,a,6x,a,3x,a)")(
        "Effect", "Orig.code", "Level", "Solution", " S.Error", "SolSum=0", "No.recs", "Raw_Mean");
  else
    out << base::format_of("(5x,a,t20,5x,a,2x,a,4x,a,8x,a,6x,a,3x,a)")("Effect", "Orig.code", "Level", "Solution",
                                                                       "SolSum=0", "No.recs", "Raw_Mean");
}

void open_text(std::optional<base::TextOutFile>& f, const char* name) { f.emplace(name); }
void close_text(std::optional<base::TextOutFile>& f) {
  f->commit();
  f.reset();
}

// Element (i, j) (numbers after ordering) of the inverse of the
// coefficient matrix, which the store holds where the standard errors
// were formed: the dense equations, or the sparse inverse within the
// pattern of the factor; nothing (false) where the store holds the factor.
bool inverse_element(std::int32_t i, std::int32_t j, double& x) {
  x = 0.0;
  if (i < 1 || j < 1) return true;
  if (options.dense_mme) {
    const std::int32_t n = numbers.nsrow;
    x = base::same_text(densemme.how_factor, "dpotrf") ? get4_densemme(i, j, n) : densemme.zdense(ijdense(i, j, n, densemme.how_factor));
    return true;
  }
  const base::Vec<double>& current = likelihoods.current;
  if (!current.allocated() || current.size() == 0 || current(current.lbound()) != -999.99) return false;
  get_lhselm(x, i, j);
  return true;
}

// The coefficients of covariable c of trait t in level r of its nesting
// effect, with their standard errors (se), in the user's terms: the
// equations q0 + 1 .. hold them in standard units, and those of the
// orthogonal polynomials of a covariable's powers are given back as the
// coefficients of the powers, with their covariances through the block of
// the inverse among them.
LevelCoefficients level_coefficients(std::int32_t c, std::int32_t t, std::int32_t r, std::int32_t q0, bool se) {
  const std::int32_t p0 = model.nreg0(c, t), n = model.nreg(c, t), m = n - p0 + 1;
  LevelCoefficients level;
  level.value.assign(static_cast<std::size_t>(std::max(m, 0)), 0.0);
  level.error.assign(level.value.size(), 0.0);
  level.equation.assign(level.value.size(), 0.0);
  for (std::int32_t k = 0; k < m; ++k) level.equation[static_cast<std::size_t>(k)] = solution_of(q0 + k + 1, 1.0);
  const PowerBasis* basis = power_basis_of(c, t);
  if (basis == nullptr) {
    for (std::int32_t p = p0; p <= n; ++p) {
      const double u = coefficient_unit_in_level(c, t, p, r);
      level.value[static_cast<std::size_t>(p - p0)] = solution_of(q0 + p - p0 + 1, u);
      if (se) level.error[static_cast<std::size_t>(p - p0)] = std_error_of(q0 + p - p0 + 1, u);
    }
    return level;
  }
  const std::vector<double> gamma = powers_of_basis(*basis, level.equation);
  std::vector<double> v;
  if (se) {
    v.assign(static_cast<std::size_t>(m) * static_cast<std::size_t>(m), 0.0);
    bool held = true;
    for (std::int32_t k = 0; k < m && held; ++k)
      for (std::int32_t l = 0; l <= k && held; ++l) {
        const std::int32_t i = orders.ieqnew(q0 + k + 1), j = orders.ieqnew(q0 + l + 1);
        double x = 0.0;
        held = inverse_element(i, j, x);
        v[static_cast<std::size_t>(k + m * l)] = v[static_cast<std::size_t>(l + m * k)] = x;
      }
    if (held) v = power_covariances(*basis, v);
    else v.clear();
  }
  for (std::int32_t p = p0; p <= n; ++p) {
    const std::size_t k = static_cast<std::size_t>(p - p0);
    const double u = coefficient_unit_in_level(c, t, p, r);
    level.value[k] = gamma[k] * u;
    // Without the inverse at hand no standard error can be given back.
    if (se) level.error[k] = v.empty() ? 0.0 : std::sqrt(std::max(v[k + static_cast<std::size_t>(m) * k], 0.0)) * u;
  }
  return level;
}

void covariable_section(std::ostream& out, Work& w, std::int32_t t) {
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
    if (w.tex.has_value()) *w.tex << base::format_of("('%',a,5('&',1x,a),2x,'&','\\\\')")(
        "Covariable", " Nested in", "Reg.coeff", "Solution", "S.Error", "t-value");
    std::vector<CurveLevel> curve;
    std::int32_t q = mudmap.cv_start(c, t);
    for (std::int32_t r = 1; r <= nlev; ++r) {
      const LevelCoefficients level = level_coefficients(c, t, r, q, se);
      curve.push_back({level.value, level.equation});
      for (std::int32_t j = model.nreg0(c, t); j <= model.nreg(c, t); ++j) {
        ++q;
        const std::size_t k = static_cast<std::size_t>(j - model.nreg0(c, t));
        const double s = level.value[k];
        if (se && w.tex.has_value()) {
          const double sd = level.error[k], tv = t_value(s, sd);
          if (nested) {
            const std::int32_t code = ie > 0 ? levels.fx_codes(r, ie, t) : levels.ex_codes(r, -ie, t);
            *w.tex << base::format_of("(a,'&',i11,'&',i7,2('&',g13.4),'&',f8.2,'&',a,'\\\\')")(
                name, code, j, s, sd, tv, stars(tv));
          } else {
            *w.tex << base::format_of("(a,2('&'),i7,2('&',g13.4),'&',f8.2,'&',a,'\\\\')")(name, j, s, sd, tv,
                                                                                          stars(tv));
          }
        }
        // A coefficient set to zero (dependent) is marked as a level is.
        const std::string mark = zeroed(q) ? " **" : "";
        if (nested) {
          if (se)
            out << base::format_of("(i3,2x,a,t25,i11,3x,i7,2g16.6,a)")(c, name, r, j, s, level.error[k], mark);
          else
            out << base::format_of("(i3,2x,a,t25,i11,3x,i7,g16.6,a)")(c, name, r, j, s, mark);
        } else {
          if (se)
            out << base::format_of("(i3,2x,a,t25,14x,i7,2g16.6,a)")(c, name, j, s, level.error[k], mark);
          else
            out << base::format_of("(i3,2x,a,t25,14x,i7,g16.6,a)")(c, name, j, s, mark);
        }
      }
    }
    // The curve, but for the equations solved alone (their values are not
    // gathered) and a range that is not finite.
    if (!options.solvitonly && std::isfinite(means.cv_max(c, t) - means.cv_min(c, t)))
      write_covariable_curve(c, t, ie, curve, w.dvec, w.mcol);
  }
}

// The code of level code of fixed effect k of trait t as the file shows it,
// right-justified in 14 places: for an interaction the codes of its two
// columns, joined by "*".
std::string code_text(std::int32_t k, std::int32_t t, std::int32_t code) {
  std::string text = mudmap.fx_interact(k, t) ? interaction_label(code, levels.fx_mult(k, t)) : std::to_string(code);
  if (text.size() < 14) text.insert(0, 14 - text.size(), ' ');
  return text;
}

void fixed_section(std::ostream& out, Work& w, LevelStats& st, std::int32_t t) {
  trait_heading(out, "Fixed effects for trait no.", t);
  if (w.tex.has_value())
    *w.tex << "\n" << base::format_of("('%',a,t32,i3,3x,'\"',a,'\"')")("Fixed effects for trait no.", t,
                                                                     base::trim_right(model.trait(t)));
  const bool se = solutions.solserrors;
  if (model.mean(t)) {
    fixed_heading(out, w);
    const std::int32_t old = mmequations.neq_mean(t);
    const double s = solution_of(old, trait_unit(t));
    if (se)
      out << base::format_of("(i3,2x,a,t34,i7,3g16.6,i9,g15.5,a)")(0, "Overall Mean", 1, s,
                                                                  std_error_of(old, trait_unit(t)), s,
                                                                  means.nrec(t), means.tr_xbar(t));
    else
      out << base::format_of("(i3,2x,a,t34,i7,2g16.6,i9,g15.5,a)")(0, "Overall Mean", 1, s, s, means.nrec(t),
                                                                  means.tr_xbar(t));
  }
  for (std::int32_t k = 1; k <= numbers.nfix(t); ++k) {
    fixed_heading(out, w);
    gather_counts(w, st, 2, k, t);
    const double mean = centred_solutions(w, k, t);
    const std::int32_t nlev = levels.fx_nlev(k, t);
    const std::string name(base::trim_right(model.fixed(k, t)));
    std::int32_t one = 0, two = 0;
    for (std::int32_t l = 1; l <= nlev; ++l) {
      const std::int32_t old = mudmap.fx_start(k, t) + l;
      const double s = solution_of(old, trait_unit(t)), sd = se ? std_error_of(old, trait_unit(t)) : 0.0;
      // A blank apart from the raw mean, which fills its field when negative
      // and written with an exponent (-0.32008E-01).
      const std::string mark = zeroed(old) ? "** " : "   ";
      const std::string code = code_text(k, t, levels.fx_codes(l, k, t));
      if (se)
        out << base::format_of("(i3,2x,a,t20,a,i7,3g16.6,i9,g15.5,1x,a)")(k, name, code, l, s, sd, w.svec(l), w.nnvec(l),
                                                                      w.fbar(l), mark);
      if (se && w.tex.has_value()) {
        const double tv = t_value(s, sd);
        *w.tex << base::format_of("(a,'&',a,'&',i7,3('&',g13.4),'&',i9,'&',g12.3,'&',f10.2,'&',a,'\\\\')")(
            name, code, l, s, sd, w.svec(l), w.nnvec(l), w.fbar(l), tv, stars(tv));
      }
      if (!se)
        out << base::format_of("(i3,2x,a,t20,a,i7,2g16.6,i9,g15.5,1x,a)")(k, name, code, l, s, w.svec(l),
                                                                      w.nnvec(l), w.fbar(l), mark);
      if (w.nnvec(l) == 1) ++one;
      if (w.nnvec(l) == 2) ++two;
    }
    if (nlev > 1) out << base::format_of("(i3,2x,a,t20,21x,2g16.6,i9,g15.5)")(k, name, mean);
    if (one > 0) out << base::format_of("(5x,a,i8)")("No. of subclasses with only 1 record  =", one);
    if (two > 0) out << base::format_of("(5x,a,i8)")("No. of subclasses with only 2 records =", two);
  }
}

void extra_section(std::ostream& out, Work& w, LevelStats& st, std::int32_t t) {
  trait_heading(out, "Extra effects for trait no.", t);
  for (std::int32_t k = 1; k <= numbers.next(t); ++k) {
    out << base::format_of("(5x,a,t20,5x,a,2x,a,2x,a,3x,a)")("Effect", "Orig.code", "Level", "No.recs", "Raw_Mean");
    gather_counts(w, st, 3, k, t);
    const std::string name(base::trim_right(model.extra(k, t)));
    for (std::int32_t l = 1; l <= levels.ex_nlev(k, t); ++l)
      out << base::format_of("(i3,2x,a,t20,i14,i7,i9,g15.5)")(k, name, levels.ex_codes(l, k, t), l, w.nnvec(l),
                                                             w.fbar(l));
  }
}

}  // namespace fixsolns

void forget_fixsolns_counts() { fixsolns::ahead = fixsolns::Ahead{}; }

void gather_fixsolns_counts() {
  using namespace fixsolns;
  ahead = Ahead{};
  // The progress and record lines of the pass belong to the writing.
  if (stats_skipped() || options.details || (options.verbose && datafile.nd1print > 0)) return;
  // The counters of the data file are the run's: kept as they stand.
  const std::int32_t nrec = datafile.ndatrec, nsub = datafile.ndatsub;
  const std::int64_t line = datafile.ndatline;
  try {
    Work w;
    Ahead a;
    w.mcol = datfile_mcol();
    w.dvec.allocate(std::max(w.mcol, 1));
    lay_out(a.st);
    if (!a.st.slots.empty()) {
      a.inputs = inputs_of(w, a.st);
      open_datfile(51);
      count_records(w, a.st, a.nrec, a.nsub);
      close_datfile(51);
      a.line = datafile.ndatline;
      a.ready = true;
      ahead = std::move(a);
    }
  } catch (...) {
    // The pass at the writing meets the fault again and reports it there.
    close_datfile(51);
    ahead = Ahead{};
  }
  datafile.ndatrec = nrec;
  datafile.ndatsub = nsub;
  datafile.ndatline = line;
}

void write_fixsolns() {
  using namespace fixsolns;
  const std::int32_t nq = numbers.nq;
  Work w;
  LevelStats st;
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
  base::TextOutFile out(name);
  open_datfile(51);
  const bool wide = options.wide_output;
  options.wide_output = true;
  try {
    write_trzhead(out, "GLS solutions for fixed effects", 31);
    if (options.texfile) open_text(w.tex, "covar.tex");
    if (options.comment) {
      out << base::format_of("(1x,a,/)")(base::pad(model.commentline, 75));
      if (w.tex.has_value()) *w.tex << base::format_of("('%',a,/)")(base::pad(model.commentline, 75));
    }
    for (std::int32_t t = 1; t <= nq; ++t)
      if (numbers.ncov(t) > 0) covariable_section(out, w, t);
    if (options.texfile) {
      close_text(w.tex);
      open_text(w.tex, "fixed.tex");
    }
    for (std::int32_t t = 1; t <= nq; ++t)
      if (numbers.nfix(t) > 0 || model.mean(t)) fixed_section(out, w, st, t);
    if (mnext > 0)
      for (std::int32_t t = 1; t <= nq; ++t)
        if (numbers.next(t) != 0) extra_section(out, w, st, t);
    out << base::list_line(" ");
    out << base::list_line("**  marks effects which have been set to zero for the analysis ");
    if (stats_skipped()) out << base::list_line(" Raw means & no.s of records not calculated");
    write_trzbottom(out);
    out.commit();
    if (options.texfile) close_text(w.tex);
  } catch (...) {
    options.wide_output = wide;
    close_datfile(51);
    throw;
  }
  close_datfile(51);
  options.wide_output = wide;
}

}  // namespace tarsil
