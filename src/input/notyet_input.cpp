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
void vimble_opts() { option_notyet("SPECIAL option QTLEFF"); }
void tuning_factors() { option_notyet("SPECIAL option PENALTY"); }
void s1step_opts() { option_notyet("SPECIAL option S1STEP/S2STEP"); }
void hinverse_opts() { option_notyet("SPECIAL option HINV"); }
void get_poolopts() { option_notyet("the POOL block"); }
}  // namespace readparfile

void get_markerinfo() { option_notyet("SPECIAL option MARKER"); }

}  // namespace tarsil
