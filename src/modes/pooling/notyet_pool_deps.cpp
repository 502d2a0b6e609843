// Routines the pooling mode calls that are not built in this version yet.
// Each ends the run with a stop that names the routine.
#include <string>

#include "base/stops.h"
#include "estimation/maximisers/triord.h"
#include "penalties/pentarget.h"

namespace tarsil {

namespace {
[[noreturn]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine + "\" is not yet available in this version of TARSIL");
}
}  // namespace

std::int32_t ipsmin(const base::Vec<double>&, double, std::int32_t) { not_yet_available("ipsmin"); }
void triord(base::Vec<double>&, base::Vec<double>&, double&, double, double, bool&) {
  not_yet_available("triord");
}
void check_pentarget(const base::Vec<double>&) { not_yet_available("check_pentarget"); }
void get_ppentarget() { not_yet_available("get_ppentarget"); }

}  // namespace tarsil
