// The equations of random-regression analyses from the data.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// The data pass of the random-regression analysis types, with the
// arguments and the re-ordering request of mmm_data_muv.
void mmm_data_rreg(std::int32_t iparm, bool& redo_adj);

// The residual inverse of subject isubj's records (ddvecs.zig, llzig).
void get_rinv_rreg(std::int32_t isubj, std::int32_t iparm, std::int32_t jparm, bool lsetup, std::int32_t kparm,
                   std::int32_t& status);
// The coefficient vectors of the current subject's records.
void get_dvec_rreg(bool principal);
// The residual-weighted row of record iobs (trait iq).
void get_row_rreg(std::int32_t iobs, std::int32_t iq, base::Vec<double>& row, base::Vec<bool>& lrow);

}  // namespace tarsil
