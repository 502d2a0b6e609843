// Routines the covariance parameters call that are not part of this
// version yet.
#include <string>

#include "base/stops.h"
#include "estimation/modify_sigma.h"

namespace tarsil {

namespace {
[[noreturn]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine +
                       "\" is not yet available in this version of TARSIL");
}
}  // namespace

void modify_sigma(double, double, base::Vec<double>&, std::int32_t, bool&) {
  not_yet_available("modify_sigma");
}

}  // namespace tarsil
