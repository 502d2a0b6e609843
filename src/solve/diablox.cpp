// The diagonal blocks of the iterative solvers: layout, formation,
// multiply and Gauss-Seidel solve.
#include "solve/diablox.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/numbering/equation_nos.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/px_lnklst.h"
#include "state/singlestep.h"
#include "state/solutions.h"
#include "state/solveits.h"

namespace tarsil {

namespace diablox_internal {

// A one-equation block (or an uncoupled equation of a block) whose
// diagonal is no larger than the operational zero: counted and the first
// by number kept (the blocks are not visited in the order of the
// equations), for the one note of the solver (say_zero_diagonals).
void zero_diagonal(std::int32_t equation) {
  SolveBlockCensus& c = solve_block_census;
  if (c.zero_diag++ == 0 || equation < c.first_zero_diag) c.first_zero_diag = equation;
}

// The layout of the current pass, formed at the start of each pass.
std::vector<BlockPlan> layout;
// Index in layout of the next block to visit. Only diablox sets it back to 0; the four group walks
// each go on from where the one before stopped.
std::size_t next_plan = 0;

// Lines of the formation pass about singular and indefinite blocks (the
// first few of each; the census counts them all).
constexpr std::int64_t report_lines = 10;

// The block of the current pass under number solveits.ncall, which must be
// the block formed under that number.
SolveBlock& block_of_pass(std::int32_t position, std::int32_t n, SolveBlockKind kind) {
  // Block numbers count from 1, and the caller has raised ncall already. Offset, size and kind are
  // compared so that a walk out of step is reported before another block's inverse is applied to
  // these equations.
  const std::int32_t k = solveits.ncall;
  if (k < 1 || static_cast<std::size_t>(k) > solve_blocks.size())
    internal_fault("diagonal block " + std::to_string(k) + " was not formed (" + std::to_string(solve_blocks.size()) +
                   " blocks)");
  SolveBlock& b = solve_blocks[static_cast<std::size_t>(k - 1)];
  if (b.offset != position || b.size != n || b.kind != kind)
    internal_fault("diagonal block " + std::to_string(k) + " is visited as equations " + std::to_string(position + 1) +
                   ".." + std::to_string(position + n) + " but was formed as equations " +
                   std::to_string(b.offset + 1) + ".." + std::to_string(b.offset + b.size));
  return b;
}

// A new block under the next number of the formation pass.
SolveBlock& new_block(std::int32_t position, std::int32_t n, SolveBlockKind kind) {
  const std::int32_t k = ++solveits.ncall;
  if (static_cast<std::size_t>(k) != solve_blocks.size() + 1)
    internal_fault("diagonal block " + std::to_string(k) + " formed out of turn");
  solve_blocks.emplace_back();
  SolveBlock& b = solve_blocks.back();
  b.kind = kind;
  b.offset = position;
  b.size = n;
  // Position 4 and n 3 put 7, the block's last equation, in blklim(5), blklim(6) and blklim(7).
  if (solveits.gauss && solveits.blklim.allocated())
    for (std::int32_t e = position + 1; e <= position + n; ++e) solveits.blklim(e) = position + n;
  return b;
}

// Gathers the block of equations position + 1 .. position + n: ww (n x n,
// column-major, lower triangle and diagonal), the count of couplings of
// each equation inside the block; returns the number of stored elements
// inside the block.
std::int64_t gather(std::int32_t position, std::int32_t n, bool diagonly, std::vector<double>& ww,
                    std::vector<std::int32_t>& nnoff) {
  ww.assign(static_cast<std::size_t>(n) * n, 0.0);
  nnoff.assign(static_cast<std::size_t>(n), 0);
  std::int64_t n1off = 0;
  const PxLnklstBlock& p = px_lnklst;
  for (std::int32_t j = 1; j <= n; ++j) {
    const std::int32_t row = position + j;
    ww[static_cast<std::size_t>(j - 1) * n + (j - 1)] = p.zdia(row);
    if (diagonly) continue;
    const std::int32_t end = p.jfirst(row + 1);
    // Columns ascend: the elements inside the block are the tail of the row.
    const std::int32_t* cols = p.jvcol.ptr(p.jfirst(row));
    // upper_bound gives the first column beyond position. With position 10 and row 13 holding
    // columns 2, 7, 11 and 12, it passes over 2 and 7, and 11 and 12 become m = 1 and 2 in row j =
    // 3.
    std::int32_t k = p.jfirst(row) +
                     static_cast<std::int32_t>(std::upper_bound(cols, cols + (end - p.jfirst(row)), position) - cols);
    for (; k < end; ++k) {
      const std::int32_t m = p.jvcol(k) - position;
      if (m < 1 || m >= j) continue;
      if (p.zhz(k) == 0.0) continue;  // a cleared element couples nothing
      ww[static_cast<std::size_t>(m - 1) * n + (j - 1)] = p.zhz(k);
      // A coupling counts once in n1off but for both of its equations in nnoff, so an nnoff of 0
      // means that the equation needs only its own diagonal within the block.
      ++n1off;
      ++nnoff[static_cast<std::size_t>(j - 1)];
      ++nnoff[static_cast<std::size_t>(m - 1)];
    }
  }
  return n1off;
}

// Inverts the coupled equations of a gathered block into b (iivec, ww);
// reports a singular or indefinite sub-block.
void invert_coupled(SolveBlock& b, const std::vector<double>& ww, const std::vector<std::int32_t>& nnoff) {
  const std::int32_t n = b.size;
  // iivec lists the coupled equations by their place in the block, from 1 and ascending. The
  // others stay out of the inverse and are handled by reciprocals.
  b.iivec.clear();
  for (std::int32_t i = 1; i <= n; ++i)
    if (nnoff[static_cast<std::size_t>(i - 1)] > 0) b.iivec.push_back(i);
  const std::int32_t nn = static_cast<std::int32_t>(b.iivec.size());
  base::Vec<double> hh(1, std::int64_t{nn} * (nn + 1) / 2, "hh");
  std::int32_t ij = 0;
  for (std::int32_t a = 1; a <= nn; ++a)
    for (std::int32_t c = a; c <= nn; ++c) {
      // As iivec ascends, ia <= ib and the element read lies in the filled lower triangle of ww.
      // For nn = 3 the packed order is (1,1), (1,2), (1,3), (2,2), (2,3), (3,3); apply_stored
      // steps through b.ww in just this order, so the two must change together.
      const std::int32_t ia = b.iivec[static_cast<std::size_t>(a - 1)], ib = b.iivec[static_cast<std::size_t>(c - 1)];
      hh(++ij) = ww[static_cast<std::size_t>(ia - 1) * n + (ib - 1)];
    }
  // Definiteness: a Cholesky factor of a copy.
  {
    // dpotrf_ overwrites its matrix, so it works on f and hh stays whole for the inversion below.
    // Its outcome only decides whether a report is made; the block is inverted and stored either
    // way.
    std::vector<double> f(static_cast<std::size_t>(nn) * nn, 0.0);
    for (std::int32_t a = 1; a <= nn; ++a)
      for (std::int32_t c = a; c <= nn; ++c) f[static_cast<std::size_t>(a - 1) * nn + (c - 1)] = hh(ihmssf(a, c, nn));
    int info = 0;
    const int m = nn;
    dpotrf_("L", &m, f.data(), &m, &info, 1);
    if (info != 0) {
      double logdet = 0.0;
      std::int32_t rank = 0;
      base::Vec<double> t = hh;
      dqjxhf(t, logdet, numbers.zero, rank, nn, false);
      // The Cholesky factorisation has failed, so full rank means an indefinite block and lower
      // rank a singular one. The rank is found on the copy t because dqjxhf works in place.
      const bool singular = rank < nn;
      std::int64_t& count = singular ? solve_block_census.singular : solve_block_census.indefinite;
      if (++count <= report_lines)
        std::cout << base::list_line(singular ? "diagonal block of equations" : "diagonal block of equations",
                                     b.offset + 1, "to", b.offset + n,
                                     singular ? ": coupled part singular, rank" : ": coupled part not positive definite, rank",
                                     rank, "of", nn);
    }
  }
  double logdet = 0.0;
  std::int32_t rank = 0;
  dqjxhf(hh, logdet, numbers.zero, rank, nn, false);
  b.ww.assign(hh.begin(), hh.end());
  b.stored = true;
}

// r -> B^-1 r for a stored ordinary or factor-pair block: x holds the
// block's input (1-based at x[i - 1]), ss receives the result.
void apply_stored(const SolveBlock& b, const double* x, double* ss, const double* diainv_block) {
  // x and ss must not overlap: ss is cleared first and is added to while x is still being read.
  const std::int32_t n = b.size;
  for (std::int32_t i = 0; i < n; ++i) ss[i] = 0.0;
  // Uncoupled equations.
  std::vector<char> coupled(static_cast<std::size_t>(n), 0);
  for (std::int32_t i : b.iivec) coupled[static_cast<std::size_t>(i - 1)] = 1;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (coupled[static_cast<std::size_t>(i - 1)] || x[i - 1] == 0.0) continue;
    // Factor pairs keep their reciprocals in hh2, so diainv_block is not read for them and
    // mult_block_fa can pass null.
    ss[i - 1] = b.kind == SolveBlockKind::factor_pair ? b.hh2[static_cast<std::size_t>(i - 1)] * x[i - 1]
                                                      : diainv_block[i - 1] * x[i - 1];
  }
  const std::int32_t nn = static_cast<std::int32_t>(b.iivec.size());
  std::size_t p = 0;
  // Multiplies by the packed symmetric matrix, using each element off the diagonal twice: for row
  // i through s and for row j directly in ss. With ww = (2, 1, 3) and x = (4, 5), the first turn
  // gives ss(1) = 8 + 5 = 13 and puts 4 in ss(2); the second adds 15, making 19.
  for (std::int32_t a = 1; a <= nn; ++a) {
    const std::int32_t i = b.iivec[static_cast<std::size_t>(a - 1)];
    const double xi = x[i - 1];
    const bool li = xi != 0.0;
    double s = li ? b.ww[p] * xi : 0.0;
    ++p;
    // p moves on for zero inputs as well; otherwise later elements would be paired with the wrong
    // equations.
    for (std::int32_t c = a + 1; c <= nn; ++c, ++p) {
      const std::int32_t j = b.iivec[static_cast<std::size_t>(c - 1)];
      if (x[j - 1] != 0.0) s += b.ww[p] * x[j - 1];
      if (li) ss[j - 1] += b.ww[p] * xi;
    }
    ss[i - 1] += s;
  }
}

}  // namespace diablox_internal

