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
};
inline UsrdefcovsBlock usrdefcovs;

}  // namespace tarsil
