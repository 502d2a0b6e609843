// Fixed-effect solutions output.
#pragma once

namespace tarsil {

// Writes FixSolutions.out.
void write_fixsolns();

}  // namespace tarsil
