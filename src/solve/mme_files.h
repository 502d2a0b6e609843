// The files of the mixed-model equations written on request (--mmeout,
// --blupm): the coefficient matrix, one non-zero element per line, and the
// equation numbers with their diagonals, right-hand sides and solutions.
#pragma once

#include <cstdint>

namespace tarsil {

// The coefficient matrix from the compressed rows of px_lnklst (n
// equations) to filenames.coeffmatfile.
void write_mme_c(std::int32_t n);
// The coefficient matrix from the dense store (order n).
void write_densemme_c(std::int32_t n);
// The equation and solution file filenames.eqnosfile; neq is the number of
// equations printed; with lstop the run ends once the file is written.
void write_mme_eq(std::int32_t neq, bool lstop);

}  // namespace tarsil
