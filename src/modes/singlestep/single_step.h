// The single-step mode (run option --s1step): the equations of a model
// whose animal effect has genotyped and non-genotyped animals are built with
// the genotyped animals' equations as a dense block and solved by
// preconditioned conjugate gradients.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Refusals that must come before any set-up work of a single-step run
// (in-core storage options; an animal effect with the "HIN" option).
void s1step_precheck();

// Sets up and solves the single-step equations. Ends the run.
void single_step();

// First set-up step: the animal effect (singlestep.krndgin), the
// genetic-group check, the animal types and their counts; the animal
// effect gets one level per typed animal.
void s1step_setup1();
// Second set-up step: covariance inverses at the starting values, the
// per-record arrays, the single-step numbering (orders.ieqnew, the ranges
// and sub-blocks of the genotyped block) and the recoded data opened.
void s1step_setup2();

// The single-step numbering of s1step_setup2: kkstart, kkeqns, kkend,
// ndensub, kkeqnsub, singlestep.ieqsub and orders.ieqnew, which puts the
// genotyped animals' equations first in the animal effect (component by
// component in reduced-rank models), then those of the other animals.
void s1step_numbering();

// The build passes and the solver. The placing pass (values false) of
// build_s1mme records the positions of the sparse part, the value pass
// (values true) adds the coefficients; both route every coefficient alike.
void build_s1mme(bool values);
// The data part, subject by subject; the rows of the genetic-group
// equations from the gathered coefficients; one subject's block.
void s1mmm_data_muv(bool values);
void add991(bool values);
void s1qhq2mmm(bool values);
// The relationship part: covariance inverse times relationship inverse of
// every random effect (elements through s1add_block).
void s1mmm_peds_muv(bool values);
// The block of relationship-inverse element (lrow, lcol, xx) of random
// effect irand times zig (pattern llzig) in the stores of the single-step
// equations: positions always, values with values; identity: an element of
// the identity.
void s1add_block(std::int32_t lrow, std::int32_t lcol, std::int32_t irand, double xx, const base::Mat<double>& zig,
                 const base::Mat<bool>& llzig, bool identity, bool values);
// The solvers of s1step_pcg: conjugate gradients with the SSOR
// preconditioner ("imprssor"), and with the block preconditioners.
void s1pcg_ssor(std::int32_t n);
void s1pcg_blox(std::int32_t n);
// One triangular half of the SSOR preconditioner on the three stores of
// the scaled equations: forward y = (I + L)^-1 x, backward (I + L')^-1 x.
void multw_h5srt(std::int32_t n, bool backward, const base::Vec<double>& vec1, base::Vec<double>& vec2);
void s1step_1stpass(std::int32_t& neqn);
void s1step_2ndpass(std::int32_t neqn);
void s1step_3rdpass(std::int32_t neqn);
void s1step_pcg(std::int32_t neqn);

// The three stores of the single-step coefficient matrix.
// Sparse part: (irow, jcol) in the row lists of px_lnklst (placed when
// values is false, added when true); a diagonal to px_lnklst.zdia.
void add_sparse(std::int32_t irow, std::int32_t jcol, bool values, double x);
// Sub-block isub of the genotyped block, upper triangle.
void add_dense(std::int32_t irow, std::int32_t jcol, std::int32_t isub, double x);
// Genetic-group block, upper triangle.
void add_gdense(std::int32_t i, std::int32_t j, double x);
// Equation i lies in the genotyped block / in the genetic-group block.
bool dense_range(std::int32_t i);
bool gdense_range(std::int32_t i);

}  // namespace tarsil
