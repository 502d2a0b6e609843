// State block usrdefcovs: additional functions of covariance components.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct UsrdefcovsBlock {
  std::int32_t naddsigs = 0, naddgps = 0;
  base::Vec<std::string> addcovname{40, "addcovname"};
  base::Mat<std::int32_t> icovadd{0, 33, 1, 40, "icovadd"};
  base::Mat<double> fcovadd{33, 40, "fcovadd"};
  base::Vec<std::string> addgpname{120, "addgpname"};
  base::Mat<std::int32_t> igpadd{4, 120, "igpadd"};
  // Where each function stands in the parameter file ("line 26 of
  // "m.par""), for the refusal of a component number outside the model.
  base::Vec<std::string> addcovplace{40, "addcovplace"};
  base::Vec<std::string> addgpplace{120, "addgpplace"};
};
inline UsrdefcovsBlock usrdefcovs;

}  // namespace tarsil
