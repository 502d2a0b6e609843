// Internal routines of g_inverse, shared by its files.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil::randomcovs {

// The arguments and work arrays of one call of g_inverse.
struct Inverse {
  base::Vec<double>& xvec;
  std::int32_t ideriv = 0;
  std::int32_t& currnd;
  bool& invalid;
  base::Vec<double> weig{"WEIG"}, zighalf{"ZIGHALF"};
  base::Mat<double> zig{"ZIG"}, convmat{"CONVMAT"};
};

// Inverses and log determinants of every random effect.
void ginv_muv(Inverse& g);

// Derivative matrices of the nfit x nfit covariance matrix of random effect
// irand with respect to each of its parameters, numbered on from lastpar
// (advanced past them). qmat: what the conversion returned (a factor under
// "Variance"/"Cholesky", the matrix otherwise); sig: its (generalised)
// inverse, replaced here when lfactor (the factor form). False: a product
// was not a number.
bool td_matrix_muv(Inverse& g, std::int32_t irand, std::int32_t& lastpar, std::int32_t nfit,
                   std::int32_t nrank, const base::Mat<double>& qmat, base::Mat<double>& sig,
                   bool lfactor);

}  // namespace tarsil::randomcovs
