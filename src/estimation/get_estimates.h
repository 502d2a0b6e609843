// The estimation driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estimation/boundary/factor_form_hand_over.h"
#include "estimation/em/maximum_check.h"
#include "state/maximise.h"

namespace tarsil {

// The road of one estimation: its search type (numbered as
// maximise.search_type) and whether the rounds of its EM phases take the
// parameter-expanded step.
struct EstimationRoad {
  std::int32_t search_type = 0;
  bool pxem = false;
  // The AI-REML iterates an earlier set-up of the same estimation made
  // (its point handed over to the factor form): the count goes on from them.
  std::int32_t iterates_before = 0;
  // The check by AI-REML of another road's end, handed over with the
  // point: AI-REML goes on as that check (em/maximum_check.h).
  std::optional<CheckOfRoad> check_goes_on;
};

// The road the run options chose (maximise.search_type, options.pxem).
EstimationRoad chosen_road();

// The maximiser the run options chose for a first phase, which the
// parameter vector of the set-up is formed for: EM rounds where they chose
// EM (options.emalgorithm, which the runs that only solve set too; with
// the expansion where options.pxem is set), else AI-REML (options.aireml)
// or a derivative-free search.
Maximiser chosen_maximiser();

// Evaluates the log likelihood at the starting values (an invalid start
// stops the run with a report of the parameters and covariance matrices)
// and runs the maximisers of the road in their fixed order, each phase
// given its maximiser as a value (the run options stay as they are) and
// each phase after the first from the best point on file (BestPoint). A
// single evaluation (search type 0) prints "Single log L evaluation:" with
// the log likelihood, writes LogLikeOnly and ends the run normally. The
// other roads end with an evaluation at the final point; when the last
// phase was AI-REML and that point is the best one, its average-information
// matrix is formed, written (AvInfoParms, AvInfoCovs) and checked, and
// options.serrors set. Search type 4 (--pownew) is refused. Returns the
// note of the variances left held at the pivot limit (pivot_bound_note at
// the final point, shown then on the screen and in the log; empty when none
// is, and after a single evaluation) and what the check by AI-REML at the
// end of an EM, PX-EM, Powell or simplex road found (no check: gain -1),
// for the estimates summary. maximise.last_phase is left at the maximiser
// of the last phase.
struct EstimationEnd {
  std::vector<std::string> held_note;
  MaximumCheck check;
  // A continuation ended below the point of BestPoint it started from
  // (unconverged whatever its last phase met; unconverged_note).
  bool below_start = false;
};
EstimationEnd get_estimates(const EstimationRoad& road);

// The notes of the end of an estimation (in end_notes.cpp).

// The lines of the note of an estimation that ended without converging
// (maximise.unconverged): which phase stopped and why (maximise.last_phase
// and maximise.unconv_reason), the criteria it did
// not meet, the log L of the best point kept in BestPoint (or, when the
// file keeps a better point, that the run's point is below it) and how to go
// on. Free-format lines (a leading blank), for the screen, the log and
// the top of the estimates summary. below_start: a continuation ended below
// the point of BestPoint it started from (the file keeps that point), so
// the criteria its last phase met are not listed as unmet.
std::vector<std::string> unconverged_note(bool below_start = false);

// The note of an estimation whose best point stayed below the better point
// of the same model and data that BestPoint kept (kept_bestpoint_logl): the
// results are those of the run's point, and -c goes on from the kept one.
// Empty when BestPoint holds the run's point, and after an estimation that
// did not converge (its note says the same).
std::vector<std::string> kept_point_note();

// The note of the variances that the estimation left held at the limit for
// "small" pivots (numbers.psmall, run option --pivot): which matrix and
// pivot, the limit, and the option that moves it with a value suggested
// from the raw variances of the traits, and, where cost is not negative,
// the log L that holding them costs (held_pivot_cost). Empty when no
// variance is held there. It looks at the parameter vector now.
std::vector<std::string> pivot_bound_note(double cost = -1.0);

namespace get_estimates_internal {

// The report of an invalid starting point; stops the run.
[[noreturn]] void invalid_start();

}  // namespace get_estimates_internal

}  // namespace tarsil
