// Fill-reducing ordering and symbolic factorisation.
#pragma once

namespace tarsil {

// Orders the equations and builds the symbolic Cholesky factor.
void eqnorders();

}  // namespace tarsil
