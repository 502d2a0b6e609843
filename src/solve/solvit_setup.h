// The set-up of the iterative-solution mode.
#pragma once

#include <string>

namespace tarsil {

// The residual and random-effect covariance inverses at the starting
// values, the inverse covariance matrix of genetic groups fitted as
// random, the per-record position tables, and the equation order (every
// equation at its own number).
void setup_solvit();

// Levels of a random effect treated as fixed (PSEUDOFIX) beside a row at
// zero of its matrix that the equations hold at the pivot of a row at zero
// (a layout the factor form does not carry): along the row at zero the
// prior ties every level to its parents by the inverse of that pivot, and
// a level treated as fixed has no such tie of its own, so the levels
// treated as fixed, carried down to their descendants, span directions
// that the equations take from the records alone, some 1e8 below the
// others (the inverse of the pivot's share of the variances). Conjugate
// gradients preconditioned by the diagonals or by blocks stall on such
// equations, and so does Gauss-Seidel (the two-trait case of the lower-rank
// feature tests: --solvita at a bound of 9.96 after 756 iterates,
// --solvitgs at 0.96 after 1,060, the single-step solvers of preconditioners
// a to d after some 760 to 800, status 4), where the preconditioner of
// symmetric successive over-relaxation reaches the solutions. Called once
// the covariance inverses are set up, by the solvers that stall: it stops
// the run there, before anything is solved, naming the matrix, the first
// level treated as fixed with its line, the solver asked (asked: its name
// and the verb, "... does") and what to give.
void refuse_fixed_levels_beside_row_at_zero(const std::string& mode, const std::string& asked, const std::string& give);

}  // namespace tarsil
