// The best point: the log likelihood and the covariance matrices that a
// maximiser, the final output or a later run starts from, written to and
// read from a small text file.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/hhinverse.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace writebestpoint_internal {

// Number of values of matrix k on file and in model.cov.
std::int32_t record_size(std::int32_t k) {
  const std::int32_t q = model.kkfit(k);
  if (model.diagon1(k)) return 1;
  if (model.diagonal(k)) return q;
  if (k == 0 && model.rr_resteps >= 2) return q * (q + 1) / 2 * model.rr_resteps;
  return q * (q + 1) / 2;
}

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

// The identity of this run's data after the fields of record 1: the number
// of records of the first scan and, after the word "data", 16 hexadecimal
// digits of a checksum of their values and of the pedigree of every
// pedigree-based relationship matrix. Empty in a run that scanned no data
// (pooling).
std::string data_identity() {
  if (datafile.scanned_records <= 0) return {};
  base::Checksum h(datafile.scanned_checksum);
  const base::Vec<std::int64_t>& sums = nnrminverse.nrmsum;
  if (sums.allocated())
    for (base::index_t i = sums.lbound(); i <= sums.ubound(); ++i) h.add(sums(i));
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.value()));
  std::string s = base::format_of("(i12)")(datafile.scanned_records);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s + "  data " + hex;
}

// The fields of record 1 before the data identity: 3 (plain), 5 (lambda)
// or 6 (penalised).
int leading_items() {
  if (options.penalize) return 6;
  return hhinverse.hlambda >= 0.0 ? 5 : 3;
}

std::string first_record() {
  std::string line;
  if (options.penalize)
    line = base::format_of("(g20.10,i6,f10.3,i16,2g20.10)")(
        estimates.xbest, estimates.nparm, penalties.ptune, mmequations.neqns, estimates.xbest00,
        estimates.xbest00 - estimates.xbest);
  else if (hhinverse.hlambda >= 0.0)
    line = base::format_of("(g20.10,i6,i16,f12.6,a)")(estimates.xbest, estimates.nparm,
                                                      mmequations.neqns, hhinverse.hlambda,
                                                      "  h_lambda");
  else
    line = base::format_of("(g20.10,i6,i16)")(estimates.xbest, estimates.nparm, mmequations.neqns);
  const std::string identity = data_identity();
  if (identity.empty()) return line;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line + identity + "\n";
}

// The better point of this model and data that BestPoint held when the
// estimation began (-1e36: none, or the run has reached it), and the run's
// own best point in the layout of the file while it stays below that one.
double kept_logl = -1e36;
std::string own_point;
bool kept_said = false;

// A log L below the kept one by more than the rounding of record 1 (ten
// significant digits) and of an evaluation at the same point.
bool below_kept(double logl) { return logl < kept_logl - 1e-9 * std::max(1.0, std::fabs(kept_logl)); }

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

double weight_variance(std::int32_t k, std::int32_t q, bool second) {
  std::int32_t row = 0;
  if (k == 0) {
    row = q;
  } else {
    for (std::int32_t j = 1; j <= numbers.nrand(q) && row == 0; ++j) {
      if (!second && model.nranno(j, q) == k) row = model.iqrun(q, j);
      if (second && model.nranno(j, q) == 0 && model.nranno2.allocated() && model.nranno2(j, q) == k)
        row = model.add_sigam(j, q) + model.iqrun(q, j);
    }
  }
  const std::int32_t n = model.kkfit(k);
  if (row < 1 || row > n) return std::nan("");
  const base::Mat<double>& point = weightedanal.point_cov;
  const bool formed = point.allocated() && k <= point.ubound(2);
  return (formed ? point : model.cov)(ihmii(row, n), k);
}

