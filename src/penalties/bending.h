// Penalised estimation over tuning factors, its shrinkage target and validation.
#pragma once

namespace tarsil {

// Penalised estimation over the list of tuning factors. Ends the run.
void bending();

// Builds the shrinkage target from an earlier run's estimates. Ends the run.
void make_starget();

// Log likelihoods of this run's data at the estimates of each tuning factor.
// Ends the run.
void validation();

}  // namespace tarsil
