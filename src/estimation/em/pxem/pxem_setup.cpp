// Set-up of the parameter-expanded EM steps: the size and storage of the
// matrix the PX regression reads its data part from, the copies of the data
// part of the equations taken at every assembly, the dense store at the
// right order, and per random effect whether the data part links two of its
// levels.
#include "estimation/em/pxem/pxem_setup.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <limits>

#include "base/format.h"
#include "base/stops.h"
#include "covariances/given_rank.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/em/pxem/pxem.h"
#include "estimation/em/fullmodel/fullmodel.h"
#include "linalg/linkedlist.h"
#include "state/mmequations.h"
#include "estimation/em/emsteps.h"
#include "services/trzroutines.h"
#include "state/densemme.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/px_lnklst.h"
#include "state/pxempc.h"
#include "state/residualvars.h"
#include "state/sparse.h"

namespace tarsil {

namespace {

std::int32_t report_dim(std::int64_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::int32_t>::max()));
}

// Allocates v(1..n) (no elements below 1) and reports under name.
template <class V>
void allocate_reported(V& v, std::int64_t n, const char* name, std::int32_t lname) {
  const std::array<std::int32_t, 1> dims{report_dim(n)};
  if (options.details) trz_tryalloc(name, lname, 1, dims);
  std::int32_t status = 0;
  try {
    v.deallocate();
    v.allocate(1, std::max<std::int64_t>(n, 0));
  } catch (const std::exception&) {
    status = 1;
  }
  trz_noalloc(status, name, lname, 1, dims);
}

}  // namespace

namespace pxem_setup_internal {

// Positions of the row store stay within 4-byte integers.
constexpr std::int64_t capacity_ceiling = 2112345678;

// Allocates the numbering arrays of the full model.
void allocate_numbering() {
  try {
    pxempc.fx_start2.assign(std::max(numbers.mfix, 0), numbers.nq, 0);
    pxempc.cv_start2.assign(std::max(numbers.mcov, 0), numbers.nq, 0);
    pxempc.rn_start2.assign(1, std::max(numbers.krand, 0), 0);
    pxempc.ieqzero2.assign(1, std::max(mmequations.mmfix, 0), 0);
    pxempc.neff2.assign(1, numbers.nq, 0);
    pxempc.neq_mean2.assign(1, numbers.nq, 0);
  } catch (const std::exception&) {
    throw ProgrammedStop("alloc start2: not enough memory for the numbering of the full model");
  }
}

// The pattern of the full model in compressed rows: one pattern pass
// gathers the positions, which are sorted, freed of repeats and laid out
// row by row (columns ascending), then the values are allocated at the
// exact count. Sorting the gathered positions takes the place of placing
// each one in a linked row: a row that links with most equations (the
// mean of a trait) would otherwise be walked once per subject.
void build_row_store(std::int32_t n) {
  PxLnklstBlock& p = px_lnklst;
  allocate_reported(p.jfirst, std::int64_t{n} + 1, "JVFIRST", 7);
  full_pattern.pairs.clear();
  full_pattern.next_compaction = std::size_t{1} << 24;
  full_pattern.active = true;
  struct Off {
    ~Off() {
      full_pattern.active = false;
      std::vector<std::uint64_t>().swap(full_pattern.pairs);
    }
  } off;
  if (options.details) std::cout << base::list_line("START px_mmm_data");
  px_mmm_data(false, false);
  if (options.details) std::cout << base::list_line("END px_mmm_data");
  full_pattern.compact();
  const std::int64_t m = static_cast<std::int64_t>(full_pattern.pairs.size());
  if (m > capacity_ceiling)
    throw ProgrammedStop("PX-EM set-up: the full-model matrix has " + std::to_string(m) +
                         " off-diagonal elements, more than the " + std::to_string(capacity_ceiling) +
                         " positions of the row store");
  p.nrczhz = static_cast<std::int32_t>(m);
  if (options.details) std::cout << base::list_line("END sort_lnklst", p.nrczhz);
  allocate_reported(p.jvcol, m, "PX-JVCOL", 8);
  p.jnext.deallocate();
  p.jfirst.fill(0);
  std::int64_t k = 0;
  for (std::uint64_t x : full_pattern.pairs) {
    const auto r = static_cast<std::int32_t>(x >> 32);
    p.jvcol(++k) = static_cast<std::int32_t>(x & 0xffffffffU);
    p.jfirst(r) += 1;
  }
  std::int32_t start = 1;
  for (std::int32_t r = 1; r <= n; ++r) {
    const std::int32_t count = p.jfirst(r);
    p.jfirst(r) = start;
    start += count;
  }
  p.jfirst(n + 1) = start;
  allocate_reported(p.zhz, m, "PX-ZHZ", 6);
  p.zhz.fill(0.0);
}

}  // namespace pxem_setup_internal

