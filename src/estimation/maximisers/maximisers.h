// The maximisers of the log likelihood that the estimation driver runs by
// search type.
#pragma once

#include <cstdint>
#include <functional>

#include "base/array.h"

namespace tarsil {

// One average-information REML phase of at most maxits iterates from
// estimates.parvec; iter counts the iterates across phases, xlike is the
// log L of the start (updated).
void ai_reml(std::int32_t maxits, std::int32_t& iter, double& xlike);

// One (parameter-expanded) EM phase of at most maxits rounds; a round
// gaining less than stopgain in log L ends it.
void em_algorithm(std::int32_t maxits, std::int32_t& iter, double& xlike, double stopgain);

// Powell's conjugate directions from x (n parameters), at most maxits
// rounds (0: its own default); fvalue: -2 log L of the best point found.
// Returns the rounds made.
std::int32_t powell(double& fvalue, base::Vec<double>& x, std::int32_t n, std::int32_t maxits, bool& converged);

// The simplex method from x, at most maximise.simplx_its iterates;
// fvalue: -2 log L of the best vertex. Returns the iterates made.
std::int32_t simplex(double& fvalue, base::Vec<double>& x, std::int32_t n);

namespace simplex_internal {
// Test seam: when set, gives -2 log L at a parameter vector in place of
// the likelihood evaluation.
inline std::function<double(const base::Vec<double>&)> evaluation_hook;
}  // namespace simplex_internal

// What parameter-expanded EM keeps of the data part of the equations at
// each assembly: the diagonal (sparse.fdia) and, with sparse equations, the
// elements that are not zero (sparse.keep_data_part).
void set_f4px();

}  // namespace tarsil
