// The exact term between log L of the records in standard units and log L
// of the records as the user gave them (units/logl_term.h).
#pragma once

namespace tarsil {

// Sets likelihoods.units_term from the records of each trait and the
// equations left in the factor whose units do not cancel against log|G|
// (those of the fixed part not set to zero, the levels treated as fixed,
// a penalised spline's coefficients less its variances in log|G|): log L
// of the user's records is that of the standard ones plus this term.
// Called once the equations set to zero are known.
void set_logl_units_term();

}  // namespace tarsil