// Plans the blocks without reading any matrix element. Groups 1 to 4 are the covariables, fixed
// effects, random effects and means, the numbers under which mult_covar, mult_fixeff, mult_raneff
// and mult_means pick their blocks.
std::vector<BlockPlan> block_layout(std::int32_t neqns) {
  std::vector<BlockPlan> v;
  auto add = [&](std::int32_t offset, std::int32_t size, SolveBlockKind kind, bool diagonly, std::int32_t group) {
    if (size < 1) return;
    v.push_back({offset, size, kind, diagonly, group});
  };
  const std::int32_t nq = numbers.nq;
  for (std::int32_t iq = 1; iq <= nq; ++iq)
    for (std::int32_t j = 1; j <= numbers.ncov(iq); ++j) {
      if (mudmap.cv_start(j, iq) < 0) continue;
      std::int32_t nlev = 1, ie = 0;
      get_cvnest_lev(j, iq, nlev, ie);
      // Each nested level is a block of nb equations: nreg 3 with nreg0 1 gives nb = 3, so from
      // start 0 two levels lie at offsets 0 and 3.
      const std::int32_t nb = model.nreg(j, iq) - model.nreg0(j, iq) + 1;
      for (std::int32_t l = 1; l <= nlev; ++l) add(mudmap.cv_start(j, iq) + (l - 1) * nb, nb, SolveBlockKind::ordinary, false, 1);
    }
  // The fixed effects of a trait in their visiting order.
  base::Vec<std::int32_t> ind(std::max(numbers.mfix, 1), "IND"), jnd(std::max(numbers.mfix, 1), "JND");
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    const std::int32_t jq = options.equal_model ? 1 : iq;
    order_fixeff(numbers.nfix(jq), iq, numbers.mfix, ind, jnd);
    for (std::int32_t k = 1; k <= numbers.nfix(jq); ++k) {
      const std::int32_t j = ind(k);
      const std::int32_t nlev = levels.fx_nlev(j, iq);
      // Below mblox the levels form one block; from mblox on each level is a block of its own,
      // which keeps a dense matrix from growing with the square of nlev.
      if (nlev < solveits.mblox) {
        add(mudmap.fx_start(j, iq), nlev, SolveBlockKind::ordinary, false, 2);
      } else {
        for (std::int32_t l = 1; l <= nlev; ++l) add(mudmap.fx_start(j, iq) + l - 1, 1, SolveBlockKind::ordinary, true, 2);
      }
    }
  }
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string kov = (model.kovrnd(k) + "   ").substr(0, 3);
    if (kov == "PEQ") continue;
    const std::int32_t nlev = levels.rn_nlev(k, 1);
    // The first 2 * isweet effects go in pairs: the odd k takes its own and its partner's
    // equations for a level as one block, and the even k is passed over as already covered. With
    // krfit 2 and 3, each level has 5 equations.
    if (options.sweetfa && k <= 2 * numbers.isweet) {
      if (k % 2 == 0) continue;
      const std::int32_t nb = model.krfit(k) + model.krfit(k + 1);
      for (std::int32_t l = 1; l <= nlev; ++l)
        add(mudmap.rn_start(k) + (l - 1) * nb, nb, SolveBlockKind::factor_pair, false, 3);
      continue;
    }
    const std::int32_t nb = model.krfit(k);
    for (std::int32_t l = 1; l <= nlev; ++l)
      add(mudmap.rn_start(k) + (l - 1) * nb, nb, SolveBlockKind::ordinary, solveits.diagsonly, 3);
  }
  {
    // Only the first equation number and the count are kept, so the equations of the means have to
    // be consecutive. With none, add drops the empty block.
    std::int32_t first = 0, count = 0;
    for (std::int32_t iq = 1; iq <= nq; ++iq)
      if (model.mean.allocated() && model.mean(iq) && mmequations.neq_mean.allocated()) {
        if (count == 0) first = mmequations.neq_mean(iq) - 1;
        ++count;
      }
    add(first, count, SolveBlockKind::ordinary, false, 4);
  }
  std::stable_sort(v.begin(), v.end(), [](const BlockPlan& a, const BlockPlan& b) { return a.offset < b.offset; });
  std::int32_t next = 0;
  // The sorted blocks must tile the equations without gap or overlap: offsets 0, 3, 4 with sizes
  // 3, 1, 2 move next to 3, 4 and 6, and 6 must be neqns.
  for (const BlockPlan& b : v) {
    if (b.offset != next)
      internal_fault("the diagonal blocks of the solvers do not follow the equations: a block starts after equation " +
                     std::to_string(b.offset) + " where equation " + std::to_string(next + 1) + " is due");
    next = b.offset + b.size;
  }
  if (next != neqns)
    internal_fault("the diagonal blocks of the solvers cover " + std::to_string(next) + " of " +
                   std::to_string(neqns) + " equations");
  return v;
}

