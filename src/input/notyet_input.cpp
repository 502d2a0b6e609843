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
void weighted_opts() { option_notyet("SPECIAL option WEIGHT"); }
void vimble_opts() { option_notyet("SPECIAL option QTLEFF"); }
void tuning_factors() { option_notyet("SPECIAL option PENALTY"); }
void social_opts() { option_notyet("SPECIAL option SOCIAL"); }
void get_bandwith() { option_notyet("SPECIAL option KERNEL"); }
void get_gibbsopts() { option_notyet("SPECIAL option GIBBS"); }
void s1step_opts() { option_notyet("SPECIAL option S1STEP/S2STEP"); }
void hinverse_opts() { option_notyet("SPECIAL option HINV"); }
}  // namespace readparfile

void get_markerinfo() { option_notyet("SPECIAL option MARKER"); }

}  // namespace tarsil
