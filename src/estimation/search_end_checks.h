// The ends of derivative-free searches (Powell's, the simplex) that no
// AI-REML iterates check: Newton steps on central differences of log L,
// penalised or not (em/difference_check.h), from the search's best point.
#pragma once

#include <cstdint>
#include <string>

#include "estimation/em/maximum_check.h"

namespace tarsil {

// The Newton steps on differences from BestPoint, on the penalised log L
// of the likelihood evaluations; the point ends at the best point, fvalue
// -2 log L there, and a check that confirms no end leaves the estimation
// unconverged. plain: the log L of an unpenalised search, whose steps go
// on to a promise of a thousandth of the criterion, the variances held at
// zero left where they stand; the gain reported from the search's own
// end, log L start.
MaximumCheck check_penalised_search(const std::string& name, double& fvalue, bool plain = false, double start = 0.0);

// The end of an unpenalised derivative-free search that met its own
// criteria: AI-REML goes on from its best point where the average
// information takes the model (check_by_average_information); under
// weights that follow the sire and dam variances of the point (SD-M),
// which it does not take, the variances the search held at the limit for
// small pivots go to zero where log L rises there (the stored pivot of a
// row at zero; in the factor form, which such a search takes from its
// start, a factor of exactly 0), and Newton steps on differences of log L
// go on from the best point; in the factor form a variance those steps
// take to the limit goes to zero after them where log L rises there, and
// the steps go on from that point. So do the steps under MACE weights of a
// diagonal matrix or one of order 1, whose road towards a variance of 0
// the average information does not judge (no variance is held there at
// the limit), and an end they confirm is tried along the road of each such
// variance (one step of it): where log L rises there, the search ends
// unconverged at that point, saying so. xlike receives the log L of the
// best point. how_ended: how
// the search ended, as the lines of the check by AI-REML say it.
MaximumCheck check_search_end(const std::string& name, double& fvalue, double& xlike, std::int32_t& iter,
                              const std::string& how_ended = "met its own criterion");

// The end of an AI-REML phase that met its criteria, under MACE weights
// of a diagonal matrix or one of order 1 (elsewhere it stands): Newton
// steps on differences of log L from the best point, as at the end of a
// derivative-free search under them. Where the first step promises less
// than the criterion, and log L does not rise along the road of a
// variance the weights follow (one step of it), the end stands, the best
// point and BestPoint as the phase left them; else the steps go on and the estimation ends
// unconverged at the better point they found (fvalue and xlike, -2 log L
// and log L there), saying that log L still rises along the road of such
// a variance and what to do. Whether the end stands.
bool ai_end_stands_under_mace_weights(double& fvalue, double& xlike);

// After an estimation under sire-dam weights (SD-M) that Powell's search
// or the simplex ended, the Newton steps on differences of log L
// confirming the end (check_search_end): the information at the best point
// (estimates.parvec), the negative of the matrix of second derivatives of
// log L by central differences in the parameters of the search (standard
// units), becomes derivs.der2 and is written as AI-REML writes its own
// (write_avinfo: AvInfoParms in the units of the traits; in the factor
// form, which these searches take, the estimates summary then writes the
// sampling covariances of the components into AvInfoCovs). A variance at
// exactly 0 (parameter_at_zero) is a constant of the point, as a row at
// zero is for AI-REML: its row and column are 0, and the others' are
// those of log L with it held at 0 (the slope of log L out of 0 is no
// curvature of a maximum). So are the parameters held by FIXVAR.
// log_like: the log L of the point; confirmed: the steps confirmed the end
// and the point is the best one. Sets options.serrors. False where the
// model is not one of these (nothing done); false too, the files of an
// earlier run removed (they are of another point, and the runs that need
// them then say in words that none is there), where the end is not
// confirmed, the search did not run in the factor form (a limit given
// with --pivot: its variances at the limit are no constants of the point)
// or a difference has no value.
bool information_by_differences(double log_like, bool confirmed);

// Whether check_search_end checks the end of the model in hand (the
// average information takes it, or the Newton steps on differences under
// the weights that follow the sire and dam variances or a diagonal
// matrix run): where it does not, the search's end stands on its own
// criteria.
bool search_end_checked();

// Whether check_search_end checks the end of the model in hand by Newton
// steps on differences of log L, not by AI-REML (the weights that follow
// the sire and dam variances or a diagonal matrix): the estimates summary
// names those steps, and their confirmed end as converged.
bool search_end_by_differences();

}  // namespace tarsil
