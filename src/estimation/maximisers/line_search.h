// The backtracking line search of the average-information iterates.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Sets the constants of the line search (block linesearch): the
// sufficient-decrease constant 1e-4, the bounds 0.1 and 0.5 of one
// backtrack and the relative step tolerance eps^(2/3).
void linesrch_init();

// Searches along steps from xvec0 (log L logl0) for a point xvec0 + lambda
// steps that raises log L by at least linesearch.alpha lambda |slope|
// (slope: derivative of -log L along steps, negative uphill). On entry
// logl1 is the log L of the caller's trial point at factor lambda. An
// invalid trial point is first shortened by 0.8 (at most five times), then
// one quadratic and at most six cubic backtracks follow, each new factor in
// [0.1, 0.5] times the last. On return xnew, logl1 and lambda describe the
// last point evaluated; iflag 0 on success, -1 on failure (with the line
// "line search failed"), 1 when the change in log L that the factor in
// hand can give, lambda |slope|, is below what the rounding of log L can
// show (line_search_internal::logl_rounding): at the caller's trial point
// and at each backtrack point before it is evaluated, the search then
// ends, since no shorter step can tell a rise from the rounding (the
// change and the rounding in linesearch.last_change and
// linesearch.rounding; xnew and logl1 the last point evaluated). A step longer than max(1000, 900 |xvec0|) is
// scaled down in place. A slope that is not negative fails at once. Every
// point goes through loglike (trial mode).
void line_search(std::int32_t n, double logl0, double& logl1, double& lambda, const base::Vec<double>& xvec0,
                 base::Vec<double>& xnew, base::Vec<double>& steps, double slope, std::int32_t& iflag);

namespace line_search_internal {

// The evaluation of one point of the search: log L of x (-1e36 invalid)
// and -2 log L. Replaced in tests by a known function.
using Evaluator = void (*)(base::Vec<double>& x, std::int32_t n, double& minus2logl, double& logl);
inline Evaluator evaluator = nullptr;  // nullptr: loglike in trial mode

// The new factor of a cubic backtrack from the last two points (lambda,
// fval1) and (lambprev, fvalprev), fval0 and slope at 0; guarded against a
// vanishing cubic term.
double cubic_factor(double lambda, double lambprev, double fval0, double fval1, double fvalprev, double slope);

// The change in log L that its rounding can show: log L sums terms over
// the equations (their log determinant) and the records, each rounded to
// the precision of the reals at the size of log L, so that changes below
// eps |log L| sqrt(equations) are not told from the rounding.
double logl_rounding(double logl, std::int32_t equations);

}  // namespace line_search_internal

}  // namespace tarsil
