// Heights (feet) of 14 seed lots at six ages (years), lot by lot: the
// records of the growth-curve cases, and the frame of their random
// regression of the lots on age.
#pragma once

#include <string>

#include "reference/reference_model.h"

namespace tarsil::testing::seed_lots {

inline constexpr double ages[6] = {3, 5, 10, 15, 20, 25};
inline constexpr double heights[84] = {
    3.24, 9.12,  26.28, 40.03, 52.14, 60.86, 6.04, 11.78, 28.05, 42.70, 53.65, 62.60, 3.72, 9.32,  25.86, 37.54, 47.77,
    54.77, 4.05, 11.35, 28.12, 41.75, 51.93, 60.91, 4.47, 10.02, 26.74, 39.37, 50.56, 60.32, 3.12, 7.85,  26.11, 40.01,
    49.21, 59.16, 5.77, 11.03, 26.88, 40.71, 51.10, 59.54, 6.37, 11.42, 29.98, 42.49, 53.82, 62.37, 4.46, 8.16,  25.36,
    39.03, 50.40, 58.35, 5.20, 9.72,  25.08, 37.72, 47.18, 53.82, 5.22, 10.56, 27.98, 41.27, 51.30, 62.06, 4.12, 10.85,
    29.25, 41.03, 53.32, 63.17, 0.47, 6.27,  24.77, 38.99, 50.71, 61.14, 4.64, 9.73,  26.13, 39.95, 50.99, 58.40};

// The lots' random regressions on age (columns lot, age, one, ht; ht
// missing at -99), titled, with no records, effects or matrices yet.
inline reference::Description lots_on_age(const std::string& title) {
  reference::Description d;
  d.title = title;
  d.random_regression = true;
  d.control = "age";
  d.columns = {{"lot", 14}, {"age", 0}, {"one", 0}, {"ht", 0}};
  d.trait_columns = {"ht"};
  d.missing = {-99};
  return d;
}

}  // namespace tarsil::testing::seed_lots
