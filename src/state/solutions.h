// State block solutions: what is known of the solutions of the equations.
#pragma once

#include "base/array.h"

namespace tarsil {

struct SolutionsBlock {
  // Per row of the least-squares pass (the means' rows 0, -1, ... below the
  // covariables, then covariables and fixed effects): the equation is set
  // to zero (listed by the model, or found dependent).
  base::Vec<bool> setzero{"setzero"};

  // Solutions by equation number in the order of the factor (0..nsrow;
  // entry 0 stays 0 for the equations left out of the factor), and their
  // copy at the best point.
  base::Vec<double> solns{"solns"};
  base::Vec<double> solsave{"solsave"};
  // Prediction error variances of the solutions (1..nsrow), and whether
  // they are being collected.
  base::Vec<double> solerrs{"solerrs"};
  bool solserrors = false;
  // Right-hand-side vector (1..nsrow).
  base::Vec<double> rhs{"rhs"};
  // Prediction error variance of a transformed solution being written.
  double serrpc = 0;
  // Solutions of one random effect by coefficient and level (outlier
  // statistics).
  base::Mat<double> uv{"uv"};
};
inline SolutionsBlock solutions;

}  // namespace tarsil
