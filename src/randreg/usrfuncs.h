// User-defined basis functions of covariables.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/freereader.h"

namespace tarsil {

// Reads the user basis file of every covariable name of type "USR".
void setup_usrfuncs();
// Row of code among the distinct values of covariable j of trait iq; stops
// the run when the code is not among them.
std::int32_t usrf_runno(std::int32_t code, std::int32_t j, std::int32_t iq);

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
