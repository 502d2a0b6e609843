// The exact term between log L of the records in standard units and log L
// of the records as the user gave them.
#pragma once

namespace tarsil {

// Sets likelihoods.units_term: minus the sum over the traits of
// (n_t - r_t) ln s_t, s_t the unit of trait t, n_t its records and r_t its
// equations of the fixed part in the factor (fixed effects, covariables,
// mean, levels treated as fixed). Dividing the records of trait t by s_t
// takes log|V| down by 2 n_t ln s_t and log|X'V^-1 X| up by 2 r_t ln s_t
// and leaves y'Py as it is, so log L of the user's records is that of the
// standard ones plus this term. Called once the equations set to zero are
// known.
void set_logl_units_term();

}  // namespace tarsil
