// Construction of the single-step H-inverse.
#pragma once

namespace tarsil {

struct HhinverseBlock {
  // Metafounder correction factor k: varu_related = varu_unrelated / k.
  double meta_scale = 1.0;
};

inline HhinverseBlock hhinverse;

}  // namespace tarsil
