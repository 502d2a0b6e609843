// The curvature of log L that the average information of a reduced-rank
// factor leaves out, learned from the steps of the iterates.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// A covariance matrix G = L L' fitted at rank r below its order is
// estimated through the elements of L. The average information in L is
// J' I(G) J (J = dG/dL); the Hessian of log L holds besides it the term of
// the second derivatives of G, 2 D (x) I_r with D = d log L / dG. At the
// maximum of the rank-r fit D L = 0 but D itself does not vanish: log L
// still rises in the directions of G that the r columns cannot take. The
// average information thus overstates the curvature in the directions that
// turn the columns of L, and the Newton steps gain ever less of the way to
// the maximum (a constant fraction per iterate). The term is learned by
// symmetric rank-one updates from the pairs of steps and gradients of
// successive iterates, on the parameters of the reduced-rank matrices only,
// and taken from the information before the step.

// Forgets what was learned: at the start of a run of iterates.
void rank_curvature_reset();

// At a new point (parvec, with der1 the gradient and der2 the half-stored
// information of nparm parameters, both on the parameter scale): updates
// the learned term from the step since the point of the last call, when
// the parameterisation has not changed in between, keeps der2 in `kept`
// and subtracts the term from der2. Returns false (der2 and kept as they
// were) when no matrix is fitted at reduced rank.
bool rank_curvature_correct(std::int32_t nparm, const base::Vec<double>& parvec, const base::Vec<double>& der1,
                            base::Vec<double>& der2, base::Vec<double>& kept);

// After a step from parvec to parnew that gained `gain` in log L, with der1
// the gradient at parvec: the rise still expected along the step past
// parnew, from the quadratic through the slope at parvec and the gain (the
// curvature measured along the step, not the one the information gives);
// a large value where that curvature is not positive, 0 when the step does
// not rise. Reduced-rank fits only (else 0).
double rank_rise_left(std::int32_t nparm, const base::Vec<double>& parvec, const base::Vec<double>& parnew,
                      const base::Vec<double>& der1, double gain);

}  // namespace tarsil
