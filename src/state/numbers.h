// Problem dimensions, their maxima and run-wide tolerances.
#pragma once

#include <cstdint>

namespace tarsil {

struct NumbersBlock {
  // The largest 4-byte integer: the bound for counts and sizes held in
  // 4-byte integers, and a large sentinel value. Set at start-up.
  std::int32_t ibig = 0;
  // The operational zero (run option --zero).
  double zero = 1.0e-8;
  // Number of traits.
  std::int32_t nq = 0;
  // Capacity of the equation lists given with --choozhz; below 2: ask.
  std::int32_t newczhz = -1;
};

inline NumbersBlock numbers;

}  // namespace tarsil
