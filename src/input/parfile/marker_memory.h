// The memory of a marker-effects run (--snpb), checked as soon as the
// model block gives the order of fit of its marker effect, before any store
// of the order squared of the markers is taken.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {

// What a marker-effects run holds for a marker effect of q coefficients
// (markers times traits) in a model of mrand random effects (the matrices
// other than the residual), the marker effect's matrix the largest: the
// dense equations, at least q rows (8 q^2 bytes), and the stores of the
// order squared of the covariance matrices, in units of 8 q^2 bytes: the
// starting values of every matrix (1/2 x (mrand + 1)), the matrices of the
// random effects (mrand) and the parameter number of each element of every
// matrix (4 bytes: 1/2 x (mrand + 1) x the residual classes); at the
// inverses of the matrices, a working matrix, the matrix converted, the
// inverse and two half-stored copies (3.5 more), or at the build of the
// equations the block of one record (1), or at the solution files two
// working matrices and a half-stored one (2.5). An upper bound: the
// starting values of a diagonal matrix take little of their store.
struct MarkerStores {
  std::uint64_t equations = 0;    // the dense equations
  std::uint64_t covariances = 0;  // the stores of the order squared at the peak
  std::uint64_t total() const { return equations + covariances; }
};
MarkerStores marker_stores(std::int64_t q, std::int64_t mrand, std::int64_t residual_classes);

// In a run of --snpb: the line that says what the run holds for the
// random effect of the largest order of fit (q coefficients, the marker
// effect, named with its RAN line by where), and the memory refusal (status
// 2, base/memory.h) when that does not fit beside what the run holds.
void check_marker_memory(std::int64_t q, std::int64_t mrand, const std::string& effect, const std::string& where);

}  // namespace tarsil
