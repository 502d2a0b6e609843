// The parameterisation routines that are not built yet: each ends the run
// with a stop that names the routine.
#include <string>

#include "base/stops.h"
#include "covariances/covparams.h"

namespace tarsil {

namespace {
[[noreturn]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine + "\" is not yet available in this version of TARSIL");
}
}  // namespace

void set_nparms(std::int32_t&) { not_yet_available("set_nparms"); }
void transform_covs(std::int32_t, std::int32_t&, bool) { not_yet_available("transform_covs"); }
void fixresvars() { not_yet_available("fixresvars"); }
void get_caneig(std::int32_t, std::span<const double>, std::span<const double>, base::Mat<double>&,
                base::Vec<double>&) {
  not_yet_available("get_caneig");
}
void readbestpoint(std::int32_t, base::Vec<double>&, double&, bool) { not_yet_available("readbestpoint"); }

}  // namespace tarsil
