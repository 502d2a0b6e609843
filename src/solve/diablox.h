// The diagonal blocks of the iterative solvers: contiguous runs of
// equations that follow the model's effects (the regression coefficients
// of one covariable at one level of its nesting effect, all levels of a
// small fixed effect, one level of a random effect with all its traits,
// one level of a factor-analytic pair, the overall means).
//
// A formation pass (mode 1) inverts every block once; the multiply pass
// (mode 2, block-preconditioned conjugate gradients) and the solve pass
// (mode 3, block Gauss-Seidel) apply them. The inverses live in memory,
// indexed by block number with their kind, first equation and size, so a
// later pass that visits a block other than the one formed under its
// number is an internal fault rather than a silent misread.
#pragma once

#include <cstdint>
#include <vector>

namespace tarsil {

enum class SolveBlockKind : std::int32_t { ordinary = 0, factor_pair = 1 };

// One diagonal block: equations offset + 1 .. offset + size. stored: the
// coupled equations (positions iivec within the block, ascending) have
// their inverse ww, upper triangle by rows in iivec order; the other
// equations use solveits.diainv (ordinary blocks) or hh2 (factor pairs:
// 1/diagonal for an uncoupled equation, 0 for a coupled one).
struct SolveBlock {
  SolveBlockKind kind = SolveBlockKind::ordinary;
  std::int32_t offset = 0;
  std::int32_t size = 0;
  bool stored = false;
  std::vector<std::int32_t> iivec;
  std::vector<double> ww;
  std::vector<double> hh2;
};

// The blocks of the last formation pass, block k at index k - 1.
inline std::vector<SolveBlock> solve_blocks;

// Counts of the formation pass: one-equation blocks with a zero diagonal,
// and coupled sub-blocks found singular or not positive definite.
struct SolveBlockCensus {
  std::int64_t zero_diag = 0;
  std::int32_t first_zero_diag = 0;  // the first of those equations
  std::int64_t singular = 0;
  std::int64_t indefinite = 0;
};
inline SolveBlockCensus solve_block_census;

// The layout of the blocks, in the order of the equations (taken from the
// starts of the effects, so the walk follows the numbering whatever its
// layout). group: 1 covariables, 2 fixed effects, 3 random effects, 4 means.
struct BlockPlan {
  std::int32_t offset = 0;
  std::int32_t size = 0;
  SolveBlockKind kind = SolveBlockKind::ordinary;
  bool diagonly = false;
  std::int32_t group = 0;
};
// Forms the layout for the current model and checks that it covers
// equations 1..neqns without gap or overlap.
std::vector<BlockPlan> block_layout(std::int32_t neqns);

// One pass over all blocks: mode 1 forms them, 2 multiplies
// (solveits.adj2 = B^-1 solveits.adjold), 3 one Gauss-Seidel sweep with
// relaxation relax. The caller sets solveits.ncall to 0 first.
void diablox(std::int32_t mode, double relax);
// The passes over the blocks of one group of effects, irow0 the running
// equation position (advanced by each block).
void mult_covar(std::int32_t& irow0, std::int32_t mode, double relax);
void mult_fixeff(std::int32_t& irow0, std::int32_t mode, double relax);
void mult_raneff(std::int32_t& irow0, std::int32_t mode, double relax);
void mult_means(std::int32_t& irow0, std::int32_t mode, double relax);

// The block operations (position advanced by n).
void diag_block(std::int32_t& position, std::int32_t n, bool diagonly);
void diag_block_fa(std::int32_t& position, std::int32_t n);
void mult_block(std::int32_t& position, std::int32_t n);
void mult_block_fa(std::int32_t& position, std::int32_t n);
void solve_block(std::int32_t& position, std::int32_t n, double relax);

}  // namespace tarsil
