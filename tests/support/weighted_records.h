// The records of a case of the dense reference weighted on their residuals
// (WEIGHT w RESIDUAL: the residual variance of a record w times the
// model's), w 0.5, 1 and 2.5 in turn over the data lines: not a function of
// any class a model here takes, so the weights are not absorbed into a
// residual or fixed effect of their own.
#pragma once

#include <cstddef>

#include "reference/reference_model.h"

namespace tarsil::testing {

inline reference::Description with_residual_weights(reference::Description d) {
  d.columns.push_back({"w", 0});
  d.weight = "w";
  for (std::size_t k = 0; k < d.lines.size(); ++k)
    d.lines[k].values.push_back(k % 3 == 0 ? 0.5 : k % 3 == 1 ? 1.0 : 2.5);
  return d;
}

}  // namespace tarsil::testing
