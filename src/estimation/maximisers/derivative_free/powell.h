// Powell's method of conjugate directions without derivatives: the one
// search that the estimation (on -2 log L) and the pooling of partial
// estimates (on their pooled likelihood) call, each with its own function,
// constants and reports; and the internals tests reach.
#pragma once

#include <cstdint>
#include <functional>

#include "base/array.h"

namespace tarsil {

// What a caller sets: its constants and the manner of its line search.
struct PowellSettings {
  double escale = 0.2;   // first step along each direction, in scaled units
  double xconv = 0.2;    // converged: largest change of a scaled parameter over a round below this (percent)
  double flevel = 1e-4;  // converged: change of the function over a round below this
  std::int32_t max_rounds = 0;         // 0 or below: the number of parameters + 10
  std::int32_t bracket_retries = 5;    // shorter first steps after an invalid value
  bool bracket_step_back = false;      // the last shorter first step kept without a value
  std::int32_t fit_retries = 50;       // shorter trials after an invalid value of the fit phase
  double descent_below = 0.0;          // a first step lowering the function by more than -this descends
  bool cap_each_direction = true;      // each direction's first step capped at 0.1 escale (else the cap
                                       // of the first new direction holds from then on)
  bool vertex_inside_wide_triplet = false;  // a vertex within a triplet far from both ends is tried
  bool stay_when_triplet_full = false;      // no further point taken: stay where the direction began
  bool offset_zero_starts = false;  // a parameter at 0 moves from 1 (offset 1) rather than from 0
  bool flat_tries_back = false;     // a direction flat forwards to the longest step is stepped out backwards too
  bool talk = false;                // the line search's notes on screen
};

enum class PowellStop { none, function, parameters };

// The caller's function and reports; only objective is required.
struct PowellHooks {
  std::function<double(base::Vec<double>&)> objective;  // the function at a parameter vector (scratch)
  std::function<void(base::Vec<double>&)> project;             // applied to every vector before use
  std::function<void()> round_start;
  std::function<void(std::int32_t round, std::int32_t dir, double f)> direction_done;
  std::function<void(std::int32_t round, double f, double f_round_start, double xdel, PowellStop)> round_done;
};

struct PowellResult {
  double fvalue = 0;
  std::int32_t rounds = 0;
  bool converged = false;
  bool invalid_start = false;  // the function had no valid value at the start: x as given
};

// A value that stands for "no valid function value" (1e36, or not finite).
bool powell_invalid(double f);

// Minimises hooks.objective over x(1..n) (the free elements, free(i)),
// each element scaled by scales(i); fstart is its value at x when known.
// x returns the point reached (projected).
PowellResult powell_search(base::Vec<double>& x, std::int32_t n, const base::Vec<double>& scales,
                           const base::Vec<bool>& free, bool known, double fstart, const PowellSettings& settings,
                           const PowellHooks& hooks);

namespace powell_internal {

// Test seam: when set, gives -2 log L at a parameter vector in place of
// the likelihood evaluation.
inline std::function<double(const base::Vec<double>&)> evaluation_hook;

struct LineSearchEnd {
  double position = 0;  // the point the search moved to (from 0)
  double fvalue = 0;    // the function value there
  double dcurv = 0;     // the second derivative of the last parabola fit
  std::int32_t evaluations = 0;
};

// The line search of the estimation along the one parameter of a
// one-parameter function (estimates.notfixed(1) set) from position 0 with
// value fstart; with known, zvec and fvec hold an evaluated triplet to
// start from.
LineSearchEnd line_search_1d(double fstart, double zscale, double zcap, double zmin, bool known,
                             base::Vec<double>& zvec, base::Vec<double>& fvec);

}  // namespace powell_internal
}  // namespace tarsil
