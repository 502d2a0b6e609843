// Quadratic approximation of the profile likelihood.
#pragma once

namespace tarsil {

// Places the optimum of a parabola through points of LogL4Quapprox.dat and
// writes trznew.par. Ends the run.
void quad_approx();

}  // namespace tarsil