void writebestpoint(std::int32_t selector, std::int32_t copy_unit, std::ostream* copy_file) {
  if (selector >= 1000) return;
  const std::string name = writebestpoint_internal::file_name(selector);
  if (name.empty()) return;
  if (selector == -2) mmequations.neqns = 0;
  if (copy_unit != 0 && copy_file == nullptr)
    internal_fault("writebestpoint: no open file for unit " +
                   std::to_string(copy_unit < 0 ? -copy_unit : copy_unit));

  // The matrices of the best point, rebuilt before anything is written.
  base::Mat<double> covs("best point matrices");
  point_matrices(estimates.parbest, covs);

  std::string text = writebestpoint_internal::first_record();
  if (copy_unit > 0) *copy_file << base::list_line(estimates.xbest, estimates.nparm);
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    const std::int32_t n = writebestpoint_internal::record_size(k);
    const std::string record =
        base::list_line(std::span<const double>(covs.ptr(1, k), static_cast<std::size_t>(n)));
    text += record;
    if (copy_unit != 0) *copy_file << record;
  }
  // While the run's best point is below the better point of this model and
  // data that BestPoint held when the estimation began, the file keeps that
  // point (said once) and the run's point is held here, where the run reads
  // it back; from the first point that reaches it on, the file is the run's.
  using writebestpoint_internal::kept_logl;
  if (selector == 0 && kept_logl > -1e36 && writebestpoint_internal::below_kept(estimates.xbest)) {
    writebestpoint_internal::own_point = text;
    if (!writebestpoint_internal::kept_said)
      std::cout << base::list_line("\"" + name + "\" holds a better point of this model and data, log L =", kept_logl,
                                   ": kept");
    writebestpoint_internal::kept_said = true;
  } else {
    if (selector == 0) {
      kept_logl = -1e36;
      writebestpoint_internal::own_point.clear();
    }
    // Written under a temporary name and renamed into place, so that an
    // interrupted run never leaves a torn file; a file that cannot be
    // written stops the run, naming it.
    base::TextOutFile out(name);
    out << text;
    out.commit();
  }
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    for (auto e = model.cov.lbound(1); e <= model.cov.ubound(1); ++e) model.cov(e, k) = covs(e, k);
}

namespace readbestpoint_internal {

// Status codes of a failed read.
constexpr std::int32_t end_of_file = -1;
constexpr std::int32_t not_a_number = 1;

bool starting_values_read = false;

// Where the last read failed, for the messages: the file, its line and
// what was found there.
std::string failure_place;

void note_failure(const base::FreeReader& in, std::int32_t code, const std::string& item, const char* wanted) {
  failure_place = "File \"" + in.name() + "\", line " + std::to_string(in.line_number()) + ": ";
  if (code == end_of_file)
    failure_place += "the file ends before all values were read";
  else
    failure_place += "\"" + item + "\" is not " + wanted;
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
  if (needed && missing) {
    errorlines.errl.put(1, failure_place);
    errorlines.errl.put(2, needs_line());
    write_errlines(1, 2, true);
  }
  put_line(1, "Encountered some sort of error in reading \"BestPoint\"");
  put_line(2, " ... error code ", code, "  random effect", irand);
  const std::int32_t n = failure_place.empty() ? 3 : 4;
  if (!failure_place.empty()) put_line(4, failure_place);
  if (needed) {
    errorlines.errl.put(3, needs_line());
    write_errlines(1, n, true);
  }
  put_line(3, " ... all input from this file ignored ");
  write_errlines(1, n, false);
}

}  // namespace readbestpoint_internal

std::int32_t bestpoint_record_size(std::int32_t k) {
  const std::int32_t q = model.kkfit(k);
  if (model.diagonal(k) && model.diagon1(k)) return 1;
  if (model.diagonal(k)) return q;
  if (k >= 1) return q * (q + 1) / 2;
  return q * (q + 1) / 2 * model.rr_resteps;
}

bool starting_values_from_bestpoint() { return readbestpoint_internal::starting_values_read; }

