// The parts of the single-step run that are not built yet (the
// block-preconditioned solver). Each ends the
// run with a stop that names the routine.
#include <string>

#include "base/stops.h"
#include "modes/singlestep/single_step.h"

namespace tarsil {

namespace {
[[noreturn]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine + "\" is not yet available in this version of TARSIL");
}
}  // namespace

void s1pcg_blox(std::int32_t) { not_yet_available("s1pcg_blox"); }

}  // namespace tarsil
