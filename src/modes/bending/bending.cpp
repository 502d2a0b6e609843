// Penalised estimation over a list of tuning factors: an unpenalised
// estimation when the first factor is 0, then one penalised estimation per
// factor, each starting from the estimates of the one before, with the
// results of every factor (factor 0 included) in the penalised results
// files.
#include "modes/bending/bending.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "covariances/residualcovs.h"
#include "estimation/get_estimates.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/likelihood/penalise.h"
#include "estimation/maximisers/eztimates.h"
#include "output/write_estimates.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "relationships/gen_inverses.h"
#include "services/trzroutines.h"
#include "services/tuning_factor.h"
#include "state/penfiles.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil {

namespace bending_internal {

// The penalised results of one tuning factor.
struct FactorResult {
  double xlike_pen = 0.0;    // maximum of the penalised log likelihood
  double xlike_unpen = 0.0;  // log likelihood without penalty at its estimates
  // The note of the variances its estimation left held at the pivot limit,
  // and what the check by AI-REML at the end of its road found.
  EstimationEnd estimation;
};

void summary_heading() {
  const std::string& name = penfiles.bendfile2;
  base::TextOutFile out(name);
  write_trzhead(out, "Penalized estimation: Summary of results", 40);
  write_trzfiles(out);
  out << base::format_of("(1x,a,t25,'=',i7)")("No. of traits", numbers.nq);
  std::int64_t total = 0;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) total += means.nrec(t);
  auto name20 = [](const std::string& s) {
    std::string t(base::trim(s));
    t.resize(20, ' ');
    return t;
  };
  out << base::format_of("(1x,a,t25,'=',i7,t35,i7,2x,a)")("No. of records", static_cast<long long>(total),
                                                          means.nrec(1), name20(model.trait(1)));
  for (std::int32_t t = 2; t <= numbers.nq; ++t)
    out << base::format_of("(1x,t35,i7,2x,a)")(means.nrec(t), name20(model.trait(t)));
  out << base::format_of("(1x,a,t25,'=',i7)")("No. of parameters", estimates.nparm);
  std::string choice = penalties.penchoice;
  choice.resize(6, ' ');
  out << base::format_of("(1x,a,t25,a)")("Penalty form ", choice);
  out << base::list_line(" ");
  out.commit();
}

// The canonical eigenvalues of the matrices held in model.cov: the first
// random effect against the residual (in random regression, against the
// second random effect), when both have the same order. False otherwise.
bool caneig_of_matrices(base::Vec<double>& eig, std::int32_t& n) {
  const std::int32_t other = options.randreg ? 2 : 0;
  if (numbers.krand < 1 || other > numbers.krand) return false;
  n = model.kkfit(1);
  if (model.kkfit(other) != n || n < 1) return false;
  const std::int64_t kk = static_cast<std::int64_t>(n) * (n + 1) / 2;
  base::Vec<double> g(1, kk, "caneig G"), e(1, kk, "caneig E");
  for (std::int64_t i = 1; i <= kk; ++i) {
    g(i) = model.cov(i, 1);
    e(i) = model.cov(i, other);
  }
  base::Mat<double> hh(n, n, "caneig T");
  eig.assign(1, n, 0.0);
  // (Matrices held by their factors, of a penalty taken by their elements:
  // the eigenvalues as they are, as write_bend gives them.)
  const bool as_they_are = given_point_in_factor_form() && penalty_carried_in_factor_form();
  const double low = penalties.ceig_min, upp = penalties.ceig_max;
  if (as_they_are) {
    penalties.ceig_min = 0.0;
    penalties.ceig_max = 1.0;
  }
  get_caneig(n, g, e, hh, eig);
  penalties.ceig_min = low;
  penalties.ceig_max = upp;
  return true;
}

