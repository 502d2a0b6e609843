// Set-up of the dense equations: numbering without re-ordering (equations
// set to zero get no row, SNP equations come last), the renumbered recoded
// data, and the dense store, right-hand sides and solution arrays.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/memory.h"
#include "base/text.h"
#include "base/stops.h"
#include "equations/dense/dense_equations.h"
#include "equations/ordering/eqnorders.h"
#include "equations/recoding/new_eqnnos.h"
#include "services/trzroutines.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars.h"
#include "state/singlestep.h"
#include "state/snp_analyses.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

namespace setupdense_internal {

// Allocation that stops with the given text on failure.
template <class F>
void tagged_alloc(const char* tag, F&& alloc) {
  try {
    alloc();
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop(tag);
  }
}

}  // namespace setupdense_internal

void set_jeq4tolp() {
  SnpAnalysesBlock& s = snp_analyses;
  // Room for every coefficient of every SNP covariable of every trait: at
  // least nq x 29 entries, more when a covariable has several coefficients.
  std::int64_t need = 0;
  for (std::int32_t jj = 1; jj <= s.nqtl; ++jj)
    for (std::int32_t iq = 1; iq <= numbers.nq; ++iq) {
      const std::int32_t ii = s.qtleff(iq, jj);
      need += std::max(0, model.nreg(ii, iq) - model.nreg0(ii, iq) + 1);
    }
  const std::int64_t room = std::max<std::int64_t>(std::int64_t{numbers.nq} * 29, need);
  setupdense_internal::tagged_alloc("alloc qtl", [&] {
    s.qtlskip.deallocate();
    s.qtlskip.assign(1, std::max<std::int64_t>(room, 1), 0);
  });
  std::cout << base::list_line(s.nqtl);
  list_snp_equations();
  set_jeq();
  s.nsrow1 = numbers.nsrow;
  s.mskip = s.nskip;
  for (std::int32_t jj = 1; jj <= s.nskip; ++jj) {
    ++numbers.nsrow;
    orders.jeq(s.qtlskip(jj)) = numbers.nsrow;
  }
  s.nsrow2 = numbers.nsrow;
  std::cout << std::flush;
}

void set_ieqnew0(std::int32_t n) {
  setupdense_internal::tagged_alloc("alloc ieq", [&] {
    orders.ieqnew.deallocate();
    orders.ieqold.deallocate();
    orders.ieqnew.assign(1, std::max(n, 1), 0);
    orders.ieqold.assign(1, std::max(n, 1), 0);
  });
  for (std::int32_t k = 1; k <= n; ++k) {
    const std::int32_t r = orders.jeq(k);
    if (r <= 0) continue;
    orders.ieqnew(k) = r;
    orders.ieqold(r) = k;
  }
}

void take_full_dense_store() {
  const std::int64_t n = numbers.nsrow;
  densemme.how_factor = "dpotrf";
  // Their size is said before they are taken (a marker effect's equations
  // grow with the square of its markers), and a store that does not fit is
  // refused naming what sizes it.
  const long double bytes = static_cast<long double>(n) * static_cast<long double>(n) * sizeof(double);
  std::string what = std::to_string(n) + " equations";
  const std::int32_t mark = singlestep.krndmark;
  if (mark >= 1 && mark <= numbers.krand) {
    const std::string name(base::trim_right(model.krandom(mark)));
    const auto at = model.given_at.find(name);
    what += ", " + std::to_string(model.kkfit(mark)) + " of them the markers of the marker effect \"" + name + "\"" +
            (at == model.given_at.end() ? std::string() : " (" + at->second + ")");
  }
  if (mark >= 1 || bytes >= static_cast<long double>(base::large_block_bytes)) {
    char gb[32];
    std::snprintf(gb, sizeof gb, "%.2f GB", static_cast<double>(bytes / (1024.0L * 1024.0L * 1024.0L)));
    std::cout << base::list_line("Dense mixed model equations: " + what + "; in full storage " + gb) << std::flush;
  }
  const base::SizedBy by("the dense mixed model equations of " + what +
                         (mark >= 1 ? ": give fewer markers" : ": give a smaller model"));
  reported_alloc("ZHZFULL", {n, n}, [&] {
    densemme.zhzfull.deallocate();
    densemme.zhzfull.assign(n, n, 0.0);
  }, true);
}

void setupdense() {
  if (options.snipit) {
    set_jeq4tolp();
  } else {
    snp_analyses.nskip = 0;
    set_jeq();
  }
  set_ieqnew0(mmequations.neqns);
  new_eqnnos();
  // The equations have their dense numbering now: the group equations that
  // get_recdata appends to a subject's list take it too (without, every
  // group equation after one set to zero would fall on its neighbour's row).
  geneticgroups.ggadjac = true;

  const std::int64_t n = numbers.nsrow;
  densemme.how_factor = "dpotrf";
  // A marker-effects run takes the store of the road it takes itself
  // (modes/snp/snp_blup.h).
  if (!options.snpblup || options.snipit) take_full_dense_store();
  reported_alloc("ZHZDIA", {n}, [&] {
    densemme.zhzdia.deallocate();
    densemme.zhzdia.assign(1, n, 0.0);
  }, true);
  reported_alloc("XRHS", {n}, [&] {
    sparse.xrhs.deallocate();
    sparse.xrhs.assign(1, n, 0.0);
  }, true);
  if (numbers.lim1 > 0) {
    const std::int64_t l = numbers.lim1;
    reported_alloc("XHX", {l, l}, [&] {
      sparse.xhx.deallocate();
      sparse.xhx.assign(l, l, 0.0);
    });
  }
  reported_alloc("SOLNS", {n}, [&] {
    solutions.solns.deallocate();
    solutions.solns.assign(0, n, 0.0);
  });
  reported_alloc("SOLSAVE", {n}, [&] {
    solutions.solsave.deallocate();
    solutions.solsave.assign(0, n, 0.0);
  });
  reported_alloc("SOLERRS", {n}, [&] {
    solutions.solerrs.deallocate();
    solutions.solerrs.assign(1, n, 0.0);
  });
  errorlines.m1 = {static_cast<std::int32_t>(n), static_cast<std::int32_t>(n), static_cast<std::int32_t>(n)};

  if (residualvars.detres.allocated()) residualvars.detres.fill(0.0);
  solutions.solserrors = true;
  solutions.solerrs.fill(0.0);

  if (!options.solvitonly) {
    setupdense_internal::tagged_alloc("alloc den dia", [&] {
      sparse.dia.deallocate();
      sparse.dia.assign(n, n, 0.0);
    });
  }
}

}  // namespace tarsil
