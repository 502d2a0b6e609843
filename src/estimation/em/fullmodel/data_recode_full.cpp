// Recoding of the data against the numbering of the full model, into
// recoded4.bin (or the in-memory store), and the position tables of the
// full-model coefficient vectors.
//
// The records are gathered by the gathering of the ordinary recoding, so
// that the full recoding holds the same subjects, records, codes, weights,
// time codes and social groups in the same order as the ordinary one (the
// readers of the full-model passes take some of them from the ordinary
// store); only the equation numbers differ.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "estimation/em/fullmodel/fullmodel.h"
#include "equations/recoding/covarvec.h"
#include "equations/recoding/data_recode.h"
#include "equations/recoding/recodedata.h"
#include "input/data/datfile.h"
#include "state/combinations.h"
#include "state/data_incore.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pxempc.h"
#include "state/residualvars.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace data_recode_full_internal {

constexpr std::int32_t iun_dat = 1;
constexpr std::int32_t iun_full = 55;

[[noreturn]] void no_storage(const std::string& what) {
  throw ProgrammedStop("Full-rank recoding of the data for PX-EM: not enough memory for " + what);
}

// Width of random effect i of trait k in a record's coefficient vector.
std::int32_t width(std::int32_t i, std::int32_t k) {
  if (!options.randreg) return 1;
  const std::int32_t j = model.nranno(i, k);
  return j >= 1 ? model.ksfit(j, k) : 0;
}

// Which random effect (0: none) and level an equation of the full model
// belongs to.
struct EffectRanges {
  std::int32_t krand = 0;
  void locate(std::int32_t eq, std::int32_t& e, std::int32_t& level) const {
    e = 0;
    level = 0;
    for (std::int32_t k = 1; k <= krand; ++k) {
      const std::int32_t q = model.kkfit(k), s = pxempc.rn_start2(k);
      if (q < 1 || base::same_text(model.kovrnd(k), "PEQ")) continue;
      const std::int64_t end = s + std::int64_t{levels.rn_nlev(k, 1)} * q;
      if (eq > s && eq <= end) {
        e = k;
        level = (eq - s - 1) / q + 1;
        return;
      }
    }
  }
};

// The recoding keeps the mean equations of the ordinary numbering in
// mmequations.neq_mean: those of the full model stand there while it runs.
struct FullMeans {
  base::Vec<std::int32_t> kept;
  FullMeans() : kept(mmequations.neq_mean) {
    for (std::int32_t q = 1; q <= numbers.nq; ++q) mmequations.neq_mean(q) = pxempc.neq_mean2(q);
  }
  ~FullMeans() { mmequations.neq_mean = kept; }
};

}  // namespace data_recode_full_internal

void dpositions2() {
  const std::int32_t nq = numbers.nq, mrand = numbers.mrand, mobs = numbers.mobs;
  try {
    if (!pxempc.kkst2.allocated()) pxempc.kkst2.allocate(1, mrand, 1, nq);
  } catch (const std::exception&) {
    throw ProgrammedStop("alloc kkst2: not enough memory for the positions of the full-model coefficients");
  }
  pxempc.kkst2.fill(0);
  for (std::int32_t k = 1; k <= nq; ++k) {
    if (mrand >= 1) pxempc.kkst2(1, k) = numbers.nfxx(k);
    for (std::int32_t i = 2; i <= numbers.nrand(k); ++i)
      pxempc.kkst2(i, k) = pxempc.kkst2(i - 1, k) + data_recode_full_internal::width(i - 1, k);
  }
  try {
    if (!pxempc.dd2.allocated()) {
      pxempc.dd2.assign(pxempc.meff2, mobs, 0.0);
      pxempc.lldd2.assign(pxempc.meff2, mobs, false);
      pxempc.l1dd2.assign(pxempc.meff2, mobs, false);
    }
  } catch (const std::exception&) {
    throw ProgrammedStop("alloc dd2: not enough memory for the full-model coefficient vectors");
  }
  try {
    if (!ddvecs.zig.allocated()) {
      ddvecs.zig.assign(mobs, mobs, 0.0);
      ddvecs.llzig.assign(mobs, mobs, false);
    }
  } catch (const std::exception&) {
    throw ProgrammedStop("alloc zig2: not enough memory for the residual inverse of a subject");
  }
}

