// The end of a penalised derivative-free search whose penalty the
// penalised AI-REML iterates do not take (a penalty on canonical
// eigenvalues of matrices that are not canonically decomposed, NOC, or a
// form of the penalty whose derivatives are not built): Newton steps on
// the penalised log L by central differences in the search's own
// parameters go on from its best point.
#pragma once

#include <string>

#include "estimation/em/maximum_check.h"

namespace tarsil {

// From BestPoint's parameters (estimates.parbest, log L estimates.xbest):
// the slopes and curvatures of -2 log L by central differences in the free
// parameters (a variance held at the limit for small pivots stays there,
// unless log L rises as it leaves the limit), Newton steps (halved until
// log L rises) while a step promises a gain of the criterion or more, at
// most ten. The search's point was the maximum where the first step
// promises less than the criterion; a check that reaches no such point
// leaves the estimation unconverged (maximise.unconverged, its reason for
// the run's end), saying what to do. Says on the screen and in Iterates
// what it found; fvalue receives -2 log L of the best point. road names the
// search in the lines ("POWELL", "SIMPLEX").
MaximumCheck check_by_differences(const std::string& road, double criterion, double& fvalue);

}  // namespace tarsil
