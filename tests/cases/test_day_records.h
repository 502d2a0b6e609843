// Simulated test-day records for the random-regression cases: animals whose
// two regression coefficients on Legendre polynomials of the day (order 2)
// are inherited along a pedigree, four records each on six days of test;
// optionally a second trait derived from the first.
#pragma once

#include <cmath>
#include <cstddef>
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

struct TestDayRecord {
  int animal, herd, day;
  double y;
};

struct TestDays {
  std::string ped;                     // "animal sire dam" lines
  std::vector<TestDayRecord> records;  // animal by animal
};

// The pedigree (sires among the first twentieth of the animals, dams from
// the animals after them, at most half the animals) and the records.
inline TestDays simulate_test_days(const TestDaySimulation& sim) {
  Lcg r{sim.seed};
  TestDays t;
  std::ostringstream ped;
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
    for (int k = 0; k < 4; ++k) {
      const int day = kDays[(i + k) % 6];
      const std::vector<double> phi = legendre(day);
      const double y = (sim.herd_in_mean ? 20.0 + herd : 20.0) + phi[0] * a0[i] + phi[1] * a1[i] + 1.5 * r.normal();
      t.records.push_back({i, herd, day, y});
    }
  }
  t.ped = ped.str();
  return t;
}

// Writes td.ped and td.dat (animal, herd, day, record) into dir.
inline void write_test_day_records(const TempDir& dir, const TestDaySimulation& sim) {
  const TestDays t = simulate_test_days(sim);
  std::ostringstream dat;
  dat.precision(10);
  for (const TestDayRecord& x : t.records) dat << x.animal << " " << x.herd << " " << x.day << " " << x.y << "\n";
  dir.write("td.ped", t.ped);
  dir.write("td.dat", dat.str());
}

// A second trait on the days of the first: factor times the first trait's
// record plus noise of standard deviation sd, missing in a share of the
// records, drawn from a generator of its own.
struct SecondTrait {
  std::uint64_t seed;
  double factor, sd, missing;
};

// Writes td.ped and td.dat with one trait value a line (trait, animal, the
// animal again for a permanent environmental effect, herd, day, record),
// each animal's records of trait 1 before those of trait 2.
inline void write_two_trait_test_days(const TempDir& dir, const TestDaySimulation& sim, const SecondTrait& second) {
  const TestDays t = simulate_test_days(sim);
  Lcg r{second.seed};
  std::ostringstream dat;
  dat.precision(10);
  for (std::size_t from = 0; from < t.records.size();) {
    std::size_t to = from;
    while (to < t.records.size() && t.records[to].animal == t.records[from].animal) ++to;
    std::ostringstream trait2;
    trait2.precision(10);
    for (std::size_t k = from; k < to; ++k) {
      const TestDayRecord& x = t.records[k];
      dat << "1 " << x.animal << " " << x.animal << " " << x.herd << " " << x.day << " " << x.y << "\n";
      const double y2 = second.factor * x.y + second.sd * r.normal();
      if (r.uniform() >= second.missing)
        trait2 << "2 " << x.animal << " " << x.animal << " " << x.herd << " " << x.day << " " << y2 << "\n";
    }
    dat << trait2.str();
    from = to;
  }
  dir.write("td.ped", t.ped);
  dir.write("td.dat", dat.str());
}

}  // namespace tarsil::testing
