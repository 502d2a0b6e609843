// The unit of each trait for a whole run, from one place that every mode
// reads the same way: the records, where the run reads them (set_data_scale,
// units/data_scale.h); in a run that reads none (--best, --sample,
// --samplecov), the units the estimation that wrote the point took from its
// records, which BestPoint keeps on its line 1 after the identity of the
// analysis ("units" and one number per trait, in the order of the traits).
// A file of an earlier version keeps no units: they are then taken from the
// point itself, from the variances that the estimation estimated (never
// from one held at its value, such as the huge variance that makes genetic
// groups fixed effects), and a row at zero gives the unit of its trait
// exactly, since the estimation stored it at a known fraction of the
// square of that unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/array.h"

namespace tarsil {

// The word before the units on line 1 of BestPoint.
inline constexpr std::string_view units_word = "units";

// The words that follow the identity on line 1: two blanks, the word and
// each trait's unit (numbers.trait_scale) to the last bit.
std::string stored_units_text();

// The units of items (the texts after the word), one per trait of an
// analysis of nq traits: each a number above 0. What is wrong with them,
// for a refusal of the line, in fault when they are not.
std::optional<std::vector<double>> units_of_items(const std::vector<std::string_view>& items, std::int32_t nq,
                                                  std::string& fault);

// Whether random effect k stays out of the phenotypic covariances: the
// random part of a penalised spline, and the effect of genetic groups
// fitted explicitly (GENGROUPS), which stand for the means of the base
// populations, not for a variance of the records.
bool out_of_phenotype(std::int32_t k);

// Whether value e (1 .. stored_matrix_size(k)) of matrix k, in the layout
// of model.cov and BestPoint, is held at its value in this run: every
// element of a matrix held in the parameter file (FIXVAR), a held variance
// of a diagonal one, a residual element held at zero.
bool stored_element_held(std::int32_t k, std::int32_t e);

// How the rows at zero of a point are told (the pivot below which a row of
// a factor is at zero, and the pivot the estimation stores such a row at,
// both over the square of the row's unit).
struct ZeroRowRule {
  double threshold = 0.0;
  double pivot = 0.0;
};

// The rows of the random effects' matrices of covs (the user's units,
// laid out as model.cov) under the units of the traits given (from the
// first trait) whose pivot, largest remaining variance first and over the
// square of the row's unit, lies below threshold: a row at zero of a point
// an estimation stored. Matrices held at their values, outside the
// phenotype or fitted at reduced rank have none.
struct ZeroRow {
  std::int32_t matrix = 0, row = 0;
  double pivot = 0.0;
};
std::vector<ZeroRow> rows_at_zero(const base::Mat<double>& covs, const std::vector<double>& units, double threshold);

// The units of the traits of a point without stored units (covs in the
// user's units, laid out as model.cov): the square root of each trait's
// variance summed over the matrices that enter the phenotype, each element
// held at its value left out (1 for a trait without a positive sum); then,
// for a row of a random effect's matrix whose pivot (largest remaining
// variance first, in those units) is a row at zero, its trait's unit that
// puts the pivot at rows.pivot (the smallest such for a trait of several).
std::vector<double> units_of_point(const base::Mat<double>& covs, const ZeroRowRule& rows);

}  // namespace tarsil
