// The best point: the log likelihood and the covariance matrices that a
// maximiser, the final output or a later run starts from, written to and
// read from a small text file.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "units/data_scale.h"
#include "units/run_units.h"
#include "linalg/qjroutines.h"
#include "services/ending_signal.h"
#include "services/trzroutines.h"
#include "services/tuning_factor.h"
#include "state/bestpoint_reads.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geninverse.h"
#include "state/hhinverse.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/penalties.h"
#include "state/residualvars.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace writebestpoint_internal {

// Number of values of matrix k on file and in model.cov.
std::int32_t record_size(std::int32_t k) { return stored_matrix_size(k); }

// Matrix k of the point x into column k of covs, its parameters taken
// after the first offset (advanced past them).
void get_cov(base::Vec<double>& x, std::int32_t k, std::int32_t& offset, base::Mat<double>& covs) {
  const std::int32_t q = model.diagon1(k) ? 1 : model.kkfit(k);
  const std::int32_t mfit = numbers.mfit;
  base::Mat<double> h(mfit, mfit, "best point factor");
  base::Mat<double> v(mfit, mfit, "best point matrix");
  bool bad = false;
  std::int32_t c = 0;
  auto take = [&] {
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        if (model.diagonal(k) && j > i) break;
        covs(++c, k) = v(j, i);
      }
  };
  if (k > 0 || model.rr_resteps < 2) {
    parvec2covs(x, k, offset, mfit, h, bad);
    const std::string& word = estimates.para_form(k);
    if (base::same_text(word, "Original") || base::same_text(word, "CanonDec")) {
      v = h;
    } else {
      for (std::int32_t i = 1; i <= mfit; ++i)
        for (std::int32_t j = 1; j <= mfit; ++j) {
          double sum = 0.0;
          for (std::int32_t m = 1; m <= mfit; ++m) sum += h(j, m) * h(i, m);
          v(j, i) = sum;
        }
    }
    take();
    return;
  }
  for (estimates.mestep = 1; estimates.mestep <= model.rr_resteps; ++estimates.mestep) {
    parvec2covs(x, 0, offset, mfit, h, bad);
    chol2resvar(mfit, h);
    v = h;
    take();
  }
}

// The rows at zero of the point x as exact zeros in covs (point_matrices'
// layout): the diagonal parameter of a column held at zero of a matrix that
// can lower its rank is the pivot a row at zero stands at in the
// equations, its column of the factor 0 below it, so that the pivot is the
// whole of its part of the row's diagonal element.
void rows_at_zero_exact(const base::Vec<double>& x, base::Mat<double>& covs) {
  const auto& e = estimates;
  for (std::int32_t p = 1; p <= e.nparm; ++p) {
    const std::int32_t k = e.iparnos(1, p);
    if (k < 1 || e.iparnos(2, p) != e.iparnos(3, p) || !parameter_at_zero(p) || !matrix_may_lower_rank(k)) continue;
    const bool logs = e.parlogs.allocated() && e.parlogs(p);
    const double pivot = logs ? std::exp(2.0 * x(p)) : x(p) * x(p);
    const std::int32_t row = parameter_row(p);
    if (!(pivot < zero_pivot_threshold(k, row))) continue;
    const std::int32_t place = model.diagonal(k) ? row : ihmii(row, model.kkfit(k));
    covs(place, k) = model.diagonal(k) ? 0.0 : std::max(0.0, covs(place, k) - pivot);
  }
}

// The file the selector names; empty for none.
std::string file_name(std::int32_t selector) {
  const std::string base(base::trim_right(filenames.bestfile));
  if (selector == 0) return base;
  if (selector == -1) return std::string(base::trim_right(filenames.loglikefile));
  if (selector == -2) return std::string(base::trim_right(filenames.partbestfile));
  if (selector >= 1 && selector <= 9) return base + "00" + std::to_string(selector);
  if (selector >= 10 && selector <= 99) return base + "0" + std::to_string(selector);
  if (selector >= 100 && selector <= 999) return base + std::to_string(selector);
  return {};
}

// The key of the data of this run: the records the analysis uses (the
// number and values of the records of the first scan that no pass skips,
// in their order, which groups the records of an individual; the same
// whether they are read from the file or held in memory), the pedigree
// file as it was given (the set of its records, in any order, before any
// reduction or pruning, which change the number of equations and not log
// L) and the file of each general inverse with its codes and of the
// single-step additions (their contents, in any order). The same in every
// run of the analysis, whatever its run options (those that change log L
// are in the model key). Nothing before the data are scanned, and in runs
// that scan none (pooling, --best, --sample).
std::optional<std::uint64_t> data_key() {
  if (datafile.scanned_records <= 0) return std::nullopt;
  base::Checksum h(datafile.scanned_checksum);
  h.add(datafile.scanned_records);
  h.add(static_cast<std::int32_t>(options.pedigrees));
  if (options.pedigrees) h.add(pedigreelist.pedfile_sum);
  const base::Vec<std::uint64_t>& files = geninverse.ginsum;
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    h.add(files.allocated() && k >= files.lbound() && k <= files.ubound() ? files(k) : std::uint64_t{0});
  return h.value();
}

std::string hex16(std::uint64_t v) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(v));
  return hex;
}

// The identity of this run's analysis after the fields of record 1: the
// number of records used, then the key of the model (model.model_key)
// after the word "model" and the key of the data (data_key) after the word
// "data", each as 16 hexadecimal digits. Empty in a run that scanned no
// data.
std::string data_identity() {
  const std::optional<std::uint64_t> data = data_key();
  if (!data || model.model_key == 0) return {};
  std::string s = base::format_of("(i12)")(datafile.scanned_records);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s + "  model " + hex16(model.model_key) + "  data " + hex16(*data);
}

// The form of record 1 of this run: penalised, lambda or plain.
BestPointForm own_form() {
  if (options.penalize) return BestPointForm::penalised;
  return hhinverse.hlambda >= 0.0 ? BestPointForm::lambda : BestPointForm::plain;
}

// The fields of record 1 before the identity: 3 (plain), 5 (lambda) or 6
// (penalised).
int leading_items() {
  switch (own_form()) {
    case BestPointForm::penalised:
      return 6;
    case BestPointForm::lambda:
      return 5;
    default:
      return 3;
  }
}

std::string first_record() {
  std::string line;
  if (options.penalize) {
    // The factor in f10.3, or with more digits where those do not hold it.
    line = base::format_of("(g20.10,i6)")(estimates.xbest, estimates.nparm);
    line.pop_back();
    line += tuning_factor_field(penalties.ptune, 10, 3) +
            base::format_of("(i16,2g20.10)")(mmequations.neqns, estimates.xbest00, estimates.xbest00 - estimates.xbest);
  } else if (hhinverse.hlambda >= 0.0)
    line = base::format_of("(g20.10,i6,i16,f12.6,a)")(estimates.xbest, estimates.nparm,
                                                      mmequations.neqns, hhinverse.hlambda,
                                                      "  h_lambda");
  else
    line = base::format_of("(g20.10,i6,i16)")(estimates.xbest, estimates.nparm, mmequations.neqns);
  const std::string identity = data_identity();
  if (identity.empty()) return line;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // The units the run took from its records follow the identity: a run
  // that reads no records takes the point in them (units/run_units.h).
  return line + identity + stored_units_text() + "\n";
}

