// State block hhinverse: construction of the single-step H-inverse (fields used so far).
#pragma once

namespace tarsil {

struct HhinverseBlock {
  double hlambda = -9.0;   // lambda of the H-inverse; -9: no value given
  bool hlamb_set = false;  // a lambda was given
};

inline HhinverseBlock hhinverse;

}  // namespace tarsil
