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
#include "modes/inverse_only.h"
#include "modes/itsumcovmat.h"
#include "modes/penpooling.h"
#include "modes/sample_aimatrix.h"
#include "modes/simulate_data.h"
#include "modes/single_step.h"
#include "modes/snp_vimble.h"
#include "modes/split_analyses.h"
#include "output/write_estimates.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "penalties/bending.h"
#include "penalties/pacpac.h"
#include "penalties/pen4der2.h"
#include "equations/assembly/block_sinks.h"
#include "equations/assembly/mmm_data_rr.h"
#include "output/rrvariances.h"
#include "relationships/gen_inverses.h"
#include "relationships/quad_approx.h"
#include "equations/dense/denseblup.h"
#include "solve/outliers.h"
#include "solve/solvit_mme.h"

namespace tarsil {

namespace {
[[noreturn]] void not_yet_available(const char* routine) {
  throw ProgrammedStop(std::string("\"") + routine + "\" is not yet available in this version of TARSIL");
}
}  // namespace


void quad_approx() { not_yet_available("quad_approx"); }


void powell(double&, base::Vec<double>&, std::int32_t, std::int32_t, bool&) { not_yet_available("powell"); }
void simplex(double&, base::Vec<double>&, std::int32_t) { not_yet_available("simplex"); }


void bending() { not_yet_available("bending"); }
void make_starget() { not_yet_available("make_starget"); }
void validation() { not_yet_available("validation"); }
void pac_penalise(std::int32_t, double&, base::Vec<double>&) { not_yet_available("pac_penalise"); }
void can_penalise(std::int32_t, double&, base::Vec<double>&) { not_yet_available("can_penalise"); }
void add_pen4der2() { not_yet_available("add_pen4der2"); }

void setupdense() { not_yet_available("setupdense"); }
void build_dense() { not_yet_available("build_dense"); }
void denseblup() { not_yet_available("denseblup"); }
void solvit_mme() { not_yet_available("solvit_mme"); }

void single_step() { not_yet_available("single_step"); }
void s1add_block(std::int32_t, std::int32_t, std::int32_t, double, const base::Mat<double>&, const base::Mat<bool>&,
                 bool, bool) {
  not_yet_available("s1add_block");
}
void lladd_block(std::int32_t, std::int32_t, std::int32_t, double, const base::Mat<double>&, const base::Mat<bool>&,
                 bool, bool, bool) {
  not_yet_available("lladd_block");
}
void add2_densemme(std::int32_t, std::int32_t, double) { not_yet_available("add2_densemme"); }
std::int64_t densemme_nonzeros() { not_yet_available("densemme_nonzeros"); }
double get4_densemme(std::int32_t, std::int32_t, std::int32_t) { not_yet_available("get4_densemme"); }
void snp_vimble() { not_yet_available("snp_vimble"); }
void sample_aimatrix() { not_yet_available("sample_aimatrix"); }
void simulate_data() { not_yet_available("simulate_data"); }
void itsumcovmat() { not_yet_available("itsumcovmat"); }
void split_analyses() { not_yet_available("split_analyses"); }
void inverse_only() { not_yet_available("inverse_only"); }
void penpooling() { not_yet_available("penpooling"); }
void setup_bsplines() { not_yet_available("setup_bsplines"); }
void init_densemme(std::int32_t) { not_yet_available("init_densemme"); }
void zhz_low2upp(bool) { not_yet_available("zhz_low2upp"); }
void mmm_dense_muv(std::int32_t) { not_yet_available("mmm_dense_muv"); }
void mmm_dense_rreg(std::int32_t) { not_yet_available("mmm_dense_rreg"); }
void qhq2dense(bool) { not_yet_available("qhq2dense"); }
void aom_numerator(std::int32_t) { not_yet_available("aom_numerator"); }
void calc_tdiag(bool&, std::int32_t, std::int32_t, std::int32_t, base::Vec<double>&) { not_yet_available("calc_tdiag"); }
void calc_pdiag(bool&, base::Vec<double>&) { not_yet_available("calc_pdiag"); }

}  // namespace tarsil
