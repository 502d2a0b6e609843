// The part of the curvature of log L that a Newton matrix formed afresh at
// each iterate leaves out, learnt from the change of the gradient along the
// steps taken: a structured secant update. The matrix formed at each
// iterate (the average information, with the curvature that is known
// exactly) is taken as it is; only what it leaves out is learnt, from every
// pair of a step and the fall of the gradient along it since the free
// parameters were last taken afresh: the updates of Broyden, Fletcher,
// Goldfarb and Shanno of each pair in turn, the oldest first, applied to
// the matrix of the iterate in hand, so that the matrix B the step takes
// meets B s = y for the last step s and the fall y along it, and has
// learnt the others' directions before it.
#pragma once

#include <cstddef>
#include <vector>

namespace tarsil::step_rules {

// The pairs of steps and falls of the gradient along them (each of order
// n, the fall the gradient at the step's start less that at its end), the
// most recent last, and the last step with the gradient at its start that
// the next call of learn_left_out reads. The caller owns it for one set of
// free parameters, and starts it again (a value-initialised one) where
// that set or its meaning (the ranks of the matrices) changes.
struct LeftOutCurvature {
  std::vector<std::vector<double>> steps, falls;
  std::vector<double> step, gradient;
};

// Adds the pair of the step kept in left, g the gradient at its end, and
// clears the step kept. No pair is added where no step is kept, the sizes
// differ, or the fall along the step is not positive (log L not concave
// along it). At most n pairs are kept, the oldest going first.
void learn_left_out(LeftOutCurvature& left, const std::vector<double>& g);

// The Newton matrix of the iterate (n x n by columns, symmetric): base, the
// matrix formed at it, with the update of each pair kept applied in turn
// (a pair whose fall or whose curvature in the matrix so far along its
// step is not positive is passed over). base where no pair is kept. Where
// base is positive definite, so is the result.
std::vector<double> with_left_out(const LeftOutCurvature& left, const std::vector<double>& base);

}  // namespace tarsil::step_rules
