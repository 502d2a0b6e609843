// Multivariate normal vectors for the simulation run, and the inbreeding
// coefficients it draws animals' values with.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Factorises the half-stored covariance matrix cov of order n with diagonal
// pivoting, npiv pivots: row I of chol (m x m) is column I of the pivoted
// lower factor placed in the matrix's own order of elements, so that
// chol' chol = cov when npiv = n; llchol marks the non-zero elements. A
// pivot below tol times its row's variance (simulation_row_scale,
// covariances/pivot_limit.h: the share of the row's variance the rows
// before it leave free, the same in any unit of the traits), or one of 0
// or below, stops the run with a message. zeros_of: the random effect whose matrix is drawn as T w at
// its rank (simulation_draws_rows_at_zero, covariances/given_rank.h), a
// pivot that is an exact zero (exact_zero_pivot, covariances/pivot_limit.h)
// taken as 0, its column of T 0; 0 for none.
void qjvninitial(const base::Vec<double>& cov, base::Mat<double>& chol, double tol, base::Mat<bool>& llchol,
                 std::int32_t n, std::int32_t npiv, std::int32_t m, std::int32_t zeros_of = 0);
// rrvec(1..n) = chol' z for ns fresh standard normal deviates z, drawn
// first, in order.
void qjvnormal(const base::Mat<double>& chol, const base::Mat<bool>& llchol, base::Vec<double>& rrvec,
               std::int32_t n, std::int32_t ns, std::int32_t m);

// Loads nnrminverse.inbreed from inbreed.bin after checking that the file
// was written for this run's relationship matrices (their number, the
// number of animals of each and the pedigree file); a file that does not
// fit, or that cannot be read, stops the run with a message.
void get_inbreed();

// The random effect with covariance option "GIN" (0 when there is none):
// more than one such effect, or its inverse held in memory, stops the run.
std::int32_t gin_effect();
// Reads the relationship inverse of random effect k (option "GIN") from
// its file into a dense symmetric matrix of order levels.rn_nlev(k, 1),
// each element entered at (i, j) and (j, i), a later entry for a pair
// overriding an earlier one, and factorises it in place: on return the
// lower triangle holds L with L L' the matrix read. An index outside 1..n
// is refused with the file and line (or record); a matrix that is not
// positive definite stops the run.
base::Mat<double> gin_cholesky(std::int32_t k);
// The check of the "GIN" effect of the model for simulation: its inverse
// is read and factorised (nothing is kept); without such an effect it
// returns at once.
void get_gindec();

}  // namespace tarsil