namespace readbestpoint_internal {

// Whether element e of the record of matrix k is held at its value in this
// run: every element of a matrix fixed in the parameter file (FIXVAR), a
// fixed variance of a diagonal one, a residual element held at zero.
bool element_held(std::int32_t k, std::int32_t e) {
  const auto& whole = fixparameters.fixedrand;
  if (whole.allocated() && k >= whole.lbound() && k <= whole.ubound() && whole(k)) {
    if (!model.diagonal(k)) return true;
    const auto& fix = fixparameters.fix_ivarno;
    if (!fix.allocated() || k < fix.lbound(2) || k > fix.ubound(2)) return true;
    if (fix(0, k) == -99) return true;
    if (e >= fix.lbound(1) && e <= fix.ubound(1) && fix(e, k) > 0) return true;
  }
  const auto& zero = residualvars.fixres;
  return k == 0 && zero.allocated() && e >= zero.lbound() && e <= zero.ubound() && zero(e);
}

// How the data identity of record 1 of an open best-point file compares
// with this run's.
BestPointData data_match(const base::FreeReader& in) {
  const int lead = writebestpoint_internal::leading_items();
  if (in.item_count() != lead + 3 || in.item_text(lead + 2) != "data") return BestPointData::unknown;
  const std::string own = writebestpoint_internal::data_identity();
  std::string stored(in.item_text(lead + 1));
  stored += "  data ";
  stored += in.item_text(lead + 3);
  return base::trim(own) == base::trim(stored) ? BestPointData::same : BestPointData::other;
}

}  // namespace readbestpoint_internal

BestPointData stored_bestpoint_data() {
  const std::string name(base::trim_right(filenames.bestfile));
  std::error_code ec;
  if (name.empty() || !std::filesystem::is_regular_file(name, ec)) return BestPointData::unknown;
  base::FreeReader in(name);
  if (!in.next_record()) return BestPointData::unknown;
  return readbestpoint_internal::data_match(in);
}

std::optional<double> stored_bestpoint_logl() {
  const std::string name(base::trim_right(filenames.bestfile));
  std::error_code ec;
  if (name.empty() || !std::filesystem::is_regular_file(name, ec)) return std::nullopt;
  base::FreeReader in(name);
  if (!in.next_record()) return std::nullopt;
  // The first record as writebestpoint writes it for this run, the data
  // identity included: a point of other data (or of a file that does not
  // say) is no better point of this analysis.
  const bool pen = options.penalize, hss = !pen && hhinverse.hlambda >= 0.0;
  const int items = writebestpoint_internal::leading_items() + 3;
  if (in.item_count() != items || readbestpoint_internal::data_match(in) != BestPointData::same)
    return std::nullopt;
  const std::optional<double> xlike = base::to_real(in.item_text(1));
  const std::optional<std::int32_t> nparm = base::to_int32(in.item_text(2));
  const std::optional<std::int64_t> neqns = base::to_int64(in.item_text(pen ? 4 : 3));
  if (!xlike || !std::isfinite(*xlike) || !nparm || *nparm != estimates.nparm || !neqns ||
      *neqns != mmequations.neqns)
    return std::nullopt;
  if (pen) {
    const std::optional<double> tune = base::to_real(in.item_text(3));
    if (!tune || std::fabs(*tune - penalties.ptune) > 5e-4 * std::max(1.0, std::fabs(penalties.ptune)))
      return std::nullopt;
  } else if (hss) {
    const std::optional<double> lambda = base::to_real(in.item_text(4));
    if (!lambda || std::fabs(*lambda - hhinverse.hlambda) > 1e-6 || in.item_text(5) != "h_lambda")
      return std::nullopt;
  }
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    if (!in.next_record() || in.item_count() != writebestpoint_internal::record_size(k)) return std::nullopt;
    double scale = 0.0;
    for (int i = 1; i <= in.item_count(); ++i) scale = std::max(scale, std::fabs(model.cov(i, k)));
    for (int i = 1; i <= in.item_count(); ++i) {
      const std::optional<double> v = base::to_real(in.item_text(i));
      if (!v) return std::nullopt;
      // A value this run holds (a matrix or variance fixed in the parameter
      // file, a residual element held at zero) that the point does not have
      // makes it a point of another model.
      if (readbestpoint_internal::element_held(k, i) && std::fabs(*v - model.cov(i, k)) > 1e-8 * scale)
        return std::nullopt;
    }
  }
  if (in.next_record()) return std::nullopt;
  return *xlike;
}

