// The units of a covariable that depend on more than the covariable and its
// trait (units/data_scale.h gives the one unit of each): those of a nested
// covariable, one in each level of its nesting effect, those of each
// function of a user's functions, and those of the functions of a random
// regression on powers or on a user's functions.
//
// A nested polynomial takes its deviations from the mean of its level, and
// its unit there is the standard deviation of its values in that level:
// the columns of each level are of order 1 whatever the unit of the values
// and however far apart the levels lie (an offset added within each level
// moves neither). A level of fewer than two values, or of values all
// equal, takes the spread pooled over the levels (its columns are 0 or
// dependent anyway).
#pragma once

#include <cstdint>
#include <functional>

namespace tarsil {

// Whether covariable j of trait t takes its deviations and unit within the
// levels of its nesting effect: a nested polynomial, except in the layout
// of an SNP analysis, which centres every polynomial on its overall mean.
bool within_levels(std::int32_t j, std::int32_t t);

// Sets covmeans.cnest_unit from the counts of the values in each level
// (covmeans.cnest_nrec) and their sums of squares about the level's mean,
// m2(l, j, t) for levels l = 1 .. nlev; says the units in the log.
void set_nested_covariable_units(std::int32_t nlev,
                                 const std::function<double(std::int32_t, std::int32_t, std::int32_t)>& m2);

// The unit of covariable j of trait t in level l of its nesting effect:
// covmeans.cnest_unit where the covariable is nested within levels, that of
// the covariable as a whole (covariable_unit) otherwise.
double unit_in_level(std::int32_t j, std::int32_t t, std::int32_t l);

// The unit of the basis function of row r of covariance matrix k of a
// random regression (phimat.function_unit): that of a power of the control
// variable or of a user's function, 1 for every other basis and row.
double basis_function_unit(std::int32_t k, std::int32_t r);

// The unit of function k of a user's functions (USR) of covariable j of
// trait t (usrfuncs.unit); 1 for any other covariable.
double function_unit(std::int32_t j, std::int32_t t, std::int32_t k);

// The unit of coefficient p of covariable j of trait t in level l: that of
// the trait over the covariable's unit there to the power p; for a user's
// function, that of the trait over the function's unit.
double coefficient_unit_in_level(std::int32_t j, std::int32_t t, std::int32_t p, std::int32_t l);

}  // namespace tarsil
