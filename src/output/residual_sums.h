// The residual sums of squares line of the run, kept for the estimates
// summary, which writes SumEstimates.out whole after the residuals were
// written (in an estimation run the residuals writer leaves the file to it).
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
