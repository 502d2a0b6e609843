// Relationship inverses and inbreeding.
#pragma once

#include <vector>

#include "relationships/kept_files.h"

namespace tarsil {

// Forms the inverse of the relationship matrix of every random effect with
// its log determinant. Ends the run itself in the metafounder case. With
// kept given, the stored inverses that are built (not those of the
// in-memory copy) and the pruned pedigree files are appended there, in the
// order they come, instead of written, for the caller to write before any
// step reads them, and the pedigree summary is left for the caller to put
// in place after them; the metafounder case writes them before it ends.
void gen_inverses(KeptFiles* kept = nullptr);

// In a sire model, the diagonal of each pedigree-based effect's matrix
// among the sires (sire_model_diagonal) into its column of
// nnrminverse.own_diag, and less 1 into own_inbreed, with
// nnrminverse.own_column set: for the solution files, the only results
// that read it, so that the set-up and the estimation do not pay for it.
// Formed once; later calls change nothing. Nothing outside a sire model.
void keep_sire_model_diagonals();

}  // namespace tarsil
