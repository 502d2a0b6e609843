// The derivative steps of the average-information iterates, not built yet:
// each ends the run with the not-yet-available stop.
#include <cstdint>
#include <string>

#include "base/stops.h"
#include "estimation/average_info.h"
#include "estimation/derivatives.h"

namespace tarsil {

namespace {
[[noreturn]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine + "\" is not yet available in this version of TARSIL");
}
}  // namespace

void average_info(std::int32_t) { not_yet_available("average_info"); }
void derivatives_mmm() { not_yet_available("derivatives_mmm"); }

}  // namespace tarsil
