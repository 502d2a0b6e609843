// State block px_lnklst: second linked-list store of the equations (fields used so far).
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct PxLnklstBlock {
  bool dense_mme2 = false;        // the second linked-list matrix is held dense
  std::int32_t npxlnk = 200000;   // capacity of the second linked list
  std::int32_t mzhz = 0;          // capacity of the lists of the whole equations (set_mzhz)
  // The data part of the full-rank model of a reduced-rank analysis: its
  // diagonal (1..nsrow2) and the elements below it in compressed rows
  // (row r at jfirst(r) .. jfirst(r+1) - 1, columns jvcol ascending).
  base::Vec<double> zdia{"zdia"};
  base::Vec<double> zhz{"zhz"};
  base::Vec<std::int32_t> jfirst{"jfirst"};
  base::Vec<std::int32_t> jvcol{"jvcol"};
  std::int32_t iplace = 0;  // the place found (or where the search stopped) by the last look-up
  // Links of the row lists while the pattern is found (released after the
  // compression), the right-hand side of the full-rank model, and the
  // number of positions in use.
  base::Vec<std::int32_t> jnext{"jnext"};
  base::Vec<double> zrhs{"zrhs"};
  std::int32_t nrczhz = 0;
  // The iterative solution: the position of the element last located.
  std::int64_t ij8 = 0;
};

inline PxLnklstBlock px_lnklst;

}  // namespace tarsil
