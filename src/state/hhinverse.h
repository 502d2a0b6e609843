// State block hhinverse: construction of the single-step H-inverse (fields used so far).
#pragma once

namespace tarsil {

struct hhinverse_block {
  double hlambda = -9.0;   // lambda of the H-inverse; -9: no value given
  bool hlamb_set = false;  // a lambda was given
};

inline hhinverse_block hhinverse;

}  // namespace tarsil
