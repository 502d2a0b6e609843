// State block mmequations: the sizes of the mixed-model equations, the
// equations of the overall means and the list of fixed-effect equations
// whose solutions are set to zero; and the reader's part (additional
// zero-out levels).
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"
#include "base/team_chunks.h"

namespace tarsil {

struct MmequationsBlock {
  // From the parameter file's ZER block.
  std::int32_t naddzer = 0;
  base::Vec<std::string> addzername{"addzername"};  // 1..499
  base::Mat<std::int32_t> iaddzer{"iaddzer"};       // (1:2, 1..499): code, trait
  // Equation numbering: covariables first, then fixed effects, random
  // effects and one equation per trait with an overall mean.
  std::int32_t neqns = 0;    // number of equations
  std::int32_t neq_cov = 0;  // covariable equations
  std::int32_t neq_fix = 0;  // fixed-effect equations, means not included
  std::int32_t neq_rnd = 0;  // random-effect equations
  base::Vec<std::int32_t> neq_mean{"neq_mean"};  // (trait): equation of its mean; 0 none
  std::int32_t cv_minus = 0;  // equations ahead of the first covariable equation
  bool original = true;       // layout flag: covariable equations come first
  // Equations whose solutions are set to zero: ieqzero(1..nzero), capacity mmfix.
  std::int32_t mmfix = 0;
  std::int32_t nzero = 0;
  base::Vec<std::int32_t> ieqzero{"ieqzero"};
  std::int32_t savenn = 0;  // capacity typed at the last prompt of this run
  std::int32_t nomit = 0;   // rows appended after the full-rank rows (the right-hand side)
  // The work of the data passes over the subjects, by which their teams
  // are chosen (base::team_by_work): the subjects and the elements of
  // their blocks that the last whole pass of the assembly counted.
  base::PassWork pass_work;
};
inline MmequationsBlock mmequations;

}  // namespace tarsil