namespace diablox_internal {

// Visits the next blocks of the layout as long as they belong to group: mode 1 forms them, 2
// multiplies by their inverses, 3 solves with relax. It stops at the first block of another group,
// so the groups must lie in the layout in the order in which diablox calls them. The routine
// called for a block moves irow0 past it.
void run_group(std::int32_t& irow0, std::int32_t mode, double relax, std::int32_t group) {
  while (next_plan < layout.size() && layout[next_plan].group == group) {
    const BlockPlan& s = layout[next_plan++];
    if (s.offset != irow0) internal_fault("diagonal block walk out of step at equation " + std::to_string(irow0 + 1));
    const bool fa = s.kind == SolveBlockKind::factor_pair;
    switch (mode) {
      case 1:
        if (fa)
          diag_block_fa(irow0, s.size);
        else
          diag_block(irow0, s.size, s.diagonly);
        break;
      case 2:
        if (fa)
          mult_block_fa(irow0, s.size);
        else
          mult_block(irow0, s.size);
        break;
      case 3:
        solve_block(irow0, s.size, relax);
        break;
      default:
        break;
    }
    if (mode < 1 || mode > 3) irow0 = 0;
  }
}

}  // namespace diablox_internal

void mult_covar(std::int32_t& irow0, std::int32_t mode, double relax) { diablox_internal::run_group(irow0, mode, relax, 1); }
void mult_fixeff(std::int32_t& irow0, std::int32_t mode, double relax) { diablox_internal::run_group(irow0, mode, relax, 2); }
void mult_raneff(std::int32_t& irow0, std::int32_t mode, double relax) { diablox_internal::run_group(irow0, mode, relax, 3); }
void mult_means(std::int32_t& irow0, std::int32_t mode, double relax) { diablox_internal::run_group(irow0, mode, relax, 4); }

