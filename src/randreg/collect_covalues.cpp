// Distinct values of the covariables in the data: the lists of all
// covariables (covmeans) and those of the B-spline covariables (ssplines).
#include "randreg/collect_covalues.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/array.h"
#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/datfile.h"
#include "main/trzroutines.h"
#include "state/covmeans.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/ssplines.h"

namespace tarsil {

namespace collect_covalues_internal {

// Enters code into the ascending list list[0..nlev-1] of room capacity;
// returns its position (1-based). The counts and sums kept beside the codes
// (when given) move with them. Stops with "<what> too small " when a new
// code does not fit.
std::int32_t add2covlst(std::int32_t code, std::int32_t* list, std::int32_t& nlev,
                        std::int32_t capacity, const char* what, std::int32_t* counts = nullptr,
                        double* sums = nullptr) {
  // A code equal to the last one, or above it, is settled without a search, which keeps data in
  // ascending order cheap.
  if (nlev > 0 && code == list[nlev - 1]) return nlev;
  std::int32_t k;
  if (nlev == 0 || code > list[nlev - 1]) {
    k = nlev;
  } else {
    // The code is below the last one here, so the search ends inside the list and list[k] can be
    // read. In the list 3, 7, 9 code 7 returns position 2; code 5 also gets position 2 and moves 7
    // and 9 up.
    k = static_cast<std::int32_t>(std::lower_bound(list, list + nlev, code) - list);
    if (list[k] == code) return k + 1;
  }
  // Room is checked only for a new code and before anything moves, so a full list still accepts
  // codes it already holds.
  if (nlev + 1 > capacity) {
    errorlines.errl.set(1, base::list_line(std::string(what) + " too small ", nlev + 1, capacity));
    write_errlines(1, 1, true);
    throw ProgrammedStop(std::string(what) + " too small");
  }
  // Source and target overlap, so the copy runs from the end; a forward copy would overwrite codes
  // not yet moved.
  std::copy_backward(list + k, list + nlev, list + nlev + 1);
  list[k] = code;
  if (counts) {
    std::copy_backward(counts + k, counts + nlev, counts + nlev + 1);
    // The shift leaves the count of the next code in this place, so the new code must be set to
    // zero, as must its sum.
    counts[k] = 0;
  }
  if (sums) {
    std::copy_backward(sums + k, sums + nlev, sums + nlev + 1);
    sums[k] = 0.0;
  }
  ++nlev;
  return k + 1;
}

// Capacity of the lists: the widest range of codes of any covariable that
// the first scan saw, plus 2, but no more than the records can supply.
std::int32_t capacity() {
  // The range is kept as a double because the difference of two codes can exceed 32 bits.
  double widest = 0;
  for (std::int32_t q = 1; q <= numbers.nq; ++q)
    for (std::int32_t j = 1; j <= numbers.ncov(q); ++j) {
      if (means.cv_nrec(j, q) < 1) continue;  // no value: no range
      const double lo = std::round(means.cv_min(j, q)), hi = std::round(means.cv_max(j, q));
      widest = std::max(widest, hi - lo);
    }
  // Records read by the first scan (the held-in-memory passes count only
  // these).
  const double records = std::max(datafile.ndatrec, 0);
  // Codes from 1 to 50 give 49 + 2 = 51 places; with only 20 records the limit is 21, since a
  // record enters at most one code per covariable.
  return static_cast<std::int32_t>(std::min(widest + 2.0, records + 1.0));
}

}  // namespace collect_covalues_internal

using namespace collect_covalues_internal;

// Both collecting passes convert through here, so a value gets the same code in either list. The
// record number only serves the message.
std::int32_t covariable_code(double x) {
  return base::real_to_int32(x, "Covariable value in data record " +
                                    std::to_string(datafile.ndatrec));
}

void collect_covalues() {
  if (numbers.mcov < 1) return;
  const std::int32_t nq = numbers.nq, mcov = numbers.mcov;
  // The capacity rests on the record count of the first scan, so it is taken before the loop below
  // hands that counter to getrec_dvec.
  const std::int32_t cap = capacity();
  try {
    covmeans.cv_nlev.allocate(mcov, nq);
    covmeans.cv_codes.allocate(cap, mcov, nq);
    covmeans.cv_nnc.allocate(cap, mcov, nq);
    covmeans.cv_cbar.allocate(cap, mcov, nq);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("all cv_nlev");
  }
  // add2covlst relies on a level count of zero to see an empty list.
  covmeans.cv_nlev.fill(0);
  covmeans.cv_nnc.fill(0);
  covmeans.cv_cbar.fill(0.0);

  const std::int32_t mcol = datfile_mcol();
  base::Vec<double> dvec("dvec");
  try {
    dvec.allocate(std::max(mcol, 1));
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc dvec 9");
  }
  rewind_datfile(1);
  std::int32_t iq = 1;
  for (;;) {
    bool llskip = false, endfil = false;
    getrec_dvec(dvec, mcol, 1, datafile.ndatrec, datafile.ndatsub, iq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    const double y = dvec(mudmap.tr_dcolno(iq));
    // A record with a missing trait value still enters its covariable codes, but adds nothing to
    // their counts and sums. A code can therefore end with a count of zero.
    const bool observed = y != static_cast<double>(datafile.missvalue(iq));
    for (std::int32_t icov = 1; icov <= numbers.ncov(iq); ++icov) {
      const double x = dvec(mudmap.cv_dcolno(icov, iq));
      if (x == 0.0 && base::same_text(model.covzer(icov, iq), "IGN")) continue;
      // The position k holds only until the next insertion, which may shift the list, so it is
      // used at once.
      const std::int32_t k = add2covlst(covariable_code(x), covmeans.cv_codes.col(icov, iq),
                                        covmeans.cv_nlev(icov, iq), cap, "cov_codes",
                                        covmeans.cv_nnc.col(icov, iq),
                                        covmeans.cv_cbar.col(icov, iq));
      if (observed) {
        covmeans.cv_nnc(k, icov, iq) += 1;
        covmeans.cv_cbar(k, icov, iq) += y;
      }
    }
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  // Sums become means only now that the counts are final: a sum of 30 over 3 records gives 10. A
  // count of 1 needs no division, and a count of 0 keeps its 0.
  for (std::int32_t q = 1; q <= nq; ++q)
    for (std::int32_t j = 1; j <= mcov; ++j)
      for (std::int32_t k = 1; k <= covmeans.cv_nlev(j, q); ++k)
        if (covmeans.cv_nnc(k, j, q) > 1) covmeans.cv_cbar(k, j, q) /= covmeans.cv_nnc(k, j, q);
}

// Codes are added to whatever ssplines.bsp_nlev already counts: nothing is allocated or cleared
// here, so both arrays must be ready before the call. Unlike collect_covalues, zeros are entered
// whatever covzer says, and no means are kept.
void collect_bspvalues(std::string_view opt) {
  const std::int32_t mcol = datfile_mcol();
  base::Vec<double> dvec("dvec");
  try {
    dvec.allocate(std::max(mcol, 1));
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("alloc dvec 9");
  }
  // The room per spline is the row count the list was allocated with; add2covlst stops the run
  // when it is used up.
  const std::int32_t cap = static_cast<std::int32_t>(ssplines.bsp_codes.rows());
  rewind_datfile(1);
  std::int32_t iq = 1;
  for (;;) {
    bool llskip = false, endfil = false;
    getrec_dvec(dvec, mcol, 1, datafile.ndatrec, datafile.ndatsub, iq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    for (std::int32_t icov = 1; icov <= numbers.ncov(iq); ++icov) {
      if (mudmap.cv_type(icov, iq) != opt) continue;
      const std::int32_t ispl = ssplines.bsplno(icov, iq);
      // The spline number is tested against both arrays before it selects a column and a counter
      // in them.
      if (ispl < 1 || ispl > ssplines.bsp_nlev.ubound() || ispl > ssplines.bsp_codes.cols())
        throw ProgrammedStop("collect_bspvalues: covariable " + std::to_string(icov) +
                             " of trait " + std::to_string(iq) + " has no B-spline number");
      add2covlst(covariable_code(dvec(mudmap.cv_dcolno(icov, iq))),
                 ssplines.bsp_codes.col(ispl), ssplines.bsp_nlev(ispl), cap, "bsp_codes");
    }
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  // The file is left at its start for the next reader.
  rewind_datfile(1);
}

// The binary search depends on the ascending order that add2covlst keeps, and the numbers are
// final only once collect_bspvalues has finished. In the list 3, 7, 9 value 7 gives 2.
std::int32_t bsp_runno(std::int32_t ival, std::int32_t ispl) {
  const std::int32_t n = ssplines.bsp_nlev(ispl);
  if (n > 0) {
    const std::int32_t* list = ssplines.bsp_codes.col(ispl);
    const std::int32_t* p = std::lower_bound(list, list + n, ival);
    // The search returns the first code not below ival, so equality must be tested: 5 would land
    // on 7. The end is ruled out first, as nothing may be read there.
    if (p != list + n && *p == ival) return static_cast<std::int32_t>(p - list) + 1;
  }
  errorlines.errl.put(1, "bspl code not found");
  write_errlines(1, 1, true);
  throw ProgrammedStop("bspl code not found");
}

}  // namespace tarsil
