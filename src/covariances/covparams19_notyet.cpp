// Routines the covariance parameters call that are not part of this
// version yet.
#include <string>

#include "base/stops.h"
#include "covariances/covparams.h"

namespace tarsil {

namespace {
[[noreturn]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine +
                       "\" is not yet available in this version of TARSIL");
}
}  // namespace

void parvec2covs(base::Vec<double>&, std::int32_t, std::int32_t&, std::int32_t, base::Mat<double>&,
                 bool&) {
  not_yet_available("parvec2covs");
}

void chol2resvar(std::int32_t, base::Mat<double>&) { not_yet_available("chol2resvar"); }

}  // namespace tarsil
