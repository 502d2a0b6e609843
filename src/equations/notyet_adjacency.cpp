// Parts of the pattern of the equations whose routines are not built yet.
#include <string>

#include "base/stops.h"
#include "equations/adjacency.h"

namespace tarsil {

void data2adjac(bool, bool, std::int32_t) {
  throw ProgrammedStop("\"data2adjac\" is not yet available in this version of TARSIL");
}

}  // namespace tarsil
