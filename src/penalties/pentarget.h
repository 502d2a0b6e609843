// The shrinkage target of penalised estimation: its checks, and the target
// of penalised pooling.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"
#include "base/arraynd.h"

namespace tarsil {

// Checks a shrinkage target of order numbers.mfit given in half storage
// (upper triangle by rows, n(n+1)/2 values, 1-based): a negative eigenvalue
// stops the run, one close to zero gives a caution; with the penalty
// "CORREL" every diagonal element must be 1. h is not changed; eigendec
// keeps the decomposition. source names the file the target was read from
// (empty: built by the run), for the messages.
void check_pentarget(const base::Vec<double>& h, const std::string& source = "");

// Fills penalties.pentarget for penalised pooling: built from the
// unpenalised pooled estimates (plpool.make_pentarget) or read from
// PenTargetMatrix, and checked.
void get_ppentarget();

// The unit of row r of a shrinkage target: that of row r of the first
// matrix penalised (of the residual where none is marked).
double target_row_unit(std::int32_t r);

// A half-stored target of order n (1..n(n+1)/2) of covariances from the
// units of the traits (as a file gives it) into standard units, or back:
// element (i, j) over, or times, the units of rows i and j. A target of
// correlations ("CORREL") has no unit and is left as it is.
void target_to_standard(base::Vec<double>& h, std::int32_t n);
void target_to_user(base::Vec<double>& h, std::int32_t n);

namespace pentarget {

// Builds the half-stored target of order numbers.mfit from the pooled
// matrices sig into h: their sum, as correlations under "CORREL".
void target_from_pooled(const base::ArrayND<double, 3>& sig, base::Vec<double>& h);

// Reads the half-stored target of order n from the file name into h
// (1..n(n+1)/2); a missing file, a short or unreadable file, and a file
// that holds the full square matrix stop the run with a message.
void read_target_file(const std::string& name, std::int32_t n, base::Vec<double>& h);

}  // namespace pentarget

}  // namespace tarsil
