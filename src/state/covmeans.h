// State block covmeans: the distinct values of every covariable in the data,
// as integer codes (nearest integer, halves away from zero), with the count
// and mean of the observed trait values of the records at each code.
#pragma once

#include <cstdint>

#include "base/array.h"
#include "base/array3.h"

namespace tarsil {

struct CovmeansBlock {
  // (covariable, trait): number of distinct codes.
  base::Mat<std::int32_t> cv_nlev{"cv_nlev"};
  // (position, covariable, trait), positions 1..cv_nlev: codes ascending,
  // the count of observed trait values and their mean.
  base::Arr3<std::int32_t> cv_codes{"cv_codes"};
  base::Arr3<std::int32_t> cv_nnc{"cv_nnc"};
  base::Arr3<double> cv_cbar{"cv_cbar"};
  // Nested covariables (level of the nesting effect, covariable, trait).
  base::Arr3<std::int32_t> cnest_nrec{"cnest_nrec"};
  base::Arr3<double> cnest_xbar{"cnest_xbar"}, cnest_xmin{"cnest_xmin"}, cnest_xmax{"cnest_xmax"},
      cnest_ybar{"cnest_ybar"};
  // The unit of a nested covariable in each level (units/data_scale.h):
  // the standard deviation of its values there, that pooled over the
  // levels for a level of fewer than two values or no spread.
  base::Arr3<double> cnest_unit{"cnest_unit"};
};

inline CovmeansBlock covmeans;

}  // namespace tarsil
