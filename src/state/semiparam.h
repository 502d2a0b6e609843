// State block semiparam: covariables fitted as penalised splines, whose
// coefficients are random effects with a covariance matrix of their own.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct SemiparamBlock {
  base::Mat<std::int32_t> cv_nranno{"cv_nranno"};    // (covariable, trait): its covariance matrix; 0 none
  base::Mat<std::int32_t> cv_miss_iq{"cv_miss_iq"};  // 0 when the covariable has such a matrix, else -1
};

inline SemiparamBlock semiparam;

}  // namespace tarsil
