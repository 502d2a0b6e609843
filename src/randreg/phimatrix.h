// Basis functions of random regressions, evaluated at the levels of their
// control variable.
//
// phimatrix groups the random-regression effects into basis-function
// matrices and fills the state block phimat with them. The phibasis
// routines evaluate one matrix: row l belongs to level l of the control
// variable (its distinct values in ascending order), column j to basis
// function j.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/array.h"

namespace tarsil {

// Builds the basis-function matrix of every random effect with a control
// variable (state block phimat) and replaces model.kkmeta(irand) by the
// number of the effect's matrix; writes the basis-function files of the
// powers, Legendre, B-spline and eigenvector bases. Runs once, after the
// level lists of the control variables are complete.
void phimatrix();

namespace phibasis {

// Basis codes of random regressions (model.rrtype).
inline constexpr std::int32_t code_identity = -1;  // "IDE"
inline constexpr std::int32_t code_powers = 0;     // "POL"
inline constexpr std::int32_t code_legendre = 1;   // "LEG"
inline constexpr std::int32_t code_bsplines = 2;   // "BSP"
inline constexpr std::int32_t code_tpf = 3;        // truncated power functions: none
inline constexpr std::int32_t code_eigen = 4;      // "EIG"
inline constexpr std::int32_t code_constant = 8;   // "ONE"
inline constexpr std::int32_t code_user = 9;       // "USR"

// In all routines: levels holds the distinct values of control variable
// ivar in ascending order (level l is levels[l - 1]); mxfit is the number
// of basis functions; phi must have at least levels.size() rows and mxfit
// columns and is written in phi(1..nlev, 1..mxfit) only (the caller zeroes
// the rest).

// Powers of the raw value: phi(l, j) = t(l)^(j - 1).
void powers(std::int32_t mxfit, std::span<const std::int32_t> levels, base::Mat<double>& phi);

// Normalised Legendre polynomials of orders 0..mxfit-1 at the value
// standardised to [-1, 1] over the range of the levels:
// x = 2 / (t(nlev) - t(1)) * (t(l) - t(1)) - 1. Needs the Legendre table
// set up for at least mxfit polynomials. A control variable with a single
// level has no range: the constant alone (mxfit 1) is evaluated, more
// functions stop the run.
void legendre(std::int32_t ivar, std::int32_t mxfit, std::span<const std::int32_t> levels,
              base::Mat<double>& phi);

// One coefficient per level: phi(l, l) = 1. Stops the run when mxfit is
// less than the number of levels.
void identity(std::int32_t ivar, std::int32_t mxfit, std::span<const std::int32_t> levels,
              base::Mat<double>& phi);

// Every basis value 1.
void constant(std::int32_t mxfit, std::span<const std::int32_t> levels, base::Mat<double>& phi);

// B-splines of degree ndeg (0..3) on mxfit - ndeg + 1 equally spaced knots
// over the range of the levels, continued ndeg steps beyond each end;
// prints the knot line " RR bspknots: ". Stops the run, with a message
// first, for fewer than two levels or fewer than two knots (mxfit <= ndeg).
void bsplines(std::int32_t ivar, std::int32_t ndeg, std::int32_t mxfit, std::span<const std::int32_t> levels,
              base::Mat<double>& phi);

// The leading mxfit eigenvectors (largest eigenvalues first) of the
// covariance matrix cov among the nn levels, held as its upper triangle by
// rows; variant 1 takes them of the matrix itself, variant 2 of its
// correlation matrix, each row scaled back by the level's standard
// deviation. Returns the unit the values carry: 1 for variant 1 (vectors of
// length 1), for variant 2 that of the matrix's standard deviations, the
// root of the mean of its diagonal. Stops the run for mxfit above nn, a
// variance below numbers.zero in variant 2, and variants other than 1 and
// 2 (3 through the not-yet notice).
double eigenvectors(std::int32_t variant, std::int32_t mxfit, std::int32_t nn, std::span<const double> cov,
                    base::Mat<double>& phi);

// The name of the covariance-matrix file of an eigenvector basis:
// RRCovMatrix<nn><effect>.dat, the effect's name without trailing blanks.
std::string eigen_matrix_file(std::int32_t nn, std::string_view effect);

// Reads the eigenvector basis of random effect irand on its nn levels:
// checks its order of fit against mxfit and the number of levels, reads its
// covariance-matrix file and evaluates eigenvectors(); returns the unit of
// the values.
double eigen_basis(std::int32_t irand, std::int32_t variant, std::int32_t mxfit, std::span<const std::int32_t> levels,
                   base::Mat<double>& phi);

// The basis-function file of a matrix: <control>_<type><i>.baf, the degree
// letter 0, L, Q or C after "BSP", i = mxfit; suffix (an effect's name for
// a further eigenvector basis on the same control variable) goes before
// ".baf" after an underscore. Names are never cut.
std::string basis_file_name(std::string_view type, std::string_view control, std::int32_t ndeg, std::int32_t mxfit,
                            std::string_view suffix = {});

// The lines of a basis-function file: per level, the mxfit values in
// fields of 14 characters with 6 decimals, then the level in 10.
std::string basis_file_text(std::int32_t mxfit, std::span<const std::int32_t> levels, const base::Mat<double>& phi);

// Reads a user-supplied basis: per level, mxfit values from a new line of
// the file (further lines as needed, the rest of the last line skipped).
// Stops the run, naming the file and the level, when the file cannot be
// opened, ends early, holds a value that is not a number or one that is
// not finite.
void user_basis(const std::string& file, std::int32_t mxfit, std::span<const std::int32_t> levels,
                base::Mat<double>& phi);

// The user-supplied basis of an SNP-BLUP run (--snpb), the genotypes of the
// marker effect: exactly one line of mxfit values for each level, in the
// order of the levels, and no further line. Stops the run, naming the file,
// the line and the level, on a line of another length, a value that is not
// a finite number, a file that ends early or holds more lines.
void genotype_basis(const std::string& file, std::int32_t mxfit, std::span<const std::int32_t> levels,
                    base::Mat<double>& phi);

// Dispatch on the basis code (degree: spline degree or eigenvector
// variant; irand: the random effect that introduced the matrix, for the
// eigenvector and user-supplied bases, whose files are named after it and
// its control variable). Code 3 stops with "tpf splines not yet"; any
// other code outside the table with "error phi". Returns the unit that the
// values carry (that of the user's file of an eigenvector basis of its
// correlations; 1 for every other basis).
double evaluate(std::int32_t code, std::int32_t degree, std::int32_t ivar, std::int32_t mxfit,
                std::span<const std::int32_t> levels, base::Mat<double>& phi, std::int32_t irand = 0);

}  // namespace phibasis

}  // namespace tarsil
