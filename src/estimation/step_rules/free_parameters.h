// The free parameters of an iterate: which of the n parameters take a step
// and where each one stands among those that do.
//
//   held(i)          (1..n) parameter i takes no step in the iterate: it
//                    has no information, it is held at its starting value
//                    or at the limit for small pivots, or it takes the step
//                    of another (tied canonical eigenvalues)
//   nfree            the number of free parameters, those not held
//   place(i)         (1..n) the place of parameter i among the free ones,
//                    1..nfree in the order of the parameters; 0 when held
//   parameter_at(k)  (1..n) the parameter at free place k for k = 1..nfree,
//                    0 beyond nfree
//
// so that place(parameter_at(k)) = k. A matrix of the free parameters
// (half-stored, order nfree) and their gradient are indexed by place; a
// step of the free parameters goes back to the parameters through
// parameter_at. nfree, place and parameter_at follow from held alone
// (renumber); whoever changes held renumbers. The value belongs to the
// iterate that holds it: the maximiser owns it and passes it to the rules
// and steps that read it.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct FreeParameters {
  base::Vec<bool> held{"held"};
  std::int32_t nfree = 0;
  base::Vec<std::int32_t> place{"place"};
  base::Vec<std::int32_t> parameter_at{"parameter_at"};

  // nfree, place and parameter_at numbered again from held.
  void renumber();
};

// The free parameters of the held set held (1..n).
FreeParameters number_free_parameters(base::Vec<bool> held);

// Every one of n parameters free.
FreeParameters all_parameters_free(std::int32_t n);

}  // namespace tarsil
