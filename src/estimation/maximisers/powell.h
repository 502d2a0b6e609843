// Internals of Powell's search that tests reach: the line search on a
// function of one variable.
#pragma once

#include <cstdint>
#include <functional>

#include "base/array.h"

namespace tarsil::powell_internal {

// Test seam: when set, gives -2 log L at a parameter vector in place of
// the likelihood evaluation.
inline std::function<double(const base::Vec<double>&)> evaluation_hook;

struct LineSearchEnd {
  double position = 0;  // the point the search moved to (from 0)
  double fvalue = 0;    // the function value there
  double dcurv = 0;     // the second derivative of the last parabola fit
  std::int32_t evaluations = 0;
};

// The line search along the one parameter of a one-parameter function
// (estimates.notfixed(1) set) from position 0 with value fstart; with
// known, zvec and fvec hold an evaluated triplet to start from.
LineSearchEnd line_search_1d(double fstart, double zscale, double zcap, double zmin, bool known,
                             base::Vec<double>& zvec, base::Vec<double>& fvec);

}  // namespace tarsil::powell_internal
