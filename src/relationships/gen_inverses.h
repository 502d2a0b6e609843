// Relationship inverses and inbreeding.
#pragma once

namespace tarsil {

// Forms the inverse of the relationship matrix of every random effect with
// its log determinant. Ends the run itself in the metafounder case.
void gen_inverses();

}  // namespace tarsil
