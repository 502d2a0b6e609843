// The shrinkage target of the covariance and correlation penalties (built
// from covariance matrices or read from PenTargetMatrix), the shrinkage of
// penalised starting matrices, and the validation run mode.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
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
#include "estimation/get_estimates.h"
#include "estimation/likelihood/covforms.h"
#include "estimation/likelihood/likelihood.h"
#include "linalg/qjroutines.h"
#include "modes/bending/bending.h"
#include "output/covmat_report.h"
#include "penalties/pentarget.h"
#include "services/trzroutines.h"
#include "services/tuning_factor.h"
#include "state/penfiles.h"
#include "state/eigendec.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil {

namespace starget {

[[noreturn]] void stop_with(std::initializer_list<std::string> lines) {
  std::int32_t i = 0;
  for (const std::string& l : lines) errorlines.errl.set(++i, l);
  write_errlines(1, i, true);
  throw ProgrammedStop("make_starget");  // not reached
}

// The target (half-stored, in the units of the traits) and its
// eigenvalues on the screen.
void show_target(const base::Vec<double>& user, std::int32_t n) {
  std::cout << base::list_line("Shrinkage target");
  // Of any size: the units of the traits may be far from 1.
  const base::Format& row = base::format_of("(i3,(t5,8g14.6))");
  base::Vec<double> v(n, "target row");
  for (std::int32_t i = 1; i <= n; ++i) {
    for (std::int32_t j = 1; j <= i; ++j) v(j) = user(ihmssf(j, i, n));
    std::cout << row(i, std::span<const double>(v.ptr(1), static_cast<std::size_t>(i)));
  }
  base::Vec<double> eig(n, "target eigenvalues");
  base::Mat<double> vv(n, n, "target eigenvectors");
  double es = 0.0;
  std::int32_t ineg = 0;
  eigem_relative(user, eig, numbers.zero, numbers.eigzer, es, n, vv, n, ineg);
  std::cout << base::list_line("... with eigenvalues");
  std::cout << base::format_of("((t5,8g14.6))")(std::span<const double>(eig.ptr(1), static_cast<std::size_t>(n)));
}

}  // namespace starget

void make_starget() {
  using starget::stop_with;
  PenaltiesBlock& pe = penalties;
  std::int32_t n = 0;
  for (std::int32_t k = 0; k <= numbers.krand; ++k) n = std::max(n, model.kkfit(k));
  numbers.mfit = n;
  const std::int64_t nh = static_cast<std::int64_t>(n) * (n + 1) / 2;
  base::Vec<double> ww(std::max<std::int64_t>(nh, 1), "ww");
  if (!pe.pentarget.allocated()) reported_alloc("pentarget", {n, n}, [&] { pe.pentarget.allocate(n, n); });
  ww.fill(0.0);
  const std::int32_t k0 = options.randreg ? 1 : 0;
  for (std::int32_t k = k0; k <= numbers.krand; ++k) {
    // The phenotypic matrix, as the summary of the estimates forms it:
    // without the effect of explicit genetic groups, whose variance stands
    // for the differences between the base populations.
    if (out_of_phenotype(k)) continue;
    if (model.kkfit(k) < n)
      stop_with({" Cannot calculate shrinkage target", " -> found unequal size of covariance matrices",
                 base::list_line("   largest size =", n),
                 base::list_line("   size         =", model.kkfit(k), "  for \"" +
                                                                         std::string(base::trim_right(model.krandom(k))) +
                                                                         "\""),
                 " Calculate target matrix manually",
                 " ... and give it in the file \"" + std::string(base::trim_right(penfiles.ptargetfile)) +
                     "\", leaving out the word PHENV of the PENALTY line"});
    for (std::int64_t i = 1; i <= nh; ++i) ww(i) += model.cov(i, k);
  }
  half2full(ww, pe.pentarget, n, n);
  const bool correl = base::same_text(pe.penchoice, "CORREL");
  if (correl) {
    cov2cor(pe.pentarget, numbers.zero, n, n);
    // the upper triangle of the correlation matrix into half storage
    std::int64_t pos = 0;
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) ww(++pos) = pe.pentarget(i, j);
  }
  alloc_eig(n);
  EigendecBlock& ed = eigendec;
  eigem(ww, ed.eig, numbers.zero, numbers.eigzer, ed.es, n, ed.vv, n, ed.ineg);
  // The target is formed and checked in standard units; the screen and
  // the file give it in the units of the traits.
  base::Vec<double> user(ww);
  target_to_user(user, n);
  if (options.verbose) starget::show_target(user, n);
  // The target is always checked before it is written.
  if (ed.ineg > 0 || ed.eig(n) < numbers.eigzer)
    stop_with({" Shrinkage target not positive definite!!!", " ... no matrix written out"});
  const std::string file(base::trim_right(penfiles.ptargetfile));
  const bool existed = std::filesystem::exists(file);
  {
    base::TextOutFile out(file);
    for (std::int32_t i = 1; i <= n; ++i) {
      std::vector<double> r;
      for (std::int32_t j = i; j <= n; ++j) r.push_back(user(ihmssf(i, j, n)));
      out << base::list_line(std::span<const double>(r.data(), r.size()));
    }
    out.commit();
  }
  std::string line = base::list_line(std::string(correl ? "Phenotypic correlation matrix written to "
                                                        : "Phenotypic covariance matrix written to ") +
                                     "\"" + file + "\"" + (existed ? " (the file there before is replaced)" : ""));
  screen_and_log(line);
}

