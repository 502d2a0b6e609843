// Ninety records of three herds over ages 1..10 that follow a curve with a
// bend in it (a quadratic plus a sine), for the tests of curves fitted to
// age.
#pragma once

#include <cmath>
#include <vector>

#include "lcg.h"

namespace tarsil::testing {

struct HerdAgeRecord {
  int herd, age;
  double y;
};

inline std::vector<HerdAgeRecord> herd_age_records() {
  Lcg r{1618033};
  std::vector<HerdAgeRecord> recs;
  for (int i = 1; i <= 90; ++i) {
    const int herd = 1 + i % 3, age = 1 + (i * 7) % 10;
    const double curve = 0.25 * (age - 5.5) * (age - 5.5) + std::sin(age);
    recs.push_back({herd, age, 10.0 + herd + curve + r.normal()});
  }
  return recs;
}

}  // namespace tarsil::testing
