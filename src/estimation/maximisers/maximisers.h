// The maximisers of the log likelihood that the estimation driver runs by
// search type.
#pragma once

#include <cstdint>
#include <functional>

#include "base/array.h"
#include "linalg/autodiff.h"
#include "state/maximise.h"

namespace tarsil {

// One average-information REML phase of at most maxits iterates from
// estimates.parvec; iter counts the iterates across phases, xlike is the
// log L of the start (updated). With second_terms every iterate's step
// takes the second-derivative terms of the factor, as the steps with a
// pivot held at its limit do (the free parameters chosen on the
// information itself): the phase that goes on below a lowered limit for
// small pivots, where variances near zero make the information alone
// promise steps far too long.
// With settles_boundary (the roads that end in settle_boundary), a phase
// whose pivots held at the limit for small pivots cost more than the
// criterion and ten times the rise the step of the other parameters
// promises ends there, as converged: the boundary then decides the
// maximum (boundary_rank.h).
// sweep: how the backward sweep of every iterate's factor holds its memory
// (linalg/autodiff.h): least for the few iterates of a check after a road.
void ai_reml(std::int32_t maxits, std::int32_t& iter, double& xlike, bool second_terms = false,
             bool settles_boundary = false, SweepMemory sweep = SweepMemory::by_size);

// One EM phase of at most maxits rounds by maximiser (Maximiser::em, or
// Maximiser::pxem with the parameter-expanded step, which the phase drops
// where it cannot take it or where an expanded round loses log L). On the
// road that hands the point over to AI-REML (then_ai) a round gaining less
// than stopgain in log L ends the phase (unless the run options chose the
// road themselves, --pxai), and a random effect whose covariance option the
// rounds do not take leaves the phase out instead of stopping the run.
// Returns the maximiser the phase ended with (Maximiser::em where it
// dropped the expansion).
Maximiser em_algorithm(Maximiser maximiser, bool then_ai, std::int32_t maxits, std::int32_t& iter, double& xlike,
                       double stopgain);

// Powell's conjugate directions from x (n parameters), at most maxits
// rounds (0: its own default); fvalue: -2 log L of the best point found.
// Returns the rounds made.
std::int32_t powell(double& fvalue, base::Vec<double>& x, std::int32_t n, std::int32_t maxits, bool& converged);

// The simplex method from x, at most maximise.simplx_its iterates;
// fvalue: -2 log L of the best vertex. Returns the iterates made.
std::int32_t simplex(double& fvalue, base::Vec<double>& x, std::int32_t n);

namespace simplex_internal {
// Test seam: when set, gives -2 log L at a parameter vector in place of
// the likelihood evaluation.
inline std::function<double(const base::Vec<double>&)> evaluation_hook;

// The moves of a polytope of n free parameters: the coefficients of its
// expansion, contraction and shrink, and the iterates over which a start
// whose best vertex gained less than AI-REML's criterion on log L has
// stalled (0: a start ends on its criterion or its limit alone).
struct Moves {
  double expansion = 2.0, contraction = 0.5, shrink = 0.5;
  std::int32_t stall = 0;
};
Moves moves_of(std::int32_t n);
}  // namespace simplex_internal

}  // namespace tarsil
