// Simulated test-day records for the random-regression cases: animals whose
// two regression coefficients on Legendre polynomials of the day (order 2)
// are inherited along a pedigree, four records each on six days of test.
#pragma once

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "run_tarsil.h"

namespace tarsil::testing {

inline constexpr int kDays[6] = {10, 60, 110, 160, 210, 260};

// The Legendre polynomials of orders 0 and 1 (normalised) of day d, the
// days 10..260 taken to [-1, 1].
inline std::vector<double> legendre(int d) {
  const double x = -1.0 + 2.0 * (d - 10) / 250.0;
  return {std::sqrt(0.5), std::sqrt(1.5) * x};
}

struct TestDaySimulation {
  std::uint64_t seed;
  int animals;        // the first tenth are founders without records
  double slope;       // of the second coefficient on the first (variance 3)
  int herds;          // herd 1 + i % herds of animal i
  bool herd_in_mean;  // the herd number added to the mean of 20
};

// Writes td.ped (sires among the first twentieth of the animals, dams from
// the animals after them, at most half the animals) and td.dat (animal,
// herd, day, record) into dir.
inline void write_test_day_records(const TempDir& dir, const TestDaySimulation& sim) {
  Lcg r{sim.seed};
  std::ostringstream ped, dat;
  dat.precision(10);
  const int n = sim.animals, founders = n / 10, sires = n / 20, dam_pool = n / 2;
  std::vector<double> a0(n + 1, 0.0), a1(n + 1, 0.0);
  for (int i = 1; i <= n; ++i) {
    int s = 0, d = 0;
    if (i > founders) {
      s = 1 + static_cast<int>(r.uniform() * sires);
      d = sires + 1 + static_cast<int>(r.uniform() * (i - (sires + 1) > dam_pool ? dam_pool : i - (sires + 1)));
    }
    ped << i << " " << s << " " << d << "\n";
    const double m0 = std::sqrt(3.0) * r.normal(), m1 = sim.slope * m0 / 3.0 + std::sqrt(0.8) * r.normal();
    const double f = (s > 0 && d > 0) ? std::sqrt(0.5) : 1.0;
    a0[i] = f * m0 + 0.5 * (a0[s] + a0[d]);
    a1[i] = f * m1 + 0.5 * (a1[s] + a1[d]);
    if (i <= founders) continue;
    const int herd = 1 + i % sim.herds;
    for (int t = 0; t < 4; ++t) {
      const int day = kDays[(i + t) % 6];
      const std::vector<double> phi = legendre(day);
      const double y = (sim.herd_in_mean ? 20.0 + herd : 20.0) + phi[0] * a0[i] + phi[1] * a1[i] + 1.5 * r.normal();
      dat << i << " " << herd << " " << day << " " << y << "\n";
    }
  }
  dir.write("td.ped", ped.str());
  dir.write("td.dat", dat.str());
}

}  // namespace tarsil::testing
