// The first row linked list: one sparse symmetric matrix at a time,
// assembled row by row while its pattern is found.
//
// While a matrix is built, row r is a chain of slots starting at ifirst(r)
// and following inext, in ascending column order; slots are handed out
// 1, 2, 3, ... as elements are created. After compression ifirst holds row
// pointers and inext is scratch.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct LinkedListBlock {
  base::Vec<std::int32_t> ifirst{"ifirst"};  // row heads, later row pointers
  base::Vec<std::int32_t> inext{"inext"};    // next slot of the same row
  base::Vec<std::int32_t> ivcol{"ivcol"};    // column of each slot
  base::Vec<double> zhz{"zhz"};              // value of each slot (lists with values)
  base::Vec<double> dia{"dia"};              // diagonal kept by the least-squares pass
  std::int32_t nrczhz = 0;                   // slots in use
  std::int32_t lmx1st = 0;                   // number of row heads
  std::int32_t lmxcol = 0;                   // capacity in slots
  std::int32_t lnkint = 500000;              // interval of the progress lines
  std::string lnktxt = "LNKZHZ";             // label of the matrix being built (6 characters)
};

inline LinkedListBlock linked_list;

}  // namespace tarsil
