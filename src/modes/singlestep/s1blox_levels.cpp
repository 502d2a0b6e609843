// The random-effect level blocks of the block preconditioner of the
// single-step equations ("diagblock", "genoblock"): each level's block of
// equations formed once (inverse diagonals, inverse or Cholesky factor,
// kept in memory) and applied in every iterate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "modes/singlestep/s1blox.h"
#include "modes/singlestep/s1blox_internal.h"
#include "services/trzroutines.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/px_lnklst.h"
#include "state/solveits.h"

namespace tarsil {

// Walks the levels of one random effect in ascending order and hands each level's n consecutive
// equations to a routine that either forms or applies its block, with irow moving on by n each
// time. Forming appends a record to s1blox.levels and, for coupled blocks, values to s1blox.store,
// while inverse diagonals go to solveits.diainv. Applying finds its record by running number
// alone, so both passes must visit the same blocks in the same order, each starting with
// s1blox.nlevel at 0.
void s1process_ranblock(std::int32_t& irow, std::int32_t op, std::int32_t irand, std::int32_t nstart) {
  const std::int32_t nlev = levels.rn_nlev(irand, 1), n = model.krfit(irand);
  for (std::int32_t l = nstart + 1; l <= nlev; ++l) {
    if (op == 1)
      s1diag_block(irow, n, solveits.diagsonly);
    else if (op == 2)
      s1mult_block(irow, n);
  }
}

void s1diag_block(std::int32_t& kk, std::int32_t n, bool diagsonly) {
  using namespace s1blox_internal;
  const PxLnklstBlock& p = px_lnklst;
  S1BloxState::Level lb;
  lb.offset = kk;
  lb.size = n;
  ++s1blox.nlevel;
  if (n < 1) {
    // An empty block still gets a record, so that the running number stays in step with the
    // applying pass.
    s1blox.levels.push_back(lb);
    return;
  }
  const std::int32_t irow0 = kk;
  kk += n;
  if (n == 1) {
    const double d = p.zdia(kk);
    if (std::abs(d) > numbers.zero) {
      solveits.diainv(kk) = 1.0 / d;
    } else {
      note_small(kk);
      solveits.diainv(kk) = 0.0;
    }
    s1blox.levels.push_back(lb);
    return;
  }
  // The block, lower triangle and diagonal, from the rows of its equations.
  std::vector<double> ww(static_cast<std::size_t>(n) * n, 0.0);
  // Column-major with indices from 1: for n = 3, w(2, 1) is ww[1] and w(1, 2) is ww[3].
  auto w = [&](std::int32_t r, std::int32_t c) -> double& { return ww[static_cast<std::size_t>(c - 1) * n + (r - 1)]; };
  std::int64_t n1off = 0;
  for (std::int32_t j = 1; j <= n; ++j) {
    const std::int32_t row = irow0 + j;
    w(j, j) = p.zdia(row);
    if (diagsonly) continue;
    for (std::int32_t q = p.jfirst(row); q < p.jfirst(row + 1); ++q) {
      const std::int32_t jj = p.jvcol(q);
      // Leaving the loop here relies on the column numbers of a row being in ascending order.
      if (jj > irow0 + n) break;
      // Couplings to equations before the block are passed over; they play no part in the
      // preconditioner.
      if (jj <= irow0 || p.zhz(q) == 0.0) continue;
      w(j, jj - irow0) = p.zhz(q);
      ++n1off;
    }
  }
  // Without couplings lb.start stays -1, which sends s1mult_block to the inverse diagonals.
  if (n1off == 0) {
    for (std::int32_t i = 1; i <= n; ++i) solveits.diainv(irow0 + i) = inverse_or_zero(irow0 + i, w(i, i));
    s1blox.levels.push_back(lb);
    return;
  }
  const std::size_t half = static_cast<std::size_t>(n) * (n + 1) / 2;
  // Kept as an index, not a pointer, because store may reallocate as later blocks are appended.
  lb.start = static_cast<std::int64_t>(s1blox.store.size());
  // Both forms take n (n + 1) / 2 values. With fac3min at 25, order 25 stores an inverse of 325
  // values and order 26 a factor of 351.
  if (n > s1blox.fac3min) {
    std::vector<double> hh(half);
    const int nn = n;
    int info = 0;
    dtrttf_("N", "L", &nn, ww.data(), &nn, hh.data(), &info, 1, 1);
    dpftrf_("N", "L", &nn, hh.data(), &info, 1, 1);
    if (info != 0)
      not_positive_definite(info, "block of equations " + std::to_string(irow0 + 1) + " to " + std::to_string(irow0 + n),
                            "DPfTRF");
    s1blox.store.insert(s1blox.store.end(), hh.begin(), hh.end());
    lb.cholesky = true;
  } else {
    base::Vec<double> hh(1, static_cast<std::int64_t>(half), "hh");
    std::int64_t ij = 0;
    // The lower triangle by columns, which by symmetry is the upper triangle by rows that
    // s1mult_block reads. For n = 3 the order is (1,1), (2,1), (3,1), (2,2), (3,2), (3,3).
    for (std::int32_t c = 1; c <= n; ++c)
      for (std::int32_t r = c; r <= n; ++r) hh(++ij) = w(r, c);
    double logdet = 0.0;
    std::int32_t rank = 0;
    dqjxhf(hh, logdet, numbers.zero, rank, n, false);
    // Elements below 1e-12 in magnitude become exact zeros, which the product then skips.
    for (std::int64_t e = 1; e <= ij; ++e) s1blox.store.push_back(std::abs(hh(e)) < 1e-12 ? 0.0 : hh(e));
  }
  s1blox.levels.push_back(lb);
}

void s1mult_block(std::int32_t& kk, std::int32_t n) {
  using namespace s1blox_internal;
  const std::size_t b = s1blox.nlevel++;
  if (b >= s1blox.levels.size()) internal_fault("level block " + std::to_string(b + 1) + " was not formed");
  const S1BloxState::Level& lb = s1blox.levels[b];
  // Guards against a pass that visits the blocks in another order or size than they were formed.
  if (lb.offset != kk || lb.size != n)
    internal_fault("level block " + std::to_string(b + 1) + " is visited as equations " + std::to_string(kk + 1) + ".." +
                   std::to_string(kk + n) + " but was formed as equations " + std::to_string(lb.offset + 1) + ".." +
                   std::to_string(lb.offset + lb.size));
  const double* x = n > 0 ? solveits.adjold.ptr(kk + 1) : nullptr;
  double* y = n > 0 ? solveits.adj2.ptr(kk + 1) : nullptr;
  if (lb.start < 0) {
    const double* d = n > 0 ? solveits.diainv.ptr(kk + 1) : nullptr;
    // A zero input gives 0 whatever the stored inverse diagonal holds.
    for (std::int32_t i = 0; i < n; ++i) y[i] = x[i] != 0.0 ? d[i] * x[i] : 0.0;
  } else if (lb.cholesky) {
    std::vector<double>& r = s1blox.rrg;
    if (r.size() < static_cast<std::size_t>(n)) r.resize(static_cast<std::size_t>(n));
    // The solve overwrites its right-hand side, so it works on a copy and adjold stays intact.
    std::copy(x, x + n, r.begin());
    // The scratch vector may be longer than n from an earlier, larger block; with one right-hand
    // side any ldb of at least n will do.
    const int nn = n, one = 1, ldb = static_cast<int>(r.size());
    int info = 0;
    dpftrs_("N", "L", &nn, &one, s1blox.store.data() + lb.start, r.data(), &ldb, &info, 1, 1);
    if (info != 0) {
      lapack_rank(info, 6, "S1STEP", 6, "DPFTRS", false);
      throw ProgrammedStop("S1STEP DPFTRS");
    }
    std::copy(r.begin(), r.begin() + n, y);
  } else {
    // The inverse, upper triangle by rows; zero elements are skipped.
    const double* h = s1blox.store.data() + lb.start;
    std::vector<double>& ss = s1blox.ss;
    // Cleared for each block, since rows add into elements further down before those rows are
    // reached.
    ss.assign(static_cast<std::size_t>(n), 0.0);
    std::size_t q = 0;
    for (std::int32_t i = 0; i < n; ++i) {
      const double xi = x[i];
      double t = h[q++] * xi;
      // Each stored off-diagonal serves twice, as (i, j) in t and as (j, i) in ss. For n = 2 with
      // h = {a, b, c}, the first row gives a x0 + b x1 and leaves b x0 in ss[1], to which the
      // second adds c x1.
      for (std::int32_t j = i + 1; j < n; ++j, ++q) {
        const double v = h[q];
        if (v == 0.0) continue;
        t += v * x[j];
        ss[static_cast<std::size_t>(j)] += v * xi;
      }
      ss[static_cast<std::size_t>(i)] += t;
    }
    std::copy(ss.begin(), ss.begin() + n, y);
  }
  kk += n;
}
}  // namespace tarsil
