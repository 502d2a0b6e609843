// The data pass of random-regression analyses: subject by subject, the
// residual weights of the records (or their derivative for one residual
// parameter), the design vectors and the weighted rows gathered into the
// subject's block, which is added to the equations once per subject.
#include "equations/assembly/mmm_data_rr.h"


#include <cstdint>
#include <iostream>

#include "base/format.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmmrows.h"
#include "equations/recoding/recodedata.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/sparse.h"

namespace tarsil {

namespace {

SubjectBlock form_rr_block(std::int32_t isubj, std::int32_t kpar) {
  get_recdata(isubj, 52, 53);
  std::int32_t nocontr = 0;
  get_rinv_rreg(isubj, kpar, kpar != 0 ? 1 : 0, true, 0, nocontr);
  if (ddvecs.rinv_invalid != 0) return SubjectBlock::invalid;
  if (nocontr != 0) return SubjectBlock::none;
  get_dvec_rreg(options.principal);
  if (options.weighted) scale_obs(0);
  clear_qhq();
  for (std::int32_t iobs = 1; iobs <= datavecs.nobs; ++iobs) {
    const std::int32_t iq = numbers.nq > 1 ? datavecs.ynq(iobs) : 1;
    get_row_rreg(iobs, iq, sparse.row, sparse.lrow);
    row2qhq(iobs, iq, sparse.row, sparse.lrow);
  }
  return SubjectBlock::formed;
}

}  // namespace

void mmm_data_rreg(std::int32_t kpar, bool& redo_adj) {
  if (options.details) std::cout << base::list_line("start mmm_data_rreg");
  ResidualvarsBlock& rv = residualvars;
  if (kpar == 0) {
    if (rv.detres.allocated()) rv.detres.fill(0.0);
    if (rv.trres1.allocated()) rv.trres1.fill(0.0);
  }
  subjects_data_pass([kpar](std::int32_t isubj) { return form_rr_block(isubj, kpar); }, redo_adj);
}

}  // namespace tarsil