// Whether the file name holds the point of text already (the same
// matrices, model, data and units: every character but those of the log L
// that opens record 1) at a log L within the rounding of an evaluation of
// that point of logl (1e-7 of it, the bound within which a continuation
// believes the file's log L), as another run wrote it (not the text own
// this run wrote last). An evaluation
// of the same point again, in the equations of the inverses with rows at
// zero at their stored pivot, rounds up to some 1e-6 from the log L the
// run that stored the point stated for it (by the line through the
// working pivots: get_estimates.cpp, logl_of_stored_rows); the file keeps
// that log L.
bool same_point_in_file(const std::string& name, const std::string& text, double logl, const std::string& own) {
  // (Only a regular file of about the text's size: the log L of line 1
  // takes a field of fixed width.)
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) return false;
  const std::uintmax_t size = std::filesystem::file_size(name, ec);
  if (ec || size > text.size() + 64 || size + 64 < text.size()) return false;
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file == own) return false;
  // The log L is the first field of record 1.
  const auto after_logl = [](const std::string& t) -> std::size_t {
    std::size_t k = t.find_first_not_of(' ');
    if (k == std::string::npos) return std::string::npos;
    k = t.find_first_of(" \n", k);
    return k;
  };
  const std::size_t kf = after_logl(file), kt = after_logl(text);
  if (kf == std::string::npos || kt == std::string::npos || file.compare(kf, std::string::npos, text, kt) != 0)
    return false;
  double stated = 0.0;
  try {
    stated = std::stod(file.substr(0, kf));
  } catch (const std::exception&) {
    return false;
  }
  return std::isfinite(stated) && std::fabs(stated - logl) <= 1e-7 * std::max(1.0, std::fabs(logl));
}

// A log L below the kept one by more than the rounding of record 1 (ten
// significant digits) and of an evaluation at the same point.
bool below_kept(double logl) {
  const double rounding = bestpoint_reads.kept_exact ? 1e-12 : 1e-9;
  return logl < bestpoint_reads.kept_logl - rounding * std::max(1.0, std::fabs(bestpoint_reads.kept_logl));
}

}  // namespace writebestpoint_internal

void point_matrices(base::Vec<double>& x, base::Mat<double>& covs) {
  if (!covs.allocated() || covs.lbound(1) != model.cov.lbound(1) || covs.ubound(1) != model.cov.ubound(1) ||
      covs.ubound(2) != numbers.krand) {
    covs.deallocate();
    covs.allocate(model.cov.lbound(1), model.cov.ubound(1), 0, numbers.krand);
  }
  covs.fill(0.0);
  std::int32_t offset = 0;
  // The residual matrix of one step is read at step 1 (its pivot order),
  // whatever step a loop of the caller left in estimates.mestep.
  if (model.rr_resteps < 2) estimates.mestep = 1;
  writebestpoint_internal::get_cov(x, 0, offset, covs);
  offset = estimates.nrparm;
  estimates.mestep = 1;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (k == residualvars.krndpeq) {
      std::int32_t peq_offset = estimates.nrparm1;
      writebestpoint_internal::get_cov(x, k, peq_offset, covs);
    } else {
      writebestpoint_internal::get_cov(x, k, offset, covs);
    }
  }
}

std::int32_t weight_trait_row(std::int32_t k, std::int32_t q, bool second) {
  if (k == 0) return q;
  for (std::int32_t j = 1; j <= numbers.nrand(q); ++j) {
    if (!second && model.nranno(j, q) == k) return model.iqrun(q, j);
    if (second && model.nranno(j, q) == 0 && model.nranno2.allocated() && model.nranno2(j, q) == k)
      return model.add_sigam(j, q) + model.iqrun(q, j);
  }
  // A penalised spline's matrix: one row for each of its traits, in the
  // order of the traits.
  const bool spline = !second && model.semiprnd.allocated() && k >= model.semiprnd.lbound() &&
                      k <= model.semiprnd.ubound() && model.semiprnd(k) != 0;
  if (spline)
    for (std::int32_t n = 1; n <= model.nnq(k); ++n)
      if (model.kqrun(n, k) == q) return n;
  return 0;
}

double weight_variance(std::int32_t k, std::int32_t q, bool second) {
  const std::int32_t row = weight_trait_row(k, q, second);
  const std::int32_t n = model.kkfit(k);
  if (row < 1 || row > n) return std::nan("");
  const base::Mat<double>& point = weightedanal.point_cov;
  const bool formed = point.allocated() && k <= point.ubound(2);
  // (A diagonal matrix holds its variances by row.)
  const std::int32_t place = model.diagonal.allocated() && model.diagonal(k) ? row : ihmii(row, n);
  return (formed ? point : model.cov)(place, k);
}

bool better_best_point(double logl, bool left_out) {
  const bool none = !(estimates.xbest > -1e35);  // -1e36 or -5e35: no point yet
  const bool best_left_out = estimates.xbest == estimates.xbest_left_out;
  if (left_out) return none || (best_left_out && logl > estimates.xbest);
  return best_left_out || logl > estimates.xbest;
}

void writebestpoint(std::int32_t selector, std::int32_t copy_unit, std::ostream* copy_file) {
  if (selector >= 1000) return;
  const std::string name = writebestpoint_internal::file_name(selector);
  if (name.empty()) return;
  if (selector == -2) mmequations.neqns = 0;
  if (copy_unit != 0 && copy_file == nullptr)
    internal_fault("writebestpoint: no open file for unit " +
                   std::to_string(copy_unit < 0 ? -copy_unit : copy_unit));

  // The matrices of the best point, rebuilt before anything is written:
  // as the run holds them, and with their rows at zero exactly at zero (the
  // file's).
  base::Mat<double> held("best point matrices");
  point_matrices(estimates.parbest, held);
  base::Mat<double> covs = held;
  writebestpoint_internal::rows_at_zero_exact(estimates.parbest, covs);

  std::string text = writebestpoint_internal::first_record();
  std::string held_text = text;
  if (copy_unit > 0) *copy_file << base::list_line(estimates.xbest, estimates.nparm);
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    const std::int32_t n = writebestpoint_internal::record_size(k);
    // The file holds the matrices in the units of the traits.
    std::vector<double> values(covs.ptr(1, k), covs.ptr(1, k) + n);
    matrix_to_user(values, k);
    const std::string record = base::list_line(std::span<const double>(values));
    text += record;
    if (copy_unit != 0) *copy_file << record;
    std::vector<double> own(held.ptr(1, k), held.ptr(1, k) + n);
    matrix_to_user(own, k);
    held_text += base::list_line(std::span<const double>(own));
  }
  // The file that holds this point with rows at zero already, as another
  // run stated it, keeps the log L stated for it (same_point_in_file); a
  // point the run wrote itself is written again at the log L the run gives
  // it (the line through the working pivots after a direct evaluation).
  const bool keep_file = selector == 0 && any_parameter_at_zero() &&
                         writebestpoint_internal::same_point_in_file(name, text, estimates.xbest,
                                                                     bestpoint_reads.written_text);
  if (selector == 0 && !keep_file) {
    bestpoint_reads.written_text = text;
    bestpoint_reads.written_logl = estimates.xbest;
    bestpoint_reads.written_point = held_text;
  }
  // While the run's best point is below the better point of this model and
  // data that BestPoint held when the estimation began, the file keeps that
  // point (said once) and the run's point is held here, where the run reads
  // it back; from the first point that reaches it on, the file is the run's.
  if (selector == 0 && bestpoint_reads.kept_logl > -1e36 && writebestpoint_internal::below_kept(estimates.xbest)) {
    bestpoint_reads.own_point = text;
    if (!bestpoint_reads.kept_said)
      ScreenAndLog() << base::list_line("\"" + name + "\" holds a better point of this model and data, log L =",
                                        bestpoint_reads.kept_logl, ": kept");
    bestpoint_reads.kept_said = true;
  } else {
    if (selector == 0) {
      bestpoint_reads.kept_logl = -1e36;
      bestpoint_reads.kept_exact = false;
      bestpoint_reads.own_point.clear();
    }
    if (!keep_file) {
      // Written under a temporary name and renamed into place, so that an
      // interrupted run never leaves a torn file; a file that cannot be
      // written stops the run, naming it.
      base::TextOutFile out(name);
      out << text;
      out.commit();
    }
  }
  // What a run ended by a signal says of the file.
  if (selector == 0)
    set_ending_note(bestpoint_note(name, estimates.xbest, bestpoint_reads.kept_logl > -1e36, bestpoint_reads.kept_logl));
  // The run goes on with the matrices as it holds them.
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    for (auto e = model.cov.lbound(1); e <= model.cov.ubound(1); ++e) model.cov(e, k) = held(e, k);
}

