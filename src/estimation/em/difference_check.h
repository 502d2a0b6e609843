// The end of a penalised derivative-free search whose penalty the
// penalised AI-REML iterates do not take (a penalty on canonical
// eigenvalues of matrices that are not canonically decomposed, NOC, or a
// form of the penalty whose derivatives are not built): Newton steps on
// the penalised log L by central differences in the search's own
// parameters go on from its best point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "estimation/em/maximum_check.h"

namespace tarsil {

// What the check takes of the search, as values: its parameters and the
// penalised log L as a function of them. Parameter p of the estimation
// stands at place p - 1 of every vector.
struct PenalisedSearch {
  // The search's best point and its log L.
  std::vector<double> point;
  double logl = 0.0;
  // Whether each parameter may move, and whether it is held as its
  // logarithm (a step off the limit for small pivots is then a step up).
  std::vector<bool> free;
  std::vector<bool> logs;
  // -2 log L at a point (1e36 or more where it cannot be evaluated); a
  // better point becomes the search's best point.
  std::function<double(const std::vector<double>&)> minus2;
  // Which parameters stand at the limit for small pivots at a point (the
  // diagonals of a factor held there).
  std::function<std::vector<bool>(const std::vector<double>&)> at_limit;
  // The log L of the best point found so far.
  std::function<double()> best_logl;
  // What the lines call the function and its maximum.
  std::string function = "the penalised log L";
  std::string maximum = "the penalised maximum";
  // The promise below which the steps end (0: the criterion). The search's
  // point is the maximum where the first step promises less than the
  // criterion, as before; a step promising more than this is still taken.
  double finish = 0.0;
  // The reason of an unconverged end, what to do (empty: that of a
  // penalised search).
  std::string advice;
};

// What the check found: the rise in log L from the search's point (gain,
// judged by the criterion), whether the Newton steps reached a point where
// a step promises less than the criterion, the lines for the screen and
// Iterates, and for a check that reaches none, the reason of the
// estimation's unconverged end.
struct DifferenceCheck {
  MaximumCheck found;
  bool confirmed = false;
  std::vector<std::string> lines;
  std::string unconverged_reason;
};

// The slopes g and the curvatures h (m x m, m = places.size(), by rows)
// of f at x in the places given, by central differences, the step of each
// a thousandth of its value, at least 1e-4 (the parameters are in standard
// units): the truncation of the curvatures is of the order of the squared
// step over the squared value, a millionth. f0 = f(x). False where f has
// no value at a point of the differences (1e35 or more).
bool differences_at(const std::function<double(const std::vector<double>&)>& f, const std::vector<double>& x,
                    double f0, const std::vector<std::size_t>& places, std::vector<double>& g, std::vector<double>& h);

// From the search's best point: the slopes and curvatures of -2 log L by
// central differences in the free parameters (a variance held at the
// limit for small pivots stays there, unless log L rises as it leaves the
// limit), Newton steps (halved until log L rises) while a step promises a
// gain of the criterion or more (or search.finish), at most ten. The search's point was the
// maximum where the first step promises less than the criterion; a check
// that reaches no such point leaves the estimation unconverged, saying
// what to do. road names the search in the lines ("POWELL", "SIMPLEX").
DifferenceCheck check_by_differences(const std::string& road, double criterion, const PenalisedSearch& search);

}  // namespace tarsil
