// The exact term of log L between the user's units and standard units.
#include "units/logl_term.h"

#include <cmath>
#include <vector>

namespace tarsil {

double logl_units_term(const LoglUnits& units) {
  // The counts of each unit together (records taking theirs off), in the
  // order the units first come, so that each unit's log is taken once.
  std::vector<UnitCount> net;
  const auto add = [&](double unit, double count) {
    if (unit == 1.0 || count == 0.0) return;
    for (UnitCount& n : net)
      if (n.unit == unit) {
        n.count += count;
        return;
      }
    net.push_back({unit, count});
  };
  for (const UnitCount& r : units.records) add(r.unit, -r.count);
  for (const UnitCount& e : units.equations) add(e.unit, e.count);
  double term = 0.0;
  for (const UnitCount& n : net) term += n.count * std::log(n.unit);
  return term;
}

}  // namespace tarsil
