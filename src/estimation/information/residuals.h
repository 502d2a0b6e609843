// Residuals of the current subject's records under the solutions of the
// mixed-model equations.
#pragma once

namespace tarsil {

// Replaces datavecs.yvec(1..nobs) of the current subject by the residuals
// y - (fitted value) under solutions.solns: fixed effects, random effects
// (social group mates, genetic groups) and covariables, as the design
// vectors of the subject (ddvecs.dd, lldd, l1dd, datavecs.ieqnr, jvec,
// xcov, icov) give them. Called after the subject's design vectors (and,
// in weighted analyses, its weights) are in place.
void calc_residuals();

}  // namespace tarsil
