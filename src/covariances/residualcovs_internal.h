// Internal routines of rinverse, shared by its files. They work on the
// host's arguments and work arrays, which one call of rinverse owns.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil::residualcovs {

struct Host {
  base::Vec<double>& xvec;
  std::int32_t iopt = 0;
  bool& invalid;
  std::int32_t mq = 0;  // order of the residual matrix (the number of traits)
  base::Mat<double> qmat{"qmat"}, vv{"vv"};
  // Half storage of the residual matrix of one trait combination, sized for
  // the largest combination whose inverse is kept.
  base::Vec<double> work{"work"};
};

// Residual and PEQ matrices and the inverses per trait combination
// (analysis types 1 and 2).
void rinv_muv(Host& h);

// Derivative matrices of every residual parameter and their products per
// trait combination (analysis types 1 and 2).
void rdr_matrices(Host& h);

// The residual matrix of every step of a random-regression analysis, with
// its derivatives on request.
void rinv_ranreg(Host& h);

// The variances of the residual matrix (of residual step step) are
// positive; a variance of 0 or below makes the point invalid, and stops
// the run when it is held at that value (it can never become valid).
bool variances_usable(const base::Mat<double>& sige, std::int32_t mq, std::int32_t step);

// Stops the run: the residual parameters can never give a valid point.
[[noreturn]] void stop_no_valid_point(const std::string& line1, const std::string& line2);

}  // namespace tarsil::residualcovs