namespace readbestpoint_internal {

// Status codes of a failed read.
constexpr std::int32_t end_of_file = -1;
constexpr std::int32_t not_a_number = 1;
constexpr std::int32_t too_many = 2;

// The items of a line of numbers.
int items_on(std::string_view line) {
  int n = 0;
  bool in_item = false;
  for (const char c : line) {
    const bool sep = c == ' ' || c == ',' || c == '\t' || c == '\r';
    if (!sep && !in_item) ++n;
    in_item = !sep;
  }
  return n;
}

// The matrix of record k in messages.
std::string matrix_label(std::int32_t k) {
  if (k == 0) return "the residual covariance matrix";
  if (!model.krandom.allocated() || k < model.krandom.lbound() || k > model.krandom.ubound())
    return "covariance matrix " + std::to_string(k);
  return "the covariance matrix of \"" + std::string(base::trim_right(model.krandom(k))) + "\"";
}

// Where the read failed, for the messages (bestpoint_reads.failure_place):
// the file, its line and what was found there.
void note_failure(const base::FreeReader& in, std::int32_t code, const std::string& item, const char* wanted) {
  bestpoint_reads.failure_place = "File \"" + in.name() + "\", line " + std::to_string(in.line_number()) + ": ";
  if (code == end_of_file)
    bestpoint_reads.failure_place += "the file ends before all values were read";
  else
    bestpoint_reads.failure_place += "\"" + item + "\" is not " + wanted;
}

// The next value as a real; 0 status when read.
std::int32_t next_real(base::FreeReader& in, double& x) {
  std::string item;
  if (!in.try_read_text(item)) {
    note_failure(in, end_of_file, item, "a number");
    return end_of_file;
  }
  auto v = base::to_real(item);
  if (!v) {
    note_failure(in, not_a_number, item, "a number");
    return not_a_number;
  }
  x = *v;
  return 0;
}

std::int32_t next_int(base::FreeReader& in, std::int32_t& x) {
  std::string item;
  if (!in.try_read_text(item)) {
    note_failure(in, end_of_file, item, "a whole number");
    return end_of_file;
  }
  auto v = base::to_int32(item);
  if (!v) {
    note_failure(in, not_a_number, item, "a whole number");
    return not_a_number;
  }
  x = *v;
  return 0;
}

template <class... A>
void put_line(std::int32_t i, const A&... items) {
  errorlines.errl.set(i, base::list_line(items...));
}

// The run option that starts from the best point of an earlier run.
const char* starting_option() {
  return options.aisample_only ? "--sample" : options.bestonly ? "--best" : "-c";
}

std::string needs_line() {
  std::string line = std::string(" ... ") + starting_option() + " needs BestPoint from previous run";
  if (!options.aisample_only && !options.bestonly) line += ": run without -c to start from the parameter file";
  return line;
}

// The failure lines; a run that reports the best point (--best), samples
// around it (--sample) or continues from it (-c) cannot go on without it
// and stops, naming the file and the line.
void report_failure(std::int32_t code, std::int32_t irand, bool needed, bool missing) {
  if (needed && (missing || !bestpoint_reads.failure_place.empty())) {
    errorlines.errl.put(1, bestpoint_reads.failure_place);
    errorlines.errl.put(2, needs_line());
    write_errlines(1, 2, true);
  }
  put_line(1, "Encountered some sort of error in reading \"BestPoint\"");
  put_line(2, " ... error code ", code, "  random effect", irand);
  const std::int32_t n = bestpoint_reads.failure_place.empty() ? 3 : 4;
  if (!bestpoint_reads.failure_place.empty()) put_line(4, bestpoint_reads.failure_place);
  if (needed) {
    errorlines.errl.put(3, needs_line());
    write_errlines(1, n, true);
  }
  put_line(3, " ... all input from this file ignored ");
  write_errlines(1, n, false);
}

// The log L of the point of a best-point text read by this run: the
// value to the last bit where the text is the one the run gave the file
// last (its first field holds ten digits of it), the value read otherwise.
double own_logl(const std::string& text, double read) {
  const BestpointReadsBlock& b = bestpoint_reads;
  return !b.written_text.empty() && text == b.written_text ? b.written_logl : read;
}

// The whole text of a file; empty when it cannot be read.
std::string file_text(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace readbestpoint_internal

std::int32_t bestpoint_record_size(std::int32_t k) {
  const std::int32_t q = model.kkfit(k);
  if (model.diagonal(k) && model.diagon1(k)) return 1;
  if (model.diagonal(k)) return q;
  if (k >= 1) return q * (q + 1) / 2;
  return q * (q + 1) / 2 * model.rr_resteps;
}

std::optional<base::Mat<double>> stored_point_matrices() {
  const std::string name(base::trim_right(filenames.bestfile));
  std::error_code ec;
  if (name.empty() || !std::filesystem::is_regular_file(name, ec)) return std::nullopt;
  const std::string failure = bestpoint_reads.failure_place;
  std::int32_t rows = 1;
  for (std::int32_t k = 0; k <= numbers.krand; ++k) rows = std::max(rows, bestpoint_record_size(k));
  base::Mat<double> covs(1, rows, 0, numbers.krand, "matrices of the stored point");
  covs.fill(0.0);
  base::FreeReader in(name);
  double logl = 0.0;
  std::int32_t count = 0;
  std::int32_t code = readbestpoint_internal::next_real(in, logl);
  if (code == 0) code = readbestpoint_internal::next_int(in, count);
  if (code == 0) in.skip_line();
  for (std::int32_t k = 0; k <= numbers.krand && code == 0; ++k) {
    const std::int32_t n = bestpoint_record_size(k);
    for (std::int32_t e = 1; e <= n && code == 0; ++e) code = readbestpoint_internal::next_real(in, covs(e, k));
    if (code == 0) {
      in.skip_line();
      matrix_to_standard(std::span<double>(covs.ptr(1, k), static_cast<std::size_t>(n)), k);
    }
  }
  bestpoint_reads.failure_place = failure;
  if (code != 0) return std::nullopt;
  return covs;
}

bool starting_values_from_bestpoint() { return bestpoint_reads.starting_values_read; }

bool starting_values_reached_in_run() { return bestpoint_reads.starting_values_reached; }

std::string starting_point_named() {
  if (starting_values_reached_in_run()) return "the point this run reached";
  return "the point of \"" + std::string(base::trim_right(filenames.bestfile)) + "\"";
}

std::string starting_values_place(std::int32_t k) {
  const auto& lines = bestpoint_reads.record_lines;
  if (starting_values_from_bestpoint()) {
    if (k < 0 || static_cast<std::size_t>(k) >= lines.size()) return {};
    return "\"" + std::string(base::trim_right(filenames.bestfile)) + "\", line " +
           std::to_string(lines[static_cast<std::size_t>(k)]);
  }
  const auto& place = model.cov_place;
  if (!place.allocated() || k < place.lbound() || k > place.ubound()) return {};
  return place(k);
}

namespace readbestpoint_internal {

// The first record of an open best-point file: its form, and the identity
// of its analysis after the fields of that form.
struct StoredHead {
  BestPointForm form = BestPointForm::unknown;
  bool named = false;  // the number of records and the keys of the model and data follow
  std::string records, model, data;
  std::string malformed;  // what departs from the layout written, if anything
};

// Whether a word is a key as the writer gives it: 16 hexadecimal digits.
bool is_key(std::string_view w) {
  if (w.size() != 16) return false;
  for (char ch : w)
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

// The items of line 1 before the units of the traits (all of them in a
// file of an earlier version, which keeps none).
int items_before_units(const base::FreeReader& in) {
  for (int i = 1; i <= in.item_count(); ++i)
    if (in.item_text(i) == units_word) return i - 1;
  return in.item_count();
}

// The texts after the word of the units; none when the line has no units.
std::optional<std::vector<std::string_view>> unit_items(const base::FreeReader& in) {
  const int n = items_before_units(in);
  if (n == in.item_count()) return std::nullopt;
  std::vector<std::string_view> items;
  for (int i = n + 2; i <= in.item_count(); ++i) items.push_back(in.item_text(i));
  return items;
}

// What is wrong with the units of line 1; empty when there are none or
// they are one number above 0 per trait.
std::string units_fault(const base::FreeReader& in) {
  const std::optional<std::vector<std::string_view>> items = unit_items(in);
  std::string fault;
  if (items) (void)units_of_items(*items, numbers.nq, fault);
  return fault;
}

// What departs from the layout of line 1 that writebestpoint gives: the
// fields of its form, the number of records, "model" and its key, "data"
// and its key, then "units" and the unit of each trait (a file of an
// earlier version ends with the key of the data). Empty when the line has
// that layout (or is of a form without the identity, which says no
// analysis).
std::string head_fault(const base::FreeReader& in) {
  if (std::string units = units_fault(in); !units.empty()) return units;
  const int n = items_before_units(in);
  int model_at = 0, data_at = 0;
  for (int i = 1; i <= n; ++i) {
    if (in.item_text(i) == "model" && model_at == 0) model_at = i;
    if (in.item_text(i) == "data" && data_at == 0) data_at = i;
  }
  if (model_at == 0 && data_at == 0) return {};
  const auto quoted = [](std::string_view w) { return "\"" + std::string(w) + "\""; };
  if (model_at > 0 && data_at != model_at + 2)
    return "the word \"model\" and its key are not followed by the word \"data\" and its key";
  if (data_at + 1 > n) return "no key after the word \"data\"";
  if (n > data_at + 1)
    return "a word after the key of the data, " + quoted(in.item_text(data_at + 2)) +
           " (the line ends with that key, or the word \"" + std::string(units_word) +
           "\" and the units of the traits)";
  if (model_at > 0 && !is_key(in.item_text(model_at + 1)))
    return "the key of the model, " + quoted(in.item_text(model_at + 1)) + ", is not 16 hexadecimal digits";
  if (!is_key(in.item_text(data_at + 1)))
    return "the key of the data, " + quoted(in.item_text(data_at + 1)) + ", is not 16 hexadecimal digits";
  // The numbers before the identity: those of the form of the line (log L,
  // parameters and equations; a penalised estimation's tuning factor before
  // the equations and its log L without the penalty after them, with one
  // more; the lambda of a single-step analysis and its word), then the
  // number of records.
  const int records_at = model_at > 0 ? model_at - 1 : data_at - 1;
  const int lead = records_at - 1;
  if (lead != 3 && lead != 5 && lead != 6)
    return std::to_string(std::max(lead, 0)) +
           " numbers before the number of records, where the program writes 3 (5 in a single-step analysis, 6 in a "
           "penalised estimation)";
  const int equations_at = lead == 6 ? 4 : 3;
  const std::pair<int, const char*> counts[] = {{2, "the number of parameters"},
                                                {equations_at, "the number of equations"},
                                                {records_at, "the number of records"}};
  for (const auto& [at, what] : counts) {
    const std::optional<std::int64_t> v = base::to_int64(in.item_text(at));
    if (!v || *v < 0) return std::string(what) + ", " + quoted(in.item_text(at)) + ", is not a whole number";
  }
  if (!base::to_real(in.item_text(1))) return "the log L, " + quoted(in.item_text(1)) + ", is not a number";
  return {};
}

StoredHead stored_head(const base::FreeReader& in) {
  StoredHead h;
  const int n = items_before_units(in);
  h.malformed = head_fault(in);
  int lead = n;
  if (n >= 5 && in.item_text(n - 3) == "model" && in.item_text(n - 1) == "data") {
    h.named = true;
    h.records = std::string(in.item_text(n - 4));
    h.model = std::string(in.item_text(n - 2));
    h.data = std::string(in.item_text(n));
    lead = n - 5;
  } else if (n >= 3 && in.item_text(n - 1) == "data") {
    lead = n - 3;  // an older version's identity, of the data only
  }
  if (lead == 3)
    h.form = BestPointForm::plain;
  else if (lead == 5 && in.item_text(5) == "h_lambda")
    h.form = BestPointForm::lambda;
  else if (lead == 6)
    h.form = BestPointForm::penalised;
  return h;
}

// The log L, tuning factor and lambda of the first record, as it gives them.
std::string head_numbers(const base::FreeReader& in, const StoredHead& h) {
  const std::string logl(in.item_text(1));
  switch (h.form) {
    case BestPointForm::penalised:
      return "tuning factor " + std::string(in.item_text(3)) + ", penalised log L = " + logl;
    case BestPointForm::lambda:
      return "single-step lambda " + std::string(in.item_text(4)) + ", log L = " + logl;
    default:
      return "log L = " + logl;
  }
}

// Whether the form of record 1 and its tuning factor or lambda are those
// of this run; the tuning factor only where the data are compared (a run
// that reports a penalised point is given no factor).
bool same_estimation(const base::FreeReader& in, const StoredHead& h, bool with_data) {
  if (h.form != writebestpoint_internal::own_form()) return false;
  if (h.form == BestPointForm::penalised && with_data) {
    // Before the estimations begin the run's factor is the first of its
    // list, the estimation that starts from the file.
    double own = penalties.ptune;
    if (own < 0.0 && penalties.ptvec.allocated() && penalties.ptvec.ubound() >= 1) own = penalties.ptvec(1);
    return same_tuning_factor_as_written(in.item_text(3), own);
  }
  if (h.form == BestPointForm::lambda) {
    const std::optional<double> lambda = base::to_real(in.item_text(4));
    return lambda && std::fabs(*lambda - hhinverse.hlambda) <= 1e-6;
  }
  return true;
}

// How the point of an open best-point file, at its first record, compares
// with this run's analysis.
StoredBestPoint match_of(const base::FreeReader& in) {
  using writebestpoint_internal::hex16;
  StoredBestPoint r;
  const StoredHead h = stored_head(in);
  r.malformed = h.malformed;
  r.numbers = head_numbers(in, h);
  const std::optional<std::uint64_t> own_data = writebestpoint_internal::data_key();
  if (!h.named || h.form == BestPointForm::unknown || model.model_key == 0) {
    r.match = BestPointMatch::unnamed;
    r.holds = "a point that does not say which analysis it belongs to";
  } else if (h.model != hex16(model.model_key)) {
    r.match = BestPointMatch::other_model;
    r.holds = "a point of another model";
  } else if (own_data && (h.data != hex16(*own_data) || base::to_int64(h.records) != datafile.scanned_records)) {
    r.match = BestPointMatch::other_data;
    r.holds = "a point of this model on other data";
    r.numbers = "other records used, or another pedigree or relationship matrix; " + r.numbers;
  } else if (!same_estimation(in, h, own_data.has_value())) {
    r.match = BestPointMatch::other_estimation;
    r.holds = std::string("a point of this model") + (own_data ? " and data" : "") +
              (h.form == BestPointForm::penalised ? " from a penalised estimation"
               : h.form == BestPointForm::lambda  ? " from a single-step analysis with another lambda"
                                                  : " from an estimation without penalty");
  } else {
    r.match = BestPointMatch::same;
    r.holds = "the point of this analysis";
  }
  return r;
}

// A line 1 that is not as written cannot say which analysis its point is
// of: the run stops, naming the file, the line and what is wrong.
void refuse_malformed_head(const StoredBestPoint& stored) {
  if (stored.malformed.empty()) return;
  MessageBuffer& errl = errorlines.errl;
  const std::string name = "\"" + std::string(base::trim_right(filenames.bestfile)) + "\"";
  errl.put(1, "File " + name + ", line 1: " + stored.malformed);
  errl.put(2, " ... line 1 is written as: log L, the numbers of parameters, equations and records, then");
  errl.put(3, " ... \"model\" and its key and \"data\" and its key: give the file as the estimation wrote it,");
  errl.put(4, std::string(" ... or run without ") + starting_option() + " to start from the parameter file");
  write_errlines(1, 4, true);
}

// The form of the first record of the file BestPoint.
BestPointForm stored_form() {
  const std::string name(base::trim_right(filenames.bestfile));
  std::error_code ec;
  if (name.empty() || !std::filesystem::is_regular_file(name, ec)) return BestPointForm::unknown;
  base::FreeReader in(name);
  if (!in.next_record()) return BestPointForm::unknown;
  return stored_head(in).form;
}

// The rows at zero of the random effects' matrices of model.cov as read
// (standard units): BestPoint keeps such a row as an exact zero (its pivot
// within the rounding of the printed digits of 0, on either side:
// exact_zero_pivot), and the equations hold it at the pivot of a row at
// zero (pivot_limit.h), at which the estimation evaluated the log L it
// stored. Each matrix fitted at its order, not held, is factorised largest
// remaining variance first; a pivot at zero goes up to that pivot, on its
// row's diagonal. A file of an earlier version, its rows at zero stored at
// that pivot, and a pivot held at a limit given with --pivot are read as
// they stand. True where any was.
bool rows_at_zero_at_their_pivot() {
  bool any = false;
  const auto& held = fixparameters.fixedrand;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (model.diagon1(k) || model.krfit(k) != model.kkfit(k)) continue;
    if (held.allocated() && k >= held.lbound() && k <= held.ubound() && held(k)) continue;
    const std::int32_t q = model.kkfit(k);
    // A permanent environment carried with the residuals whose layout has
    // gaps (a trait never recorded twice) holds no rows at zero.
    const auto& mx = numbers.mxobs;
    bool gaps = false;
    for (std::int32_t t = 1; t <= q && k == residualvars.krndpeq; ++t)
      gaps = gaps || !mx.allocated() || t < mx.lbound() || t > mx.ubound() || mx(t) < 2;
    if (gaps) continue;
    const bool diagonal = model.diagonal(k);
    auto place = [&](std::int32_t i, std::int32_t j) { return diagonal ? i : ihmssf(std::min(i, j), std::max(i, j), q); };
    std::vector<double> g(static_cast<std::size_t>(q * q), 0.0);
    auto gg = [&](std::int32_t i, std::int32_t j) -> double& { return g[static_cast<std::size_t>((j - 1) * q + i - 1)]; };
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = 1; j <= q; ++j)
        if (!diagonal || i == j) gg(i, j) = model.cov(place(i, j), k);
    std::vector<bool> done(static_cast<std::size_t>(q + 1), false);
    for (std::int32_t step = 1; step <= q; ++step) {
      std::int32_t r = 0;
      for (std::int32_t i = 1; i <= q; ++i)
        if (!done[static_cast<std::size_t>(i)] && (r == 0 || gg(i, i) > gg(r, r))) r = i;
      done[static_cast<std::size_t>(r)] = true;
      double pivot = gg(r, r);
      if (exact_zero_pivot(pivot, k, r)) {
        const double up = zero_pivot(k, r) - pivot;
        model.cov(place(r, r), k) += up;
        gg(r, r) += up;
        pivot = gg(r, r);
        any = true;
      }
      if (!(pivot > 0.0)) break;  // no factor to go on with: the conversion decides
      for (std::int32_t i = 1; i <= q; ++i)
        for (std::int32_t j = 1; j <= q; ++j)
          if (!done[static_cast<std::size_t>(i)] && !done[static_cast<std::size_t>(j)]) gg(i, j) -= gg(i, r) * gg(r, j) / pivot;
    }
  }
  return any;
}

// For a report of the point as written (--best): the rows of the random
// effects' matrices of model.cov as read (standard units) that a file of
// an earlier version stored at the pivot of a row at zero (within the
// rounding of its printed digits, given_pivot_at_zero) go to exactly 0, as
// a continuation reads them: each matrix that can hold rows at zero is
// factorised largest remaining variance first, such a pivot's column of
// the factor is set to 0, and the matrix is formed again from the factor.
// A matrix with a pivot below zero beyond rounding is left as it stands
// (the conversion decides). True where any row went to 0.
bool stored_rows_at_zero_to_zero() {
  bool any = false;
  const auto& held = fixparameters.fixedrand;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (!given_matrix_may_hold_zeros(k) || model.diagon1(k)) continue;
    if (held.allocated() && k >= held.lbound() && k <= held.ubound() && held(k)) continue;
    const std::int32_t q = model.kkfit(k);
    if (model.diagonal(k)) {
      for (std::int32_t i = 1; i <= q; ++i) {
        const double v = model.cov(i, k);
        if (!exact_zero_pivot(v, k, i) && given_pivot_at_zero(v, k, i)) {
          model.cov(i, k) = 0.0;
          any = true;
        }
      }
      continue;
    }
    const auto n = static_cast<std::size_t>(q);
    std::vector<double> g(n * n, 0.0), l(n * n, 0.0);
    auto gg = [&](std::int32_t i, std::int32_t j) -> double& { return g[static_cast<std::size_t>((j - 1) * q + i - 1)]; };
    auto ll = [&](std::int32_t i, std::int32_t j) -> double& { return l[static_cast<std::size_t>((j - 1) * q + i - 1)]; };
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = 1; j <= q; ++j) gg(i, j) = model.cov(ihmssf(std::min(i, j), std::max(i, j), q), k);
    std::vector<bool> done(n + 1, false);
    bool changed = false, sound = true;
    for (std::int32_t step = 1; step <= q && sound; ++step) {
      std::int32_t r = 0;
      for (std::int32_t i = 1; i <= q; ++i)
        if (!done[static_cast<std::size_t>(i)] && (r == 0 || gg(i, i) > gg(r, r))) r = i;
      done[static_cast<std::size_t>(r)] = true;
      const double pivot = gg(r, r);
      if (exact_zero_pivot(pivot, k, r)) continue;  // a zero column as written
      if (given_pivot_at_zero(pivot, k, r)) {
        changed = true;
        continue;
      }
      if (!(pivot > 0.0)) {
        sound = false;
        break;
      }
      const double root = std::sqrt(pivot);
      for (std::int32_t i = 1; i <= q; ++i)
        if (!done[static_cast<std::size_t>(i)] || i == r) ll(i, step) = i == r ? root : gg(i, r) / root;
      for (std::int32_t i = 1; i <= q; ++i)
        for (std::int32_t j = 1; j <= q; ++j)
          if (!done[static_cast<std::size_t>(i)] && !done[static_cast<std::size_t>(j)]) gg(i, j) -= gg(i, r) * gg(r, j) / pivot;
    }
    if (!changed || !sound) continue;
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        double v = 0.0;
        for (std::int32_t c = 1; c <= q; ++c) v += ll(i, c) * ll(j, c);
        model.cov(ihmssf(i, j, q), k) = v;
      }
    any = true;
  }
  return any;
}

}  // namespace readbestpoint_internal

