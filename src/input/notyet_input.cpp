// Readers of the special options that are not built yet: each ends the run
// with a message naming the option.
#include "base/stops.h"
#include "input/readparfile_options.h"

namespace tarsil {

namespace {
[[noreturn]] void option_notyet(const char* what) {
  throw ProgrammedStop(std::string("Parameter file: ") + what + " is not yet available");
}
}  // namespace

namespace readparfile {
void get_poolopts() { option_notyet("the POOL block"); }
}  // namespace readparfile

}  // namespace tarsil
