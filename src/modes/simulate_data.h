// Simulation of data sets.
#pragma once

namespace tarsil {

// Writes replicate data sets. Ends the run.
void simulate_data();

}  // namespace tarsil
