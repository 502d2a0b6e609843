// Relationship inverses and inbreeding.
#pragma once

#include <vector>

#include "relationships/pruned_files.h"

namespace tarsil {

// Forms the inverse of the relationship matrix of every random effect with
// its log determinant. Ends the run itself in the metafounder case. With
// kept_pruned given, the pruned pedigree files are appended there instead
// of written (for the caller to write them with write_pruned_file); the
// metafounder case writes them before it ends.
void gen_inverses(std::vector<PrunedPedigreeFile>* kept_pruned = nullptr);

// In a sire model, the diagonal of each pedigree-based effect's matrix
// among the sires (sire_model_diagonal) into its column of
// nnrminverse.own_diag, and less 1 into own_inbreed, with
// nnrminverse.own_column set: for the solution files, the only results
// that read it, so that the set-up and the estimation do not pay for it.
// Formed once; later calls change nothing. Nothing outside a sire model.
void keep_sire_model_diagonals();

}  // namespace tarsil
