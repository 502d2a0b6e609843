// The passes of the single-step run that are not built yet. Each ends the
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

void s1step_1stpass(std::int32_t&) { not_yet_available("s1step_1stpass"); }
void s1step_2ndpass(std::int32_t) { not_yet_available("s1step_2ndpass"); }
void s1step_3rdpass(std::int32_t) { not_yet_available("s1step_3rdpass"); }
void s1step_pcg(std::int32_t) { not_yet_available("s1step_pcg"); }

}  // namespace tarsil
