// The parameterisation that a stored information matrix (AvInfoParms) was
// formed in, and the parameters of a point taken to it. A run that reads
// the matrix back (--best --readai, --sample) converts the best point's
// covariance matrices afresh: it chooses the pivot order of each factor
// and its log-scale diagonals from that point, and may choose otherwise
// than the run that wrote the matrix, which chose them at its start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil {

// One covariance matrix as the file gives it: its parameterisation word,
// whether the diagonal elements of its factor are on the log scale, and
// its pivot order (the rows of estimates.index, pivot position to row).
struct StoredForm {
  std::string word;
  bool logs = false;
  std::vector<std::int32_t> index;
};

// The matrices in the order of their parameters: the residual, the PEQ
// random effect where there is one, then the other random effects.
std::vector<std::int32_t> matrices_in_parameter_order();

// The forms this run holds (estimates.para_form, logdiagonals and index),
// matrix 0 (the residual) to krand.
std::vector<StoredForm> forms_held();

// The parameters par (as this run holds them) taken to the forms of the
// stored matrix (forms[m] for matrix m): sets estimates.index,
// logdiagonals and parlogs to them. "Cholesky" and "Variance" are one
// parameterisation here, the elements of the factor (a continuation in the
// factor form, given_rank.h, writes the one, --best holds the other). A
// matrix with columns at zero (estimates.at_zero: fitted at reduced rank,
// or its rows at zero marked) keeps that many columns at zero, the last
// ones in the stored order, 0 whole. False, with the reason in why, where
// a matrix cannot be matched (another word, another order of a matrix with
// steps or a common variance, no positive pivot in the stored order up to
// the rank of the point).
bool parameters_as_stored(const std::vector<StoredForm>& forms, base::Vec<double>& par, std::string& why);

// The runs that take a stored point as their own (--best, --sample,
// --samplecov) report and draw it at the rank the estimation that stored
// it found: marks in estimates.at_zero the elements of each column of a
// random effect's factor (estimates.parvec, as the conversion of the point
// left it) whose pivot is that of a row at zero (pivot_limit.h). Their
// values stand as stored.
void mark_stored_rows_at_zero();

}  // namespace tarsil
