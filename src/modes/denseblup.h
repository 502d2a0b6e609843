// BLUP from the dense mixed-model equations at the given covariances.
#pragma once

namespace tarsil {

// Builds, factorises, solves and inverts the dense equations at the given
// covariances and writes the solution files. Ends the run.
void denseblup();

// Before any set-up of a run on the dense equations: refuses a single-step
// effect (covariance option HIN), which they do not take, naming the effect
// and what to run instead; and an estimation of a random regression or of
// records paired by time (RPTCOV TSELECT), whose first derivatives the
// dense equations do not form.
void dense_precheck();

}  // namespace tarsil
