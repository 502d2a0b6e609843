// The iterative solvers of the mixed-model equations held as half-stored
// compressed rows in px_lnklst (row i: the elements of columns below i;
// diagonal zdia, right-hand side zrhs). Each leaves the solutions in
// solutions.solns (1..n), the iterate count in solveits.iter, the last
// sums of squares in solveits.solsq and devsq, and solveits.converged
// true when a stopping test was met.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

// rhz = C vec for the full symmetric matrix; w2 is scratch (n reals).
void mult_zhz(std::int32_t n, const base::Vec<double>& vec, base::Vec<double>& rhz, base::Vec<double>& w2);

// The sweeps with K = I + L, L the strict lower triangle held in the
// rows: backward false solves K v2 = v1, true solves K' v2 = v1.
void multw_h4srt(std::int32_t n, bool backward, const base::Vec<double>& vec1, base::Vec<double>& vec2);

// Conjugate gradients on the diagonally scaled equations with a symmetric
// over-relaxation preconditioner (the default solver).
void s0pcg_ssor(std::int32_t n);
// Conjugate gradients with the block-diagonal preconditioner of diablox.
void precongrad(std::int32_t n);
// Both stop once the relative change of the solutions is below the
// criterion (solveits.c_conver; or the squared step below d_conver) and
// the bound on the relative error of the solutions that the iterations
// give (solveits.error_bound) is below this limit, 100 times the
// criterion; where the bound stops falling above it first, solveits.stalled
// is set and converged is not.
double error_bound_limit();
// Block Gauss-Seidel with over-relaxation.
void gausseidel(std::int32_t n);

// Stops the run when a product of the conjugate gradients that positive
// definite equations keep positive (the curvature d'Cd along a direction,
// the preconditioned residual r'M^-1 r) is clearly negative: value = a'b
// of the n-vectors a and b, negative by more than rounding (1e-8 |a| |b|).
// `solver` names the mode in the message, `what` the product.
void refuse_negative_product(const char* solver, const char* what, std::int32_t iter, double value, std::int32_t n,
                             const double* a, const double* b);

// The lines, on the screen and in the log, that say how many equations have
// a diagonal of zero (at most numbers.eigzer once scaled) and what the
// solvers do with them (their solutions set to 0, or by_preconditioner left
// at 0 by the preconditioner), naming the first of them (a position of the
// solvers) as the effect and level it is.
void say_zero_diagonals(std::int64_t count, std::int32_t first, bool by_preconditioner);

// The preconditioner of the solvers (singlestep.how_precond) in words.
std::string preconditioner_named(const std::string& how);

}  // namespace tarsil
