// State block parameters: built-in symbols. (Interim: owned by run control.)
#pragma once

namespace tarsil {

struct parameters_block {
  char cmtsymbol = '#';
  char contsymbol = '+';
  char intactsym = '*';
};
inline parameters_block parameters;

}  // namespace tarsil
