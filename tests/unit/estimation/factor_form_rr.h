// A random regression whose equations carry the animal's matrix by its
// factor at full order, as a continuation from a point with rows at zero
// sets them up: one trait on Legendre polynomials of order 3 of days, or
// two traits recorded on one day, order 2 each, on the animals of the
// likelihood fixture; its parameter file and data in a unit of the
// records, its records for the dense model built in a test, and the team
// of threads that forms the subjects in the data passes.
#pragma once

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <omp.h>

#include "average_info_dense.h"
#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "estimation/information/average_info_internal.h"
#include "likelihood_fixture.h"
#include "state/estimates.h"
#include "state/options.h"

namespace tarsil::testing::factor_rr {

inline int day_of(int id, int t) { return 10 + 20 * ((id + t) % 5); }

// Record t (from 0) of animal a: one trait's on day_of(a.id, t); of two
// traits, trait t + 1's, both on day_of(a.id, 0).
inline double record_of(const Animal& a, int t, int traits) {
  if (traits == 2 && t == 1) return a.y[2] + 0.001 * a.id;
  return a.y[0] + 0.3 * t + 0.2 * std::cos(a.id * t) - 0.1 * t * t;
}
inline int records_of(int traits) { return traits == 1 ? 3 : 2; }
inline int day_of_record(int id, int t, int traits) { return day_of(id, traits == 1 ? t : 0); }
inline int order_of(int traits) { return traits == 1 ? 3 : 2; }

// The records of every animal with data on days of 10 .. 90: one trait
// three records, each on a line; two traits one line of both. unit: the
// factor of the records.
inline std::string data(double unit, int traits) {
  std::ostringstream s;
  s.precision(17);
  for (const Animal& a : animals(false)) {
    if (a.id < 13) continue;
    if (traits == 1)
      for (int t = 0; t < 3; ++t) s << a.id << " " << a.herd << " " << day_of(a.id, t) << " " << unit * record_of(a, t, 1) << "\n";
    else
      s << a.id << " " << a.herd << " " << day_of(a.id, 0) << " " << unit * record_of(a, 0, 2) << " "
        << unit * record_of(a, 1, 2) << "\n";
  }
  return s.str();
}

inline std::string par(double unit, int traits) {
  std::ostringstream s;
  s.precision(17);
  const double u2 = unit * unit;
  if (traits == 1)
    s << "DATA d.dat\nanimal\nherd 3\ndim 300\ny\nEND\nPEDS p.ped\nANALYSIS RR PC\nMODEL\nFIX herd\n"
         "RAN animal(3,LEG) NRM\nRRC dim\nTR y\nEND\nVAR animal 3 3\n"
      << 0.6 * u2 << " " << 0.1 * u2 << " 0.0\n" << 0.3 * u2 << " 0.0\n" << 0.2 * u2 << "\nVAR residual 1 HOM\n"
      << 0.4 * u2 << "\n";
  else
    s << "DATA d.dat\nanimal\nherd 3\ndim 300\ny1\ny2\nEND\nPEDS p.ped\nANALYSIS MRR PC 2\nMODEL EQ\nFIX herd\n"
         "RAN animal(2,LEG) NRM\nRRC dim\nTR y1 1\nTR y2 2\nEND\nVAR animal 4 4\n"
      << 0.6 * u2 << " " << 0.1 * u2 << " " << 0.1 * u2 << " 0.0\n" << 0.3 * u2 << " 0.0 0.0\n" << 0.5 * u2 << " "
      << 0.1 * u2 << "\n" << 0.2 * u2 << "\nVAR residual 2 HOM\n" << 0.4 * u2 << " " << 0.1 * u2 << "\n" << 0.5 * u2
      << "\n";
  return s.str();
}

// The normalised Legendre polynomials of orders 0 .. order - 1 at day d of
// the range 10 .. 90.
inline std::vector<double> legendre(int d, int order) {
  const double x = -1.0 + 2.0 * (d - 10) / 80.0;
  std::vector<double> p = {std::sqrt(0.5), std::sqrt(1.5) * x, std::sqrt(2.5) * 0.5 * (3.0 * x * x - 1.0)};
  p.resize(static_cast<std::size_t>(order));
  return p;
}

// The records of d (the dense model) with their designs in the program's
// equations, and the animal's effect with its relationship matrix.
inline void dense_records(DenseAi& d, double unit, int traits) {
  const int order = order_of(traits), q = traits * order;
  int s = 0;
  for (const Animal& a : animals(false)) {
    if (a.id < 13) continue;
    ++s;
    const int level = animal_level(1, a.id);
    for (int t = 0; t < records_of(traits); ++t) {
      // The trait of the record, and its coefficients among the level's
      // (those of trait 1, then of trait 2).
      const int trait = traits == 1 ? 1 : t + 1, first = (trait - 1) * order;
      Reference::Record rec;
      rec.y = unit * record_of(a, t, traits);
      rec.design = {{mudmap.fx_start(1, trait) + fixed_level(1, trait, a.herd), 1.0}};
      const std::vector<double> phi = legendre(day_of_record(a.id, t, traits), order);
      for (int k = 1; k <= order; ++k)
        rec.design.push_back({mudmap.rn_start(1) + q * (level - 1) + first + k, phi[static_cast<std::size_t>(k - 1)]});
      if (model.mean(trait)) rec.design.push_back({mmequations.neq_mean(trait), 1.0});
      d.record(rec, s, trait);
    }
  }
  d.effect(1, mudmap.rn_start(1), relationship(pedigree(false), animal_ids(1)));
}

// The data passes by a team from the smallest pass on, in chunks of three
// subjects; one thread again at the end.
struct DataPassTeam {
  std::int64_t info = averinfo::parallel_pass_min;
  std::int64_t assembly = parallel_assembly_min;
  double per_thread = pass_records_per_thread;
  std::int32_t chunk = recoded_chunk_subjects;
  DataPassTeam() {
    averinfo::parallel_pass_min = 0;
    parallel_assembly_min = 0;
    pass_records_per_thread = 0;
    recoded_chunk_subjects = 3;
  }
  ~DataPassTeam() {
    averinfo::parallel_pass_min = info;
    parallel_assembly_min = assembly;
    pass_records_per_thread = per_thread;
    recoded_chunk_subjects = chunk;
    omp_set_num_threads(1);
  }
  DataPassTeam(const DataPassTeam&) = delete;
  DataPassTeam& operator=(const DataPassTeam&) = delete;
};

// A point of the factor by its columns, each over the rows in the factor's
// order of pivots (a column's rows before its own place are not
// parameters, and are 0). Columns left out are held at zero (0 in the
// equations).
struct Point {
  const char* name;
  int traits;
  std::vector<std::vector<double>> columns;
  int at_zero;  // columns held at zero
};

// The likelihood in one thread with the factor form set up: each test
// leaves the options of the factor form and the parameters at zero as it
// found them.
class FactorFormLikelihood : public OneThreadLikelihood {
 protected:
  void TearDown() override {
    options.given_factor_form = false;
    options.principal = false;
    options.principal_not_asked = false;
    estimates.at_zero.deallocate();
    OneThreadLikelihood::TearDown();
  }
};

}  // namespace tarsil::testing::factor_rr
