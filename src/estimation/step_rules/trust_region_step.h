// The step of a quadratic model of log L within a trust region: the
// maximum of g's - s'Hs / 2 over the steps s with |D s| <= radius (D a
// diagonal scale), by the eigen decomposition of the scaled matrix (the
// orders of the boundary roads' steps are tens), where H, minus the
// Hessian of log L, need not be definite.
#pragma once

#include <vector>

namespace tarsil::step_rules {

struct TrustStep {
  std::vector<double> step;   // of order n; empty where the decomposition fails
  double promise = 0.0;       // g's - s'Hs / 2
  double length = 0.0;        // |D s|
  bool newton = false;        // the Newton step itself (H definite, inside the region)
};

// h: n x n by columns, symmetric; g the gradient; scale: the diagonal of
// D, each positive; radius > 0. Where H is positive definite and its
// Newton step lies within the region, that step; else the step on the
// region's boundary, (H + mu D^2) s = g with mu at least minus the
// smallest eigenvalue of D^-1 H D^-1, found by Newton's rule on 1 / |D s|
// in mu (safeguarded by bisection); in the hard case (g without a part
// along that eigenvalue's eigenvector) the step along the eigenvector
// to the boundary.
TrustStep trust_region_step(const std::vector<double>& h, const std::vector<double>& g, const std::vector<double>& scale,
                            double radius);

}  // namespace tarsil::step_rules
