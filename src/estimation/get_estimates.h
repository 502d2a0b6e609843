// The estimation driver.
#pragma once

namespace tarsil {

// Runs the maximiser from the starting point to the estimates. Ends the run
// itself for a single likelihood evaluation and when no solutions are
// wanted.
void get_estimates();

}  // namespace tarsil
