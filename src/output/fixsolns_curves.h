// The fitted curves of the covariables, Curve_<covariable>[_<trait>].dat,
// beside FixSolutions.out (output/write_fixsolns.h).
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"

namespace tarsil::fixsolns {

// The coefficients of one level of a covariable (of its nesting effect;
// the one level of a covariable that is not nested) in the order of their
// powers or functions: in the user's terms, and as the equations hold
// them (standard units, of the orthogonal polynomials of a covariable's
// powers where it has them).
struct CurveLevel {
  std::vector<double> coefficient, equation;
};

// The points at which a curve is written are the same in every unit and
// at every offset of the covariable: its distinct values (those of the
// level, for a nested one) where there are at most this many, otherwise
// as many points equally spaced from the smallest value to the largest,
// each with the records whose value lies nearest to it. A user's functions
// (USR) are known at the values of their file only: theirs are written at
// every distinct value.
inline constexpr std::int32_t curve_points = 101;

// Writes the curve of covariable c of trait t at the points above: the
// value in the user's unit, the fitted trait value there (the trait's mean,
// or the level's, plus the regression), the number of records and their
// raw trait mean; a nested polynomial level by level of nesting effect e,
// each line after the level's code. One pass over the data file, open on
// unit 51 (records read into dvec, mcol values).
void write_covariable_curve(std::int32_t c, std::int32_t t, std::int32_t e, const std::vector<CurveLevel>& levels,
                            base::Vec<double>& dvec, std::int32_t mcol);

}  // namespace tarsil::fixsolns
