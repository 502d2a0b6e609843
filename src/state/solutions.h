// State block solutions: what is known of the solutions of the equations.
#pragma once

#include "base/array.h"

namespace tarsil {

struct SolutionsBlock {
  // Per row of the least-squares pass (the means' rows 0, -1, ... below the
  // covariables, then covariables and fixed effects): the equation is set
  // to zero (listed by the model, or found dependent).
  base::Vec<bool> setzero{"setzero"};
};
inline SolutionsBlock solutions;

}  // namespace tarsil
