// The parameter-expanded steps of the EM rounds: numbering of the
// unknowns of the auxiliary regression and its storage, the fixed-effect
// equation lists, and the check of an expansion matrix against the
// identity. The regression itself (its equations, solve and rescaling) is
// not built yet: those routines stop the run as not yet available.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "equations/numbering/equation_nos.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/em/pxem/pxem.h"
#include "linalg/blas_lapack.h"
#include "estimation/em/emsteps.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "estimation/maximisers/print_iterate.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pxempc.h"
#include "state/residualvars.h"

namespace tarsil {

namespace pxem_internal {

// Verbose listing of a matrix: row number, ten values to a line.
void list_matrix(std::int32_t n) {
  static const base::Format first("(i3,10f8.3)"), more("(10f8.3)");
  for (std::int32_t i = 1; i <= n; ++i) {
    for (std::int32_t j0 = 1; j0 <= n; j0 += 10) {
      std::string line = j0 == 1 ? first(i) : std::string();
      if (!line.empty() && line.back() == '\n') line.pop_back();
      for (std::int32_t j = j0; j <= std::min(n, j0 + 9); ++j) {
        std::string v = more(pxempc.alpha(i, j));
        if (!v.empty() && v.back() == '\n') v.pop_back();
        line += v;
      }
      std::cout << line << '\n';
    }
  }
}

void alpha_check(std::int32_t n, double& total) {
  if (n < 1) return;
  double xx = 0.0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= n; ++j) {
      const double d = pxempc.alpha(j, i) - (i == j ? 1.0 : 0.0);
      xx += d * d;
    }
  total += xx;
  const double r = std::sqrt(xx / static_cast<double>(n * n));
  if (!(r > 1.5)) return;
  if (options.verbose && !options.approx_px) {
    std::cout << base::list_line("Matrix \"alpha\" deviates greatly from Identity");
    std::cout << base::list_line("SQRT of average squared deviation =", r);
    list_matrix(n);
    std::cout << base::list_line("Set \"alpha\" to Identity for this iterate");
  }
  pxempc.alpha.fill(0.0);
  for (std::int32_t i = 1; i <= n; ++i) pxempc.alpha(i, i) = 1.0;
}

}  // namespace pxem_internal

using namespace pxem_internal;

void check_alpha(std::int32_t n, double& total) { alpha_check(n, total); }

void pxem_prepare(bool joint, std::int32_t& npx) {
  const std::int32_t krand = numbers.krand, mfit = numbers.mfit;
  try {
    pxempc.ijndx.deallocate();
    pxempc.ijndx.allocate(1, std::max(mfit * mfit, 1), 0, krand);
  } catch (const std::exception&) {
    throw InternalFault("alloc ijndx");
  }
  pxempc.ijndx_mfit = mfit;
  pxempc.ijndx.fill(0);
  std::int32_t c = 0;
  npx = 0;
  for (std::int32_t r = 1; r <= krand; ++r) {
    if (!joint) c = 0;
    // The effect carried by the residuals has no equations of its own: its
    // covariances come from the residual step, without an expansion.
    if (r == residualvars.krndpeq) continue;
    const std::int32_t a = model.kkfit(r);
    if (options.principal) {
      // Reduced rank: the lower trapezoid of the kkfit x krfit matrix of
      // the effect's new factor, column by column (its diagonal alone for
      // a diagonal matrix).
      for (std::int32_t j = 1; j <= model.krfit(r); ++j)
        for (std::int32_t i = j; i <= a; ++i) {
          if (model.diagonal(r) && i != j) continue;
          pxempc.px_unknown(i, j, r) = ++c;
          npx = std::max(npx, c);
        }
      continue;
    }
    // A diagonal matrix takes a diagonal expansion, which keeps it diagonal.
    if (model.diagonal(r)) {
      for (std::int32_t i = 1; i <= a; ++i) {
        pxempc.px_unknown(i, i, r) = c + i;
        npx = std::max(npx, c + i);
      }
      if (joint) c += a;
      continue;
    }
    for (std::int32_t i = 1; i <= a; ++i)
      for (std::int32_t j = 1; j <= a; ++j) {
        pxempc.px_unknown(i, j, r) = c + (i - 1) * a + j;
        npx = std::max(npx, c + (i - 1) * a + j);
      }
    if (joint) c += a * a;
  }
  try {
    pxempc.pxlhs.deallocate();
    pxempc.pxrhs.deallocate();
    pxempc.alpha.deallocate();
    pxempc.hh.deallocate();
    pxempc.pxlhs.allocate(1, std::max(npx, 1), 1, std::max(npx, 1));
    pxempc.pxrhs.allocate(1, std::max(npx, 1));
    pxempc.alpha.allocate(1, std::max(mfit, 1), 1, std::max(mfit, 1));
    pxempc.hh.allocate(1, std::max(mfit, 1), 1, std::max(mfit, 1));
  } catch (const std::exception&) {
    throw InternalFault("alloc pxem");
  }
  pxempc.alpha.fill(0.0);
  pxempc.hh.fill(0.0);
  pxempc.pxrhs.fill(0.0);
  pxempc.pxlhs.fill(0.0);
}

