// Steps of the run whose routines are not built yet. Each ends the run with
// a stop that names the routine; building a routine replaces its line here.
#include <string>

#include "base/stops.h"
#include "equations/recoding/data_recode.h"
#include "equations/numbering/equation_nos.h"
#include "estimation/derivatives/derivatives.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/em/pxem.h"
#include "input/data/data_scan1st.h"
#include "input/mapping/model2mudmap.h"
#include "input/pedigree/pedigree_list.h"
#include "input/parfile/readparfile.h"
#include "input/pedigree/reducepeds.h"
#include "modes/penpooling.h"
#include "output/write_estimates.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "equations/assembly/block_sinks.h"
#include "equations/assembly/mmm_data_rr.h"
#include "output/rrvariances.h"
#include "relationships/gen_inverses.h"
#include "relationships/quad_approx.h"
#include "equations/dense/denseblup.h"
#include "solve/outliers.h"

namespace tarsil {

namespace {
[[noreturn]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine + "\" is not yet available in this version of TARSIL");
}
}  // namespace

void mmm_data_rreg(std::int32_t, bool&) { not_yet_available("mmm_data_rreg"); }
void get_rinv_rreg(std::int32_t, std::int32_t, std::int32_t, bool, std::int32_t, std::int32_t&) {
  not_yet_available("get_rinv_rreg");
}
void get_dvec_rreg(bool) { not_yet_available("get_dvec_rreg"); }
void get_row_rreg(std::int32_t, std::int32_t, base::Vec<double>&, base::Vec<bool>&) {
  not_yet_available("get_row_rreg");
}
void setup_bsplines() { not_yet_available("setup_bsplines"); }
void rrvariances(const base::ArrayND<double, 3>&) { not_yet_available("rrvariances"); }

}  // namespace tarsil