namespace bending_internal {

void get_pentarget() {
  PenaltiesBlock& pe = penalties;
  const std::int32_t n = numbers.mfit;
  if (!pe.pentarget.allocated()) reported_alloc("pentarget", {n, n}, [&] { pe.pentarget.allocate(n, n); });
  alloc_eig(n);
  if (!pe.no_unpen && !pe.read_pentarget) {
    make_starget();
    return;
  }
  const std::string file(base::trim_right(penfiles.ptargetfile));
  const std::int64_t nh = static_cast<std::int64_t>(n) * (n + 1) / 2;
  base::Vec<double> ww(std::max<std::int64_t>(nh, 1), "ww");
  // The file is in the units of the traits; the estimation works in
  // standard units.
  pentarget::read_target_file(file, n, ww);
  target_to_standard(ww, n);
  check_pentarget(ww, file);
  half2full(ww, pe.pentarget, n, n);
}

}  // namespace bending_internal

bool rgstart_shrink(std::int32_t k) {
  const std::int32_t mfit = numbers.mfit;
  constexpr double mineig = 0.01;
  if (penalties.iirndpen(k) == 0 || model.diagonal(k)) return false;
  base::Mat<double> h(mfit, mfit, "rgstart H"), v(mfit, mfit, "rgstart V");
  base::Vec<double> s(mfit, "rgstart variances"), eig(mfit, "rgstart eigenvalues");
  base::Vec<double> w(std::max<std::int64_t>(static_cast<std::int64_t>(mfit) * (mfit + 1) / 2, 1), "rgstart W");
  const std::int32_t kfit = model.kkfit(k);
  h.fill(0.0);
  std::int64_t p = 0;
  for (std::int32_t i = 1; i <= kfit; ++i)
    for (std::int32_t j = i; j <= kfit; ++j) {
      const double x = model.cov(++p, k);
      h(i, j) = h(j, i) = x;
      if (i == j) s(i) = x;
    }
  cov2cor(h, numbers.zero, kfit, mfit);
  full2half(h, w, mfit, kfit);
  double es = 0.0;
  std::int32_t count = 0;
  eigem(w, eig, numbers.zero, numbers.eigzer, es, mfit, v, kfit, count);
  if (!(eig(kfit) < mineig)) return false;
  es /= kfit;
  const double bb = (mineig - es) / (eig(kfit) - es);
  p = 0;
  for (std::int32_t i = 1; i <= kfit; ++i)
    for (std::int32_t j = i; j <= kfit; ++j) {
      double r = 0.0;
      for (std::int32_t m = 1; m <= kfit; ++m) r += v(i, m) * (es + bb * (eig(m) - es)) * v(j, m);
      model.cov(++p, k) = r * std::sqrt(s(i) * s(j));
    }
  ScreenAndLog() << " Matrix \"" << base::trim_right(model.krandom(k)) << "\" modified - shrinkage factor = "
            << base::list_line(bb).substr(1);
  return true;
}