void pxem_release() {
  pxempc.pxrhs.deallocate();
  pxempc.pxlhs.deallocate();
  pxempc.alpha.deallocate();
  pxempc.hh.deallocate();
  pxempc.ijndx.deallocate();
  pxempc.ieqfx.deallocate();
  pxempc.ieqfx2.deallocate();
  pxempc.nnfx = 0;
}

void collect_fxnos() {
  const std::int32_t nq = numbers.nq;
  auto cov_count = [](std::int32_t i, std::int32_t kq) {
    std::int32_t nlev = 1, ie = 0;
    get_cvnest_lev(i, kq, nlev, ie);
    return (model.nreg(i, kq) - model.nreg0(i, kq) + 1) * std::max(nlev, 1);
  };
  std::int64_t cap = 0;
  for (std::int32_t kq = 1; kq <= nq; ++kq) {
    for (std::int32_t i = 1; i <= numbers.nfix(kq); ++i) cap += levels.fx_nlev(i, kq);
    if (model.mean(kq)) ++cap;
    for (std::int32_t i = 1; i <= numbers.ncov(kq); ++i) cap += cov_count(i, kq);
  }
  const bool pc = options.principal;
  if (!pxempc.ieqfx.allocated() || pxempc.ieqfx.size() < cap || (pc && !pxempc.ieqfx2.allocated())) {
    try {
      pxempc.ieqfx.deallocate();
      pxempc.ieqfx.allocate(1, std::max<std::int64_t>(cap, 1));
      pxempc.ieqfx2.deallocate();
      if (pc) pxempc.ieqfx2.allocate(1, std::max<std::int64_t>(cap, 1));
    } catch (const std::exception&) {
      throw InternalFault("alloc fx");
    }
  }
  std::int32_t n = 0;
  for (std::int32_t kq = 1; kq <= nq; ++kq) {
    for (std::int32_t i = 1; i <= numbers.nfix(kq); ++i)
      for (std::int32_t j = 1; j <= levels.fx_nlev(i, kq); ++j) {
        const std::int32_t e = orders.ieqnew(mudmap.fx_start(i, kq) + j);
        if (e <= 0) continue;
        pxempc.ieqfx(++n) = e;
        if (pc) pxempc.ieqfx2(n) = pxempc.fx_start2(i, kq) + j;
      }
    if (model.mean(kq)) {
      const std::int32_t m = mmequations.neq_mean(kq);
      pxempc.ieqfx(++n) = m > 0 ? orders.ieqnew(m) : 0;
      if (pc) pxempc.ieqfx2(n) = pxempc.neq_mean2(kq);
    }
  }
  for (std::int32_t kq = 1; kq <= nq; ++kq)
    for (std::int32_t i = 1; i <= numbers.ncov(kq); ++i) {
      const std::int32_t c = cov_count(i, kq), s = mudmap.cv_start(i, kq);
      // A covariable left unnumbered has no equations in the system.
      for (std::int32_t t = 1; t <= c; ++t) {
        pxempc.ieqfx(++n) = s >= 0 ? orders.ieqnew(s + t) : 0;
        if (pc) pxempc.ieqfx2(n) = pxempc.cv_start2(i, kq) + t;
      }
    }
  pxempc.nnfx = n;
  pxempc.redo_fxnos = false;
}

}  // namespace tarsil
