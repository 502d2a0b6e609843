// Pedigree reduction to the animals linked to the data.
#pragma once

namespace tarsil {

// Writes ReducedPedFile.dat and makes it the pedigree file of the run when
// the pedigree holds animals not linked to the data.
void reducepeds();

}  // namespace tarsil
