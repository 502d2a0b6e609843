// The numbering of the free parameters of an iterate.
#include "estimation/step_rules/free_parameters.h"

#include <cstdint>
#include <utility>

namespace tarsil {

// Walks held once in parameter order, filling both maps together: held = {false, true, false}
// gives place = {1, 0, 2}, parameter_at = {1, 3, 0} and nfree = 2. The two builders below both end
// here.
void FreeParameters::renumber() {
  const auto n = static_cast<std::int32_t>(held.size());
  place.assign(1, n, 0);
  parameter_at.assign(1, n, 0);
  nfree = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (held(i)) continue;
    ++nfree;
    place(i) = nfree;
    parameter_at(nfree) = i;
  }
}

FreeParameters number_free_parameters(base::Vec<bool> held) {
  FreeParameters free;
  free.held = std::move(held);
  free.held.set_name("held");
  free.renumber();
  return free;
}

FreeParameters all_parameters_free(std::int32_t n) {
  base::Vec<bool> held(1, n, "held");
  held.fill(false);
  return number_free_parameters(std::move(held));
}

}  // namespace tarsil
