// The simulation run.
#include "modes/simulate_data.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "base/whole_files.h"
#include "units/data_scale.h"
#include "covariances/given_rank.h"
#include "covariances/residualcovs.h"
#include "equations/recoding/covarvec.h"
#include "equations/recoding/data_recode.h"
#include "equations/recoding/recodedata.h"
#include "input/data/datfile.h"
#include "linalg/qjroutines.h"
#include "modes/simulation/qjvnormal.h"
#include "modes/simulation/simulation.h"
#include "services/randnos.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "input/data/interaction_code.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"
#include "state/ssimulation.h"

namespace tarsil {

namespace simulate_data_ops {

namespace {

// Effects with these structures carry animal codes, which gather_sim looks up in the pedigree
// list; other effects have their own list of level codes.
bool nrm_like(const std::string& cov) { return cov == "NRM" || cov == "SEX"; }

[[noreturn]] void refuse(const std::string& line1, const std::string& line2) {
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, base::list_line(line1));
  errl.set(2, base::list_line(line2));
  write_errlines(1, 2, true);
  throw ProgrammedStop("simulate_data");  // not reached
}

}  // namespace

// Numbers are padded to three digits and grow beyond that: 7 gives SimData007.dat, 1000 gives
// SimData1000.dat. Sixteen characters hold any 32-bit number.
std::string replicate_file_name(std::int32_t r) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", r);
  return std::string("SimData") + digits + ".dat";
}

// Runs before the work arrays are allocated and before the data are read, so a model that cannot
// be simulated stops early. Later steps index by the row and trait numbers checked here without
// testing them again. It also leaves the parsed output layout in work.
void check_model() {
  // Records that carry several traits on one line are not simulated.
  if (options.equal_model && numbers.nq != 1) {
    MessageBuffer& errl = errorlines.errl;
    errl.put(1, "\"" + std::string(base::trim_right(filenames.parfile)) + "\": no simulation (--simul) of " +
                    std::to_string(numbers.nq) + " traits on one data line (MODEL EQ)");
    errl.put(2, "... give one trait value a line, its trait number first (section 10.5), or simulate each trait alone");
    write_errlines(1, 2, false);
    trz_notyet();
  }
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string cov(base::trim_right(model.kovrnd(k)));
    // sample_randeffs knows two ways to draw: through the parents for NRM, and independently for
    // each level otherwise.
    if (cov != "IDE" && cov != "NRM" && cov != "KIN")
      refuse("Cannot simulate data for this random effect : " + std::string(base::trim_right(model.krandom(k))),
             " with covariance structure  " + cov);
    // sample_randeffs divides by the number of levels less one, which would be 0 for a single
    // level.
    if (levels.rn_nlev(k, 1) < 2)
      refuse("Cannot simulate data for random effect \"" + std::string(base::trim_right(model.krandom(k))) + "\"",
             " ... it has " + std::to_string(levels.rn_nlev(k, 1)) + " level(s): at least 2 are needed");
  }
  // Every trait's row in each of its matrices lies within the matrix.
  const std::int32_t nq = numbers.nq;
  if (model.kkfit(0) < nq)
    refuse("Cannot simulate data: the residual covariance matrix is of order " + std::to_string(model.kkfit(0)),
           " ... but the analysis has " + std::to_string(nq) + " traits");
  // The test of randreg in the loop condition skips the whole check in a random regression run.
  for (std::int32_t q = 1; q <= nq && !options.randreg; ++q) {
    for (std::int32_t j = 1; j <= numbers.nrand(q); ++j) {
      const std::int32_t e = effect_of(j, q);
      // An effect number outside the list has no matrix to check the row against.
      if (e < 1 || e > numbers.krand) continue;
      const std::int32_t row = row_of(j, q, e);
      if (row < 1 || row > model.kkfit(e))
        refuse("Cannot simulate data for random effect \"" + std::string(base::trim_right(model.krandom(e))) + "\"",
               " ... trait " + std::to_string(q) + " takes row " + std::to_string(row) + " of a matrix of order " +
                   std::to_string(model.kkfit(e)));
    }
  }
  if (residualvars.peq_model) {
    const std::int32_t k = residualvars.krndpeq;
    // set_sigres_muv uses these trait numbers as row and column of a matrix of the residual order,
    // so one out of range would write outside it.
    for (std::int32_t i = 1; i <= model.kkfit(k); ++i)
      if (model.kqrun(i, k) < 1 || model.kqrun(i, k) > model.kkfit(0))
        refuse("Cannot simulate data for random effect \"" + std::string(base::trim_right(model.krandom(k))) + "\"",
               " ... its trait " + std::to_string(model.kqrun(i, k)) + " lies beyond the residual matrix");
  }
  if (options.simulform) {
    // The layout is parsed now, so that a wrong one stops the run with the
    // formatter's message before anything is written.
    work.format = base::Format(base::trim_right(ssimulation.simfmt));
    work.have_format = true;
  }
}