// Runs one pass over the blocks. solveits.ncall has to be 0 on entry, as it is raised for each
// block but not reset here, and a mode 1 pass has to come before modes 2 and 3, which look up the
// blocks it stored.
void diablox(std::int32_t mode, double relax) {
  using namespace diablox_internal;
  if (layout.empty() || mode == 1) layout = block_layout(mmequations.neqns);
  if (mode == 1) {
    solve_blocks.clear();
    solve_block_census = {};
  }
  next_plan = 0;
  std::int32_t irow0 = 0;
  mult_covar(irow0, mode, relax);
  mult_fixeff(irow0, mode, relax);
  mult_raneff(irow0, mode, relax);
  mult_means(irow0, mode, relax);
  if (next_plan != layout.size()) internal_fault("diagonal block walk ended early");
}

// Forms an ordinary block in one of three ways: a reciprocal for a single equation, reciprocals
// throughout when nothing is coupled or only diagonals are wanted, or an inverse of the coupled
// part with reciprocals for the rest. b.stored tells the later passes whether there is an inverse.
void diag_block(std::int32_t& position, std::int32_t n, bool diagonly) {
  using namespace diablox_internal;
  SolveBlock& b = new_block(position, n, SolveBlockKind::ordinary);
  if (n == 1) {
    ++position;
    const double d = px_lnklst.zdia(position);
    // A diagonal within numbers.zero gets 0 as its reciprocal, so the block yields 0 for this
    // equation and nothing is divided by a vanishing number.
    if (std::abs(d) > numbers.zero) {
      solveits.diainv(position) = 1.0 / d;
    } else {
      diablox_internal::zero_diagonal(position);
      solveits.diainv(position) = 0.0;
    }
    return;
  }
  std::vector<double> ww;
  std::vector<std::int32_t> nnoff;
  const std::int64_t n1off = gather(position, n, diagonly, ww, nnoff);
  const std::int32_t irow0 = position;
  position += n;
  auto recip = [&](std::int32_t i) {
    const double d = ww[static_cast<std::size_t>(i - 1) * n + (i - 1)];
    if (std::abs(d) > numbers.zero) return 1.0 / d;
    zero_diagonal(irow0 + i);
    return 0.0;
  };
  if (n1off == 0 || base::same_text(singlestep.how_precond, "diagonals")) {
    for (std::int32_t i = 1; i <= n; ++i) solveits.diainv(irow0 + i) = recip(i);
    return;
  }
  // Coupled equations get no entry in diainv here; apply_stored takes theirs from the inverse.
  for (std::int32_t i = 1; i <= n; ++i)
    if (nnoff[static_cast<std::size_t>(i - 1)] == 0) solveits.diainv(irow0 + i) = recip(i);
  invert_coupled(b, ww, nnoff);
  if (solveits.diaopt.allocated() && solveits.ncall <= solveits.diaopt.ubound()) solveits.diaopt(solveits.ncall) = -1;
}

