// The estimation driver.
#pragma once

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
// options.serrors set. Search type 4 (--pownew) is refused.
void get_estimates();

namespace get_estimates_internal {

// The report of an invalid starting point; stops the run.
[[noreturn]] void invalid_start();

}  // namespace get_estimates_internal

}  // namespace tarsil
