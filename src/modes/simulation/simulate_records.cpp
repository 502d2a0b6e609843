// The simulation run: the records of one subject, written with their
// simulated values, and the social effects of the pen mates.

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
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"

namespace tarsil {

namespace simulate_data_ops {

namespace {

// Takes the next subject from a sequential reader, so subjects must be asked for in the order in
// which they were stored. The number of records is worked out from the byte length, because the
// vectors have to be sized before the read fills them.
void read_codes(base::RecordReader& in, SubjectCodes& s) {
  const std::int32_t nq = numbers.nq;
  const std::int64_t len = in.next_record_length();
  // kk, nobs, mark(nq), then (mrand + mfix + 1) integers per record.
  const std::int64_t per = work.mrand + work.mfix + 1;
  // With nq = 2, mrand = 3 and mfix = 2, a record of 136 bytes holds 34 integers; without kk, nobs
  // and the two marks 30 are left, which at 6 per record makes 5 records. A remainder means that
  // the stored layout does not fit the current model sizes.
  const std::int64_t rest = len / 4 - 2 - nq;
  if (len < 0 || per <= 0 || rest < 0 || rest % per != 0) internal_fault("recoded5.bin: a subject record of " + std::to_string(len) + " bytes");
  const auto kk = static_cast<std::size_t>(rest / per);
  s.mark.resize(static_cast<std::size_t>(nq));
  s.iraand.resize(kk * static_cast<std::size_t>(work.mrand));
  s.ifiix.resize(kk * static_cast<std::size_t>(work.mfix));
  s.ynq.resize(kk);
  in.read(s.kk, s.nobs, s.mark, s.iraand, s.ifiix, s.ynq);
  // The length taken above does not cover these optional parts. They are read one after the other,
  // so their order and the options that switch them on must match the way the codes were stored.
  if (options.randreg) {
    s.imeta.resize(kk * static_cast<std::size_t>(work.mmeta));
    in.read(s.imeta);
  }
  if (options.socialint) {
    s.igroup.resize(kk);
    in.read(s.igroup);
  }
  if (options.carry_tvar) {
    s.iitime.resize(kk);
    in.read(s.iitime);
  }
}

void write_line(const std::vector<base::FmtArg>& items) {
  Work& w = work;
  if (w.have_format) {
    w.out << w.format.write(std::span<const base::FmtArg>(items.data(), items.size()));
  } else {
    w.out << base::list_directed(std::span<const base::FmtArg>(items.data(), items.size()));
  }
}

// One record of the simulated data: the whole line of data columns, or the
// trait number and that trait's columns; then the simulated values.
void write_record(std::int32_t q, bool whole_line, std::span<const double> dvec, std::span<const double> simval) {
  std::vector<base::FmtArg> items;
  if (whole_line) {
    for (double v : dvec) items.emplace_back(v);
  } else {
    // The trait number takes the place of column 1, so the copied columns start at 2. With q = 2
    // and ndatcol(2) = 4 the line begins with 2, followed by columns 2, 3 and 4, which the span
    // holds at 1, 2 and 3.
    items.emplace_back(q);
    for (std::int32_t c = 2; c <= datafile.ndatcol(q); ++c) items.emplace_back(dvec[static_cast<std::size_t>(c - 1)]);
  }
  for (double v : simval) items.emplace_back(v);
  write_line(items);
}

// The record being built (work.dvec, work.simval).
void write_record(std::int32_t q, bool whole_line) {
  const Work& w = work;
  // The lower bound of 0 keeps a negative column count from turning into a huge unsigned length.
  write_record(q, whole_line, std::span<const double>(w.dvec.data(), static_cast<std::size_t>(std::max(w.ncol, 0))),
               std::span<const double>(w.simval.data(), static_cast<std::size_t>(w.simval.size())));
}

}  // namespace

[[noreturn]] void data_changed(std::int32_t subject) {
  MessageBuffer& errl = errorlines.errl;
  errl.set(1, base::list_line("Simulation: the data file \"" + std::string(base::trim_right(filenames.datfile)) +
                              "\" has changed since its first pass"));
  errl.set(2, base::list_line(" ... subject", subject, "no longer has the records found then (data record",
                              datafile.ndatrec, ")"));
  write_errlines(1, 2, true);
  throw ProgrammedStop("simulate_data");  // not reached
}

// Draws the residuals of all the subject's observations jointly, then reads the data file in step
// with the codes and replaces each trait value by mean, random effects and residual. Both files
// move forward only, so subjects must come in first-pass order, and work.rrvec must already hold
// the replicate's random effects.
void makedata_muv(std::int32_t subject, base::RecordReader& codes) {
  Work& w = work;
  const std::int32_t nq = numbers.nq;
  SubjectCodes s;
  read_codes(codes, s);
  const std::int32_t nobs = s.nobs;

  // The residual factor: formed again only when the pattern of
  // observations differs from the previous subject's (always under TSELECT,
  // where the time indicators enter).
  const bool tselect = base::same_text(residualvars.repeat_resids, "TSELECT");
  // last_nobs starts at -1, so the first subject always forms a factor. Comparing nobs alone would
  // not do: marks of (2, 1) and (1, 2) both give three observations but need different matrices.
  if (tselect || nobs != w.last_nobs || s.mark != w.last_mark) {
    // get_sigres is not handed the time indicators as an argument, so they are put in the shared
    // array before the call. The array is replaced only when it is too short.
    if (options.carry_tvar) {
      if (!residualvars.iitime.allocated() || residualvars.iitime.size() < nobs)
        residualvars.iitime.allocate(std::max(nobs, w.mobs));
      for (std::int32_t r = 1; r <= static_cast<std::int32_t>(s.iitime.size()); ++r)
        residualvars.iitime(r) = s.iitime[static_cast<std::size_t>(r - 1)];
    }
    // One triangle of the matrix, packed: 3 observations take 6 elements. The minimum of 1 keeps
    // the array from being empty for a subject without observations.
    base::Vec<double> sigres(std::max(nobs * (nobs + 1) / 2, 1), "sigres");
    get_sigres(nobs, nq, model.kkfit(0), s.mark, w.sige, w.sigr, sigres);
    w.cholres.deallocate();
    w.llcholres.deallocate();
    w.cholres.allocate(std::max(nobs, 1), std::max(nobs, 1));
    w.llcholres.allocate(std::max(nobs, 1), std::max(nobs, 1));
    qjvninitial(sigres, w.cholres, w.ztol, w.llcholres, nobs, nobs, nobs);
    w.last_nobs = nobs;
    w.last_mark = s.mark;
  }
  base::Vec<double> ysim(std::max(nobs, 1), "ysim");
  qjvnormal(w.cholres, w.llcholres, ysim, nobs, nobs, nobs);
  // Adds this subject's drawn residuals to the running counts and sums of products, lower triangle
  // only. They enter in standard units, before the scaling by trait_unit further down.
  if (combinations.ncombi == 1) {
    for (std::int32_t i = 1; i <= nobs; ++i)
      for (std::int32_t j = i; j <= nobs; ++j) {
        w.nncove(j, i) += 1;
        w.sscove(j, i) += ysim(i) * ysim(j);
      }
  }

  bool skip = false, eof = false;
  std::int32_t iq = 0;
  for (std::int32_t r = 1; r <= s.kk; ++r) {
    // Records flagged to be skipped are passed over here, so that r counts the same records as the
    // stored codes do.
    do {
      getrec_dvec(w.dvec, w.ncol, iun_dat, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
    } while (!eof && skip);
    if (eof) data_changed(subject);
    const std::int32_t tq = options.equal_model ? 1 : iq;
    // The subject code on the record must equal the one noted for this subject, which catches
    // lines that were added, removed or reordered between passes. The check is left out where the
    // trait has no subject column.
    if (mudmap.subject(tq) > 0 &&
        static_cast<double>(nint_code(w.dvec(mudmap.subject(tq)))) != w.subject_codes[static_cast<std::size_t>(subject - 1)])
      data_changed(subject);
    if (!options.equal_model && iq != s.ynq[static_cast<std::size_t>(r - 1)]) data_changed(subject);
    if (options.equal_model && nq != 1) trz_notyet();
    const std::int32_t q = options.equal_model ? 1 : iq;
    const std::int32_t col = mudmap.tr_dcolno(q);
    // A missing trait value gives no output line here. Under equal_model the record is still
    // written, and its missing value is left as it is.
    if (!options.equal_model && w.dvec(col) == static_cast<double>(datafile.missvalue(q))) continue;
    w.simval.fill(0.0);
    w.simval(0) = ysim(r);
    double y = ysim(r);
    for (std::int32_t k = 1; k <= numbers.nrand(q); ++k) {
      const std::int32_t level = s.iraand[static_cast<std::size_t>((r - 1) * w.mrand + k - 1)];
      // An effect without a level for this record adds nothing, and its column stays at the 0 set
      // by the fill above.
      if (level < 1) continue;
      const std::int32_t e = effect_of(k, q);
      const double x = w.rrvec(row_of(k, q, e), level, e);
      y += x;
      w.simval(k) = x;
    }
    // Fixed effects contribute zero. The values are drawn in standard
    // units: the record and its parts in the trait's.
    const double u = trait_unit(q);
    for (double& v : w.simval) v *= u;
    if (!(options.equal_model && w.dvec(col) == static_cast<double>(datafile.missvalue(q))))
      w.dvec(col) = y * u + means.tr_xbar(q);

    write_record(q, options.equal_model || nq <= 1);
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
}

// The counterpart of makedata_muv for random regressions: an effect is a set of drawn
// coefficients, evaluated at the record's step of the control variable. With social effects
// nothing is written here; the records go to work.held, and make_social has to finish them.
void makedata_rreg(std::int32_t subject, base::RecordReader& codes) {
  Work& w = work;
  const std::int32_t nq = numbers.nq;
  SubjectCodes s;
  read_codes(codes, s);
  const std::int32_t nobs = s.nobs;
  // The control-variable steps are stored record after record, mmeta entries apiece, and both
  // arguments count from 1.
  auto meta = [&](std::int32_t row, std::int32_t i) {
    return s.imeta[static_cast<std::size_t>((i - 1) * w.mmeta + row - 1)];
  };
  auto trait = [&](std::int32_t i) { return s.ynq[static_cast<std::size_t>(i - 1)]; };
  // The residual's step of each record.
  std::vector<std::int32_t> steps(static_cast<std::size_t>(2 * nobs));
  const std::int32_t c0 = model.kkmeta(0);
  for (std::int32_t i = 1; i <= nobs; ++i) {
    const std::int32_t q = trait(i);
    steps[static_cast<std::size_t>(2 * i - 2)] = q;
    steps[static_cast<std::size_t>(2 * i - 1)] = meta(model.irmeta(model.jrmeta(c0, q), q), i);
  }
  // The residual variances can depend on the step, so the factor is reused only when the whole
  // list of (trait, step) pairs is the same. A different number of observations changes the list's
  // length and is caught as well.
  if (steps != w.last_steps) {
    const std::string form = std::string(base::trim_right(model.rr_resvar)).substr(0, 3);
    auto mevar = [&](std::int32_t qi, std::int32_t qj, std::int32_t si) {
      const std::int32_t r = form == "HOM" ? 1 : model.me_runno(si);
      return residualvars.eevec(ihmssf(qi, qj, nq), r);
    };
    base::Vec<double> sigres(std::max(nobs * (nobs + 1) / 2, 1), "sigres");
    std::int32_t ij = 0;
    for (std::int32_t i = 1; i <= nobs; ++i)
      for (std::int32_t j = i; j <= nobs; ++j) {
        const std::int32_t qi = trait(i), qj = trait(j);
        const std::int32_t si = steps[static_cast<std::size_t>(2 * i - 1)], sj = steps[static_cast<std::size_t>(2 * j - 1)];
        double v = 0;
        // Residuals at different steps are uncorrelated. Take observations (trait 1, step 5),
        // (trait 2, step 5) and (trait 1, step 6): only the first two get a covariance. Two
        // records of one trait at one step get 0 under repeat_rr0; otherwise they get the full
        // variance, which makes their residuals perfectly correlated.
        if (j == i)
          v = mevar(qi, qi, si);
        else if (si != sj || (residualvars.repeat_rr0 && qi == qj))
          v = 0;
        else
          v = mevar(qi, qj, si);
        // The elements go in row by row from the diagonal: (1,1), (1,2), (1,3), (2,2) and so on,
        // so the loop order fixes their places.
        sigres(++ij) = v;
      }
    w.cholres.deallocate();
    w.llcholres.deallocate();
    w.cholres.allocate(std::max(nobs, 1), std::max(nobs, 1));
    w.llcholres.allocate(std::max(nobs, 1), std::max(nobs, 1));
    qjvninitial(sigres, w.cholres, w.ztol, w.llcholres, nobs, nobs, nobs);
    w.last_steps = steps;
  }
  base::Vec<double> ysim(std::max(nobs, 1), "ysim");
  qjvnormal(w.cholres, w.llcholres, ysim, nobs, nobs, nobs);

  bool skip = false, eof = false;
  std::int32_t iq = 0;
  for (std::int32_t i = 1; i <= s.kk; ++i) {
    do {
      getrec_dvec(w.dvec, w.ncol, iun_dat, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
    } while (!eof && skip);
    if (eof) data_changed(subject);
    const std::int32_t q = trait(i);
    const std::int32_t tq = options.equal_model ? 1 : iq;
    if (mudmap.subject(tq) > 0 &&
        static_cast<double>(nint_code(w.dvec(mudmap.subject(tq)))) != w.subject_codes[static_cast<std::size_t>(subject - 1)])
      data_changed(subject);
    if (!options.equal_model && iq != q) data_changed(subject);
    w.simval.fill(0.0);
    w.simval(0) = ysim(i);
    double y = ysim(i);
    for (std::int32_t k = 1; k <= numbers.nrand(q); ++k) {
      const std::int32_t e = effect_of(k, q);
      const std::int32_t level = s.iraand[static_cast<std::size_t>((i - 1) * w.mrand + k - 1)];
      if (e < 1 || level < 1) continue;
      const std::int32_t t = model.kkmeta(e);
      const std::int32_t a = meta(model.irmeta(t, q), i);
      std::int32_t o = 0, n = 0;
      // Finds the rows of rrvec that hold this trait's n coefficients, starting after o. If
      // ksfit(e, 1) = 3 and ksfit(e, 2) = 2, trait 2 has o = 3 and n = 2 and takes rows 4 and 5.
      // Effects with a ksigam entry take both numbers from tables instead.
      if (model.ksigam.allocated() && e <= model.ksigam.ubound() && model.ksigam(e) != 0) {
        o = model.add_sigam(k, q);
        n = model.kzfit(k, q);
      } else {
        for (std::int32_t p = 1; p < q; ++p) o += model.ksfit(e, p);
        n = model.ksfit(e, q);
      }
      double x = 0;
      // The value at step a is the sum of coefficient times phi; terms that llphi marks as false
      // are left out.
      for (std::int32_t h = 1; h <= n; ++h)
        if (phimat.llphi(t)(a, h)) x += w.rrvec(o + h, level, e) * phimat.phi(t)(a, h);
      w.simval(k) = x;
      y += x;
    }
    // Drawn in standard units: the record and its parts in the trait's.
    const double u = trait_unit(q);
    for (double& v : w.simval) v *= u;
    w.dvec(mudmap.tr_dcolno(q)) = y * u + means.tr_xbar(q);
    if (options.socialint) {
      // The record is copied because dvec and simval are overwritten by the next one. At this
      // point its trait value still contains the animal's own social effect, which make_social
      // takes out again.
      HeldRecord h;
      h.q = q;
      h.dvec.assign(w.dvec.begin(), w.dvec.end());
      h.simval.assign(w.simval.begin(), w.simval.end());
      h.group = s.igroup[static_cast<std::size_t>(i - 1)];
      const std::int32_t mm = socialeffects.ksocial(q);
      h.own = s.iraand[static_cast<std::size_t>((i - 1) * w.mrand + mm - 1)];
      const std::int32_t e = effect_of(mm, q);
      h.step = meta(model.irmeta(model.kkmeta(e), q), i);
      w.held.push_back(std::move(h));
      // The test is repeated here because the continue below bypasses the one at the end of the
      // loop.
      if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
      continue;
    }
    write_record(q, nq <= 1);
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
}

double mates_factor(std::int32_t n, std::int32_t /*q*/) {
  const SocialeffectsBlock& se = socialeffects;
  if (base::same_text(se.dilmode, "NUSR")) {
    // The factors given for each group size, as the model applies them.
    for (std::int32_t i = 1; i <= se.ndilusr; ++i) {
      const double size = se.dilfactor(1, i);
      // Rounds to the nearest integer with halves away from zero, so 2.5 becomes 3. A size missing
      // from the table, or one with a negative factor, ends in the stop below.
      const auto rounded = static_cast<std::int32_t>(size < 0 ? -std::floor(-size + 0.5) : std::floor(size + 0.5));
      if (rounded == n) {
        if (se.dilfactor(2, i) < 0) break;
        return se.dilfactor(2, i);
      }
    }
    throw ProgrammedStop("dilution groupsize");
  }
  if (se.dilution == 0.0) return 1.0;
  return 1.0 / std::pow(static_cast<double>(n - 1), se.dilution);
}

// Replaces the own social effect in each held trait value by the diluted sum of the mates'
// effects, then writes the records in the order they were held. The mates' values come from
// work.rrvec, so it must run before the next replicate's effects are drawn.
void make_social() {
  Work& w = work;
  for (HeldRecord& h : w.held) {
    const std::int32_t q = h.q;
    const std::int32_t col = mudmap.tr_dcolno(q);
    // A reference into the held record, so the changes to y below are what gets written.
    double& y = h.dvec[static_cast<std::size_t>(col - 1)];
    if (y == static_cast<double>(datafile.missvalue(q))) continue;
    const std::int32_t mm = socialeffects.ksocial(q);
    const std::int32_t r = effect_of(mm, q);
    const std::int32_t jmeta = model.kkmeta(r);
    std::int32_t add = 0, kkx = 0;
    if (model.ksigam.allocated() && r <= model.ksigam.ubound() && model.ksigam(r) != 0) {
      add = model.add_sigam(mm, q);
      kkx = model.kzfit(mm, q);
    } else {
      for (std::int32_t t = 1; t < q; ++t) add += model.ksfit(r, t);
      kkx = model.ksfit(r, q);
    }
    const double own = h.simval[static_cast<std::size_t>(mm)];
    const std::int32_t n = h.group >= 1 ? socialeffects.nmates(h.group, q) : 0;
    // Without a mate only the own effect is removed. This also covers records without a group, for
    // which n was set to 0.
    if (n < 2) {
      y = y - own;
    } else {
      double x = 0;
      for (std::int32_t j = 1; j <= n; ++j) {
        const std::int32_t mate = socialeffects.idmates(j, h.group, q);
        // The group list can contain the animal itself, and its own level must not count as a
        // mate.
        if (mate == h.own) continue;
        for (std::int32_t i = 1; i <= kkx; ++i) {
          const double phi = phimat.phi(jmeta)(h.step, i);
          if (phi != 0.0) x += phi * w.rrvec(add + i, mate, r);
        }
      }
      // The record and its own value are in the trait's units, the mates'
      // values in standard units.
      y = (y - own) + x * mates_factor(n, q) * trait_unit(q);
    }
    write_record(q, numbers.nq <= 1, h.dvec, h.simval);
  }
  // Emptied so that these records are not written again with the next replicate.
  w.held.clear();
}

}  // namespace simulate_data_ops

}  // namespace tarsil
