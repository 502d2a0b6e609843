// The least-squares pass over the fixed part of the model, in steps, so
// that the pass can be driven by design rows given directly (tests) as well
// as by the recoded data (lsq_fixed).
//
// Rows of the pass: the overall means of the traits that have one take rows
// 0, -1, ... (first such trait row 0), then the covariable equations
// 1..neq_cov and the fixed-effect equations up to neq_cov + neq_fix. Inside,
// the linked list holds row r as list row r - r1 + 1, so that the means'
// rows carry their elements like every other row.
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"

namespace tarsil::lsqfixed {

// Sorts the first nn pairs (ivec, xvec) by ascending ivec; equal numbers
// keep their order.
void sort_ivec(std::int32_t nn, base::Vec<std::int32_t>& ivec, base::Vec<double>& xvec);

// Grows mmequations.ieqzero to the nearest integer to 1.3 x mmfix,
// keeping its entries.
void increase_ieqzero();

// Row of the overall mean of trait q in the pass (0, -1, ...).
std::int32_t mean_row(std::int32_t q);

// Sets up the store of the pass for the current equation numbering.
void start_pass();
// Adds one record's design row: row numbers of the pass (mean rows, then
// equations 1..r2) with their values, any order; entries equal to 0 add
// nothing, entries of one row given twice are summed.
void add_design_row(std::vector<std::int32_t> rows, std::vector<double> values);
// Sorts the pairs (rows, values) by row (stably), sums the values of one
// row and drops zero values: the design row as add_design_row takes it.
void prepare_row(std::vector<std::int32_t>& rows, std::vector<double>& values);
// Adds a design row made by prepare_row: n rows ascending, values not 0.
void add_prepared_row(const std::int32_t* rows, const double* values, std::int32_t n);
// Sets the listed equations to zero, eliminates the rows, appends the
// further dependencies to mmequations.ieqzero, sets numbers.nrankx and
// solutions.setzero, reports and releases the store. True where a
// coefficient of a covariable was found dependent.
bool finish_pass();
// The same by eliminating the rows strictly in their order (means and
// covariables first, which fills the fixed part densely); finish_pass
// finds the same dependencies without that fill and uses this only when
// the rows of means and covariables are too many to carry as a border.
bool finish_pass_direct();

}  // namespace tarsil::lsqfixed
