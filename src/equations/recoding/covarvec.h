// Covariable part of a record: values and equation numbers of the
// regression coefficients, and the level of a covariable's nesting effect.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Fills column kobs of datavecs.xcov / datavecs.icov for a record of trait
// iq whose values are dvec(1..ndvec).
void accum_covarvec(std::int32_t iq, std::int32_t kobs, std::int32_t ndvec,
                    const base::Vec<double>& dvec);

// The same for a run of the SNP analysis: the SNP covariables (polynomials
// about their overall means, even when nested) come first, then the others.
void accum_covarsnp(std::int32_t iq, std::int32_t kobs, std::int32_t ndvec,
                    const base::Vec<double>& dvec);

// The value x of polynomial covariable j of trait iq in standard units, in
// level level of its nesting effect (any level where it is not nested):
// its deviation from the mean (of the level, where the covariable is
// nested within levels) over its unit (there).
double standardised_value(std::int32_t j, std::int32_t iq, double x, std::int32_t level);

// Level of the nesting effect of covariable j of trait iq in the record:
// jcol its column, ie its effect (k fixed effect k, -k extra effect k, 0
// none), level its level number (0 when ie is 0).
void get_nest_codes(const base::Vec<double>& dvec, std::int32_t ndvec, std::int32_t j,
                    std::int32_t iq, std::int32_t& jcol, std::int32_t& ie, std::int32_t& level);

// The last equation before the record's block of covariable jcov of trait iq.
std::int32_t get_mmcov(std::int32_t jcov, std::int32_t iq, std::int32_t ndvec,
                       const base::Vec<double>& dvec);

// A value of a code column as a 4-byte code, nearest integer with halves
// away from zero; a value beyond the 4-byte range gives the smallest integer.
std::int32_t nint_code(double x);
// A value of an effect's code column as the first scan of the data takes it
// into the effect's level list: truncated toward zero (the scan warns about
// values that are not whole numbers); beyond the 4-byte range the smallest
// integer. Level lookups use the same rule, so every code is found.
std::int32_t scan_code(double x);

}  // namespace tarsil