void pxem_setup() {
  using namespace pxem_setup_internal;
  if (options.bluponly) return;
  if (options.details) std::cout << base::list_line("Start PXEM_SETUP");
  open_trzlog(99);
  log_unit() << "Start set-up steps for PX-EM\n";
  close_trzlog();
  px_lnklst.dense_mme2 = options.dense_mme;
  pxempc.nsrow2 = numbers.nsrow;
  // (The rounds on the columns of factors at full order need no full model.)
  if (options.principal && !em_rounds_on_factor_columns()) {
    allocate_numbering();
    std::int32_t n = 0;
    equation_nos_full(n);
    pxempc.nsrow2 = n;
    data_recode_full();
    if (options.details) std::cout << base::list_line("END data_recode_full");
    if (px_lnklst.dense_mme2) {
      check_zhzfull(numbers.nsrow, n);
    } else {
      build_row_store(n);
    }
    try {
      px_lnklst.zdia.assign(1, n, 0.0);
      px_lnklst.zrhs.assign(1, n, 0.0);
    } catch (const std::exception&) {
      throw ProgrammedStop("pxem: alloc zdia: not enough memory for the diagonal of the full model");
    }
    // The residual arrays of the trait combinations are created again
    // before the estimation, for the combinations the full recoding found.
    if (!options.randreg) residualvars.eei.deallocate();
    residualvars.detres.deallocate();
    residualvars.varvecres.deallocate();
  }
  if (options.details) std::cout << base::list_line("End PXEM_SETUP");
  open_trzlog(99);
  log_unit() << "Set-up steps for PX-EM completed\n";
  close_trzlog();
}

void set_f4px() {
  if (options.principal) return;
  if (!sparse.fdia.allocated()) allocate_reported(sparse.fdia, numbers.nsrow, "PX-DIA", 6);
  // With sparse equations the elements below the diagonal are kept as those
  // that are not zero (keep_data_part, at every assembly); the dense store
  // keeps its data part above the diagonal.
  sparse.keep_data_part = true;
}

void check_zhzfull(std::int32_t, std::int32_t n) {
  if (!options.dense_mme) return;
  const std::int32_t nn = std::max(n, 0);
  if (!(densemme.zhzfull.allocated() && densemme.zhzfull.ubound(1) == nn && densemme.zhzfull.ubound(2) == nn)) {
    densemme.zhzfull.deallocate();
    const std::array<std::int32_t, 2> dims{nn, nn};
    if (options.details) trz_tryalloc("PX-ZHZFULL", 10, 2, dims);
    std::int32_t status = 0;
    try {
      densemme.zhzfull.allocate(1, nn, 1, nn);
    } catch (const std::exception&) {
      status = 1;
    }
    trz_noalloc(status, "PX-ZHZFULL", 10, 2, dims);
    // The store that held the factor is new: no factor is held now.
    if (likelihoods.current.allocated()) likelihoods.current.fill(0.0);
  }
  if (densemme.zhzdia.allocated() && densemme.zhzdia.size() == nn) return;
  allocate_reported(densemme.zhzdia, nn, "PX-ZHZDIA", 9);
}

void set_noacross2() {
  const std::int32_t krand = numbers.krand;
  if (!pxempc.noacross.allocated()) {
    try {
      pxempc.noacross.allocate(1, std::max(krand, 0));
    } catch (const std::exception&) {
      throw InternalFault("alloc noacross");
    }
  }
  pxempc.noacross.fill(false);
  // Reduced-rank models: the matrix the PX regression reads is that of the
  // full model.
  if (options.principal) {
    set_noacross_full();
    return;
  }
  if (krand == 1) {
    pxempc.noacross(1) = true;
    return;
  }
  if (krand < 1) {
    if (options.details) std::cout << base::list_line("noacross");
    return;
  }
  for (std::int32_t e = 1; e <= krand; ++e) pxempc.noacross(e) = true;
  const std::int32_t n = numbers.nsrow;
  // The random effect and level of each ordered equation.
  base::Vec<std::int32_t> eff(0, n, "eff"), lev(0, n, "lev");
  eff.fill(0);
  lev.fill(0);
  for (std::int32_t e = 1; e <= krand; ++e) {
    if (e == residualvars.krndpeq) continue;  // no equations of its own
    const std::int32_t q = model.kkfit(e), nlev = levels.rn_nlev(e, 1);
    for (std::int32_t a = 1; a <= nlev; ++a)
      for (std::int32_t k = 1; k <= q; ++k) {
        const std::int32_t eq = orders.ieqnew(mudmap.rn_start(e) + (a - 1) * q + k);
        if (eq < 1 || eq > n) continue;
        eff(eq) = e;
        lev(eq) = a;
      }
  }
  auto look = [&](std::int32_t i, std::int32_t j, double v) {
    if (v != 0.0 && eff(i) != 0 && eff(i) == eff(j) && lev(i) != lev(j)) pxempc.noacross(eff(i)) = false;
  };
  // Every stored element of the data part is looked at once.
  if (options.dense_mme) {
    for (std::int32_t j = 2; j <= n; ++j)
      for (std::int32_t i = 1; i < j; ++i)
        if (eff(i) != 0 && eff(j) == eff(i)) {
          double v = 0.0;
          get_lhs2elm(v, i, j);
          look(i, j, v);
        }
  } else {
    for_data_elements([&](std::int32_t i, std::int32_t col, double v) {
      if (eff(col) != 0) look(i, col, v);
    });
  }
  if (options.details) {
    std::string line = " noacross";
    for (std::int32_t e = 1; e <= krand; ++e) line += pxempc.noacross(e) ? " T" : " F";
    std::cout << line << '\n';
  }
}

}  // namespace tarsil
