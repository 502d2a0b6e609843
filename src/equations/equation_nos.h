// Equation numbering and the least-squares check of the fixed effects.
#pragma once

namespace tarsil {

// Numbers every equation of the mixed-model equations.
void equation_nos();

// Least-squares pass over the fixed part of the model; sets dependent
// equations to zero.
void lsq_fixed();

}  // namespace tarsil
