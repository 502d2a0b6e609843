// The estimation driver.
#pragma once

#include <string>
#include <vector>

namespace tarsil {

// Evaluates the log likelihood at the starting values (an invalid start
// stops the run with a report of the parameters and covariance matrices)
// and runs the maximisers of maximise.search_type in their fixed order,
// each phase after the first from the best point on file (BestPoint). A
// single evaluation (search type 0) prints "Single log L evaluation:" with
// the log likelihood, writes LogLikeOnly and ends the run normally. The
// other roads end with an evaluation at the final point; when the last
// phase was AI-REML and that point is the best one, its average-information
// matrix is formed, written (AvInfoParms, AvInfoCovs) and checked, and
// options.serrors set. Search type 4 (--pownew) is refused. Returns the
// note of the variances left held at the pivot limit (pivot_bound_note at
// the final point, shown then on the screen and in the log; empty when none
// is, and after a single evaluation), for the estimates summary.
std::vector<std::string> get_estimates();

// The lines of the note of an estimation that ended without converging
// (maximise.unconverged): which phase stopped and why, the criteria it did
// not meet, the log L of the best point kept in BestPoint (or, when the
// file keeps a better point, that the run's point is below it) and how to go
// on. Free-format lines (a leading blank), for the screen, the log and
// the top of the estimates summary.
std::vector<std::string> unconverged_note();

// The note of an estimation whose best point stayed below the better point
// of the same model and data that BestPoint kept (kept_bestpoint_logl): the
// results are those of the run's point, and -c goes on from the kept one.
// Empty when BestPoint holds the run's point, and after an estimation that
// did not converge (its note says the same).
std::vector<std::string> kept_point_note();

// The note of the variances that the estimation left held at the limit for
// "small" pivots (numbers.psmall, run option --pivot): which matrix and
// pivot, the limit, and the option that moves it with a value suggested
// from the raw variances of the traits. Empty when no variance is held
// there. It looks at the parameter vector now.
std::vector<std::string> pivot_bound_note();

namespace get_estimates_internal {

// Polynomial covariables whose powers are not independent in double
// precision for the values of the data (a pass over the data file): the
// lines that say so, the largest order that can be fitted and what to give.
// Empty when every order can be fitted.
std::vector<std::string> too_high_polynomials();

// The report of an invalid starting point; stops the run.
[[noreturn]] void invalid_start();

}  // namespace get_estimates_internal

}  // namespace tarsil
