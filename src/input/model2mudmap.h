// Mapping of the model terms onto the data-file columns.
#pragma once

namespace tarsil {

// Maps every model term of every trait onto data-file columns and effect
// tables; a term that cannot be mapped stops the run.
void model2mudmap();

}  // namespace tarsil