StoredBestPoint stored_bestpoint_match() {
  const std::string name(base::trim_right(filenames.bestfile));
  std::error_code ec;
  if (name.empty() || !std::filesystem::is_regular_file(name, ec)) return {};
  base::FreeReader in(name);
  if (!in.next_record() || in.item_count() < 2) return {};
  return readbestpoint_internal::match_of(in);
}

int bestpoint_head_items(const base::FreeReader& in) { return readbestpoint_internal::items_before_units(in); }

std::optional<std::vector<double>> stored_bestpoint_units() {
  const std::string name(base::trim_right(filenames.bestfile));
  std::error_code ec;
  if (name.empty() || !std::filesystem::is_regular_file(name, ec)) return std::nullopt;
  base::FreeReader in(name);
  if (!in.next_record()) return std::nullopt;
  const std::optional<std::vector<std::string_view>> items = readbestpoint_internal::unit_items(in);
  if (!items) return std::nullopt;
  std::string fault;
  return units_of_items(*items, numbers.nq, fault);
}

base::Vec<double> units_from_bestpoint() {
  std::int32_t np = 0;
  set_nparms(np);
  base::Vec<double> point(std::max(estimates.nsigz, 1), "components of the stored point");
  point.fill(0.0);
  double xlike = 0.0;
  // Read before any unit is set: the components as the file gives them.
  readbestpoint(11, point, xlike, false);
  const std::string name = "\"" + std::string(base::trim_right(filenames.bestfile)) + "\"";
  if (const std::optional<std::vector<double>> units = stored_bestpoint_units())
    set_given_units(*units, "that of the estimation which wrote " + name);
  else
    // (A file without units is an earlier version's: its rows at zero stand
    // at a share of their trait's variance.)
    set_given_units(units_of_point(model.cov, {zero_pivot_threshold_factor * zero_pivot_share_of_trait,
                                               zero_pivot_share_of_trait}),
                    "from the variances of " + name + ", which keeps no units (no records read)");
  return point;
}