// The starting point of a penalised estimation is formed; one that the
// covariance inverses refuse ends the run with a message.
void start_point(double factor) {
  // (Each factor starts on the scale of the eigenvalues the PENALTY line
  // gives.)
  penalties.eigenvalues_as_themselves = false;
  // (Matrices held by their factors start each factor with their
  // diagonals on the natural scale, as the series starts: the conversion
  // forms no logarithms there, and a matrix whose diagonal the estimation
  // before went on with on the log scale would take the natural values for
  // logarithms.)
  if (given_point_in_factor_form() && estimates.logdiagonals.allocated()) estimates.logdiagonals.fill(false);
  // (In the factor form the penalty on canonical eigenvalues of two
  // regressions has no value where the estimates before hold G1 + G2
  // singular.)
  if (factor > 0.0 && given_point_in_factor_form()) refuse_penalised_start_of_singular_sum(factor);
  covs2parvec(false, true, chosen_maximiser(), true, false, any_parameter_at_zero());
  bool invalid = false;
  rinverse(estimates.parvec, estimates.nparm, 1, invalid);
  if (invalid) {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, base::list_line("Penalized estimation: the starting point for tuning factor", factor));
    errl.set(2, " is not a valid point (residual covariance matrices)");
    write_errlines(1, 2, true);
    throw ProgrammedStop("bending");  // not reached
  }
}

// The estimation at tuning factor iq. ai_its_given: the iterate limit of
// AI-REML that the run options gave (0: none); each estimation starts with
// it, whatever the estimation before it chose.
FactorResult get_bend_ests(std::int32_t iq, std::int32_t ai_its_given) {
  PenaltiesBlock& pe = penalties;
  FactorResult r;
  const double factor = pe.ptvec(iq);
  pe.ptune = factor;
  estimates.xbest = -5e35;
  estimates.parbest.fill(0.0);
  maximise.aireml_its = ai_its_given;
  if (factor > 0.0) {
    if (base::same_text(pe.penchoice, "CANEIG")) {
      // (Canonical parameters only: not the factors' elements of the
      // factor form, where an eigenvalue may stand at 0.)
      if (!base::same_text(pe.can_form, "NO-CANON") && !given_point_in_factor_form())
        constrain_caneig(0.001, estimates.parvec);
    } else if ((base::same_text(pe.penchoice, "COVARM") || base::same_text(pe.penchoice, "CORREL")) &&
               pe.modifyrg) {
      check_rgstart();
    }
  }
  r.estimation = get_estimates(chosen_road());
  if (factor == 0.0 && (pe.xlikup0 == 0.0 || estimates.xbest > pe.xlikup0)) pe.xlikup0 = estimates.xbest;
  r.xlike_pen = estimates.xbest;
  pe.ptune = 0.0;
  for (std::int64_t i = estimates.parbest.lbound(); i <= estimates.parbest.ubound(); ++i)
    estimates.parvec(i) = estimates.parbest(i);
  double m2 = 0.0;
  // The unpenalised log L of the factor's estimates: under the bounds of
  // the eigenvalues of that factor, not of factor 0 (whose lower margin of
  // 0.0001 raised an estimate below it, BETA at 1e-4 near 6e-7, to 0.0001
  // in this evaluation and in the eigenvalues reported after it).
  pe.bounds_of_factor = factor;
  loglike(estimates.parvec, estimates.nparm, m2, r.xlike_unpen, -2);
  pe.bounds_of_factor = 0.0;
  pe.ptune = factor;
  write_bend(iq, factor, r.xlike_pen, r.xlike_unpen);
  return r;
}

// The shrinkage target of the covariance and correlation penalties.
void get_pentarget();

// The range of the order statistics of the canonical eigenvalues, widened
// by numbers.caneig_margin at both ends, and the bounds within which the
// estimation keeps the eigenvalues. A single factor takes the same range
// as a list of factors does, so that an estimation and a single evaluation
// (--like1) at its estimates give the same penalised log L.
void betaords_range() {
  PenaltiesBlock& pe = penalties;
  if (!base::same_text(pe.penchoice, "CANEIG") || !base::same_text(pe.pen_form, "BETAORDS")) return;
  require_betaords_range();
  pe.lambda_low = std::max(0.0, pe.lambda_low - numbers.caneig_margin);
  pe.lambda_upp = std::min(1.0, pe.lambda_upp + numbers.caneig_margin);
  pe.ceig_min = pe.lambda_low + numbers.caneig_margin;
  pe.ceig_max = pe.lambda_upp - numbers.caneig_margin;
}

