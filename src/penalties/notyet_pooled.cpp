// The pooled estimates belong to the pooling state, which the pooling run
// mode builds; until then the target of penalised pooling cannot be built
// from them.
#include <string>

#include "base/stops.h"
#include "penalties/pentarget.h"

namespace tarsil::pentarget {

const base::ArrayND<double, 3>& pooled_estimates() {
  throw ProgrammedStop("\"pooled estimates\" are not yet available in this version of TARSIL");
}

}  // namespace tarsil::pentarget
