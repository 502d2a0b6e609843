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
  std::int32_t krndggrp = -1, gkrand = -1;
  std::string rr_ggroups = "XXXXX";
  // (group, running number): proportions read from the pedigree file, -1
  // for an animal without a record; jvecgg: scaled values of one record.
  base::Mat<double> gprops_all{"gprops_all"};
  base::Vec<std::int32_t> jvecgg{"jvecgg"};
};
inline GeneticgroupsBlock geneticgroups;

}  // namespace tarsil