void data_recode_full() {
  using namespace data_recode_full_internal;
  const std::int32_t nq = numbers.nq, krand = numbers.krand, mobs = numbers.mobs;

  // Lengths of the full-model coefficient vectors.
  for (std::int32_t k = 1; k <= nq; ++k) pxempc.neff2(k) = numbers.nfxx(k);
  for (std::int32_t k = 1; k <= nq; ++k)
    for (std::int32_t j = 1; j <= krand; ++j) {
      if (model.kranno(j, k) >= 1) {
        if (options.randreg && !options.principal)
          pxempc.neff2(k) += model.ksfit(j, k);
        else if (options.randreg)
          pxempc.neff2(k) += model.kkfit(j);
        else
          pxempc.neff2(k) += 1;
      }
      if (options.sigam && model.kranno2.allocated() && model.kranno2(j, k) >= 1)
        pxempc.neff2(k) += options.randreg ? model.ksfit(j, k) : 1;
    }
  pxempc.meff2 = 0;
  numbers.mreg = 0;
  for (std::int32_t k = 1; k <= nq; ++k) {
    pxempc.meff2 = std::max(pxempc.meff2, pxempc.neff2(k));
    numbers.mreg = std::max(numbers.mreg, std::abs(numbers.nfr(k)));
  }

  // Room of a subject's equation list: every equation a record names takes
  // one of its meff2 entries, so a subject has at most mobs x meff2 of
  // them, whatever the general bound says.
  const std::int64_t general =
      std::max<std::int64_t>(numbers.maxnr, 10LL * nq * (numbers.mrand + numbers.mfix) * std::max(100, mobs + 33));
  const std::int64_t room64 =
      std::max<std::int64_t>(1, std::min(general, std::int64_t{std::max(mobs, 1)} * std::max(pxempc.meff2, 1)));
  if (room64 > 2147483647) no_storage("the equation list of a subject");
  const std::int32_t room = static_cast<std::int32_t>(room64);

  datarecode::Context c;
  datarecode::ctx = &c;
  struct Reset {
    ~Reset() { datarecode::ctx = nullptr; }
  } reset;
  c.nn = 0;
  for (std::int64_t i = datafile.ndatcol.lbound(); i <= datafile.ndatcol.ubound(); ++i)
    c.nn = std::max(c.nn, datafile.ndatcol(i));
  try {
    c.dvec.assign(1, c.nn, 0.0);
    c.ifix.assign(std::max(numbers.mfix, 1), mobs, 0);
    c.mark.assign(1, nq, 0);
    c.jjtime.assign(mobs, 2, 0);
    c.iipairs.assign(nq, nq, 0);
    datavecs.yvec.assign(1, mobs, 0.0);
    datavecs.ynq.assign(1, mobs, 0);
    datavecs.jvec.assign(1, room, 0);
    datavecs.ieqnr.assign(std::max(pxempc.meff2, 1), mobs, -9);
    datavecs.xcov.assign(numbers.mreg, mobs, 0.0);
    datavecs.icov.assign(numbers.mreg, mobs, 0);
    datavecs.iraand.assign(numbers.mrand, mobs, 0);
    if (options.randreg) datavecs.imeta.assign(numbers.mmeta, mobs, 0);
    if (options.socialint) datavecs.igroup.assign(1, mobs, 0);
    if (geneticgroups.gengroups) {
      datavecs.genprops.assign(1, geneticgroups.maxngg1, 0.0);
      datavecs.ieqgen.assign(1, geneticgroups.maxngg1, 0);
    }
    if (weightedanal.useweights && !weightedanal.weight.allocated()) weightedanal.weight.assign(1, mobs, 0.0);
    if (weightedanal.useweights && weightedanal.weigh_type == "sirdam" && !weightedanal.weight2.allocated())
      weightedanal.weight2.assign(1, mobs, 0.0);
    if (options.carry_tvar && !residualvars.iitime.allocated()) residualvars.iitime.assign(1, mobs, 0);
  } catch (const std::exception&) {
    no_storage("the records of a subject");
  }

  dpositions2();

  // Output: recoded4.bin, or the in-memory store (room for the subjects of
  // the ordinary recoding, which read the same data).
  const std::int32_t nsub_ordinary = numbers.nsubject;
  if (options.dat_incore) {
    DataIncoreBlock& d = data_incore;
    try {
      d.cor2_ieqnr.allocate(std::max(pxempc.meff2, 1), mobs, nsub_ordinary);
    } catch (const std::exception&) {
      no_storage("the equation slots of the subjects (cor2_ieqnr)");
    }
    try {
      d.cor2_nr.assign(1, nsub_ordinary, 0);
      d.cor2_jvec.assign(room, nsub_ordinary, 0);
    } catch (const std::exception&) {
      no_storage("the equation lists of the subjects (cor2_nr, cor2_jvec)");
    }
  } else {
    open_recoded_output(iun_full, filenames.recdatfil4);
  }

  // The key by which the stored order of the ordinary equations is
  // recognised belongs to the ordinary recoding: the writer of the full
  // one must not change it.
  const std::uint64_t key = datavecs.recoded_key;
  FullMeans means;
  EffectRanges ranges{krand};
  pxempc.noacross_full.assign(1, std::max(krand, 0), true);
  base::Vec<std::int32_t> seen_level(1, std::max(krand, 1), "seen_level");

  pxempc.maxnr2 = 0;
  numbers.nsubject = 0;
  combinations.ncombi = 0;
  combinations.pairs.fill(0);
  combinations.nncombi.fill(0);
  const auto finish_subject = [&] {
    // Records of one line come trait by trait, as in the ordinary recoding.
    if (options.equal_model && !datafile.renumber_iq) datarecode::order_by_trait(c);
    recode(options.randreg, c.nrec, c.mark, pxempc.neff2, model.kkfit, c.ifix, iun_full, iun_full, pxempc.maxnr2,
           pxempc.fx_start2, pxempc.rn_start2.data());
    if (numbers.nsubject > nsub_ordinary)
      throw ProgrammedStop("Full-rank recoding of the data for PX-EM: more subjects (" +
                           std::to_string(numbers.nsubject) + ") than the ordinary recoding found (" +
                           std::to_string(nsub_ordinary) + ")");
    // Effects of which the subject holds two levels.
    seen_level.fill(0);
    for (std::int32_t i = 1; i <= datavecs.nr; ++i) {
      std::int32_t e = 0, level = 0;
      ranges.locate(datavecs.jvec(i), e, level);
      if (e == 0) continue;
      if (seen_level(e) == 0)
        seen_level(e) = level;
      else if (seen_level(e) != level)
        pxempc.noacross_full(e) = false;
    }
  };

  open_datfile(iun_dat);
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
  std::int32_t ipre = -99, isubj = 0;
  bool llskip = false, endfil = false;
  c.iq = 1;
  for (;;) {
    getrec_dvec(c.dvec, c.nn, iun_dat, datafile.ndatrec, datafile.ndatsub, c.iq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    const std::int32_t tq = options.equal_model ? 1 : c.iq;
    if (mudmap.subject(tq) > 0)
      isubj = nint_code(c.dvec(mudmap.subject(tq)));
    else
      isubj += 1;
    if (isubj != ipre) {
      if (c.nrec > 0) finish_subject();
      ipre = isubj;
      datavecs.nobs = 0;
      c.nrec = 0;
      c.mark.fill(0);
      datavecs.iraand.fill(0);
      c.ifix.fill(0);
    }
    datarecode::gather(c);
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  if (c.nrec > 0) finish_subject();
  close_datfile(iun_dat);
  datavecs.recoded_key = key;
  if (options.dat_incore && numbers.nsubject != nsub_ordinary)
    throw ProgrammedStop("Full-rank recoding of the data for PX-EM: " + std::to_string(numbers.nsubject) +
                         " subjects, the ordinary recoding found " + std::to_string(nsub_ordinary));
  if (options.details)
    std::cout << base::list_line("Full model: subjects", numbers.nsubject, " combinations", combinations.ncombi,
                                 " maxnr2", pxempc.maxnr2, " meff2", pxempc.meff2);
  // Closes (and puts in place) recoded4.bin and releases the subject arrays.
  deall_recdata(iun_full, iun_full);
}

}  // namespace tarsil
