// The block-preconditioned solver of the single-step equations: the
// product of the whole coefficient matrix (sparse rows, genotyped block,
// genetic-group block) with a vector, and the block preconditioner over
// the effects, whose random-effect level blocks are kept here in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil {

// rhz = C vec over the three stores; w1 is scratch (n reals). While the
// dense blocks hold the preconditioner in their lower triangle and on their
// diagonal, the coefficient diagonal is put in for the product and the
// preconditioner's put back afterwards.
void s1mult_zhz(std::int32_t n, const base::Vec<double>& vec, base::Vec<double>& rhz, base::Vec<double>& w1);

// Solves L L' y = r in place (r of m elements), L the Cholesky factor in
// the lower triangle of a column-major array a with leading dimension lda.
void s1chol_solve(const double* a, std::int32_t m, std::int32_t lda, double* r);

// One pass of the block preconditioner of "diagblock" and "genoblock" over
// all equations, in their numbering order: op 1 forms and stores every
// block, op 2 sets solveits.adj2 = M^-1 solveits.adjold. Covariables,
// fixed effects and means go through the block routines of the iterative
// solution; random effects through s1mult_raneff.
void s1diablox(std::int32_t op, const std::string& howopt);
// The equations of random effect irand, from irow + 1 (irow advanced past
// them): the genetic-group block, the genotyped block (per scheme) and the
// levels of the other animals, or one block per level.
void s1mult_raneff(std::int32_t& irow, std::int32_t op, const std::string& howopt, std::int32_t irand);
// The level blocks of random effect irand after its first nstart levels.
void s1process_ranblock(std::int32_t& irow, std::int32_t op, std::int32_t irand, std::int32_t nstart);
// Forms the block of equations kk + 1 .. kk + n (kk advanced by n): the
// inverse diagonals of an order-1 block or of a block without couplings,
// else the inverse (order up to fac3min) or the Cholesky factor in
// rectangular full packed form (larger orders), stored in memory.
void s1diag_block(std::int32_t& kk, std::int32_t n, bool diagsonly);
// Applies the block formed under the next level-block number.
void s1mult_block(std::int32_t& kk, std::int32_t n);

// Forms the preconditioner of scheme how ("diagonals", "diaggenos",
// "diagblock", "genoblock") once; applies it: solveits.adj2 = M^-1
// solveits.adjold. Equations whose diagonal is at or below the threshold
// are preconditioned by 0, and counted (solveits.nsmall_diag).
void s1blox_setup(std::int32_t n, const std::string& how);
void s1blox_apply(std::int32_t n, const std::string& how);

// The state of the block schemes of one solve.
struct S1BloxState {
  // Coefficient diagonal and preconditioner diagonal of the genotyped
  // sub-blocks (element (s - 1) kkeqnsub + i) and of the group block
  // (kghg1..kghg2).
  base::Vec<double> zdia2{"zdia2"}, zdia2c{"zdia2c"}, zdia3{"zdia3"}, zdia3c{"zdia3c"};
  // The dense blocks hold the preconditioner (lower triangle, diagonal).
  bool dense_prec = false;
  // The rows of the group block (from 1) whose equations are set to zero:
  // the identity in its preconditioner, their results 0.
  std::vector<std::int32_t> group_rows_out;
  // Genotyped sub-blocks are inverted (up to invert_max equations) or
  // kept as Cholesky factors.
  bool zhz_invert = true;
  std::int32_t invert_max = 50000;
  // Level blocks of more equations are kept as Cholesky factors.
  std::int32_t fac3min = 25;
  // One random-effect level block: its equations offset + 1 .. offset +
  // size; start < 0 when only its inverse diagonals are used, else the
  // position of its n (n + 1) / 2 stored values.
  struct Level {
    std::int32_t offset = 0, size = 0;
    std::int64_t start = -1;
    bool cholesky = false;
  };
  std::vector<Level> levels;
  std::vector<double> store;
  // Running level-block number of a pass.
  std::size_t nlevel = 0;
  // Scratch right-hand side of the dense and level-block solves, as long
  // as the largest of them.
  std::vector<double> rrg;
  // Accumulator of the product with a stored inverse.
  std::vector<double> ss;
  // Equations preconditioned by 0 (diagonal at or below the threshold).
  std::int64_t nsmall = 0;
  std::int32_t first_small = 0;
};
inline S1BloxState s1blox;

}  // namespace tarsil
