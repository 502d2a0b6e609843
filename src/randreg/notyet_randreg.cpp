// Routines of the random-regression basis functions whose state blocks are
// not in place yet. Each ends the run with a stop that names the routine.
#include <string>

#include "base/stops.h"
#include "randreg/phimatrix.h"

namespace tarsil {

void phimatrix() {
  throw ProgrammedStop("\"phimatrix\" is not yet available in this version of TARSIL");
}

}  // namespace tarsil
