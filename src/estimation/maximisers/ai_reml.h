// The average-information REML iterates (ai_reml itself is declared with
// the other maximisers in estimation/maximisers.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"
#include "linalg/autodiff.h"

namespace tarsil {

namespace ai_reml_internal {

// The derivative steps of an iterate at the point whose factor is current:
// the average-information matrix into derivs.devl2 and, with
// first_derivatives, the first derivatives into derivs.devl1 with their
// norm in derivs.lnorm. The default (nullptr) calls average_info and
// derivatives_mmm, whose sweep holds its memory by sweep; tests put a
// dense computation here.
using DerivativeSteps = void (*)(std::int32_t iterate, bool first_derivatives);
inline DerivativeSteps derivative_steps = nullptr;
void form_derivatives(std::int32_t iterate, bool first_derivatives, SweepMemory sweep = SweepMemory::by_size);
// The first derivatives alone, for a point whose average information is
// not wanted (a probe of the slopes out of a column at zero): derivs.devl1
// and derivs.lnorm, as form_derivatives gives them (a test's steps give the
// information as well).
void form_first_derivatives(std::int32_t iterate);

// At the start of an iterate: when a covariance matrix is flagged for
// log-scale diagonals (estimates.change2logs), the best point on file
// becomes the parameter vector, with the diagonals of every flagged matrix
// and every matrix already on the log scale held as logarithms; xlike
// receives the log L of that point. Under --nologd (without --reconst) the
// flags only rebuild the best point in a fresh pivot order, on the natural
// scale, once for each matrix marked in reordered (which it marks; none
// without it).
void newlogdiags(double& xlike, std::vector<bool>* reordered = nullptr);

// Whether a variance creeps towards zero on the log scale, from its values
// v (natural scale, standard units) at the starts of the last iterates and
// log L at the same points (oldest first): each of the last four steps
// lowered it, the last two together by a twentieth or more (0.05 in log v)
// and by at least half as much as the two before, and the rise of log L
// over the last two is below that of the two before and at least a fifth
// of it. On the log scale zero lies at minus infinity: where the maximum
// has the variance at zero, each step lowers it by about the same share,
// and each rise is a steady share of the last, to the iterate limit; near
// a maximum inside, the Newton steps shrink, and the rises with them, far
// faster, and a variance that the others' steps move by a few thousandths
// is held by its own curvature.
bool creeps_to_zero(const std::vector<double>& v, const std::vector<double>& logl);

// The log-scale switch of matrix r; k counts the parameters walked.
void logdiag_transf(std::int32_t r, std::int32_t& k);

}  // namespace ai_reml_internal

}  // namespace tarsil
