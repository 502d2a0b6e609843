// Covariance structures of the random coefficients of penalised splines:
// the structure matrices and their files bsplcovar<code><k>.bin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarsil {

// The name of the structure file of B-spline covariable k with code
// ssplines.bsplcov(k): "bsplcovar", the three-letter code and k in two
// digits.
std::string spline_file_name(std::int32_t k);

// Builds the structure matrix of code opt ("DD1", "DD2", "CAN"; any other
// code the zero matrix) of order n for B-spline covariable k and writes it
// to its file bsplcovar<code><k>.bin: the log determinant, then every
// element of the upper triangle above 1e-12 in absolute value. "CAN" is
// held as its inverse with the log determinant of the matrix. Stops the run
// with a message when n is too small for the code or k above 99.
void bspline_covstruc(std::string_view opt, std::int32_t k, std::int32_t n);

namespace spline_covstruc {

// The structure matrix of code opt and order n, upper triangle by rows
// (before any inversion). The order must suit the code (DD1 at least 2,
// DD2 at least 3, CAN at least 1).
std::vector<double> structure_matrix(std::string_view opt, std::int32_t n);

// The rank of the covariance structure of code opt among the coefficients
// whose structure matrix b (as structure_matrix gives it) has order n, and
// the log of the product of its non-zero eigenvalues: "CAN" is the
// covariance, "DD1" and "DD2" its inverse on their range. Zero for any
// other code.
void covariance_rank(std::string_view opt, const std::vector<double>& b, std::int32_t n, std::int32_t& rank,
                     double& logdet);

// The projection (n x n, by columns) onto the range of the covariance
// structure of code opt: the identity for "CAN", I - U0 U0' for the
// difference structures with U0 the null space of their matrix.
std::vector<double> range_projection(std::string_view opt, std::int32_t n);

}  // namespace spline_covstruc

}  // namespace tarsil