void check_rgstart() {
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (rgstart_shrink(k)) covs2parvec(false, true, chosen_maximiser(), true, false, any_parameter_at_zero());
}

namespace validation_internal {

// A block of PenBestPoints.dat that cannot be evaluated: its number and
// factor, the line that holds what is refused (with the block's first
// line, where that is another), what is wrong and what to give.
[[noreturn]] void block_refused(std::int32_t ntune, double pptune, std::int64_t head_line, std::int64_t line,
                                const std::string& why, const std::string& what_to_give = "") {
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, " Validation run: Error reading cov. matrices from \"" +
                  std::string(base::trim_right(penfiles.bendfile3)) + "\", line " + std::to_string(line) +
                  (line != head_line ? ", in the block of line " + std::to_string(head_line) : std::string()));
  errl.set(2, base::list_line("                Tuning factor no.", ntune, pptune));
  errl.set(3, " " + why);
  if (!what_to_give.empty()) errl.set(4, " ... " + what_to_give);
  write_errlines(1, what_to_give.empty() ? 3 : 4, true);
  throw ProgrammedStop("validation");  // not reached
}

// A first line of a block that is none.
[[noreturn]] void header_refused(std::int64_t line, const std::string& why) {
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, " Validation run: \"" + std::string(base::trim_right(penfiles.bendfile3)) + "\", line " +
                  std::to_string(line) + ": " + why);
  errl.set(2, " ... each block begins with a line: tuning factor, penalised and unpenalised log L, scale,");
  errl.set(3, "     and the number of values of each matrix record, as a penalised run writes it");
  write_errlines(1, 3, true);
  throw ProgrammedStop("validation");  // not reached
}

// Whether the smallest pivot of random effect k's matrix in the block (in
// standard units) is one the run takes as it stands: in the factor form
// (given_rank.h) any pivot from 0 up, a row at zero written as an exact
// zero among them; else a pivot down to that of a row at zero of an
// estimation, at which a row at zero written as 0 stands (cholesky).
bool pivots_taken_as_they_stand(std::int32_t k) {
  const SmallestPivot p = smallest_pivot(model.cov, k);
  if (given_point_in_factor_form()) return p.pivot >= 0.0 || exact_zero_pivot(p.pivot, k, p.row);
  return p.pivot >= given_pivot_floor(k, p.row) || given_pivot_at_zero(p.pivot, k, p.row);
}

// The matrices of a block as the run takes them: each positive definite at
// its own order (the residual of every step of a random regression), a
// random effect's matrix that can hold rows at zero semi-definite, its rows
// at zero as a penalised series writes them (pivots_taken_as_they_stand).
// Empty when they are, else the line of the record refused (record_lines:
// the line of each record, the residual's first), what is wrong and what
// to give.
struct BlockFault {
  std::int64_t line = 0;
  std::string why, what_to_give;
  bool empty() const { return why.empty(); }
};
BlockFault matrices_not_positive_definite(const std::vector<std::int64_t>& record_lines) {
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    const std::int64_t line = record_lines.at(static_cast<std::size_t>(k));
    const std::string record = "the covariance matrix of \"" + std::string(base::trim_right(model.krandom(k))) + "\"";
    const std::string place =
        " (record " + std::to_string(k + 1) + " of the block, line " + std::to_string(line) + ")";
    const auto refused = [&](std::int32_t step, std::int32_t steps) {
      return BlockFault{line,
                        record + (steps > 1 ? " for step " + std::to_string(step) : "") + place +
                            " is not positive definite",
                        "give positive definite matrices (a row at zero as 0), as the penalised estimation writes them"};
    };
    if (k >= 1 && given_matrix_may_hold_zeros(k)) {
      if (pivots_taken_as_they_stand(k)) continue;
      const SmallestPivot p = smallest_pivot(model.cov, k);
      if (!(p.pivot > 0.0)) return refused(1, 1);
      std::ostringstream why, what;
      why << record << place << " has pivot " << p.row << " at " << p.pivot << " times its trait's variance";
      what << "the lowest pivot this run takes is that of a row at zero, " << zero_pivot(k, p.row)
           << ": give that, or 0 for a row at zero";
      return {line, why.str(), what.str()};
    }
    const std::int32_t m = model.diagon1(k) ? 1 : model.kkfit(k);
    const std::int32_t steps = k == 0 && !model.diagonal(0) ? std::max(model.rr_resteps, 1) : 1;
    std::int32_t e = 0;
    for (std::int32_t step = 1; step <= steps; ++step) {
      // Upper triangle by rows (diagonal matrices: the variances alone).
      base::Mat<double> a(std::max(m, 1), std::max(m, 1), "validation matrix");
      a.fill(0.0);
      for (std::int32_t i = 1; i <= m; ++i)
        for (std::int32_t j = i; j <= m; ++j) {
          if (model.diagonal(k) && j > i) break;
          a(i, j) = a(j, i) = model.cov(++e, k);
        }
      // Cholesky: every pivot must be positive and finite.
      bool ok = true;
      for (std::int32_t j = 1; j <= m && ok; ++j) {
        double d = a(j, j);
        for (std::int32_t l = 1; l < j; ++l) d -= a(j, l) * a(j, l);
        if (!(d > 0.0) || !std::isfinite(d)) {
          ok = false;
          break;
        }
        const double r = std::sqrt(d);
        a(j, j) = r;
        for (std::int32_t i = j + 1; i <= m; ++i) {
          double t = a(i, j);
          for (std::int32_t l = 1; l < j; ++l) t -= a(i, l) * a(j, l);
          a(i, j) = t / r;
        }
      }
      if (!ok) return refused(step, steps);
    }
  }
  return {};
}

}  // namespace validation_internal

