// Reading and checking the parameter file.
#pragma once

namespace tarsil {

// Reads the parameter file named by filenames.parfile and fills the model,
// the data-file layout, the file names, the pedigree settings and the
// option flags that the later steps test. Errors stop the run.
void read_parfile();

}  // namespace tarsil
