// State block geneticgroups: genetic groups fitted explicitly.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

struct GeneticgroupsBlock {
  bool gengroups = false, ggrpeds = false;
  double ggscale = 1000.0;
  std::int32_t nggroups = 0, maxngg1 = 0;
  std::int32_t krndggrp = -1, gkrand = -1;
  std::string rr_ggroups = "XXXXX";
};
inline GeneticgroupsBlock geneticgroups;

}  // namespace tarsil