void validation() {
  using namespace validation_internal;
  const std::string name(base::trim_right(penfiles.bendfile3));
  if (!std::filesystem::is_regular_file(name)) {
    const bool exists = std::filesystem::exists(name);
    errorlines.errl.set(1, " Validation run: Error opening \"" + name + "\": " +
                               (exists ? std::string("not a regular file") : base::system_reason(ENOENT)));
    write_errlines(1, 1, true);
    throw ProgrammedStop("validation");  // not reached
  }
  options.penalize = false;
  penalties.ptune = 0.0;
  std::int32_t ntune = 0;
  base::FreeReader in(name);
  const std::string out_name(base::trim_right(penfiles.bendfile4));
  // The lines of ValidateLogLike.dat, written whole once every block is
  // evaluated: a run that stops leaves no partial file.
  std::string results;
  while (in.next_record()) {
    // The header: the tuning factor, the penalised and unpenalised log
    // likelihoods, the scale, and the sizes of the matrix records.
    const std::int64_t head_line = in.line_number();
    const std::int32_t nmat = numbers.krand + 1;
    const int items = in.item_count();
    if (items < 3)
      header_refused(head_line, std::to_string(items) + " value(s) where a block's first line holds " +
                                    std::to_string(4 + nmat));
    if (items > 4 + nmat)
      header_refused(head_line, std::to_string(items) + " values where a block's first line holds " +
                                    std::to_string(4 + nmat) + " for this model");
    for (int i = 1; i <= items; ++i) {
      const std::optional<double> v = base::to_real(in.item_text(i));
      if (!v || !std::isfinite(*v))
        header_refused(head_line, "value " + std::to_string(i) + " \"" + std::string(in.item_text(i)) + "\" is not a number");
    }
    const double pptune = *base::to_real(in.item_text(1)), xlikepen = *base::to_real(in.item_text(2)),
                 xlike0 = *base::to_real(in.item_text(3));
    ++ntune;
    if (items > 4 && items < 4 + nmat)
      block_refused(ntune, pptune, head_line, head_line,
                    "The block's first line gives the sizes of " + std::to_string(items - 4) + " matrix records, this model has " +
                        std::to_string(nmat),
                    "give the blocks that a penalised estimation of this model wrote");
    // Record k of the block (0 the residual's) for messages.
    const auto record_named = [](std::int32_t k) {
      return "record " + std::to_string(k + 1) + " (\"" + std::string(base::trim_right(model.krandom(k))) + "\")";
    };
    if (items == 4 + nmat) {
      for (std::int32_t k = 0; k <= numbers.krand; ++k) {
        const std::optional<std::int32_t> sz = base::to_int32(in.item_text(5 + k));
        if (!sz || *sz != bestpoint_record_size(k))
          block_refused(ntune, pptune, head_line, head_line,
                        "The block was written for another model: value " + std::to_string(5 + k) + ", the size of " +
                            record_named(k) + ", is " + std::string(in.item_text(5 + k)) + ", not " +
                            std::to_string(bestpoint_record_size(k)),
                        "give the blocks that a penalised estimation of this model wrote");
      }
    }
    // The matrix records, one line each, of the sizes of this model; the
    // line of each, for the messages (blank lines may stand between).
    std::string records;
    std::vector<std::int64_t> record_lines;
    for (std::int32_t k = 0; k <= numbers.krand; ++k) {
      const std::int64_t before = record_lines.empty() ? head_line : record_lines.back();
      if (!in.next_record())
        block_refused(ntune, pptune, head_line, before,
                      "The file ends after line " + std::to_string(before) + ", inside the block: it holds " +
                          std::to_string(k) + " of the " + std::to_string(nmat) + " matrix records of this model",
                      "give each block whole: its first line, then one line per matrix record, the residual's first");
      const std::int64_t line = in.line_number();
      record_lines.push_back(line);
      if (in.item_count() != bestpoint_record_size(k))
        block_refused(ntune, pptune, head_line, line,
                      record_named(k) + " has " + std::to_string(in.item_count()) + " values where this model's has " +
                          std::to_string(bestpoint_record_size(k)),
                      "give one line per matrix record, its upper triangle by rows, as the penalised estimation of "
                      "this model writes it");
      for (int i = 1; i <= in.item_count(); ++i) {
        const std::string value = "value " + std::to_string(i) + " \"" + std::string(in.item_text(i)) + "\" of " +
                                  record_named(k);
        const std::optional<double> v = base::to_real(in.item_text(i));
        if (!v || !std::isfinite(*v))
          block_refused(ntune, pptune, head_line, line, value + " is not a number",
                        "give each value of the record as a number, as the penalised estimation writes it");
        // Larger values overflow the checks and the equations.
        if (std::fabs(*v) > 1e150)
          block_refused(ntune, pptune, head_line, line, value + " is larger than 1e150 in size",
                        "give the estimates as the penalised estimation writes them, each below 1e150 in size");
      }
      records += std::string(in.line()) + "\n";
    }
    estimates.parvec.fill(0.0);
    estimates.covvec.fill(0.0);
    model.cov.fill(0.0);
    base::FreeReader block = base::FreeReader::from_text(records, name);
    double xl = 0.0;
    try {
      readbestpoint(-15, estimates.covvec, xl, false, &block);
    } catch (const InternalFault&) {
      throw;
    } catch (const ProgrammedStop&) {
      block_refused(ntune, pptune, head_line, head_line, "Its values cannot be read");
    }
    // Each block is a point to evaluate: checked as the starting values
    // of a run are, and never evaluated at matrices the parameters would
    // have to alter.
    if (const BlockFault fault = matrices_not_positive_definite(record_lines); !fault.empty())
      block_refused(ntune, pptune, head_line, fault.line, fault.why, fault.what_to_give);
    covs2parvec(false, false, chosen_maximiser(), true, false, any_parameter_at_zero());
    double m2 = 0.0, xlvalid = 0.0;
    loglike(estimates.parvec, estimates.nparm, m2, xlvalid, -2);
    if (!(m2 < 1e35))
      block_refused(ntune, pptune, head_line, head_line,
                    "the log likelihood cannot be evaluated at its matrices (an invalid point)",
                    "give the penalised estimates of this model");
    // The factor in f10.3, or with more digits where those do not hold it.
    std::string number = base::format_of("(i4)")(ntune);
    number.pop_back();
    const std::string line =
        number + tuning_factor_field(pptune, 10, 3) + base::format_of("(3f20.4)")(xlvalid, xlikepen, xlike0);
    results += line;
    std::cout << line;
  }
  if (ntune == 0) {
    errorlines.errl.set(1, " Validation run: \"" + name + "\" holds no block of estimates");
    errorlines.errl.set(2, " ... give the file that a penalised estimation of this model wrote");
    write_errlines(1, 2, true);
    throw ProgrammedStop("validation");  // not reached
  }
  {
    base::TextOutFile out(out_name);
    out << results;
    out.commit();
  }
  tarsildone();
}

}  // namespace tarsil
