// State block usrfuncs: user-defined basis functions of covariables of type
// "USR", read from the user basis files once per run.
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"
#include "base/array3.h"

namespace tarsil {

struct UsrfuncsBlock {
  std::int32_t nusrf = 0;                  // user functions (distinct names of type "USR")
  base::Vec<std::int32_t> usrf{"usrf"};    // per distinct name: its user function
  base::Mat<std::int32_t> usrfno{"usrfno"};  // (covariable, trait): its user function
  base::Vec<std::int32_t> usrfreg{"usrfreg"};  // per user function: basis functions
  base::Arr3<double> usrfmat{"usrfmat"};   // (function, row, user function): value
  // Per user function (values[f - 1]): the distinct values of its
  // covariable over all its occurrences as the data give them, ascending,
  // row r of the file being that of values[f - 1][r - 1].
  std::vector<std::vector<double>> values;
  // (function, user function): the unit of each function, the root of the
  // mean of its squares over the records (units/data_scale.h): the analysis
  // takes the function over it, so that its column is of order 1 whatever
  // the unit of the file; 1 for a function that is 0 at every record.
  base::Mat<double> unit{"usrf unit"};
};
inline UsrfuncsBlock usrfuncs;

}  // namespace tarsil