// ---- The first pass: effect codes of every record ------------------------------

void gather_sim() {
  // Reads the data once, replaces codes by level numbers and gathers adjacent records with the
  // same subject number. Each finished subject is written to the work file, which the replicates
  // rewind and read in place of searching the code lists again.
  Work& w = work;
  const std::int32_t nq = numbers.nq;
  base::RecordWriter out = base::RecordWriter::work_file(w.recfile);
  open_datfile(iun_dat);
  numbers.nsubject = 0;
  combinations.ncombi = 0;
  w.subject_codes.clear();

  SubjectCodes s;
  bool open = false;
  double code_now = 0;
  auto close_subject = [&]() {
    ++numbers.nsubject;
    // The optional records follow the main one in this fixed order, and the file is read in
    // sequence, so a change here must be matched where the subjects are read back.
    out.write(s.kk, s.nobs, s.mark, s.iraand, s.ifiix, s.ynq);
    if (options.randreg) out.write(s.imeta);
    if (options.socialint) out.write(s.igroup);
    if (options.carry_tvar) out.write(s.iitime);
    w.subject_codes.push_back(code_now);
    // The first subject's pattern is the reference. Each later subject that differs from it adds
    // 1, so patterns A, B, B give 3: the value is 1 exactly when all subjects share one pattern,
    // which is what the residual table at the end asks for.
    if (numbers.nsubject == 1) {
      combinations.ncombi = 1;
      w.mark0 = s.mark;
    } else if (s.mark != w.mark0) {
      ++combinations.ncombi;
    }
  };
  auto open_subject = [&]() {
    // The vectors are emptied and filled again for each subject; mark starts with a 0 for every
    // trait.
    s.kk = s.nobs = 0;
    s.mark.assign(static_cast<std::size_t>(nq), 0);
    s.iraand.clear();
    s.ifiix.clear();
    s.ynq.clear();
    s.iitime.clear();
    s.imeta.clear();
    s.igroup.clear();
  };

  bool skip = false, eof = false;
  std::int32_t iq = 0;
  std::int32_t previous = 0;
  for (;;) {
    getrec_dvec(w.dvec, w.ncol, iun_dat, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
    if (eof) break;
    if (skip) continue;
    // A line with MODEL EQ belongs to no single trait, so the tables of trait 1 serve for it.
    const std::int32_t tq = options.equal_model ? 1 : iq;
    std::int32_t id = 0;
    if (mudmap.subject(tq) > 0) {
      id = nint_code(w.dvec(mudmap.subject(tq)));
    } else {
      // Without a subject column each usable record is a subject of its own, numbered 1, 2, 3 and
      // so on.
      id = previous + 1;
    }
    // A change of number ends a subject, so a number that returns after another one starts a new
    // subject. The test of open is needed for a first record with number 0, which equals the
    // starting value of previous.
    if (!open || id != previous) {
      if (open) close_subject();
      open_subject();
      open = true;
      previous = id;
      code_now = id;
    }
    ++s.kk;
    // w.mobs is the order of the arrays nncove and sscove, so a subject may not have more records
    // than that.
    if (s.kk > w.mobs) {
      MessageBuffer& errl = errorlines.errl;
      errl.set(1, base::list_line("Simulation: subject " + std::to_string(id) + " has more than", w.mobs,
                                  "usable records"));
      errl.set(2, base::list_line(" ... data record", datafile.ndatrec, "of \"" +
                                                                            std::string(base::trim_right(filenames.datfile)) +
                                                                            "\": the first scan found at most", w.mobs));
      errl.set(3, base::list_line(" ... are the records of each individual together, and sorted as in the first scan?"));
      write_errlines(1, 3, true);
    }
    // One line stands for an observation on every trait, so nobs rises by nq and each mark by 1,
    // while ynq gets a single entry for the line.
    if (options.equal_model) {
      s.nobs += nq;
      for (auto& m : s.mark) ++m;
      s.ynq.push_back(1);
    } else {
      ++s.nobs;
      ++s.mark[static_cast<std::size_t>(iq - 1)];
      s.ynq.push_back(iq);
    }
    const std::int32_t q = tq;
    // Runs to the largest number of effects over the traits and fills up with level 0, so every
    // record takes mrand places. With mrand 3, a trait with two effects at levels 5 and 8 stores
    // 5, 8, 0.
    for (std::int32_t j = 1; j <= w.mrand; ++j) {
      std::int32_t level = 0;
      if (j <= numbers.nrand(q) && mudmap.rn_dcolno(j, q) > 0) {
        const std::int32_t e = effect_of(j, q);
        const std::int32_t n = levels.rn_nlev(e, 1);
        const bool animal = nrm_like(std::string(base::trim_right(model.covrand(j, q))));
        const double x = w.dvec(mudmap.rn_dcolno(j, q));
        // Animal codes are rounded to integers and sought in the pedigree's list; other codes go
        // through scan_code and are sought in the effect's own list. A level of 0 from find_code
        // means the code was not found.
        if (animal) {
          const std::int32_t code = nint_code(x);
          level = find_code(code, n, pedigreelist.idwec.col(pedigreelist.iranno(e)));
          if (level == 0) not_found(code, j, q, 1, n);
        } else {
          const std::int32_t code = scan_code(x);
          level = find_code(code, n, levels.rn_codes.col(e, 1));
          if (level == 0) not_found(code, j, q, 1, n);
        }
      }
      s.iraand.push_back(level);
    }
    // Fixed width again, mfix places for a record. An interaction takes its code from two data
    // columns, combined with the multiplier kept for the effect.
    for (std::int32_t j = 1; j <= w.mfix; ++j) {
      std::int32_t level = 0;
      if (j <= numbers.nfix(q)) {
        const std::int32_t p1 = mudmap.fx_dcolno(j, q);
        const std::int32_t code =
            mudmap.fx_interact(j, q)
                ? interaction_code(w.dvec(p1), w.dvec(mudmap.fx_dcolno2(j, q)), levels.fx_mult(j, q))
                : scan_code(w.dvec(p1));
        const std::int32_t n = levels.fx_nlev(j, q);
        level = find_code(code, n, levels.fx_codes.col(j, q));
        if (level == 0) not_found(code, j, q, 2, n);
      }
      s.ifiix.push_back(level);
    }
    if (options.randreg) {
      for (std::int32_t j = 1; j <= w.mmeta; ++j) {
        std::int32_t level = 0;
        if (j <= numbers.nmeta(q)) {
          const std::int32_t code = scan_code(w.dvec(mudmap.mm_dcolno(j, q)));
          // The level lists are taken from column 1 whatever the trait, while the data column
          // depends on the trait.
          const std::int32_t n = levels.mm_nlev(j, 1);
          level = find_code(code, n, levels.mm_codes.col(j, 1));
          if (level == 0) not_found(code, j, q, 4, n);
        }
        s.imeta.push_back(level);
      }
    }
    if (options.socialint) {
      // The sign tells where the social group is found: g of 1 or more is fixed effect g, a
      // negative one is extra column -g.
      const std::int32_t g = socialeffects.lsocial(q);
      std::int32_t level = 0;
      if (g >= 1) {
        // Picks up the level stored for this record a moment ago, so the fixed effects must come
        // first. For record 2 with mfix 4 and g 3 the place is 4 + 3 - 1 = 6, counted from 0.
        level = s.ifiix[static_cast<std::size_t>((s.kk - 1) * w.mfix + g - 1)];
      } else {
        const std::int32_t code = scan_code(w.dvec(mudmap.ex_dcolno(-g, q)));
        level = find_code(code, levels.ex_nlev(-g, q), levels.ex_codes.col(-g, q));
      }
      s.igroup.push_back(level);
    }
    if (options.carry_tvar) s.iitime.push_back(scan_code(w.dvec(mudmap.peq_dcolno(q))));
    // Tested at the end, so the record that reaches the limit is still part of its subject.
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  // No change of number follows the last subject, so it is closed here, before the work file is
  // committed.
  if (open) close_subject();
  out.commit();
  if (numbers.nsubject == 0)
    throw ProgrammedStop("Simulation: the data file \"" + std::string(base::trim_right(filenames.datfile)) +
                         "\" holds no usable record");
}

// ---- Covariance matrices -------------------------------------------------------

void set_sigres_muv() {
  // Expands the half-stored residual matrix, and the one of the effect krndpeq if the model has
  // it, into full symmetric matrices over the traits.
  Work& w = work;
  const std::int32_t mm = model.kkfit(0);
  try {
    w.sige.allocate(mm, mm);
    w.sigr.allocate(mm, mm);
  } catch (const ProgrammedStop&) {
    internal_fault("setsigres");
  }
  std::int32_t ij = 0;
  // The elements are stored row by row from the diagonal: for order 3 they are (1,1), (1,2),
  // (1,3), (2,2), (2,3), (3,3).
  for (std::int32_t i = 1; i <= mm; ++i)
    for (std::int32_t j = i; j <= mm; ++j) {
      ++ij;
      w.sige(i, j) = w.sige(j, i) = model.cov(ij, 0);
    }
  // Traits without a row in the second matrix, or a model without that matrix, keep 0 here, so
  // sigr can be passed on in either case.
  w.sigr.fill(0.0);
  if (residualvars.peq_model) {
    const std::int32_t k = residualvars.krndpeq;
    const std::int32_t n = model.kkfit(k);
    ij = 0;
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) {
        ++ij;
        // A matrix covering all the traits is taken in trait order. A smaller one names its traits
        // in kqrun: with traits 1 and 3, its element (1,2) goes to (1,3) and (3,1).
        const std::int32_t p = n == numbers.nq ? i : model.kqrun(i, k);
        const std::int32_t q = n == numbers.nq ? j : model.kqrun(j, k);
        w.sigr(p, q) = w.sigr(q, p) = model.cov(ij, k);
      }
  }
}

void set_sigres_rreg() {
  if (residualvars.peq_model) trz_notyet();
  const std::int32_t mm = model.kkfit(0);
  const std::int32_t l = mm * (mm + 1) / 2;
  const std::int32_t steps = model.rr_resteps;
  try {
    // The array is shared state, so whatever size it had before is released first.
    residualvars.eevec.deallocate();
    residualvars.eevec.allocate(std::max(l, 1), std::max(steps, 1));
  } catch (const ProgrammedStop&) {
    internal_fault("eevsim");
  }
  // The matrices of the steps lie one after another in model.cov. For order 2 each has 3 elements,
  // and step 2 takes elements 4 to 6.
  for (std::int32_t s = 1; s <= steps; ++s)
    for (std::int32_t ij = 1; ij <= l; ++ij) residualvars.eevec(ij, s) = model.cov((s - 1) * l + ij, 0);
}

void factor_randeffs() {
  Work& w = work;
  // One extra place, so that effect e is found at index e; place 0 stays empty.
  w.factors.assign(static_cast<std::size_t>(numbers.krand + 1), EffectFactor{});
  for (std::int32_t e = 1; e <= numbers.krand; ++e) {
    EffectFactor& f = w.factors[static_cast<std::size_t>(e)];
    f.q = model.kkfit(e);
    f.r = model.krfit(e);
    f.n = levels.rn_nlev(e, 1);
    base::Vec<double> sig(std::max(f.q * (f.q + 1) / 2, 1), "sig");
    sig.fill(0.0);
    // A diagonal matrix is stored as its q variances alone. For order 3 they go to positions 1, 4
    // and 6 of the half-stored form, and the covariances stay 0.
    if (model.diagonal(e)) {
      for (std::int32_t i = 1; i <= f.q; ++i) sig(ihmii(i, f.q)) = model.cov(i, e);
    } else {
      for (std::int32_t h = 1; h <= f.q * (f.q + 1) / 2; ++h) sig(h) = model.cov(h, e);
    }
    f.chol.allocate(f.q, f.q);
    f.llchol.allocate(f.q, f.q);
    // The matrices do not change between replicates, so each is factorised once. f.r pivots are
    // taken: below full rank, the later rows of the factor are 0 and as many fewer deviates are
    // drawn for a level.
    qjvninitial(sig, f.chol, w.ztol, f.llchol, f.q, f.r, f.q, simulation_draws_rows_at_zero(e) ? e : 0);
  }
}

void sample_randeffs() {
  // Draws new values for every level of every effect into w.rrvec, overwriting those of the
  // replicate before, and puts the covariances of the draws in w.simcov.
  Work& w = work;
  for (std::int32_t e = 1; e <= numbers.krand; ++e) {
    const EffectFactor& f = w.factors[static_cast<std::size_t>(e)];
    const std::int32_t q = f.q, n = f.n;
    const std::string cov(base::trim_right(model.kovrnd(e)));
    base::Vec<double> rvec(std::max(q, 1), "rvec");
    base::Mat<double> ss(std::max(q, 1), std::max(q, 1), "ss");
    ss.fill(0.0);
    const bool nrm = cov == "NRM";
    std::int32_t p = 0;
    if (nrm) {
      p = pedigreelist.iranno(e);
      // The coefficients are fetched on first need; get_inbreed marks every matrix as loaded, so
      // later replicates skip this.
      if (!nnrminverse.inbrset(p)) get_inbreed();
    }
    for (std::int32_t j = 1; j <= n; ++j) {
      qjvnormal(f.chol, f.llchol, rvec, q, f.r, q);
      if (nrm) {
        // A parent's value is read from rrvec, so parents must have lower numbers than their
        // offspring; otherwise a value from the previous replicate, or an unset one, would be
        // used.
        const std::int32_t s = pedigreelist.jdwec(j, p), d = pedigreelist.kdwec(j, p);
        auto fcoef = [&](std::int32_t a) { return nnrminverse.inbreed(a, p); };
        for (std::int32_t k = 1; k <= q; ++k) {
          double v = 0;
          if (s > 0 && d > 0) {
            // An animal gets half the sum of its parents' values plus its own deviation, whose
            // variance falls with the parents' inbreeding. Without inbreeding the factor is
            // sqrt(0.5), about 0.707; with both parents at 0.25 it is sqrt(0.375), about 0.612.
            v = std::sqrt(0.5 - 0.25 * (fcoef(s) + fcoef(d))) * rvec(k) + 0.5 * (w.rrvec(k, s, e) + w.rrvec(k, d, e));
          } else if (s > 0) {
            // With one parent known, the share that the other would have explained stays in the
            // deviation: the factor is sqrt(0.75), about 0.866, if the known parent is not inbred.
            v = std::sqrt(0.75 - 0.25 * fcoef(s)) * rvec(k) + 0.5 * w.rrvec(k, s, e);
          } else if (d > 0) {
            v = std::sqrt(0.75 - 0.25 * fcoef(d)) * rvec(k) + 0.5 * w.rrvec(k, d, e);
          } else {
            v = rvec(k);
          }
          w.rrvec(k, j, e) = v;
        }
      } else {
        for (std::int32_t k = 1; k <= q; ++k) w.rrvec(k, j, e) = rvec(k);
      }
      // Sums products of the raw draws, not of the finished values, so that for NRM the result can
      // be set against the given matrix without the effect of the relationships. KIN effects are
      // left out and show 0 in the table.
      if (cov != "KIN")
        for (std::int32_t k = 1; k <= q; ++k)
          for (std::int32_t m = k; m <= q; ++m) ss(m, k) += rvec(m) * rvec(k);
    }
    std::int32_t ij = 0;
    // Stored in the same order as model.cov, so the final table can pair the two element by
    // element.
    for (std::int32_t j = 1; j <= q; ++j)
      for (std::int32_t k = j; k <= q; ++k) w.simcov(++ij, e) = ss(k, j) / static_cast<double>(n - 1);
  }
}

void sample_fixeffs() {
  // Fixed effects are simulated as zero: nothing to draw, and no array is
  // kept for them.
}

}  // namespace simulate_data_ops

