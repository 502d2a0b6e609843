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

// The residual of every record of the subject held in datavecs replaces its
// value in datavecs.yvec: the value less the sum of design coefficient times
// solution (solutions.solns, ordered numbering) over the record's
// covariables, fixed and random effects and genetic groups. Needs the
// subject's design vectors (get_dvec_muv).
void calc_residuals();

// The line "(1x,a,(8g14.6))" of text and the diagonal of ssres.
std::string residual_sums_line(const std::string& text, const base::Mat<double>& ssres);

}  // namespace tarsil
