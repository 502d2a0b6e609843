// Set-up of the parameter-expanded EM steps.
#pragma once

#include <cstdint>

namespace tarsil {

// Sets up the equations and recoded data of the PX-EM steps.
void pxem_setup();

// Slots of the row lists in which the set-up of a reduced-rank model finds
// the pattern of the full-model matrix: ten times the off-diagonal count
// of the ordinary factor (maxlnz) within the ceiling of 2112345678, and
// never more than bound, the positions the subjects' blocks can give.
std::int64_t pxem_row_list_capacity(std::int64_t maxlnz, std::int64_t bound);

}  // namespace tarsil