void check_stored_bestpoint_analysis() {
  using namespace readbestpoint_internal;
  if (model.model_key == 0) return;
  const StoredBestPoint stored = stored_bestpoint_match();
  refuse_malformed_head(stored);
  if (stored.match == BestPointMatch::same || stored.match == BestPointMatch::none) return;
  const std::string name = "\"" + std::string(base::trim_right(filenames.bestfile)) + "\"";
  if (stored.match == BestPointMatch::unnamed) {
    errorlines.errl.put(1, "Note: " + name + " does not say which analysis it belongs to: its point is taken as it stands");
    write_errlines(1, 1, false);
    return;
  }
  errorlines.errl.put(1, (options.daredevil ? "Note: " : "File ") + name + " holds " + stored.holds +
                             ", not of this analysis");
  errorlines.errl.put(2, " ... " + stored.numbers);
  if (options.daredevil) {
    errorlines.errl.put(3, " ... with --dare its point is taken as it stands");
    write_errlines(1, 3, false);
    return;
  }
  errorlines.errl.put(3, std::string(" ... ") + starting_option() +
                             " needs the BestPoint of this analysis from a previous run (or --dare to take it as it stands)");
  write_errlines(1, 3, true);
}

std::optional<double> stored_bestpoint_logl(double* unpenalised) {
  const std::string name(base::trim_right(filenames.bestfile));
  std::error_code ec;
  if (name.empty() || !std::filesystem::is_regular_file(name, ec)) return std::nullopt;
  base::FreeReader in(name);
  if (!in.next_record()) return std::nullopt;
  // The first record as writebestpoint writes it for this run, the
  // identity of the analysis included: a point of another model, of other
  // data, of another estimation (or of a file that does not say) is no
  // better point of this analysis. The number of equations is not compared:
  // a pedigree pruned or not, reduced or not, gives other numbers of
  // equations and the same log L, and -c takes the point in either.
  const bool pen = options.penalize, hss = !pen && hhinverse.hlambda >= 0.0;
  if (in.item_count() < writebestpoint_internal::leading_items()) return std::nullopt;
  const StoredBestPoint match = readbestpoint_internal::match_of(in);
  if (match.match != BestPointMatch::same || !match.malformed.empty()) return std::nullopt;
  const std::optional<double> xlike = base::to_real(in.item_text(1));
  const std::optional<std::int32_t> nparm = base::to_int32(in.item_text(2));
  if (!xlike || !std::isfinite(*xlike) || !nparm || *nparm != estimates.nparm) return std::nullopt;
  if (pen) {
    if (!same_tuning_factor_as_written(in.item_text(3), penalties.ptune)) return std::nullopt;
    if (unpenalised) {
      const std::optional<double> plain = base::to_real(in.item_text(5));
      *unpenalised = plain && std::isfinite(*plain) ? *plain : std::numeric_limits<double>::quiet_NaN();
    }
  } else if (hss) {
    const std::optional<double> lambda = base::to_real(in.item_text(4));
    if (!lambda || std::fabs(*lambda - hhinverse.hlambda) > 1e-6 || in.item_text(5) != "h_lambda")
      return std::nullopt;
  }
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    if (!in.next_record() || in.item_count() != writebestpoint_internal::record_size(k)) return std::nullopt;
    // The file is in the units of the traits, the run's matrices in
    // standard units: the values are compared there, where the traits'
    // variances are alike whatever their units.
    double scale = 0.0;
    for (int i = 1; i <= in.item_count(); ++i) scale = std::max(scale, std::fabs(model.cov(i, k)));
    for (int i = 1; i <= in.item_count(); ++i) {
      const std::optional<double> v = base::to_real(in.item_text(i));
      if (!v) return std::nullopt;
      // A value this run holds (a matrix or variance fixed in the parameter
      // file, a residual element held at zero) that the point does not have
      // makes it a point of another model.
      if (stored_element_held(k, i) &&
          std::fabs(*v / stored_value_unit(k, i) - model.cov(i, k)) > 1e-8 * scale)
        return std::nullopt;
    }
  }
  if (in.next_record()) return std::nullopt;
  return readbestpoint_internal::own_logl(readbestpoint_internal::file_text(name), *xlike);
}