// Unlike diag_block, this keeps the reciprocals in the block's own hh2, leaves diainv alone and
// does not consult how_precond: a single coupling is enough for an inverse.
void diag_block_fa(std::int32_t& position, std::int32_t n) {
  using namespace diablox_internal;
  SolveBlock& b = new_block(position, n, SolveBlockKind::factor_pair);
  std::vector<double> ww;
  std::vector<std::int32_t> nnoff;
  gather(position, n, false, ww, nnoff);
  const std::int32_t irow0 = position;
  position += n;
  b.hh2.assign(static_cast<std::size_t>(n), 0.0);
  bool any = false;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (nnoff[static_cast<std::size_t>(i - 1)] > 0) {
      any = true;
      continue;
    }
    const double d = ww[static_cast<std::size_t>(i - 1) * n + (i - 1)];
    if (std::abs(d) > numbers.zero) {
      b.hh2[static_cast<std::size_t>(i - 1)] = 1.0 / d;
    } else {
      zero_diagonal(irow0 + i);
    }
  }
  if (any) {
    invert_coupled(b, ww, nnoff);
    if (solveits.diaopt.allocated() && solveits.ncall <= solveits.diaopt.ubound()) solveits.diaopt(solveits.ncall) = -1;
  }
}

void mult_block(std::int32_t& position, std::int32_t n) {
  using namespace diablox_internal;
  // Raising ncall before the lookup repeats the numbering of new_block. The result B^-1 adjold
  // goes to adj2, and position moves on last because the lookup and the pointers need the block's
  // offset.
  ++solveits.ncall;
  const SolveBlock& b = block_of_pass(position, n, SolveBlockKind::ordinary);
  double* adj2 = solveits.adj2.ptr(position + 1);
  const double* x = solveits.adjold.ptr(position + 1);
  const double* d = solveits.diainv.ptr(position + 1);
  if (!b.stored) {
    for (std::int32_t i = 0; i < n; ++i) adj2[i] = x[i] != 0.0 ? d[i] * x[i] : 0.0;
  } else {
    apply_stored(b, x, adj2, d);
  }
  position += n;
}

