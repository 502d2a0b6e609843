// State block usrfuncs: user-defined basis functions of covariables of type
// "USR", read from the user basis files once per run.
#pragma once

#include <cstdint>

#include "base/array.h"
#include "base/array3.h"

namespace tarsil {

struct UsrfuncsBlock {
  std::int32_t nusrf = 0;                  // user functions (distinct names of type "USR")
  base::Vec<std::int32_t> usrf{"usrf"};    // per distinct name: its user function
  base::Mat<std::int32_t> usrfno{"usrfno"};  // (covariable, trait): its user function
  base::Vec<std::int32_t> usrfreg{"usrfreg"};  // per user function: basis functions
  base::Arr3<double> usrfmat{"usrfmat"};   // (function, row, user function): value
};
inline UsrfuncsBlock usrfuncs;

}  // namespace tarsil
