// Second derivatives of the penalty of penalised estimation.
#pragma once

namespace tarsil {

// Adds the second derivatives of the penalty at the current point to
// derivs.dypy2 (upper triangle by rows), by the penalty chosen.
void add_pen4der2();

}  // namespace tarsil
