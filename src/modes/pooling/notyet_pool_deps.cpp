// Routines the pooling mode calls that are not built in this version yet.
// Each ends the run with a stop that names the routine.
#include <string>

#include "base/stops.h"
#include "penalties/pentarget.h"

namespace tarsil {

namespace {
[[noreturn]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine + "\" is not yet available in this version of TARSIL");
}
}  // namespace

void check_pentarget(const base::Vec<double>&) { not_yet_available("check_pentarget"); }
void get_ppentarget() { not_yet_available("get_ppentarget"); }

}  // namespace tarsil
