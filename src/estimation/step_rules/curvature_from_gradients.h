// The curvature of log L from differences of its analytic gradient: the
// Newton matrix of a model small enough that one gradient pass for each
// free parameter costs little, where the average information (with the
// curvature of the chart known exactly) differs from the curvature of log L
// by a share that leaves the steps converging linearly; and that curvature
// learnt along the Newton steps of a matrix near it, in a few passes.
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

// The matrix m (minus the Hessian of log L, n x n by columns) moved along
// a step s whose gradient fell by y (the gradient at the start less that
// at the end) by the symmetric update of rank one: m + r r' / (r' s),
// r = y - m s, so that the new matrix takes the step to y exactly and
// keeps m in every direction orthogonal to r. m unchanged where r' s is
// below 1e-8 |r| |s| (the update would be ill-conditioned) or r is zero;
// empty where the sizes do not agree or a value is not finite.
std::vector<double> symmetric_rank_one(const std::vector<double>& m, const std::vector<double>& s,
                                       const std::vector<double>& y);

// Minus the Hessian of log L times a direction d (of order n), from a
// difference of the gradient along d; empty where the pass fails.
using TimesDirection = std::function<std::vector<double>(const std::vector<double>& d)>;

// The Newton matrix learnt along its own steps: from m (n x n by columns,
// e.g. the average information less the chart's curvature), at most
// `most` times the Newton step s of the matrix in hand is taken to the
// curvature of log L itself (one pass of `times`, H s) and the matrix
// moved to it by symmetric_rank_one, until the step solves the Newton
// equations H s = g within `tolerance` (|g - H s| over |g|, each element
// over its scale). passes: the passes taken; met: whether the step met the
// tolerance (else the caller forms the matrix some other way). Where H is
// m plus a few directions that matter, a handful of passes stand for one
// pass for each parameter.
struct LearntAlongSteps {
  std::vector<double> matrix;
  int passes = 0;
  bool met = false;
};
LearntAlongSteps curvature_along_steps(std::vector<double> m, const std::vector<double>& g,
                                       const std::vector<double>& scale, const TimesDirection& times, double tolerance,
                                       int most);

}  // namespace tarsil::step_rules
