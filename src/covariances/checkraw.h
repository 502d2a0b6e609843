// Starting values against the raw variances.
#pragma once

namespace tarsil {

// Compares each starting variance with the raw variance of its trait;
// stops the run for values that cannot be right.
void checkraw();

}  // namespace tarsil
