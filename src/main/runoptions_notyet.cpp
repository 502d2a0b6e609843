// The run-option collection and its fix-ups until they are built: each ends
// the run with a stop that names the routine. This file goes when they land.
#include "base/stops.h"
#include "main/runoptions.h"

namespace tarsil {

void runoptions() { throw ProgrammedStop("\"runoptions\" is not yet available in this version of TARSIL"); }
void tweak_options() { throw ProgrammedStop("\"tweak_options\" is not yet available in this version of TARSIL"); }
void tweak_more() { throw ProgrammedStop("\"tweak_more\" is not yet available in this version of TARSIL"); }

}  // namespace tarsil
