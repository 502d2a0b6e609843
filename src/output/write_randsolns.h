// Random-effect solutions, residuals and their standard errors.
#pragma once

namespace tarsil {

// Standard errors of all solutions by inverting the coefficient matrix,
// when options.force_solerrs is set.
void force_solerrors();

// The BLUP-only mode with sparse equations. Ends the run.
void get_ebvs();

// One solution file per random effect.
void write_randsolns();

// Residuals.dat and the residual sums of squares.
void write_residuals();

}  // namespace tarsil
