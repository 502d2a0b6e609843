// The residual sums of squares line of the run, kept so that the estimates
// summary, which rewrites SumEstimates.out after the residuals were written,
// does not lose it.
#pragma once

#include <string>

#include "base/array.h"

namespace tarsil {

struct ResidualSums {
  bool written = false;  // the residuals writer has run
  std::string line;      // " SS residuals" and the values, with its newline
};
inline ResidualSums residual_sums;

// The line "(1x,a,(8g14.6))" of text and the diagonal of ssres.
std::string residual_sums_line(const std::string& text, const base::Mat<double>& ssres);

}  // namespace tarsil