void keep_stored_bestpoint() {
  using namespace writebestpoint_internal;
  own_point.clear();
  kept_said = false;
  const std::optional<double> stored = stored_bestpoint_logl();
  kept_logl = stored ? *stored : -1e36;
}

std::optional<double> kept_bestpoint_logl() {
  if (writebestpoint_internal::own_point.empty()) return std::nullopt;
  return writebestpoint_internal::kept_logl;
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
  failure_place.clear();
  // The first read of a continuation run starts it from the file; --best
  // and --sample have nothing else to work on.
  const bool continuation = iun > 0 && show && options.continew;
  const bool needed = continuation || options.aisample_only || options.bestonly;
  bool missing = false;
  if (iun > 0 && show) starting_values_read = false;
  if (iun > 0) {
    const std::string name(base::trim_right(filenames.bestfile));
    require_regular_input(name);
    errno = 0;
    if (!writebestpoint_internal::own_point.empty()) {
      // The run's best point, below the better one the file keeps.
      own.emplace(base::FreeReader::from_text(writebestpoint_internal::own_point, name));
    } else if (std::FILE* f = std::fopen(name.c_str(), "r")) {
      std::fclose(f);
      own.emplace(name);
    } else {
      code = errno != 0 ? errno : 1;
      failure_place = "File \"" + name + "\" cannot be opened: " + std::strerror(code);
      missing = true;
    }
    std::int32_t nprm = 0;
    if (code == 0) code = next_real(*own, xlike);
    if (code == 0) code = next_int(*own, nprm);
    if (code == 0) {
      own->skip_line();
      if (!options.bestonly && estimates.nparm > 0 && nprm != estimates.nparm &&
          !options.daredevil) {
        put_line(1, "Reading \"BestPoint\" - Mismatch in no. of parameters!");
        put_line(2, "No. of parameters expected =", estimates.nparm);
        put_line(3, "No. of parameters found    =", nprm);
        // A best point of another analysis is no start of this one.
        if (continuation || (options.aisample_only && iun > 0 && show)) {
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

  if (code == 0) {
    for (irand = 0; irand <= krand; ++irand) {
      const std::int32_t n = bestpoint_record_size(irand);
      for (std::int32_t e = 1; e <= n && code == 0; ++e) code = next_real(*in, hh(e, irand));
      if (code != 0) {
        base::Vec<double> got(n, "values read");
        for (std::int32_t e = 1; e <= n; ++e) got(e) = hh(e, irand);
        std::cout << base::list_line(irand, n, std::span<const double>(got.begin(), got.end()))
                  << std::flush;
        break;
      }
      in->skip_line();
      if (options.details)
        std::cout << base::list_line("BestPoint: successfully read covs for RE", irand,
                                     iun < 0 ? -iun : iun);
    }
  }
  if (code != 0) {
    own.reset();
    report_failure(code, irand, needed, missing);
    estimates.xbest = xlike;
    return;
  }

  // A run that goes on from the point (-c) says when the file does not
  // belong to its data; the point is taken as it stands. (--best and
  // --sample read no data: they cannot tell.)
  if (iun > 0 && show && needed && !writebestpoint_internal::data_identity().empty()) {
    const BestPointData match = stored_bestpoint_data();
    if (match != BestPointData::same) {
      const std::string name(base::trim_right(filenames.bestfile));
      errorlines.errl.put(1, match == BestPointData::other
                                 ? "Note: \"" + name + "\" was written for other data or another pedigree than " +
                                       "this run's: its point is taken as it stands"
                                 : "Note: \"" + name + "\" does not say which data it belongs to (an older file, " +
                                       "or pooled estimates): its point is taken as it stands");
      write_errlines(1, 1, false);
    }
  }

  if (iun > 0 && show) readbestpoint_internal::starting_values_read = true;
  if ((show && !options.terse) || options.details) {
    std::cout << base::list_line("\"BestPoint\" from previous run  successfully read");
    std::cout << base::list_line("Maximum of log L (so far) =", xlike) << std::flush;
  }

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
          model.cov(e, k) = hh(e, k);
          if (estimated(k, i, j)) pvec(++p) = hh(e, k);
        }
  }
  estimates.xbest = xlike;
}

}  // namespace tarsil
