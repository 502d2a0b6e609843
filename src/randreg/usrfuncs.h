// User-defined basis functions of covariables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/freereader.h"

namespace tarsil {

// The values of a covariable of type "USR" (covariable j of trait t) at
// the records of its trait, each with its number of records.
struct UsrRecordValues {
  std::int32_t j = 0, t = 0;
  std::map<double, double> count;
};

// Reads the user basis file of every covariable name of type "USR": one
// line for each distinct value of the covariable over all its occurrences
// (values, from the records), ascending; sets the units of the functions
// from the values at the records.
void setup_usrfuncs(const std::vector<UsrRecordValues>& values);
// Row of value x among the distinct values of covariable j of trait iq;
// stops the run when it is not among them.
std::int32_t usrf_row(double x, std::int32_t j, std::int32_t iq);

// The lines of a user basis file: nrows lines (blank lines passed over),
// one per value in ascending order, each holding exactly the n values of
// the functions at that value, and no line after the last. With values
// given (the value of each line), a line may also end in its own value,
// the layout of the basis files the program writes; that last item must
// then be the line's value. take(r, row) keeps the n values of line r.
// The first line refused gives its number r among the lines (nrows + 1 for
// a line after the last) and why, naming the line of the file.
struct BasisLinesFault {
  std::int32_t row = 0;  // 0: every line read
  std::string why;
};
BasisLinesFault read_basis_lines(base::FreeReader& in, std::int32_t nrows, std::int32_t n,
                                 std::span<const std::int32_t> values,
                                 const std::function<void(std::int32_t, std::span<const double>)>& take);

}  // namespace tarsil
