// Steps of the run whose routines are not built yet. Each ends the run with
// a stop that names the routine; building a routine replaces its line here.
#include <string>

#include "base/stops.h"
#include "equations/recoding/data_recode.h"

namespace tarsil {

namespace {
[[noreturn, maybe_unused]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine + "\" is not yet available in this version of TARSIL");
}
}  // namespace


}  // namespace tarsil