void keep_stored_bestpoint() {
  using namespace writebestpoint_internal;
  bestpoint_reads.own_point.clear();
  bestpoint_reads.kept_said = false;
  bestpoint_reads.kept_exact = false;
  const std::optional<double> stored = stored_bestpoint_logl();
  bestpoint_reads.kept_logl = stored ? *stored : -1e36;
}

void keep_bestpoint_quietly() { bestpoint_reads.kept_said = true; }

void keep_exact_bestpoint_logl(double logl) {
  BestpointReadsBlock& b = bestpoint_reads;
  if (b.kept_logl <= -1e36 || std::fabs(logl - b.kept_logl) > 1e-9 * std::max(1.0, std::fabs(logl))) return;
  b.kept_logl = logl;
  b.kept_exact = true;
}

std::optional<double> noted_bestpoint_logl() {
  if (bestpoint_reads.kept_logl <= -1e36) return std::nullopt;
  return bestpoint_reads.kept_logl;
}

std::string stored_bestpoint_text() {
  return readbestpoint_internal::file_text(std::string(base::trim_right(filenames.bestfile)));
}

bool bestpoint_holds_matrices_of(const base::Vec<double>& x) {
  base::Mat<double> covs("point in the file");
  base::Vec<double> at = x;
  point_matrices(at, covs);
  writebestpoint_internal::rows_at_zero_exact(x, covs);
  std::vector<double> values;
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    const std::int32_t n = writebestpoint_internal::record_size(k);
    std::vector<double> record(covs.ptr(1, k), covs.ptr(1, k) + n);
    matrix_to_user(record, k);
    values.insert(values.end(), record.begin(), record.end());
  }
  const std::string file = stored_bestpoint_text();
  const std::size_t after = file.find('\n');
  if (after == std::string::npos) return false;
  std::istringstream in(file.substr(after + 1));
  for (const double v : values) {
    double f = 0.0;
    if (!(in >> f) || std::fabs(f - v) > 1e-9 * std::max(std::fabs(f), std::fabs(v))) return false;
  }
  return true;
}

