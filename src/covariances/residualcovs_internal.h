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
  // The factor of the PEQ matrix (rows in trait order) when it is held by
  // its factor, for its derivatives.
  base::Mat<double> peq_factor{"peq_factor"};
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

// Blocks up to this order are factorised and multiplied with plain loops:
// the library's kernels cost more than they save on them (and start
// threads).
inline constexpr std::int64_t small_order = 48;

// Cholesky factor L of the symmetric matrix in the lower triangle of a
// (order n, leading dimension ld), in place; 0, or the column whose pivot
// was not positive.
int small_cholesky(double* a, std::int64_t n, std::int64_t ld);

// From L (lower triangle of a) the lower triangle of (L L')^-1.
void small_cholesky_inverse(double* a, std::int64_t n, std::int64_t ld);

// Stops the run: the residual parameters can never give a valid point.
[[noreturn]] void stop_no_valid_point(const std::string& line1, const std::string& line2);

}  // namespace tarsil::residualcovs
