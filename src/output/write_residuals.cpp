// Residuals.dat: one line per record of the analysis with its residual, its
// fitted value and its observation, from one pass over the recoded data, in
// the order of the records in the data file; the sums of products of
// residuals by pair of traits, whose diagonal is shown as the residual sums
// of squares. The residual is the observation minus every effect fitted
// for it, the permanent environment carried with the residuals (PEQ)
// included; the fitted value is the observation minus the residual.
#include <omp.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <fstream>
#include <iostream>
#include <string>
#include <span>
#include <vector>
#include <algorithm>
#include <cmath>

#include "base/array.h"
#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmm_data_rr.h"
#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "estimation/likelihood/cfactor.h"
#include "estimation/information/residuals.h"
#include "base/fast_fields.h"
#include "units/data_scale.h"
#include "output/peq_solutions.h"
#include "output/residual_sums.h"
#include "output/write_randsolns.h"
#include "services/threads.h"
#include "solve/outliers.h"
#include "state/data_order.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/densemme.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/means.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/weightedanal.h"

namespace tarsil {

std::string residual_sums_line(const std::string& text, const base::Mat<double>& ssres) {
  std::vector<base::FmtArg> items;
  items.emplace_back(text);
  for (std::int32_t q = 1; q <= numbers.nq; ++q) items.emplace_back(ssres(q, q));
  return base::format_of("(1x,a,(8g14.6))").write(items);
}

namespace {
// Retained for the rest of the run once the dense factor is found packed:
// the solves for the diagonal of P then start at the first non-zero row.
bool full_solves = true;
}  // namespace

namespace write_residuals_internal {

// What the lines of the file hold: the outlier statistics of the residuals
// (AOM), and the permanent environment carried with the residuals.
struct LineLayout {
  bool aom = false;
  bool peq = false;
};

// Work space of one subject: its lines in the order of the recoded data,
// its residuals, the permanent environment and the weights' roots.
struct SubjectWork {
  std::vector<std::string> lines;
  std::vector<double> residual;
  base::Vec<double> pe{"pe"};
  ResidualWeightRoots roots;  // of the weights on the subject's residuals
};

// The factor of the equations at the estimates, for the outlier statistics
// of the residuals; any solutions it leaves are replaced afterwards.
void factor_for_outlier_statistics() {
  bool refactor = false, found = false, invalid = false;
  double logl = 0.0, m2logl = 0.0;
  setget_cfactor(estimates.parvec, estimates.nparm, -1, refactor, false, true, found, invalid, logl, m2logl);
  if (densemme.how_factor == "dpptrf") full_solves = false;
}

void write_heading(base::TextOutFile& out, bool aom) {
  if (!aom)
    out << base::format_of("(4x,a,10x,a,8x,a,8x,a,9x,a,4x,a)")("Residual", "Y-hat", "Observation");
  else if (numbers.nq == 1)
    out << base::format_of("(4x,a,10x,a,8x,a,8x,a,9x,a,6x,a,6x,a)")("Residual", "Y-hat", "Observation", "P_ii",
                                                                   " (R^{-1}e)_i", "AOMstat", "Hat_ii");
  else
    out << base::format_of("(4x,a,10x,a,8x,a,8x,a,9x,a,6x,a,8x,a)")("Residual", "Y-hat", "Observation", "P_ii",
                                                                   " (R^{-1}e)_i", "AOMstat");
}

// The lines of subject isubj appended to text, its sums of products of
// residuals added to ss (yy and pdia: work space of the subject). The
// recoded subject may hold its records in another order than the data
// file (trait by trait): its lines are then formed record by record and
// written in the order of the data file.
void subject_lines(std::int32_t isubj, const LineLayout& how, base::Vec<double>& yy, base::Vec<double>& pdia,
                   std::string& text, base::Mat<double>& ss, SubjectWork& work) {
  static const base::Format line("(4g16.6)");
  static const base::Format aom_line("(5g16.6,f12.4,g16.6)");
  get_recdata(isubj, 52, 53);
  const std::int32_t nobs = datavecs.nobs;
  for (std::int32_t i = 1; i <= nobs; ++i) yy(i) = datavecs.yvec(i);
  if (options.randreg) {
    get_dvec_rreg(options.principal);
    std::int32_t flag = 0;
    get_rinv_rreg(isubj, 0, 0, true, 0, flag);
  } else {
    get_dvec_muv(0, datavecs.icombi);
    bool no_contrib = false;
    get_rinv_muv(0, datavecs.icombi, nobs, no_contrib);
  }
  if (options.weighted) scale_obs(0, work.roots);
  calc_residuals();
  if (how.aom) calc_pdiag(full_solves, pdia);
  const bool diagonal_r =
      how.aom && (options.randreg ? residualvars.zigdiag
                                  : residualvars.zzdiag.allocated() && residualvars.zzdiag(datavecs.icombi));
  // The residuals without the permanent environment of the subject (the
  // outlier statistics stay those of the residuals of the equations,
  // R^-1 e of the records being the same either way).
  work.residual.resize(static_cast<std::size_t>(nobs));
  if (how.peq) {
    if (!work.pe.allocated()) work.pe.assign(1, std::max(numbers.nq, 1), 0.0);
    peq::subject_prediction(work.roots, work.pe);
    for (std::int32_t i = 1; i <= nobs; ++i)
      work.residual[static_cast<std::size_t>(i - 1)] =
          datavecs.yvec(i) - work.pe(numbers.nq > 1 ? datavecs.ynq(i) : 1) * work.roots.root(i);
  } else {
    for (std::int32_t i = 1; i <= nobs; ++i) work.residual[static_cast<std::size_t>(i - 1)] = datavecs.yvec(i);
  }
  const std::span<const std::int32_t> places = data_order.of(isubj);
  const bool reordered = !places.empty();
  std::string* out = &text;
  if (reordered) work.lines.assign(static_cast<std::size_t>(nobs), std::string());
  for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
    const std::int32_t iq = datavecs.ynq(iobs);
    // The analysis is in standard units, the file in the units of the
    // trait: residuals and records times the unit, P_ii (an inverse
    // variance) over its square and R^-1 e over the unit.
    const double u = trait_unit(iq);
    const double e = work.residual[static_cast<std::size_t>(iobs - 1)] * u;
    if (reordered) out = &work.lines[static_cast<std::size_t>(iobs - 1)];
    std::string& text = *out;
    // Records scaled by their weights before the analysis are shown as
    // analysed: the scaled deviations.
    const double xx = options.ycenter && !weightedanal.prescale ? yy(iobs) * u + means.tr_xbar(iq) : yy(iobs) * u;
    if (!how.aom) {
      const double yhat = xx - e;
      if (std::isfinite(e) && std::isfinite(yhat) && std::isfinite(xx)) {
        fast_fields::put_g(text, e, 16, 6);
        fast_fields::put_g(text, yhat, 16, 6);
        fast_fields::put_g(text, xx, 16, 6);
        text.push_back('\n');
      } else {
        text += line(e, yhat, xx);
      }
    } else {
      // (R^-1 e)_i over the subject's records, its standardised value,
      // and for a diagonal R the leverage of the record, the diagonal of
      // the hat matrix I - R P: 1 - R_ii P_ii.
      double rr = 0.0;
      for (std::int32_t k = 1; k <= nobs; ++k) rr += ddvecs.zig(k, iobs) * datavecs.yvec(k);
      // P_ii is an inverse variance: its zero follows the scale of the traits.
      const double rr1 = pdia(iobs) >= numbers.zero ? rr / std::sqrt(pdia(iobs)) : 0.0;
      if (diagonal_r) {
        const double tt = 1.0 / ddvecs.zig(iobs, iobs);
        text += aom_line(e, xx - e, xx, pdia(iobs) / (u * u), rr / u, rr1, 1.0 - tt * pdia(iobs));
      } else {
        text += aom_line(e, xx - e, xx, pdia(iobs) / (u * u), rr / u, rr1);
      }
    }
    // The sums of products by pair of traits: each record with itself, and
    // with the subject's records of other traits; two records of one
    // trait (repeated records) add nothing to its sum of squares.
    for (std::int32_t jobs = 1; jobs <= iobs; ++jobs)
      if (jobs == iobs || datavecs.ynq(jobs) != iq)
        ss(datavecs.ynq(jobs), iq) += e * work.residual[static_cast<std::size_t>(jobs - 1)] * trait_unit(datavecs.ynq(jobs));
  }
  if (reordered)
    for (const std::int32_t k : places) text += work.lines[static_cast<std::size_t>(k - 1)];
}

// The sums of a chunk added to those of the file, and cleared.
void add_chunk(base::Mat<double>& ssres, base::Mat<double>& ss) {
  const std::int32_t nq = numbers.nq;
  for (std::int32_t j = 1; j <= nq; ++j)
    for (std::int32_t i = 1; i <= nq; ++i) {
      ssres(i, j) += ss(i, j);
      ss(i, j) = 0.0;
    }
}

// The lines formed by a team, each thread taking whole chunks of subjects
// with its own readers and subject arrays, and written chunk after chunk in
// the order of the data.
void lines_by_team(base::TextOutFile& out, base::Mat<double>& ssres, const LineLayout& how, int team) {
  const std::int32_t nq = numbers.nq;
  const std::int32_t nchunks = recoded_chunks();
  const SubjectArrays main = subject_arrays();
  const std::int32_t per_round = 4 * team;
  // A chunk's lines and sums, in a cache line of their own (the chunks
  // of a round are formed side by side).
  struct alignas(64) Chunk {
    std::string text;
    base::Mat<double> sums{"ss chunk"};
  };
  std::vector<Chunk> chunks(static_cast<std::size_t>(per_round));
  for (Chunk& c : chunks) c.sums.assign(nq, nq, 0.0);
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(per_round));
  std::exception_ptr failure;
  bool done = false;
  const BlasOneThread blas;
#pragma omp parallel num_threads(team)
  {
    std::optional<ChunkReader> reader;
    base::Vec<double> yy_t(std::max(numbers.mobs, 1), "yy"), pdia_t(std::max(numbers.mobs, 1), "pdia");
    SubjectWork work_t;
    try {
      subject_arrays_like(main);
      reader.emplace();
    } catch (...) {
      keep_first_failure(failure);
    }
#pragma omp barrier
#pragma omp single
    done = failure != nullptr;
    for (std::int32_t r0 = 0; r0 < nchunks && !done; r0 += per_round) {
      const std::int32_t rn = std::min(per_round, nchunks - r0);
#pragma omp for schedule(dynamic, 1)
      for (std::int32_t c = 0; c < rn; ++c) {
        const std::size_t k = static_cast<std::size_t>(c);
        try {
          const auto [first, last] = reader->start(r0 + c);
          for (std::int32_t isubj = first; isubj <= last; ++isubj) subject_lines(isubj, how, yy_t, pdia_t, chunks[k].text, chunks[k].sums, work_t);
          reader->finish(r0 + c);
        } catch (...) {
          failed[k] = std::current_exception();
        }
      }
#pragma omp single
      {
        try {
          for (std::int32_t c = 0; c < rn && !failure; ++c) {
            const std::size_t k = static_cast<std::size_t>(c);
            if (failed[k]) {
              failure = failed[k];
              break;
            }
            out << chunks[k].text;
            chunks[k].text.clear();
            add_chunk(ssres, chunks[k].sums);
          }
          out.check();
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
        done = failure != nullptr;
      }
    }
    reader.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

// The lines formed subject after subject in the calling thread.
void lines_in_order(base::TextOutFile& out, base::Mat<double>& ssres, const LineLayout& how, base::Vec<double>& yy,
                    base::Vec<double>& pdia) {
  const std::int32_t nq = numbers.nq;
  const std::int32_t per_chunk = std::max(recoded_chunk_subjects, 1);
  base::Mat<double> ss(nq, nq, "ss chunk");
  ss.fill(0.0);
  std::string text;
  SubjectWork work;
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    subject_lines(isubj, how, yy, pdia, text, ss, work);
    if (isubj % per_chunk == 0) add_chunk(ssres, ss);
    if (text.size() > (1u << 20)) {
      out << text;
      text.clear();
      out.check();
    }
  }
  add_chunk(ssres, ss);
  out << text;
}

}  // namespace write_residuals_internal

void write_residuals(bool summary_follows) {
  using namespace write_residuals_internal;
  const std::int32_t nq = numbers.nq;
  base::Mat<double> ssres(nq, nq, "ssres");
  base::Vec<double> yy(std::max(numbers.mobs, 1), "yy");
  base::Vec<double> pdia(std::max(numbers.mobs, 1), "pdia");
  LineLayout how;
  how.aom = options.aomres;
  if (how.aom) factor_for_outlier_statistics();
  const std::string name(base::trim_right(filenames.residsfile));
  base::TextOutFile out(name);
  write_heading(out, how.aom);
  for (std::int32_t i = solutions.solns.lbound(); i <= solutions.solns.ubound(); ++i)
    solutions.solns(i) = solutions.solsave(i);
  ssres.fill(0.0);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  how.peq = residualvars.peq_model && residualvars.krndpeq >= 1;
  // The sums of products go by chunks of the subjects (those of a pass by
  // a team), each summed from zero in the order of its subjects and then
  // added in the order of the chunks: the same bits whether one thread or
  // a team forms the lines.
  const int team = std::min(omp_get_max_threads(), max_assembly_team);
  const bool by_team = team > 1 && !omp_in_parallel() && !how.aom && !options.randreg && !options.details &&
                       numbers.nsubject >= residual_lines_team_min && (model.anal_type == 1 || model.anal_type == 2) &&
                       recoded_by_threads() && subject_rinv_stored();
  if (by_team)
    lines_by_team(out, ssres, how, team);
  else
    lines_in_order(out, ssres, how, yy, pdia);
  out.commit();
  deall_recdata(52, 53);
  std::cout << residual_sums_line("SS residuals", ssres);
  // The estimates summary, written after this in an estimation run, starts
  // the report afresh and carries this line on (see write_estimates).
  residual_sums.line = residual_sums_line(" SS residuals", ssres);
  residual_sums.written = true;
  if (summary_follows) return;
  const std::string est(base::trim_right(filenames.estfile));
  base::TextOutFile sum(est);
  sum << residual_sums.line;
  sum.commit();
}

}  // namespace tarsil
