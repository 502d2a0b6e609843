// A variance of 0 that MACE weights follow, in a run that takes its point
// as it stands.
//
// Under MACE weights of a random effect's matrix (WEIGHT w MACE <effect>)
// a record's residual variance of trait t is the residual's times v_t, the
// effect's variance of trait t, over the record's weight. At v_t = 0 that
// variance is 0 and V has no inverse: the weights have no value there. Nor
// have they a limit towards it that is a point of the model: holding the
// records' residual variances as v_t falls takes the residual's element of
// the trait to infinity. An estimation holds such a variance above 0 (and
// ends unconverged where log L takes it down: end_notes.cpp); a run that
// takes its point as it stands (--like1, --blup, --solvit, --best,
// sampling; the values of the parameter file or of BestPoint) at such a
// point is refused in words, before any equation is built.
//
// (Of a full matrix only the variance itself counts: a row at zero after
// other rows, a pivot of 0, leaves the variance of its trait and the
// weights as they are.)
#pragma once

#include <cstdint>

namespace tarsil {

// Stops the run where row row of matrix irand, given at x (in standard
// units: the variance of the row of a diagonal matrix or of a matrix of
// order 1, or the pivot of such a row), is a variance at zero that the
// MACE weights of this run follow in a run that takes the point as it
// stands: x not above 0, or a zero as BestPoint writes one (within the
// rounding of its printed digits, or at the pivot at which earlier versions
// stored a row at zero). The message names the matrix's values (its VAR
// line or BestPoint), the row and its trait, the WEIGHT line and what to
// give. Returns for every other value.
void refuse_mace_variance_at_zero(std::int32_t irand, std::int32_t row, double x);

}  // namespace tarsil