// ---- Driver ----------------------------------------------------------------------

void simulate_data() {
  using namespace simulate_data_ops;
  Work& w = work;
  if (ssimulation.nrepsim < 1) {
    errorlines.errl.set(1, base::list_line("Simulation run: no. of replicates requested =", ssimulation.nrepsim));
    errorlines.errl.set(2, base::list_line(" ... at least 1 is needed"));
    write_errlines(1, 2, true);
  }

  w.nq = numbers.nq;
  // At least 1, as this is the order of two arrays allocated below.
  w.mobs = std::max(numbers.mobs, 1);
  // The pivot limit handed to qjvninitial, a thousandth of the program's own zero.
  w.ztol = numbers.zero * 0.001;
  w.ncol = datfile_mcol();
  numbers.mfit = 0;
  // Starts at 0 to take in the residual matrix, since the arrays must fit the largest matrix of
  // all.
  for (std::int32_t k = 0; k <= numbers.krand; ++k) numbers.mfit = std::max(numbers.mfit, model.kkfit(k));
  w.mfit = numbers.mfit;
  w.mrand = 0;
  w.mfix = 0;
  w.mmeta = 0;
  for (std::int32_t q = 1; q <= w.nq; ++q) {
    w.mrand = std::max(w.mrand, numbers.nrand(q));
    w.mfix = std::max(w.mfix, numbers.nfix(q));
    if (options.randreg) w.mmeta = std::max(w.mmeta, numbers.nmeta(q));
  }
  std::int32_t maxrn = 1;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) maxrn = std::max(maxrn, levels.rn_nlev(k, 1));
  // The number of elements in the half-stored form of the largest matrix: 6 for order 3.
  const std::int32_t nh = w.mfit * (w.mfit + 1) / 2;
  w.recfile = std::string(base::trim_right(filenames.recdatfil5));

  check_model();
  try {
    w.dvec.allocate(std::max(w.ncol, 1));
    w.simval.allocate(0, w.mrand);
    w.simcov.allocate(1, std::max(nh, 1), 0, numbers.krand);
    w.simtot.allocate(1, std::max(nh, 1), 0, numbers.krand);
    w.nncove.allocate(w.mobs, w.mobs);
    w.sscove.allocate(w.mobs, w.mobs);
    // One block serves all effects, sized by the largest order and the largest number of levels;
    // smaller effects leave part of it unused.
    w.rrvec.allocate({1, 1, 1}, {std::max(w.mfit, 1), maxrn, std::max(numbers.krand, 1)});
  } catch (const ProgrammedStop&) {
    internal_fault("alloc dvecsim");
  }
  w.dvec.fill(0.0);
  w.simcov.fill(0.0);
  w.simtot.fill(0.0);
  w.nncove.fill(0);
  w.sscove.fill(0.0);

  if (options.socialint) {
    // The mate lists of the social groups.
    open_datfile(iun_dat);
    collect_socgroups(iun_dat, w.ncol, w.dvec);
  }
  gather_sim();
  // Set up once, after the data pass and before the first draw, so one random sequence runs on
  // through all the replicates.
  setup_randnos();
  if (options.randreg) {
    set_sigres_rreg();
  } else {
    set_sigres_muv();
  }
  factor_randeffs();

  // The work file can be opened now because gather_sim has committed it.
  base::RecordReader codes(w.recfile);
  for (std::int32_t r = 1; r <= ssimulation.nrepsim; ++r) {
    const std::string name = replicate_file_name(r);
    // Under a temporary name, put in place whole after the replicate.
    errno = 0;
    w.out.open(base::staged_file(name, base::StagedStart::fresh), std::ios::app);
    base::check_staged_stream(w.out, name);
    sample_randeffs();
    sample_fixeffs();
    // Each replicate goes through the same subjects in the same order, so the data file and the
    // work file both return to their start.
    rewind_datfile(iun_dat);
    codes.rewind();
    for (std::int32_t s = 1; s <= numbers.nsubject; ++s) {
      if (options.randreg) {
        makedata_rreg(s, codes);
      } else {
        makedata_muv(s, codes);
      }
    }
    if (options.socialint) make_social();
    // With nreconly the first pass stopped at its limit, and usable records may well follow; the
    // check would then report a change where there is none.
    if (!options.nreconly) {
      // Nothing usable may follow the last subject of the first pass.
      bool skip = false, eof = false;
      std::int32_t iq = 0;
      // Passes over skipped records until a usable one or the end of the file.
      do {
        getrec_dvec(w.dvec, w.ncol, 1, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
      } while (!eof && skip);
      if (!eof) data_changed(numbers.nsubject + 1);
    }
    // Closing writes out what is still buffered, so the stream is checked after it, and the file
    // gets its final name after that check.
    w.out.close();
    base::check_staged_stream(w.out, name);
    base::finish_staged(name);
    // simcov is overwritten by the next replicate, so its values are added up here; the sum
    // becomes a mean after the loop.
    for (std::int32_t c = 0; c <= numbers.krand; ++c)
      for (std::int32_t h = 1; h <= nh; ++h) w.simtot(h, c) += w.simcov(h, c);
  }
  for (std::int32_t c = 0; c <= numbers.krand; ++c)
    for (std::int32_t h = 1; h <= nh; ++h) w.simtot(h, c) /= ssimulation.nrepsim;

  // The tables in the units of the traits: the matrices given and the
  // covariances of the values drawn are in standard units.
  const base::Format& f2 = base::format_of("(2i4,2g16.6)");
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    std::cout << base::list_line("Random effect no.", k, levels.rn_nlev(k, 1));
    const std::int32_t q = model.kkfit(k);
    std::int32_t m = 0;
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        ++m;
        // A diagonal matrix holds its variances alone.
        const double given = !model.diagonal(k) ? model.cov(m, k) : i == j ? model.cov(i, k) : 0.0;
        // A covariance takes the unit of both its rows: with units 10 and 2 the printed value is
        // 20 times the standard one.
        const double u = row_unit(k, i) * row_unit(k, j);
        std::cout << f2(i, j, given * u, w.simtot(m, k) * u);
      }
  }
  // Records i and j stand for the same pair of traits in every subject only if all subjects share
  // one pattern, so otherwise there is no residual table.
  if (!options.randreg && combinations.ncombi == 1) {
    // The pattern holds a count of records for each trait: counts 2 and 1 give 3 records and 6
    // elements in sigres.
    const std::int32_t nobs = w.mark0.empty() ? 0 : [&] {
      std::int32_t t = 0;
      for (std::int32_t v : w.mark0) t += v;
      return t;
    }();
    base::Vec<double> sigres(std::max(nobs * (nobs + 1) / 2, 1), "sigres");
    get_sigres(nobs, w.nq, model.kkfit(0), w.mark0, w.sige, w.sigr, sigres);
    std::cout << base::list_line("Residuals");
    const base::Format& f3 = base::format_of("(2i4,2g16.6,i8)");
    const base::Format& f1 = base::format_of("(2i4,g16.6,a16,i8)");
    // The unit of each record of the pattern: those of each trait in turn.
    std::vector<double> unit;
    // Counts 2 and 1 give the unit of trait 1 twice and that of trait 2 once.
    for (std::int32_t t = 1; t <= static_cast<std::int32_t>(w.mark0.size()); ++t)
      unit.insert(unit.end(), static_cast<std::size_t>(std::max(w.mark0[static_cast<std::size_t>(t - 1)], 0)), trait_unit(t));
    unit.resize(static_cast<std::size_t>(nobs), 1.0);
    std::int32_t m = 0;
    for (std::int32_t i = 1; i <= nobs; ++i)
      for (std::int32_t j = i; j <= nobs; ++j) {
        ++m;
        const std::int32_t count = w.nncove(j, i);
        const double u = unit[static_cast<std::size_t>(i - 1)] * unit[static_cast<std::size_t>(j - 1)];
        // The divisor is the count less one, so a pair seen once gets a note in place of a
        // covariance, and a pair never seen gets no line.
        if (count > 1)
          std::cout << f3(i, j, sigres(m) * u, w.sscove(j, i) / (count - 1) * u, count);
        else if (count == 1)
          std::cout << f1(i, j, sigres(m) * u, "     (one value)", count);
      }
  }
  // Written out before tarsildone, which closes the run.
  std::cout.flush();
  tarsildone();
}

}  // namespace tarsil