// The lines of a text file; none where there is no file.
std::vector<std::string> lines_of(const std::string& name) {
  std::vector<std::string> lines;
  std::ifstream in(name);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The number at the start of a text, if any.
std::optional<double> leading_number(const std::string& text) {
  std::istringstream in(text);
  double x = 0.0;
  if (in >> x) return x;
  return std::nullopt;
}

// The tuning factor of a record of PenCanEigvalues.dat (its second value;
// a record of many eigenvalues runs on over lines that begin with one, a
// point in their fourth column), or of the head line of a block of
// PenBestPoints.dat (its first value).
std::optional<std::string> eigen_record_factor(const std::string& line) {
  if (line.size() >= 4 && line[3] == '.') return std::nullopt;  // the rest of a record
  std::istringstream in(line);
  double iq = 0.0;
  std::string factor;
  if (in >> iq >> factor && base::to_real(factor)) return factor;
  return std::nullopt;
}

void rewrite(const std::string& name, const std::vector<std::string>& lines) {
  base::TextOutFile out(name);
  for (const std::string& l : lines) out << l << '\n';
  out.commit();
}

// The results files as a series of estimations begins at tuning factor
// `from` (the first of its list, or the factor a continuation goes on at):
// the records of lower factors stay (those of earlier runs at other
// factors, or of the factors before the continued one), those of this and
// higher factors go, as the series writes them again. PenEstimates.dat is
// written afresh by a series that starts anew, and by a continuation kept
// up to the block of its factor.
void start_result_files(double from, bool continued) {
  // (PenCanEigvalues.dat gives its factors with 3 decimals where those
  // hold them, as earlier versions gave every factor; PenBestPoints.dat and
  // PenEstimates.dat with all their digits.)
  auto kept = [&](double factor) { return factor < from && !same_tuning_factor(factor, from); };
  auto kept_as_written = [&](const std::string& text) {
    return *base::to_real(text) < from && !same_tuning_factor_as_written(text, from);
  };
  const std::string eig_name(base::trim_right(penfiles.bendfile1));
  if (std::filesystem::exists(eig_name)) {
    std::vector<std::string> keep;
    bool keeping = true;
    for (const std::string& line : lines_of(eig_name)) {
      if (const std::optional<std::string> f = eigen_record_factor(line)) keeping = kept_as_written(*f);
      if (keeping) keep.push_back(line);
    }
    rewrite(eig_name, keep);
  }
  const std::string points_name(base::trim_right(penfiles.bendfile3));
  if (std::filesystem::exists(points_name)) {
    // A block: its head line, then one line for each matrix record.
    const std::vector<std::string> lines = lines_of(points_name);
    std::vector<std::string> keep;
    const std::size_t block = static_cast<std::size_t>(numbers.krand) + 2;
    for (std::size_t at = 0; at + block <= lines.size(); at += block) {
      const std::optional<double> f = leading_number(lines[at]);
      if (!f || !kept(*f)) break;
      keep.insert(keep.end(), lines.begin() + static_cast<std::ptrdiff_t>(at),
                  lines.begin() + static_cast<std::ptrdiff_t>(at + block));
    }
    rewrite(points_name, keep);
  }
  const std::string summary(base::trim_right(penfiles.bendfile2));
  if (!continued || !std::filesystem::exists(summary)) {
    summary_heading();
    return;
  }
  // A block: a line of 78 stars, then "Tuning factor     = <factor> ...".
  const std::vector<std::string> lines = lines_of(summary);
  std::vector<std::string> keep;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (lines[at] == std::string(78, '*') && at + 1 < lines.size() && lines[at + 1].rfind("Tuning factor", 0) == 0) {
      const std::size_t eq = lines[at + 1].find('=');
      const std::optional<double> f = eq == std::string::npos ? std::nullopt : leading_number(lines[at + 1].substr(eq + 1));
      if (!f || !kept(*f)) {
        if (!keep.empty() && keep.back().empty()) keep.pop_back();  // the empty line before the stars
        break;
      }
    }
    keep.push_back(lines[at]);
  }
  rewrite(summary, keep);
}

