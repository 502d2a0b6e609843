// Routines of the relationship-inverse step that are not built yet. Each
// ends the run with a stop that names the routine.
#include <string>

#include "base/stops.h"
#include "relationships/nrm_dispatch.h"

namespace tarsil {

namespace {
[[noreturn]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine + "\" is not yet available in this version of TARSIL");
}
}  // namespace

void make_gkernel(std::int32_t, std::int32_t, std::int32_t, std::int32_t) { not_yet_available("make_gkernel"); }

}  // namespace tarsil
