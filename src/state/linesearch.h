// State block linesearch: the constants of the backtracking line search of
// the average-information iterates.
#pragma once

namespace tarsil {

struct LinesearchBlock {
  double alpha = 1e-4;   // constant of the sufficient-decrease test
  double ll = 0.1;       // smallest fraction of the step factor one backtrack may give
  double uu = 0.5;       // largest fraction of the step factor one backtrack may give
  double steptl = 0.0;   // relative step tolerance, eps^(2/3)
  double stpmax = 0.0;   // largest length of the step vector (set per search)
  double last_change = 0.0;  // change in log L along the step when the search ended below its rounding
  double rounding = 0.0;     // the rounding of log L then
};

inline LinesearchBlock linesearch;

}  // namespace tarsil