// The place in the list of tuning factors where a continuation run (-c)
// goes on: the factor of the penalised estimates that BestPoint holds for
// this model and data; 0 where it holds none (a point of plain REML, of
// factor 0 or of an unpenalised run: the series starts at its first factor
// from the matrices of BestPoint). A factor that the list does not hold is
// refused.
std::int32_t continued_factor() {
  const PenaltiesBlock& pe = penalties;
  if (!options.continew) return 0;
  const StoredBestPoint stored = stored_bestpoint_match();
  if (stored.match != BestPointMatch::same && stored.match != BestPointMatch::other_estimation) return 0;
  const std::string name(base::trim_right(filenames.bestfile));
  base::FreeReader in(name);
  // A penalised estimation's first record: six numbers, then the records
  // used, "model" and its key, "data" and its key (and the units).
  if (!in.next_record() || bestpoint_head_items(in) != 11) return 0;
  const std::optional<double> factor = base::to_real(in.item_text(3));
  if (!factor || *factor <= 0.0) return 0;
  for (std::int32_t j = 1; j <= pe.npenal; ++j)
    if (same_tuning_factor_as_written(in.item_text(3), pe.ptvec(j))) return j;
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, " Continuation run (-c): \"" + name + "\" holds the penalised estimates of tuning factor " +
                  std::string(base::trim(in.item_text(3))) + ",");
  errl.set(2, " ... a factor that the list of the PENALTY line does not hold: give a list with it (the estimation");
  errl.set(3, "     goes on there and takes the later factors), or run without -c to start the series afresh");
  write_errlines(1, 3, true);
  throw ProgrammedStop("bending");  // not reached
}

