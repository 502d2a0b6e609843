// The estimates summary.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "estimation/em/maximum_check.h"
#include "estimation/get_estimates.h"
#include "output/approxai_covs.h"

namespace tarsil {

// Writes the estimates summary (SumEstimates.out, or BestSoFar.out) of the
// estimation that ended as get_estimates returned (estimation; none by
// default): below the notes of an unconverged run and of a better kept
// point, the note of the variances the estimation left held at the pivot
// limit, and the line of the maximiser that found the point with what the
// check by AI-REML at the end of the road found.
void write_estimates(const EstimationEnd& estimation = {});

// The closing lines of an estimation run (screen and log): which files hold
// the estimates, the solutions and the residuals, and what gives standard
// errors of the solutions when the run did not compute them.
void report_result_files();

// The closing lines of a run that solves the equations at given covariance
// matrices (--blup, the dense solution, the iterative and single-step
// solutions): which files hold the solutions (unless solution_files is
// false) and, when they were written, the residuals, and with equations
// those of the written equations. heading: the first line, where it is
// not the run's covariance matrices that the solutions are at.
void report_solution_files(bool equations, bool solution_files = true, const std::string& heading = "");

// The approximate sampling covariances of the covariance components and
// their functions (derivs.hess2, with the positions derivs.cov2vec) from the
// inverse of the average-information matrix; clears options.serrors when
// they cannot be formed. (Belongs to the sampling-covariance step of the
// estimation; declared here, where its one caller lives.) Returns the
// parameters the data cannot tell apart.
approxai::Inseparable approxai_covs();

namespace estimates_summary {
// The line of the summary that says which maximiser found the point of the
// estimation (the road's own, or AI-REML where it went on from the road's
// best point, with what it gained there: check); empty where no maximiser
// ran.
std::string maximiser_line(const MaximumCheck& check);
// The measurement-error covariance classes of a random-regression analysis
// (residual_steps, in the units of the traits: sig_to_user) with the
// sampling errors of their components, and the line that names those the
// data cannot tell apart (inseparable).
void write_mecovs(std::ostream& out, const base::Mat<double>& residual_steps, const approxai::Inseparable& inseparable);
// Appends the aic.out line of a random-regression run: parameters, log L,
// -1/2 AICC, -1/2 BIC, the orders and ranks of fit of the random-effect
// slots and the number of measurement-error classes.
void aic_record(std::int32_t p, double xl, double aicc, double bic);
}  // namespace estimates_summary

}  // namespace tarsil
