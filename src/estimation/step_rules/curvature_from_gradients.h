// The curvature of log L from differences of its analytic gradient: the
// Newton matrix of a model small enough that one gradient pass for each
// free parameter costs little, where the average information (with the
// curvature of the chart known exactly) differs from the curvature of log L
// by a share that leaves the steps converging linearly.
#pragma once

#include <functional>
#include <vector>

namespace tarsil::step_rules {

// The step of a parameter's forward difference: sized by the information
// in it (info, on its own scale) so that log L changes by about 5e-5 along
// it (share / sqrt(info), share 1e-2), and at most a hundredth of its scale
// (where the information is small a step by it alone would leave the
// neighbourhood of the point); a hundredth of the scale where info is not
// positive. A share of 1e-3 (log L changing by about 5e-7) where the
// curvature of log L changes fast along the parameter: the difference's
// error is of the order of the step times that change.
double difference_step(double info, double scale, double share = 1e-2);

// The gradient (of order n) at the point with parameter u (0 .. n - 1)
// moved by h; empty where the pass fails.
using MovedGradient = std::function<std::vector<double>(int u, double h)>;

// Minus the Hessian of log L (n x n by columns), symmetrised: column u the
// forward difference (g0 - g(x + h_u e_u)) / h_u of the gradient g0 at the
// point, h_u = steps[u]. Empty where a pass fails, a step is not positive,
// or a difference is not finite.
std::vector<double> curvature_from_gradients(const std::vector<double>& g0, const std::vector<double>& steps,
                                             const MovedGradient& moved);

}  // namespace tarsil::step_rules
