// Problem dimensions, their maxima and run-wide tolerances.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct NumbersBlock {
  // The largest 4-byte integer: the bound for counts and sizes held in
  // 4-byte integers, and a large sentinel value. Set at start-up.
  std::int32_t ibig = 0;
  // The model's counts, set by the parameter-file reader.
  std::int32_t nq = 0;        // number of traits
  std::int32_t krand = 0;     // random-effect covariance matrices
  std::int32_t mrand = 0;     // room for random-effect covariance matrices
  std::int32_t mmeta = 0;     // distinct random-regression control variables
  std::int32_t mcov = 0;      // covariables of the model as a whole
  std::int32_t nq_repeats = 0;
  std::int32_t nq_single = 0;
  // Per trait (1..nq), created by the analysis line.
  base::Vec<std::int32_t> nrand{"nrand"}, nfix{"nfix"}, ncov{"ncov"}, next{"next"},
      neff{"neff"}, nfr{"nfr"}, n2fr{"n2fr"}, nsemip{"nsemip"}, nmeta{"nmeta"};
  double zero = 1.0e-8;    // operational zero
  double eigzer = 1.0e-6;  // eigenvalue tolerance
};

inline NumbersBlock numbers;

}  // namespace tarsil
