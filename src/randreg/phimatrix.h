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

#include "base/array.h"

namespace tarsil {

// Builds the basis-function matrix of every random effect with a control
// variable (state block phimat) and replaces model.kkmeta(irand) by the
// number of the effect's matrix. Runs once, after the level lists of the
// control variables are complete.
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

// Dispatch on the basis code (degree: spline degree or eigenvector
// variant). B-splines, eigenvector and user-supplied bases stop as not yet
// available; code 3 stops with "tpf splines not yet"; any other code with
// "error phi".
void evaluate(std::int32_t code, std::int32_t degree, std::int32_t ivar, std::int32_t mxfit,
              std::span<const std::int32_t> levels, base::Mat<double>& phi);

}  // namespace phibasis

}  // namespace tarsil
