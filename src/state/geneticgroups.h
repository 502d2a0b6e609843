// State block geneticgroups: genetic groups fitted explicitly.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct GeneticgroupsBlock {
  bool gengroups = false, ggrpeds = false;
  double ggscale = 1000.0;
  std::int32_t nggroups = 0, maxngg1 = 0;
  std::int32_t krndggrp = -1;      // random effect with the genetic-group covariance matrix; -1 none
  std::int32_t gkrand = -1;        // random effect to which the groups belong; -1 none
  std::string rr_ggroups = "XXXXX";  // name (20 characters) of the effect carrying the groups
  // (group, running number): proportions read from the pedigree file, -1
  // for an animal without a record; jvecgg: scaled values of one record.
  bool ggadjac = false;     // the equations have their order (after a pattern pass or the ordering): appended group equations are renumbered
  std::int32_t gganim = 0;  // level of the animal of the subject being recoded
  base::Mat<double> gprops_all{"gprops_all"};
  base::Vec<std::int32_t> jvecgg{"jvecgg"};
  // Single-step runs: the first and last genetic-group equation before and
  // after the single-step numbering, and their number (0 without groups).
  std::int32_t nghg1 = 0, nghg2 = 0, kghg1 = 0, kghg2 = 0, kkgrps = 0;
  base::Mat<double> ghg{"ghg"};  // (kghg1..kghg2, kghg1..kghg2) group block, upper triangle
  // Groups whose variance makes them act as fixed effects and whose
  // proportions the fixed effects absorb in part (they sum to a combination
  // of fixed levels, as those of every unknown parent sum to the mean):
  // per combination absorbed, the group equation left out of the equations
  // (row 1 .. nggroups x order of fit of the groups' block, rn_start of the
  // groups' effect before it; the equation is in mmequations.ieqzero too)
  // and the combination itself, a column of absorbed_k over those rows, 1
  // on its own row, 0 on the other rows left out. None: not allocated.
  base::Vec<std::int32_t> absorbed_rows{"absorbed_rows"};
  base::Mat<double> absorbed_k{"absorbed_k"};
};
inline GeneticgroupsBlock geneticgroups;

}  // namespace tarsil
