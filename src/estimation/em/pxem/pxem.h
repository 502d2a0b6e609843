// The parameter-expanded steps of the EM rounds: the PX regression of one
// random effect or of all jointly, the rescaling of the solutions, and the
// relative change of the parameter vector.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Numbers the unknowns of the PX regression (pxempc.ijndx, jointly over
// the random effects when joint; npx the count) and allocates its
// equations, the expansion matrix and pxempc.hh. Stops "alloc ijndx" or
// "alloc pxem" when storage fails.
void pxem_prepare(bool joint, std::int32_t& npx);
// Releases what pxem_prepare and collect_fxnos allocated.
void pxem_release();
// Adds the squared deviation of the leading n x n block of pxempc.alpha
// from the identity to total; a root-mean-square deviation above 1.5
// resets pxempc.alpha to the identity of order n (zero elsewhere).
void check_alpha(std::int32_t n, double& total);

// Equation numbers of the fixed effects, covariables and means for the PX
// regression (pxempc.ieqfx, ieqfx2); clears pxempc.redo_fxnos.
void collect_fxnos();
// Left-hand side of the PX regression of random effect k.
void pxem_lhs(std::int32_t k, std::int32_t nrfit, std::int32_t nkfit, std::int32_t nlev);
// Left-hand side of the joint PX regression.
void pxem_lhs_all();
// Random effect k's part of the right-hand side of the PX regression.
void pxem_rhs(std::int32_t k, std::int32_t nrfit, std::int32_t nkfit, std::int32_t nlev);
// Solves the PX regression of effect k and stores its new covariance
// components from position kpar on (advanced past them); expanded: the
// phase takes the parameter-expanded step, nopx: not in this round.
void pxem_solve(std::int32_t k, std::int32_t& kpar, std::int32_t nrfit, std::int32_t nkfit, bool nopx, bool expanded);
// Solves the joint PX regression and stores the new components of all
// effects (expanded: the phase takes the parameter-expanded step; without
// it only a reduced-rank model has a regression); alphopt: the expansion
// has become negligible.
void pxem_solve_all(std::int32_t npx, std::int32_t mfit, std::int32_t krand, std::int32_t nrparm,
                    const base::Mat<double>& quads, const base::Mat<double>& traces, bool expanded, bool& alphopt);
// The EM update of random effect irand where the equations hold the
// effects of the columns of its factor T at the matrix's full order (u =
// T w, the joint matrix of a direct and a social effect in a random
// regression of several traits): T S T', S the sums of squares and
// products of the columns' solutions over the relationship inverse plus
// the traces of the inverse's blocks (emwork.quads, emwork.traces) divided
// by the nlev levels; its factor (pivot order kept) becomes the parameters
// from kpar + 1 on, kpar advanced past them. A new matrix without a factor
// marks the round for rejection (emwork.factor_failed).
void factor_em_matrix(std::int32_t irand, std::int32_t nlev, std::int32_t& kpar);
// Copies the solutions to solutions.solsave and rescales those of effect k
// by the expansion matrix.
void pxem_update(std::int32_t k, std::int32_t nrfit, std::int32_t nkfit, std::int32_t nlev);
// The full-rank coefficient matrix of a reduced-rank model for the PX
// regression.
void px_mmm_data(bool first, bool second);
// The dense store sized for the full model.
void check_zhzfull(std::int32_t nsrow, std::int32_t nsrow2);
// Per random effect: no blocks link its equations to those of others.
void set_noacross2();


}  // namespace tarsil
