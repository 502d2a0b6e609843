// A small linear congruential generator, so that simulated data are fixed
// by the test that draws them.
#pragma once

#include <cstdint>

namespace tarsil::testing {

struct Lcg {
  std::uint64_t x;  // the state; its first value is the seed
  double uniform() {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(x >> 11) / 9007199254740992.0;
  }
  // Near normal: the sum of twelve uniforms less six.
  double normal() {
    double s = 0.0;
    for (int k = 0; k < 12; ++k) s += uniform();
    return s - 6.0;
  }
};

}  // namespace tarsil::testing