void put_back_bestpoint(const std::string& text) {
  if (text.empty()) return;
  base::TextOutFile out(std::string(base::trim_right(filenames.bestfile)));
  out << text;
  out.commit();
  // Read back, the file gives the values it holds.
  bestpoint_reads.written_text.clear();
  bestpoint_reads.written_point.clear();
}

void forget_stored_bestpoint() {
  using namespace writebestpoint_internal;
  bestpoint_reads.kept_logl = -1e36;
  bestpoint_reads.kept_exact = false;
  bestpoint_reads.own_point.clear();
  bestpoint_reads.kept_said = false;
}

std::optional<double> kept_bestpoint_logl() {
  if (bestpoint_reads.own_point.empty()) return std::nullopt;
  return bestpoint_reads.kept_logl;
}

void readbestpoint(std::int32_t iun, base::Vec<double>& pvec, double& xlike, bool show,
                   base::FreeReader* open_file) {
  using namespace readbestpoint_internal;
  xlike = -1e36;
  const std::int32_t krand = numbers.krand;
  const std::int32_t mfit = std::max(numbers.mfit, 1);
  base::Mat<double> hh(1, mfit * (mfit + 1) / 2 * std::max(model.rr_resteps, 1), 0, krand,
                       "readbestpoint records");
  hh.fill(0.0);
  std::int32_t irand = -9;

  if (iun <= 0 && open_file == nullptr)
    internal_fault("readbestpoint: no open file for unit " + std::to_string(-iun));

  std::optional<base::FreeReader> own;
  std::int32_t code = 0;
  bestpoint_reads.failure_place.clear();
  // The first read of a continuation run starts it from the file; --best
  // and --sample have nothing else to work on.
  const bool continuation = iun > 0 && show && options.continew;
  const bool needed = continuation || options.aisample_only || options.bestonly;
  bool missing = false;
  if (iun > 0 && show) {
    bestpoint_reads.starting_values_read = false;
    bestpoint_reads.starting_values_reached = false;
  }
  if (iun > 0) {
    const std::string name(base::trim_right(filenames.bestfile));
    require_regular_input(name);
    errno = 0;
    // The run's own text is read as the point the run held (written_point).
    const BestpointReadsBlock& b = bestpoint_reads;
    const auto own_text = [&](const std::string& text) { return !b.written_point.empty() && text == b.written_text; };
    if (!b.own_point.empty()) {
      // The run's best point, below the better one the file keeps.
      own.emplace(base::FreeReader::from_text(own_text(b.own_point) ? b.written_point : b.own_point, name));
    } else if (std::FILE* f = std::fopen(name.c_str(), "r")) {
      std::fclose(f);
      if (own_text(file_text(name)))
        own.emplace(base::FreeReader::from_text(b.written_point, name));
      else
        own.emplace(name);
    } else {
      code = errno != 0 ? errno : 1;
      bestpoint_reads.failure_place = "File \"" + name + "\" cannot be opened: " + std::strerror(code);
      missing = true;
    }
    std::int32_t nprm = 0;
    if (code == 0) code = next_real(*own, xlike);
    if (code == 0)
      xlike = own_logl(bestpoint_reads.own_point.empty() ? file_text(name) : bestpoint_reads.own_point, xlike);
    if (code == 0) code = next_int(*own, nprm);
    if (code == 0) {
      own->skip_line();
      if (estimates.nparm > 0 && nprm != estimates.nparm && !options.daredevil) {
        errorlines.errl.put(1, "File \"" + own->name() + "\", line 1: Mismatch in no. of parameters!");
        put_line(2, "No. of parameters expected =", estimates.nparm);
        put_line(3, "No. of parameters found    =", nprm);
        // A best point of another analysis is no start of this one, nor the
        // point --best reports (one rule for every run that reads it).
        if (continuation || ((options.aisample_only || options.bestonly) && iun > 0 && show)) {
          errorlines.errl.put(4, " ... " + std::string(starting_option()) +
                                     " needs the BestPoint of this analysis (of " + std::to_string(estimates.nparm) +
                                     " parameters) from a previous run");
          write_errlines(1, 4, true);
        }
        put_line(4, " ... ignoring input from this file !!!");
        write_errlines(1, 4, false);
        estimates.xbest = xlike;
        return;
      }
    }
  }
  base::FreeReader* in = iun > 0 ? (own ? &*own : nullptr) : open_file;

  std::vector<std::int64_t> lines_read;
  if (code == 0) {
    for (irand = 0; irand <= krand; ++irand) {
      const std::int32_t n = bestpoint_record_size(irand);
      // The values read from the line of the last one.
      std::int64_t line = -1;
      int on_line = 0;
      for (std::int32_t e = 1; e <= n && code == 0; ++e) {
        code = next_real(*in, hh(e, irand));
        if (in->line_number() != line) on_line = 0;
        line = in->line_number();
        ++on_line;
        if (e == 1) lines_read.push_back(line);
      }
      if (code != 0) break;
      // The file's own records: a matrix ends its line.
      if (iun > 0 && items_on(in->line()) > on_line) {
        code = too_many;
        bestpoint_reads.failure_place = "File \"" + in->name() + "\", line " + std::to_string(line) + ": " +
                        std::to_string(items_on(in->line())) + " values where " + matrix_label(irand) + " has " +
                        std::to_string(on_line) + " on this line (" + std::to_string(n) +
                        " in all): give one line per covariance matrix, its upper triangle by rows";
        break;
      }
      in->skip_line();
      if (options.details)
        std::cout << base::list_line("BestPoint: successfully read covs for RE", irand,
                                     iun < 0 ? -iun : iun);
    }
  }
  // Nothing after the last matrix.
  if (code == 0 && iun > 0 && !in->at_end()) {
    std::string item;
    in->try_read_text(item);
    code = too_many;
    bestpoint_reads.failure_place = "File \"" + in->name() + "\", line " + std::to_string(in->line_number()) +
                    ": a line after the last covariance matrix (" + std::to_string(krand + 1) +
                    " matrices, one line each after line 1): remove it";
  }
  if (code != 0) {
    own.reset();
    report_failure(code, irand, needed, missing);
    estimates.xbest = xlike;
    return;
  }

  // The first read of a run that goes on from the point (-c) takes it
  // only when it is a point of this analysis; a point of another model or
  // of other data stops the run (with --dare its matrices are the starting
  // values), and the matrices of a point of another estimation of this
  // model and data, or of a file that does not say which analysis it
  // belongs to, are the starting values with a note: their log L is not
  // one of this run. (--best and --sample read no data: they check the
  // model only, before they read the file.)
  bool own_point_read = true;
  if (continuation && !options.bestonly && !options.aisample_only && writebestpoint_internal::data_key()) {
    const StoredBestPoint stored = stored_bestpoint_match();
    const std::string name = "\"" + std::string(base::trim_right(filenames.bestfile)) + "\"";
    const bool other = stored.match == BestPointMatch::other_model || stored.match == BestPointMatch::other_data;
    MessageBuffer& errl = errorlines.errl;
    readbestpoint_internal::refuse_malformed_head(stored);
    if (other) {
      errl.put(1, (options.daredevil ? "Note: " : "File ") + name + " holds " + stored.holds + ", not of this analysis");
      errl.put(2, " ... " + stored.numbers);
      if (!options.daredevil) {
        errl.put(3, " ... -c needs the BestPoint of this analysis from a previous run: run without -c to start from");
        errl.put(4, " ... the parameter file, or with --dare from the matrices of this file");
        write_errlines(1, 4, true);
      }
      errl.put(3, " ... with --dare the run starts from its matrices, not at its log L");
      write_errlines(1, 3, false);
    } else if (stored.match == BestPointMatch::other_estimation) {
      errl.put(1, "Note: " + name + " holds " + stored.holds);
      errl.put(2, " ... " + stored.numbers + ": the run starts from its matrices, not at its log L");
      write_errlines(1, 2, false);
    } else if (stored.match == BestPointMatch::unnamed) {
      errl.put(1, "Note: " + name + " does not say which analysis it belongs to: the run starts from its matrices, "
                  "not at its log L");
      write_errlines(1, 1, false);
    }
    if (stored.match != BestPointMatch::same && stored.match != BestPointMatch::none) {
      own_point_read = false;
      xlike = -1e36;
    }
  }

  if (iun > 0 && show) {
    bestpoint_reads.starting_values_read = true;
    bestpoint_reads.record_lines = lines_read;
  }
  if ((show && !options.terse) || options.details) {
    std::cout << base::list_line("\"BestPoint\" from previous run  successfully read");
    // The log L of a penalised estimation is its penalised log L.
    const bool penalised = iun > 0 && (bestpoint_reads.own_point.empty()
                                           ? stored_form() == BestPointForm::penalised
                                           : options.penalize);
    if (own_point_read)
      std::cout << base::list_line(penalised ? "Maximum of penalised log L (so far) =" : "Maximum of log L (so far) =",
                                   xlike)
                << std::flush;
  }

  // The file holds the matrices in the units of the traits; the analysis
  // runs in standard units.
  for (irand = 0; irand <= krand; ++irand)
    matrix_to_standard(std::span<double>(hh.ptr(1, irand), static_cast<std::size_t>(bestpoint_record_size(irand))),
                       irand);
  for (std::int32_t i = pvec.lbound(); i < pvec.lbound() + estimates.nsigz; ++i) pvec(i) = 0.0;
  model.cov.fill(0.0);
  // The components go into the covariance vector in the order of their
  // names and of the sampling covariances: the residual, the PEQ effect
  // (only the elements of traits with repeated records, as counted in
  // estimates.nsigs), then the other random effects.
  std::vector<std::int32_t> order{0};
  if (residualvars.peq_model && residualvars.krndpeq >= 1 && residualvars.krndpeq <= krand)
    order.push_back(residualvars.krndpeq);
  for (std::int32_t k = 1; k <= krand; ++k)
    if (order.size() < 2 || k != order[1]) order.push_back(k);
  const auto& mx = numbers.mxobs;
  auto estimated = [&](std::int32_t k, std::int32_t i, std::int32_t j) {
    if (k != residualvars.krndpeq || !mx.allocated() || i < mx.lbound() || j > mx.ubound()) return true;
    return mx(i) >= 2 || mx(j) >= 2;
  };
  const auto place_point = [&](const base::Mat<double>& from) {
    std::int32_t p = pvec.lbound() - 1;
    for (std::int32_t k : order) {
      const std::int32_t m = model.diagon1(k) ? 1 : model.kkfit(k);
      // The record of a diagonal matrix holds one step only, whatever the
      // number of residual steps.
      const std::int32_t passes = k == 0 && !model.diagonal(0) ? model.rr_resteps : 1;
      std::int32_t e = 0;
      for (std::int32_t pass = 1; pass <= passes; ++pass)
        for (std::int32_t i = 1; i <= m; ++i)
          for (std::int32_t j = i; j <= m; ++j) {
            if (model.diagonal(k) && j > i) break;
            ++e;
            model.cov(e, k) = from(e, k);
            if (estimated(k, i, j)) pvec(++p) = from(e, k);
          }
    }
  };
  place_point(hh);
  // The run holds the rows at zero at their pivot, its matrices and the
  // components read (pvec) alike: the point the estimation evaluated. In
  // the factor form of a point taken as it stands a row at zero is a zero
  // column of the factor, and the zeros stand as written; so they do for
  // --best, which reports the point as written and forms no equations
  // (at the pivot, 1e-8 of the trait's variance, the matrix at rank one of
  // records in unit 1e3 was reported with an eigenvalue of 0.02, not 0).
  // The sampling run forms no equations either: it draws each matrix at
  // the exact rank of the point, so the components read stand as written.
  const bool report_only = (options.bestonly && !options.bluponly) || options.aisample_only;
  if (!given_point_in_factor_form() && !report_only && rows_at_zero_at_their_pivot()) {
    const base::Mat<double> held = model.cov;
    place_point(held);
  }
  // A row of a file of an earlier version at the pivot of a row at zero is
  // that row at zero, 0, in the report (and the draws) as in a continuation.
  if (report_only && stored_rows_at_zero_to_zero()) {
    const base::Mat<double> held = model.cov;
    place_point(held);
  }
  estimates.xbest = xlike;
}

}  // namespace tarsil
