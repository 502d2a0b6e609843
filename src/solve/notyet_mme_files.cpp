// The writers of the equation files are built with the dense equations;
// until then a run that asks for them stops here.
#include <string>

#include "base/stops.h"
#include "solve/mme_files.h"

namespace tarsil {

namespace {
[[noreturn]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine + "\" is not yet available in this version of TARSIL");
}
}  // namespace

void write_mme_c(std::int32_t) { not_yet_available("write_mme_c"); }
void write_densemme_c(std::int32_t) { not_yet_available("write_densemme_c"); }
void write_mme_eq(std::int32_t, bool) { not_yet_available("write_mme_eq"); }

}  // namespace tarsil