void mult_block_fa(std::int32_t& position, std::int32_t n) {
  using namespace diablox_internal;
  ++solveits.ncall;
  const SolveBlock& b = block_of_pass(position, n, SolveBlockKind::factor_pair);
  double* adj2 = solveits.adj2.ptr(position + 1);
  const double* x = solveits.adjold.ptr(position + 1);
  if (!b.stored) {
    for (std::int32_t i = 0; i < n; ++i) adj2[i] = x[i] != 0.0 ? b.hh2[static_cast<std::size_t>(i)] * x[i] : 0.0;
  } else {
    apply_stored(b, x, adj2, nullptr);
  }
  position += n;
}

// One Gauss-Seidel step for a block. The residual r is complete before x changes, and the new x is
// written straight into solns, so the blocks after this one already use it.
void solve_block(std::int32_t& position, std::int32_t n, double relax) {
  using namespace diablox_internal;
  ++solveits.ncall;
  const std::int32_t k = solveits.ncall;
  if (k < 1 || static_cast<std::size_t>(k) > solve_blocks.size()) internal_fault("diagonal block " + std::to_string(k) + " was not formed");
  // The kind is taken from the block itself, so one routine serves both kinds and only offset and
  // size are really tested.
  const SolveBlock& b = block_of_pass(position, n, solve_blocks[static_cast<std::size_t>(k - 1)].kind);
  const PxLnklstBlock& p = px_lnklst;
  double* x = solutions.solns.ptr(position + 1);
  std::vector<double> r(static_cast<std::size_t>(n)), t(static_cast<std::size_t>(n));
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t row = position + i;
    // The loop subtracts only columns up to position; the share of later equations can enter only
    // through adjold, which must be current for this row.
    double s = p.zrhs(row) - solveits.adjold(row);
    for (std::int32_t q = p.jfirst(row); q < p.jfirst(row + 1); ++q) {
      const std::int32_t c = p.jvcol(q);
      if (c > position) break;  // columns ascend: the rest lie inside the block
      s -= p.zhz(q) * solutions.solns(c);
    }
    r[static_cast<std::size_t>(i - 1)] = s;
  }
  if (b.stored) {
    apply_stored(b, r.data(), t.data(), solveits.diainv.ptr(position + 1));
  } else if (b.kind == SolveBlockKind::factor_pair) {
    for (std::int32_t i = 0; i < n; ++i) t[static_cast<std::size_t>(i)] = r[static_cast<std::size_t>(i)] != 0.0 ? b.hh2[static_cast<std::size_t>(i)] * r[static_cast<std::size_t>(i)] : 0.0;
  } else {
    for (std::int32_t i = 0; i < n; ++i) {
      const double ri = r[static_cast<std::size_t>(i)];
      t[static_cast<std::size_t>(i)] = ri != 0.0 ? solveits.diainv(position + 1 + i) * ri : 0.0;
    }
  }
  for (std::int32_t i = 0; i < n; ++i) {
    const double ti = t[static_cast<std::size_t>(i)];
    // Relax 1 takes the new value as it is. With relax 0.8, an old value of 2 and a new one of 3
    // give 2 + 0.8 * 1 = 2.8.
    x[i] = relax == 1.0 ? ti : x[i] + relax * (ti - x[i]);
  }
  position += n;
}

}  // namespace tarsil
