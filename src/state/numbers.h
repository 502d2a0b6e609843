// State block numbers: problem dimensions, their maxima and the run-wide
// tolerances (fields used so far).
#pragma once

#include <cstdint>

namespace tarsil {

struct numbers_block {
  std::int32_t ibig = 2147483647;  // largest 4-byte integer; bound for counts and sizes
  double zero = 1e-8;              // operational zero
  double small = 1e-4;             // small value
  double psmall = 1e-3;            // smallest pivot accepted
  double xlsmall = 0;              // 0.5 ln(psmall)
  double eigzer = 1e-6;            // operational zero for eigenvalues
  double fudge_factor = 1e-8;      // constant added to the diagonals of the equations on request
  std::int32_t isweet = 0;         // variant of the alternative solver set-up
  std::int32_t newczhz = 0;        // capacity of the equation store chosen by the user; -1 ask
  std::int32_t krand = 0;          // number of random effects
  std::int32_t nq = 0;             // number of traits
  std::int32_t mobs = 0;           // largest number of records of one subject
  std::int32_t mobx = 0;           // the same, capped at 399 by the first data scan
};

inline numbers_block numbers;

}  // namespace tarsil
