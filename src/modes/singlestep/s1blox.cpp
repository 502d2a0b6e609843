// Conjugate gradients on the single-step equations with a diagonal or
// block-diagonal preconditioner ("diagonals", "diaggenos", "diagblock",
// "genoblock"): the product with the coefficient matrix, the preconditioner
// over the effects (its random-effect level blocks in s1blox_levels.cpp)
// and the solver itself.
#include "modes/singlestep/s1blox.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/ordering/gin_posdef.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "modes/singlestep/s1blox_internal.h"
#include "modes/singlestep/s1pcg_parts.h"
#include "modes/singlestep/single_step.h"
#include "services/trzroutines.h"
#include "relationships/ginverse.h"
#include "solve/diablox.h"
#include "solve/solvers.h"
#include "state/errorlines.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/px_lnklst.h"
#include "state/singlestep.h"
#include "state/solutions.h"
#include "state/solveits.h"
#include "state/times.h"

namespace tarsil {

namespace s1blox_internal {

bool scheme(const std::string& how, const char* name) { return base::same_text(how, name); }
bool dense_scheme(const std::string& how) {
  return scheme(how, "genoblock") || scheme(how, "diagblock") || scheme(how, "diaggenos");
}

void note_small(std::int32_t i) {
  if (s1blox.nsmall == 0 || i < s1blox.first_small) s1blox.first_small = i;
  ++s1blox.nsmall;
}

// Inverse of a diagonal element d, or 0 (counted) when d is not above eigzer.
double inverse_or_zero(std::int32_t i, double d) {
  if (d > numbers.eigzer) return 1.0 / d;
  note_small(i);
  return 0.0;
}

// Element (r, c) of a column-major array with leading dimension lda, from 1.
inline double& at(double* a, std::int32_t lda, std::int32_t r, std::int32_t c) {
  return a[static_cast<std::size_t>(c - 1) * static_cast<std::size_t>(lda) + static_cast<std::size_t>(r - 1)];
}

// y = A x (beta 0) or y + A x (beta 1) for a symmetric A of order m held
// in one triangle (upper: uplo 'U', lower: 'L') of a column-major array.
// Small blocks are multiplied here: the BLAS would start its threads for
// each of them.
void symv(char uplo, std::int32_t m, const double* a, std::int32_t lda, const double* x, double beta, double* y) {
  if (m < 1) return;
  if (m >= 400) {
    const int mm = m, ld = lda, one = 1;
    const double alpha = 1.0;
    const char u[2] = {uplo, '\0'};
    dsymv_(u, &mm, &alpha, a, &ld, x, &one, &beta, y, &one, 1);
    return;
  }
  if (beta == 0.0) std::fill(y, y + m, 0.0);
  for (std::int32_t c = 0; c < m; ++c) {
    const double* col = a + static_cast<std::size_t>(c) * static_cast<std::size_t>(lda);
    const double xc = x[c];
    double t = col[c] * xc;
    const std::int32_t r0 = uplo == 'U' ? 0 : c + 1, r1 = uplo == 'U' ? c : m;
    for (std::int32_t r = r0; r < r1; ++r) {
      y[r] += col[r] * xc;
      t += col[r] * x[r];
    }
    y[c] += t;
  }
}

[[noreturn]] void not_positive_definite(std::int32_t info, const std::string& what, const char* routine) {
  errorlines.errl.put(1, "\"S1STEP\": the " + what + " of the coefficient matrix is not positive definite");
  write_errlines(1, 1, false);
  lapack_rank(info, 6, "S1STEP", 6, routine, false);
  throw ProgrammedStop("S1STEP " + std::string(routine));  // lapack_rank has stopped the run
}

// Forms the preconditioner of a dense block of order m held in a (leading
// dimension lda) with its coefficients in the upper triangle: the diagonal
// saved in zd, the lower triangle filled from the upper, the Cholesky
// factor, and with invert its inverse, in the lower triangle; the diagonal
// left there saved in zdc.
void dense_setup(double* a, std::int32_t m, std::int32_t lda, double* zd, double* zdc, bool invert,
                 const std::string& what) {
  if (m < 1) return;
  for (std::int32_t i = 1; i <= m; ++i) {
    zd[i - 1] = at(a, lda, i, i);
    for (std::int32_t j = 1; j < i; ++j) at(a, lda, i, j) = at(a, lda, j, i);
  }
  int info = 0;
  const int mm = m, ld = lda;
  dpotrf_("L", &mm, a, &ld, &info, 1);
  if (info != 0) not_positive_definite(info, what, "DPOTRF");
  if (invert) {
    dpotri_("L", &mm, a, &ld, &info, 1);
    if (info != 0) not_positive_definite(info, what, "DPOTRI");
  }
  for (std::int32_t i = 1; i <= m; ++i) zdc[i - 1] = at(a, lda, i, i);
}

// y = B^-1 x for a dense block formed by dense_setup.
void dense_apply(const double* a, std::int32_t m, std::int32_t lda, bool inverted, const double* x, double* y,
                 const std::string& what) {
  if (m < 1) return;
  if (inverted) {
    symv('L', m, a, lda, x, 0.0, y);
    return;
  }
  std::vector<double>& r = s1blox.rrg;
  if (r.size() < static_cast<std::size_t>(m)) r.resize(static_cast<std::size_t>(m));
  std::copy(x, x + m, r.begin());
  // By substitution; blocks beyond one panel take the BLAS for the
  // coupling of each panel with the rest.
  s1chol_solve(a, m, lda, r.data());
  std::copy(r.begin(), r.begin() + m, y);
}

// The product of a dense block (coefficients in the upper triangle) with
// x added to y; the coefficient diagonal zd is put in while the block
// holds the preconditioner.
void dense_product(double* a, std::int32_t m, std::int32_t lda, const double* zd, const double* zdc, const double* x,
                   double* y) {
  if (m < 1) return;
  const bool swap = s1blox.dense_prec;
  if (swap)
    for (std::int32_t i = 1; i <= m; ++i) at(a, lda, i, i) = zd[i - 1];
  symv('U', m, a, lda, x, 1.0, y);
  if (swap)
    for (std::int32_t i = 1; i <= m; ++i) at(a, lda, i, i) = zdc[i - 1];
}

double* group_block() { return &geneticgroups.ghg(geneticgroups.kghg1, geneticgroups.kghg1); }
double* sub_block(std::int32_t s) { return &singlestep.zhz(1, 1, s); }
double* zdia2(std::int32_t s) { return s1blox.zdia2.ptr(std::int64_t{s - 1} * singlestep.kkeqnsub + 1); }
double* zdia2c(std::int32_t s) { return s1blox.zdia2c.ptr(std::int64_t{s - 1} * singlestep.kkeqnsub + 1); }

void alloc_dense_diagonals() {
  const SinglestepBlock& ss = singlestep;
  const GeneticgroupsBlock& g = geneticgroups;
  if (s1pcg::in_geno(ss.kkstart + 1)) {
    const std::int64_t m = std::int64_t{ss.kkeqnsub} * ss.ndensub;
    reported_alloc("ZDIA2", {ss.kkeqnsub, ss.ndensub}, [&] {
      s1blox.zdia2.assign(1, m, 0.0);
      s1blox.zdia2c.assign(1, m, 0.0);
    });
  }
  if (s1pcg::groups())
    reported_alloc("ZDIA3", {g.kkgrps}, [&] {
      s1blox.zdia3.assign(g.kghg1, g.kghg2, 0.0);
      s1blox.zdia3c.assign(g.kghg1, g.kghg2, 0.0);
    });
}

// The genetic-group block: its inverse (block schemes) or its factor
// ("diaggenos"). A group equation set to zero (one of each combination
// of groups the fixed effects absorb, as --blup leaves it out) has a row
// and column of zeros in the block: the preconditioner takes the identity
// there, apart from the rest, and leaves it at 0 (counted as a diagonal
// of zero), so that the block of the groups kept is factorised as it
// stands and the solution of the group set to zero stays at 0.
void group_setup(bool invert) {
  const GeneticgroupsBlock& g = geneticgroups;
  const std::int32_t m = g.kkgrps;
  double* a = group_block();
  s1blox.group_rows_out.clear();
  for (std::int32_t i = 1; i <= m; ++i) {
    bool empty = true;
    for (std::int32_t j = 1; j <= m && empty; ++j) empty = at(a, m, std::min(i, j), std::max(i, j)) == 0.0;
    if (!empty) continue;
    s1blox.group_rows_out.push_back(i);
    note_small(g.kghg1 + i - 1);
    at(a, m, i, i) = 1.0;
  }
  dense_setup(a, m, m, s1blox.zdia3.ptr(g.kghg1), s1blox.zdia3c.ptr(g.kghg1), invert, "block of the genetic groups");
  // The coefficient of such a row, put back in the products, is its 0.
  for (const std::int32_t i : s1blox.group_rows_out) s1blox.zdia3(g.kghg1 + i - 1) = 0.0;
}
void group_apply(bool inverted) {
  const GeneticgroupsBlock& g = geneticgroups;
  dense_apply(group_block(), g.kkgrps, g.kkgrps, inverted, solveits.adjold.ptr(g.kghg1), solveits.adj2.ptr(g.kghg1),
              "block of the genetic groups");
  for (const std::int32_t i : s1blox.group_rows_out) solveits.adj2(g.kghg1 + i - 1) = 0.0;
}

std::string sub_name(std::int32_t s) {
  return singlestep.ndensub > 1 ? "block of the genotyped animals (sub-block " + std::to_string(s) + ")"
                                : std::string("block of the genotyped animals");
}

// Each genotyped sub-block as one block: inverse or factor.
void subblocks_setup(bool invert) {
  const SinglestepBlock& ss = singlestep;
  for (std::int32_t s = 1; s <= ss.ndensub; ++s)
    dense_setup(sub_block(s), ss.kkeqnsub, ss.kkeqnsub, zdia2(s), zdia2c(s), invert, sub_name(s));
}
void subblocks_apply(bool inverted) {
  const SinglestepBlock& ss = singlestep;
  for (std::int32_t s = 1; s <= ss.ndensub; ++s) {
    const std::int32_t k1 = ss.kkstart + (s - 1) * ss.kkeqnsub + 1;
    dense_apply(sub_block(s), ss.kkeqnsub, ss.kkeqnsub, inverted, solveits.adjold.ptr(k1), solveits.adj2.ptr(k1),
                sub_name(s));
  }
}

// "diagblock" with one sub-block: the block of each genotyped animal
// (kl consecutive equations), inverted in place.
void animal_blocks(std::int32_t op) {
  const SinglestepBlock& ss = singlestep;
  const std::int32_t kl = model.krfit(ss.krndgin), m = ss.kkeqnsub;
  double* a = sub_block(1);
  if (op == 1)
    for (std::int32_t i = 1; i <= m; ++i) zdia2(1)[i - 1] = at(a, m, i, i);
  for (std::int32_t an = 1; an <= ss.nanim22; ++an) {
    const std::int32_t r0 = (an - 1) * kl;
    double* b = &at(a, m, r0 + 1, r0 + 1);
    if (op == 1) {
      for (std::int32_t i = 1; i <= kl; ++i)
        for (std::int32_t j = 1; j < i; ++j) at(b, m, i, j) = at(b, m, j, i);
      int info = 0;
      const int k = kl, ld = m;
      const std::string what = "block of genotyped animal " + std::to_string(an);
      dpotrf_("L", &k, b, &ld, &info, 1);
      if (info != 0) not_positive_definite(info, what, "DPOTRF");
      dpotri_("L", &k, b, &ld, &info, 1);
      if (info != 0) not_positive_definite(info, what, "DPOTRI");
    } else {
      const std::int32_t k1 = ss.kkstart + r0 + 1;
      dense_apply(b, kl, m, true, solveits.adjold.ptr(k1), solveits.adj2.ptr(k1), "");
    }
  }
  if (op == 1)
    for (std::int32_t i = 1; i <= m; ++i) zdia2c(1)[i - 1] = at(a, m, i, i);
}

// "diagblock" with several sub-blocks: the equations of one animal are not
// consecutive, so each genotyped equation takes its inverse diagonal.
void geno_diagonals(std::int32_t op) {
  const SinglestepBlock& ss = singlestep;
  const std::int32_t m = ss.kkeqnsub;
  for (std::int32_t s = 1; s <= ss.ndensub; ++s) {
    double* a = sub_block(s);
    for (std::int32_t i = 1; i <= m; ++i) {
      const std::int32_t k = ss.kkstart + (s - 1) * m + i;
      if (op == 1) {
        const double d = at(a, m, i, i);
        s1pcg::refuse_nan_diagonal(k, d);
        zdia2(s)[i - 1] = d;
        zdia2c(s)[i - 1] = inverse_or_zero(k, d);
        at(a, m, i, i) = zdia2c(s)[i - 1];
      } else {
        solveits.adj2(k) = zdia2c(s)[i - 1] * solveits.adjold(k);
      }
    }
  }
}

// A piece of the walk over the equations: a block of the iterative
// solution's layout, or all equations of one random effect.
struct Piece {
  std::int32_t offset = 0, size = 0;
  std::int32_t irand = 0;  // 0: a block of the layout
  BlockPlan plan;
};
std::vector<Piece> walk;

void form_walk(std::int32_t n) {
  walk.clear();
  for (const BlockPlan& b : block_layout(n)) {
    if (b.group == 3) continue;
    Piece p;
    p.offset = b.offset;
    p.size = b.size;
    p.plan = b;
    walk.push_back(p);
  }
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string kov = (model.kovrnd(k) + "   ").substr(0, 3);
    if (kov == "PEQ") continue;
    Piece p;
    p.offset = mudmap.rn_start(k);
    p.size = levels.rn_nlev(k, 1) * model.krfit(k);
    p.irand = k;
    if (p.size > 0) walk.push_back(p);
  }
  std::stable_sort(walk.begin(), walk.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
}

}  // namespace s1blox_internal

void s1chol_solve(const double* a, std::int32_t m, std::int32_t lda, double* r) {
  if (m < 1) return;
  // Panels of P columns: the panel's triangle by substitution, its
  // coupling with the rest of the factor one threaded matrix-vector
  // product, so that each solve reads the triangle once at the speed of
  // the machine's memory rather than of one core.
  const std::int32_t P = s1pcg::kPanel;
  const int ld = lda, one = 1;
  const double plus = 1.0, minus = -1.0;
  auto col = [&](std::int32_t c) { return a + static_cast<std::size_t>(c) * static_cast<std::size_t>(lda); };
  // L y = r.
  for (std::int32_t c0 = 0; c0 < m; c0 += P) {
    const std::int32_t len = std::min(P, m - c0), c1 = c0 + len;
    for (std::int32_t c = c0; c < c1; ++c) {
      const double* lc = col(c);
      const double t = r[c] /= lc[c];
      for (std::int32_t i = c + 1; i < c1; ++i) r[i] -= lc[i] * t;
    }
    const int below = m - c1, w = len;
    if (below > 0) dgemv_("N", &below, &w, &minus, col(c0) + c1, &ld, r + c0, &one, &plus, r + c1, &one, 1);
  }
  // L' y = r, the panels from the last.
  for (std::int32_t c0 = (m - 1) / P * P; c0 >= 0; c0 -= P) {
    const std::int32_t len = std::min(P, m - c0), c1 = c0 + len;
    const int below = m - c1, w = len;
    if (below > 0) dgemv_("T", &below, &w, &minus, col(c0) + c1, &ld, r + c1, &one, &plus, r + c0, &one, 1);
    for (std::int32_t c = c1 - 1; c >= c0; --c) {
      const double* lc = col(c);
      double t = r[c];
      for (std::int32_t i = c + 1; i < c1; ++i) t -= lc[i] * r[i];
      r[c] = t / lc[c];
    }
  }
}

void s1mult_zhz(std::int32_t n, const base::Vec<double>& vec, base::Vec<double>& rhz, base::Vec<double>& w1) {
  using namespace s1blox_internal;
  mult_zhz(n, vec, rhz, w1);
  const SinglestepBlock& ss = singlestep;
  if (ss.kkeqnsub > 0 && s1pcg::in_geno(ss.kkstart + 1))
    for (std::int32_t s = 1; s <= ss.ndensub; ++s) {
      const std::int32_t k1 = ss.kkstart + (s - 1) * ss.kkeqnsub + 1;
      dense_product(sub_block(s), ss.kkeqnsub, ss.kkeqnsub, s1blox.dense_prec ? zdia2(s) : nullptr,
                    s1blox.dense_prec ? zdia2c(s) : nullptr, vec.ptr(k1), rhz.ptr(k1));
    }
  if (s1pcg::groups()) {
    const GeneticgroupsBlock& g = geneticgroups;
    dense_product(group_block(), g.kkgrps, g.kkgrps, s1blox.dense_prec ? s1blox.zdia3.ptr(g.kghg1) : nullptr,
                  s1blox.dense_prec ? s1blox.zdia3c.ptr(g.kghg1) : nullptr, vec.ptr(g.kghg1), rhz.ptr(g.kghg1));
  }
}

void s1diablox(std::int32_t op, const std::string& howopt) {
  using namespace s1blox_internal;
  const std::int32_t n = mmequations.neqns;
  if (op == 1) {
    form_walk(n);
    solve_blocks.clear();
    solve_block_census = {};
    s1blox.levels.clear();
    s1blox.store.clear();
  }
  solveits.ncall = 0;
  s1blox.nlevel = 0;
  std::int32_t irow = 0;
  for (const Piece& p : walk) {
    if (irow != p.offset)
      internal_fault("single-step block walk out of step: at equation " + std::to_string(irow + 1) +
                     " where a block starts at " + std::to_string(p.offset + 1));
    if (p.irand > 0) {
      s1mult_raneff(irow, op, howopt, p.irand);
    } else {
      const bool fa = p.plan.kind == SolveBlockKind::factor_pair;
      if (op == 1) {
        if (fa)
          diag_block_fa(irow, p.size);
        else
          diag_block(irow, p.size, p.plan.diagonly);
      } else if (fa) {
        mult_block_fa(irow, p.size);
      } else {
        mult_block(irow, p.size);
      }
    }
    if (irow != p.offset + p.size)
      internal_fault("single-step block walk covered equations " + std::to_string(p.offset + 1) + ".." +
                     std::to_string(irow) + " of " + std::to_string(p.offset + 1) + ".." +
                     std::to_string(p.offset + p.size));
  }
  if (irow != n)
    internal_fault("single-step block walk covered " + std::to_string(irow) + " of " + std::to_string(n) + " equations");
  if (s1blox.levels.size() != s1blox.nlevel) internal_fault("single-step level blocks out of step");
}

void s1mult_raneff(std::int32_t& irow, std::int32_t op, const std::string& howopt, std::int32_t irand) {
  using namespace s1blox_internal;
  const SinglestepBlock& ss = singlestep;
  const GeneticgroupsBlock& g = geneticgroups;
  if (irand == g.krndggrp && s1pcg::groups()) {
    if (irow + 1 != g.kghg1 || levels.rn_nlev(irand, 1) * model.krfit(irand) != g.kkgrps)
      internal_fault("the genetic-group block is not where its effect's equations are");
    if (op == 1)
      group_setup(true);
    else
      group_apply(true);
    irow += g.kkgrps;
    return;
  }
  if (irand == ss.krndgin && ss.kkeqns > 0) {
    if (irow != ss.kkstart) internal_fault("the genotyped block is not where the animal effect's equations are");
    if (scheme(howopt, "genoblock")) {
      if (op == 1) {
        if (ss.kkeqnsub > s1blox.invert_max) s1blox.zhz_invert = false;
        subblocks_setup(s1blox.zhz_invert);
      } else {
        subblocks_apply(s1blox.zhz_invert);
      }
    } else if (ss.ndensub == 1) {
      animal_blocks(op);
    } else {
      geno_diagonals(op);
    }
    irow += ss.kkeqns;
    s1process_ranblock(irow, op, irand, ss.nanim22);
    return;
  }
  s1process_ranblock(irow, op, irand, 0);
}

void s1blox_setup(std::int32_t n, const std::string& how) {
  using namespace s1blox_internal;
  SolveitsBlock& s = solveits;
  const SinglestepBlock& ss = singlestep;
  const GeneticgroupsBlock& g = geneticgroups;
  const PxLnklstBlock& p = px_lnklst;
  s1blox = S1BloxState{};
  {
    std::int32_t largest = std::max({g.kkgrps, ss.kkeqnsub, numbers.mfit, 1});
    for (std::int32_t k = 1; k <= numbers.krand; ++k) largest = std::max(largest, model.krfit(k));
    reported_alloc("RRG", {largest}, [&] { s1blox.rrg.assign(static_cast<std::size_t>(largest), 0.0); });
  }
  s.ncall = 0;
  s.gauss = false;
  s.diainv.fill(0.0);
  if (dense_scheme(how)) alloc_dense_diagonals();
  if (scheme(how, "diagonals")) {
    for (std::int32_t i = 1; i <= n; ++i) {
      const double d = s1pcg::diagonal(i);
      s1pcg::refuse_nan_diagonal(i, d);
      s.diainv(i) = inverse_or_zero(i, d);
    }
  } else if (scheme(how, "diaggenos")) {
    for (std::int32_t i = 1; i <= n; ++i) {
      if (s1pcg::in_geno(i) || s1pcg::in_group(i)) continue;
      s1pcg::refuse_nan_diagonal(i, p.zdia(i));
      s.diainv(i) = inverse_or_zero(i, p.zdia(i));
    }
    if (s1pcg::groups()) group_setup(false);
    if (s1pcg::in_geno(ss.kkstart + 1)) subblocks_setup(false);
    s1blox.dense_prec = true;
  } else if (scheme(how, "diagblock") || scheme(how, "genoblock")) {
    open_trzlog(99);
    trztimes(3, nullptr, 1, "x");
    s1pcg::show(base::list_line("S1STEP: start preconditioner    -  cpu", std::llround(processor_seconds()),
                                " system", std::llround(s1pcg::wall_seconds()), " trz", std::llround(times.wtim)));
    s1diablox(1, how);
    s1blox.dense_prec = true;
    // The first by number: the blocks are not visited in the order of
    // the equations.
    if (solve_block_census.zero_diag > 0 &&
        (s1blox.nsmall == 0 || solve_block_census.first_zero_diag < s1blox.first_small))
      s1blox.first_small = solve_block_census.first_zero_diag;
    s1blox.nsmall += solve_block_census.zero_diag;
    if (solve_block_census.indefinite > 0) {
      errorlines.errl.put(1, "\"S1STEP\": the mixed model equations are not positive definite (" +
                                 std::to_string(solve_block_census.indefinite) + " diagonal blocks are indefinite)");
      errorlines.errl.put(2, " ... check that the relationship inverses (a G- or H-inverse given) and the covariance"
                             " matrices are positive definite");
      std::int32_t n = 2;
      for (const std::string& line : user_inverses_not_positive_definite()) errorlines.errl.put(++n, line.substr(1));
      write_errlines(1, n, true);
    }
  } else {
    throw ProgrammedStop("\"S1STEP\": unknown preconditioner \"" + std::string(base::trim_right(how)) + "\"");
  }
  s.nsmall_diag = s1blox.nsmall;
  if (s1blox.nsmall > 0) say_zero_diagonals(s1blox.nsmall, s1blox.first_small, true);
}

void s1blox_apply(std::int32_t n, const std::string& how) {
  using namespace s1blox_internal;
  SolveitsBlock& s = solveits;
  const SinglestepBlock& ss = singlestep;
  if (scheme(how, "diagonals")) {
    double* z = s.adj2.ptr(1);
    const double* r = s.adjold.ptr(1);
    const double* di = s.diainv.ptr(1);
    // A team pays only on long vectors.
#pragma omp parallel for schedule(static) if (n > 50000)
    for (std::int32_t i = 0; i < n; ++i) z[i] = di[i] * r[i];
  } else if (scheme(how, "diaggenos")) {
    for (std::int32_t i = 1; i <= n; ++i)
      if (!s1pcg::in_geno(i) && !s1pcg::in_group(i)) s.adj2(i) = s.diainv(i) * s.adjold(i);
    if (s1pcg::groups()) group_apply(false);
    if (s1pcg::in_geno(ss.kkstart + 1)) subblocks_apply(false);
  } else {
    s.ncall = 0;
    s1diablox(2, how);
  }
}

void s1pcg_blox(std::int32_t n) {
  using s1pcg::dot;
  SolveitsBlock& s = solveits;
  const PxLnklstBlock& p = px_lnklst;
  const std::string how = singlestep.how_precond;
  s.converged = false;
  s.stalled = SolveitsBlock::Shortfall::none;
  s.iter = 0;
  s.devsq = s.solsq = s.conver = 0.0;

  reported_alloc("ADJOLD", {n}, [&] { s.adjold.assign(1, std::max(n, 1), 0.0); });
  reported_alloc("ADJ2", {n}, [&] { s.adj2.assign(1, std::max(n, 1), 0.0); });
  reported_alloc("PREV", {n}, [&] { s.prev.assign(1, std::max(n, 1), 0.0); });
  base::Vec<double> w1{"W1"};
  reported_alloc("W1", {n}, [&] { w1.assign(1, std::max(n, 1), 0.0); });

  trztimes(3, nullptr, 1, "x");
  s1pcg::show(base::list_line("S1STEP: start preconditioner at -  cpu", std::llround(processor_seconds()), " system",
                              std::llround(s1pcg::wall_seconds()), " trz", std::llround(times.wtim),
                              s1pcg::wall_seconds()));
  s1blox_setup(n, how);

  // Starting residual: the solutions start at zero.
  bool start_zero = true;
  for (std::int32_t i = 1; i <= n && start_zero; ++i) start_zero = solutions.solns(i) == 0.0;
  if (start_zero) {
    for (std::int32_t i = 1; i <= n; ++i) s.adjold(i) = p.zrhs(i);
  } else {
    s1mult_zhz(n, solutions.solns, s.adjold, w1);
    for (std::int32_t i = 1; i <= n; ++i) s.adjold(i) = p.zrhs(i) - s.adjold(i);
  }
  bool zero_rhs = true;
  for (std::int32_t i = 1; i <= n && zero_rhs; ++i) zero_rhs = s.adjold(i) == 0.0;
  auto release = [&] {
    s.adjold.deallocate();
    s.adj2.deallocate();
    s.prev.deallocate();
  };
  if (zero_rhs) {
    // Nothing to solve: the solutions are zero (those given are exact).
    s.converged = true;
    release();
    return;
  }
  trztimes(3, nullptr, 1, "x");
  s1pcg::show(base::list_line("S1STEP: start PCG iterations at -  cpu", std::llround(processor_seconds()), " system",
                              std::llround(s1pcg::wall_seconds()), " trz", std::llround(times.wtim)));

  double* r = s.adjold.ptr(1);
  double* z = s.adj2.ptr(1);
  double* d = s.prev.ptr(1);
  double* x = solutions.solns.ptr(1);
  double tau2 = 0.0;
  const std::int32_t maxiter = s.maxiter;
  // The stop of every solver: the change, then the bound on the error
  // (solve/solvers.h).
  using Verdict = solvers::CgStoppingRule::Verdict;
  solvers::CgStoppingRule rule;
  // A verdict that would end the iterations, judged again on the true
  // residual (unless the rule finds that its drift cannot matter): true
  // where they end; where they go on, they go on with it in place of the
  // residual they carried (as at every pcg_reset-th iterate), their search
  // direction kept: a new start from it (d = M^-1 r) diverged
  // on a genetic matrix at rank 1 with the blocks of animals.
  auto settle = [&](Verdict carried) {
    if (!rule.needs_true_residual(s.iter, carried)) return solvers::stop_at(carried), true;
    const double xb = dot(n, x, p.zrhs.ptr(1));
    s1mult_zhz(n, solutions.solns, s.adjold, w1);
    for (std::int32_t i = 1; i <= n; ++i) s.adjold(i) = p.zrhs(i) - s.adjold(i);
    s1blox_apply(n, how);
    const Verdict verdict = rule.confirm(s.iter, carried, dot(n, r, z), xb);
    if (verdict != Verdict::restart) return solvers::stop_at(verdict), true;
    tau2 = s.tau1;
    return false;
  };
  for (s.iter = 1; s.iter <= maxiter; ++s.iter) {
    s1blox_apply(n, how);  // z = M^-1 r
    const double tau1 = dot(n, r, z);
    refuse_negative_product("S1STEP", "preconditioned residual", s.iter, tau1, n, r, z);
    double beta = 0.0;
    if (s.iter == 1 || tau2 == 0.0) {
      for (std::int32_t i = 0; i < n; ++i) d[i] = z[i];
    } else {
      beta = tau1 / tau2;
      for (std::int32_t i = 0; i < n; ++i) d[i] = z[i] + beta * d[i];
    }
    s.tau1 = tau1;
    s.tau2 = tau2;
    s1mult_zhz(n, s.prev, s.adj2, w1);
    const double curv = dot(n, d, z);
    refuse_negative_product("S1STEP", "curvature", s.iter, curv, n, d, z);
    if (s1pcg::no_step_left(s, curv, tau1)) {
      // Solved where the residual carried is zero.
      if (!std::exchange(s.converged, false) || settle(Verdict::converged)) break;
      continue;
    }
    const double alpha = tau1 / curv;
    const bool met = s1pcg::step(s, n, alpha, d, x);
    rule.step(s.iter, alpha, beta, tau1);
    const Verdict verdict = met ? rule.judge(s.iter, tau1, dot(n, x, p.zrhs.ptr(1))) : rule.watch(s.iter);
    if (verdict != Verdict::go_on) {
      if (settle(verdict)) break;
      continue;
    }
    if (s.pcg_reset > 0 && s.iter % s.pcg_reset == 0) {
      s1mult_zhz(n, solutions.solns, s.adjold, w1);
      for (std::int32_t i = 1; i <= n; ++i) s.adjold(i) = p.zrhs(i) - s.adjold(i);
    } else {
      s1pcg::axpy(n, -alpha, z, r);
    }
    tau2 = tau1;
    s1pcg::show_iterate(s, alpha);
  }
  if (s.iter > maxiter) s.iter = maxiter;
  release();
}

}  // namespace tarsil
