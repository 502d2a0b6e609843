// The records of a case of the dense reference weighted on their residuals
// (WEIGHT w RESIDUAL: the residual variance of a record w times the
// model's) or on their design, w 0.5, 1 and 2.5 in turn over the data
// lines: not a function of any class a model here takes, so the weights
// are not absorbed into a residual or fixed effect of their own.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "reference/reference_model.h"

namespace tarsil::testing {

inline reference::Description with_residual_weights(reference::Description d) {
  d.columns.push_back({"w", 0});
  d.weight = "w";
  for (std::size_t k = 0; k < d.lines.size(); ++k)
    d.lines[k].values.push_back(k % 3 == 0 ? 0.5 : k % 3 == 1 ? 1.0 : 2.5);
  return d;
}

// The same records weighted on the design (WEIGHT w DESIGN: a record's
// rows of X and Z, a random regression's basis values too, w times the
// unweighted ones, the record taken raw), each record w times its own
// value so that the model of the weighted design fits them, w 0.5, 1 and
// 2.5 in turn over the data lines; trait is the record's column.
inline reference::Description with_design_weights(reference::Description d, const std::string& trait) {
  const int y = d.column(trait);
  d = with_residual_weights(std::move(d));
  d.weight_on_design = true;
  for (std::size_t k = 0; k < d.lines.size(); ++k)
    d.lines[k].values[static_cast<std::size_t>(y)] *= d.lines[k].values.back();
  return d;
}

}  // namespace tarsil::testing
