// Text files of the mixed-model equations: the non-zero elements of the
// lower triangle of the coefficient matrix (or of its inverse), and one
// line per equation with its effect, trait, level, position, diagonal,
// right-hand side and solution.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

// Every file holds the numbers in the units of the traits; the equations
// are in standard units (equations/numbering/equation_units.h).

// filenames.coeffmatfile from the compressed rows of px_lnklst (rows 1..n,
// strict lower triangle in zhz, diagonal in zdia), row by row, numbered by
// equation through the inverse of orders.ieqnew.
void write_mme_c(std::int32_t n);

// filenames.coeffmatfile from the lower triangle of densemme.zhzfull
// (order n), column by column, numbered by dense position: the coefficient
// matrix, or with inverse its inverse.
void write_densemme_c(std::int32_t n, bool inverse);

// filenames.eqnosfile: the covariable, fixed-effect and random-effect
// sections in the order of the equation numbering, then the overall means;
// positions and values from the dense store with options.dense_mme, from
// px_lnklst otherwise (diagonal, right-hand side and solution of each
// equation). neq is only printed; lstop ends the run afterwards.
void write_mme_eq(std::int32_t neq, bool lstop);

// What equation n (a position of the solvers, as orders.ieqnew gives it, or
// the dense position with options.dense_mme) is, in words for a message:
// for example "level 3 (code 1021) of the fixed effect "herd" of trait
// "bwt" (equation 7)"; "equation 7" alone when no effect holds it.
std::string equation_named(std::int32_t n);

namespace write_mme_eq_internal {
// The 16-character general-format rendering of a real (7 significant
// digits) used by the equation file.
std::string g16_7(double v);
}  // namespace write_mme_eq_internal

}  // namespace tarsil
