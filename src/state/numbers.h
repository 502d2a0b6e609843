// Problem dimensions, their maxima and run-wide tolerances.
#pragma once

#include <cstdint>

namespace tarsil {

struct NumbersBlock {
  // The largest 4-byte integer: the bound for counts and sizes held in
  // 4-byte integers, and a large sentinel value. Set at start-up.
  std::int32_t ibig = 0;
};

inline NumbersBlock numbers;

}  // namespace tarsil