// The range of the order statistics of canonical eigenvalues that the
// block of factor 0 in PenEstimates.dat gives ("Range for lambdas =", the
// largest and the smallest eigenvalue of the unpenalised estimates), if
// it is there.
std::optional<std::pair<double, double>> range_of_factor_zero() {
  bool in_block = false;
  for (const std::string& line : lines_of(std::string(base::trim_right(penfiles.bendfile2)))) {
    if (line.rfind("Tuning factor", 0) == 0) {
      if (in_block) return std::nullopt;
      const std::size_t eq = line.find('=');
      const std::optional<double> f = eq == std::string::npos ? std::nullopt : leading_number(line.substr(eq + 1));
      in_block = f && *f == 0.0;
    } else if (in_block && line.rfind("Range for lambdas", 0) == 0) {
      std::istringstream in(line.substr(line.find('=') + 1));
      double upp = 0.0, low = 0.0;
      if (in >> upp >> low && low >= 0.0 && low <= upp && upp <= 1.0) return std::pair{upp, low};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A continuation at factor number j: the target its estimation used, read
// from PenTargetMatrix (with PHENV the series wrote it there before its
// penalised estimations); the unpenalised maximum of factor 0 and, for the
// order statistics of canonical eigenvalues, their range, from the results
// of factor 0 where the list begins with it.
void take_up_continuation(std::int32_t j) {
  PenaltiesBlock& pe = penalties;
  const double factor = pe.ptvec(j);
  const bool covs = base::same_text(pe.penchoice, "COVARM") || base::same_text(pe.penchoice, "CORREL");
  const std::string target(base::trim_right(penfiles.ptargetfile));
  const std::string tau = tuning_factor_text(factor, 10, 3);
  if (covs && !std::filesystem::is_regular_file(target)) {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, " Continuation run (-c) at tuning factor " + tau + ": the estimation goes on with its target, the file \"" +
                    target + "\",");
    errl.set(2, "     which is not there");
    errl.set(3, " ... give the file that the series wrote (or the target it read), or run without -c");
    write_errlines(1, 3, true);
    throw ProgrammedStop("bending");  // not reached
  }
  pe.read_pentarget = true;
  pe.no_unpen = true;
  ScreenAndLog() << " Continuation run (-c): \"" << base::trim_right(filenames.bestfile)
                 << "\" holds the penalised estimates of tuning factor " << tau << "\n"
                 << " ... the estimation goes on there from them" << (covs ? ", with the target of \"" + target + "\"" : std::string())
                 << (j < pe.npenal ? ", then takes the later factors of the list" : std::string()) << "\n";
  pe.xlikup0 = 0.0;
  if (j == 1 || pe.ptvec(1) != 0.0) return;
  // Factor 0: the unpenalised maximum (PenBestPoints.dat, its block's third
  // value), the canonical eigenvalues (PenCanEigvalues.dat).
  const std::vector<std::string> points = lines_of(std::string(base::trim_right(penfiles.bendfile3)));
  if (!points.empty()) {
    std::istringstream head(points.front());
    double f = -1.0, pen = 0.0, unpen = 0.0;
    if (head >> f >> pen >> unpen && f == 0.0) pe.xlikup0 = unpen;
  }
  if (pe.limitlogl && pe.xlikup0 == 0.0) {
    MessageBuffer& errl = errorlines.errl;
    errl.set(1, " Continuation run (-c) at tuning factor " + tau + ": PENALTY LIMIT measures from the unpenalised maximum");
    errl.set(2, "     of factor 0, which \"" + std::string(base::trim_right(penfiles.bendfile3)) + "\" does not hold");
    errl.set(3, " ... give the file that the series wrote, or run without -c");
    write_errlines(1, 3, true);
    throw ProgrammedStop("bending");  // not reached
  }
  if (base::same_text(pe.penchoice, "CANEIG") && base::same_text(pe.pen_form, "BETAORDS") && !pe.lrange_set) {
    std::vector<double> eig;
    bool in_record = false;
    for (const std::string& line : lines_of(std::string(base::trim_right(penfiles.bendfile1)))) {
      if (const std::optional<std::string> f = eigen_record_factor(line)) {
        if (in_record) break;
        if (*base::to_real(*f) != 0.0) continue;
        in_record = true;
        std::istringstream in(line);
        double skip = 0.0;
        for (int k = 0; k < 4; ++k) in >> skip;
        for (double x; in >> x;) eig.push_back(x);
      } else if (in_record) {
        std::istringstream in(line);
        for (double x; in >> x;) eig.push_back(x);
      }
    }
    if (static_cast<std::int32_t>(eig.size()) == numbers.mfit && !eig.empty()) {
      for (std::int32_t k = 1; k <= numbers.mfit && k <= pe.caneig.ubound(); ++k)
        pe.caneig(k) = eig[static_cast<std::size_t>(k - 1)];
      pe.lambda_upp = eig.front();
      pe.lambda_low = eig.back();
      pe.lrange_set = true;
      // The range itself from the block of factor 0 in PenEstimates.dat,
      // with 10 decimals where PenCanEigvalues.dat gives 4: the penalty of
      // an eigenvalue near the lower end moves with the last of them (BETA
      // at 1e-4: 2e-6 in log L).
      if (const std::optional<std::pair<double, double>> range = range_of_factor_zero()) {
        pe.lambda_upp = range->first;
        pe.lambda_low = range->second;
      }
    }
  }
}

// The solutions at the point the likelihood holds (the best point of the
// factor estimated last, which its evaluation of the unpenalised log L
// set up; no penalty enters them) and the residuals.
void write_solutions() {
  keep_sire_model_diagonals();
  force_solerrors();
  spline_coefficients_for_results(options.force_solerrs && !options.dense_mme);
  write_fixsolns();
  write_randsolns();
  write_residuals(true);
}

// The results of the estimation of a single tuning factor, as those of an
// estimation without penalty: the solutions at its point, the residuals
// and the summary.
void write_solutions_and_estimates(const EstimationEnd& estimation) {
  write_solutions();
  write_estimates(estimation);
}

// The solutions of a series of tuning factors: those at the estimates of
// the factor estimated last, the point BestPoint keeps, as --blup -c gives
// them there (with their standard errors); the closing lines say which
// factor and which files.
void write_series_solutions(double factor) {
  write_solutions();
  report_solution_files(false, true,
                        "Solutions at the estimates of tuning factor " +
                            tuning_factor_text(factor, 10, 3) + ", the point of \"" +
                            std::string(base::trim_right(filenames.bestfile)) + "\" (as --blup -c gives them):");
}

void end_of_run() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  base::TextOutFile out(penfiles.bendfile2, base::TextOutFile::Mode::append);
  out << trzbottom_line(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min) << '\n';
  out.commit();
  tarsildone();
}

}  // namespace bending_internal

