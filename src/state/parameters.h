// State block parameters: the parameter-file symbols (fields used so far).
#pragma once

namespace tarsil {

struct parameters_block {
  char cmtsymbol = '#';  // comment symbol of the parameter file
};

inline parameters_block parameters;

}  // namespace tarsil
