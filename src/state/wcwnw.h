// State block wcwnw: the work arrays of the residual step of the EM
// algorithm, in which the terms W C^-1 W' of a subject are formed (b: the
// largest number of design entries of a subject's record; mobs the largest
// number of records of a subject).
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct WcwnwBlock {
  base::Vec<std::int32_t> nn{"nn"};      // (1..mobs) design entries of each record
  base::Mat<std::int32_t> iadd{"iadd"};  // (1..b, 1..mobs) equation of each entry
  base::Mat<std::int32_t> jadd{"jadd"};  // (1..b, 1..mobs) its local number
  base::Mat<bool> unity{"unity"};        // (1..b, 1..mobs) the entry's value is exactly 1
  base::Mat<double> row{"row"};          // (1..b, 1..mobs) the entry's value
  base::Vec<double> wc{"wc"};            // (1..nsrow) C^-1 times a record's design row
  base::Vec<std::int32_t> mmall{"mmall"};  // (1..nsrow) local number of an equation of the subject
  base::Vec<std::int32_t> iiall{"iiall"};  // (1..nsrow) equation of each local number
  base::Vec<bool> llall{"llall"};          // (1..nsrow) equation occurs in the subject
  base::Vec<double> cc{"cc"};              // (1..b(b+1)/2) local block of C^-1, upper triangle by rows
  base::Vec<bool> llcc{"llcc"};            // presence flag of each element of cc
  base::Mat<double> wcw{"wcw"};            // (1..mobs, 1..mobs) the subject's matrix
};

inline WcwnwBlock wcwnw;

}  // namespace tarsil