void bending() {
  using namespace bending_internal;
  PenaltiesBlock& pe = penalties;
  if (options.details) std::cout << base::list_line("Begin BENDING");
  const std::int32_t ai_its_given = maximise.aireml_its;
  const bool covs = base::same_text(pe.penchoice, "COVARM") || base::same_text(pe.penchoice, "CORREL");
  const bool caneig = base::same_text(pe.penchoice, "CANEIG");
  // A continuation run goes on at the factor of BestPoint's penalised
  // estimates, with the target and results of the series that wrote them.
  const std::int32_t continued = continued_factor();
  if (continued > 0) take_up_continuation(continued);
  // (A single evaluation, --like1, estimates nothing and writes no block:
  // the results of the series stay as they are.)
  if (!options.loglikeonly)
    start_result_files(pe.npenal >= 1 ? pe.ptvec(std::max(continued, 1)) : 0.0, continued > 0);
  // A target read from PenTargetMatrix is read and checked before any
  // estimation, so that a missing or faulty file stops the run at once.
  bool target_read = false;
  if (covs && pe.read_pentarget) {
    get_pentarget();
    target_read = true;
  }

  if (pe.singlepen) {
    // No unpenalised estimation gives the range of the order statistics.
    require_betaords_range();
    betaords_range();
    if (options.search_may) maximise.search_type = 8;
    if (options.randreg && base::same_text(estimates.para_form(1), "CanonDec")) options.canrreg = true;
    pe.xlikup0 = 0.0;
    options.penalize = true;
    if (covs && !target_read) get_pentarget();
    const FactorResult r = get_bend_ests(1, ai_its_given);
    write_solutions_and_estimates(r.estimation);
    end_of_run();
  }

  std::int32_t i1 = 1;
  bool unconverged = false;
  if (continued > 0) {
    i1 = continued;
  } else if (pe.npenal >= 1 && pe.ptvec(1) == 0.0) {
    options.penalize = false;
    // The road of the unpenalised estimation: that of the penalised one,
    // but in place of penalised AI-REML (search type 8) AI-REML alone where
    // the run options (--aireml, --good, a continuation) or the model chose
    // it, else PX-EM rounds first. Levels treated as fixed take AI-REML
    // alone, as in an unpenalised run: their EM-type rounds are not reliable
    // (in a random regression the first round gives numbers that are not
    // finite).
    EstimationRoad road = chosen_road();
    if (road.search_type == 8) {
      if (maximise.unpenalised_type != 1 && options.pseudofix)
        std::cout << base::list_line("PSEUDOFIX & (PX)EM alg not reliable--> switching to AI-REML");
      // (So does a series whose matrices are held by their factors, as
      // the penalised estimations are: covariances/given_rank.h.)
      const bool ai = maximise.unpenalised_type == 1 || options.pseudofix || given_point_in_factor_form();
      road.search_type = ai ? 1 : 6;
      road.pxem = !ai;
    }
    if (caneig) {
      estimates.parlogs.fill(false);
      options.canrreg = false;
    }
    covs2parvec(false, true, chosen_maximiser(), true, false, any_parameter_at_zero());
    bool invalid = false;
    rinverse(estimates.parvec, estimates.nparm, 1, invalid);
    // The likelihood reuses the factor it holds by the search type of the
    // estimation under way (the penalised roads of Powell's method and the
    // simplex factorise every point anew): that of this road while it runs.
    const std::int32_t penalised_type = maximise.search_type;
    maximise.search_type = road.search_type;
    get_estimates(road);
    maximise.search_type = penalised_type;
    unconverged = maximise.unconverged;
    pe.xlikup0 = estimates.xbest;
    pe.no_unpen = false;
    i1 = 2;
    if (caneig) {
      // The canonical eigenvalues of the unpenalised estimates (model.cov
      // holds the best point).
      base::Vec<double> eig("unpenalised caneig");
      std::int32_t n = 0;
      if (caneig_of_matrices(eig, n))
        for (std::int32_t k = 1; k <= n && k <= pe.caneig.ubound(); ++k) pe.caneig(k) = eig(k);
      if (base::same_text(pe.pen_form, "BETAORDS") && !pe.lrange_set) {
        pe.lambda_upp = pe.caneig(1);
        pe.lambda_low = pe.caneig(numbers.mfit);
        pe.lrange_set = true;
      }
      base::TextOutFile out(penfiles.bendfile1, base::TextOutFile::Mode::append);
      out << base::format_of("(i3,f9.2,2f16.3,(10f8.4))")(
          1, 0.0, estimates.xbest, estimates.xbest,
          std::span<const double>(pe.caneig.ptr(1), static_cast<std::size_t>(numbers.mfit)));
      out.commit();
    }
    // The results of factor 0 stand beside those of the other factors:
    // its summary, its block of PenBestPoints.dat (which validation
    // reads) and its own best-point file. The log L is that of plain
    // REML, penalised and unpenalised alike; a penalty on canonical
    // eigenvalues has its record in PenCanEigvalues.dat already.
    write_bend(1, 0.0, estimates.xbest, estimates.xbest, !caneig);
  } else {
    pe.xlikup0 = 0.0;
  }

  options.penalize = true;
  if (options.search_may) maximise.search_type = 8;
  if (caneig) maximise.aiconv_like *= 0.05;
  if (options.randreg && base::same_text(estimates.para_form(1), "CanonDec")) options.canrreg = true;
  if (covs && !target_read) get_pentarget();

  betaords_range();

  const std::int32_t last = pe.npenal;
  std::int32_t estimated = 0;  // the factor estimated last
  for (std::int32_t iq = i1; iq <= last; ++iq) {
    // A continuation starts at BestPoint's point under the bounds of its
    // own factor, those its evaluations hold (parvec2covs): the lower
    // margin of CANEIG LOG and BETA follows the factor, and a maximum below
    // the margin of factor 0 (BETA at 1e-4: lambda_2 near 6e-7) stays where
    // it is. A factor after another starts from the maximum before it
    // under the margin of factor 0, 0.0001 (from a lambda_2 near the
    // barrier of a larger factor AI-REML's first iterates are
    // ill-conditioned: BETA at 2 after 1e-4 reached no convergence in 25).
    pe.ptune = iq == continued ? pe.ptvec(iq) : 0.0;
    if (iq == continued && caneig) pe.ceig_min = std::min(pe.ceig_min, caneig_lower_margin());
    start_point(pe.ptvec(iq));
    const FactorResult r = get_bend_ests(iq, ai_its_given);
    estimated = iq;
    unconverged = unconverged || maximise.unconverged;
    if (pe.limitlogl && std::fabs(r.xlike_unpen - pe.xlikup0) > pe.penliklim) {
      std::cout << base::list_line("Reached specified limit for change in log L");
      std::cout << base::list_line(pe.ptvec(iq), r.xlike_unpen, pe.xlikup0, pe.penliklim);
      {
        base::TextOutFile out(penfiles.bendfile2, base::TextOutFile::Mode::append);
        out << base::list_line("Reached specified limit for change in log L");
        out << base::list_line("   Tuning factor              =", pe.ptvec(iq));
        out << base::list_line("   Unpenalized log likelihood =", r.xlike_unpen);
        out << base::list_line("   Maximum  log likelihood    =", pe.xlikup0);
        out << base::list_line("   Limit given                =", pe.penliklim);
        out.commit();
      }
      write_estimates(r.estimation);
      break;
    }
  }
  // The solutions at the point of the factor estimated last.
  if (estimated > 0) write_series_solutions(pe.ptvec(estimated));
  // The run ends with the status of an unconverged run when the estimation
  // of any factor did not converge.
  maximise.unconverged = unconverged;
  end_of_run();
}

}  // namespace tarsil
