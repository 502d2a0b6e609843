// State block mudmap: the model-to-data map. For every trait and model term
// the number of the data-file column that holds it (its position in that
// trait's list of data-column names), with the per-term codes the data
// passes need; and the first equation of each effect, set by equation
// numbering.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct MudmapBlock {
  // Per trait (1..nq).
  base::Vec<std::int32_t> tr_dcolno{"tr_dcolno"};  // column of the trait's observation
  base::Vec<std::int32_t> tr_trno{"tr_trno"};      // trait in whose column list the name was found
  base::Vec<std::int32_t> subject{"subject"};      // column of the subject of recording; -1 none
  // Fixed effects (1..mfix, trait).
  base::Mat<std::int32_t> fx_dcolno{"fx_dcolno"};    // column; of the first factor of an interaction
  base::Mat<std::int32_t> fx_dcolno2{"fx_dcolno2"};  // column of the second factor; 0 none
  base::Mat<bool> fx_interact{"fx_interact"};        // interaction of two columns
  // Covariables (1..mcov, trait).
  base::Mat<std::int32_t> cv_dcolno{"cv_dcolno"};
  base::Mat<std::string> cv_type{"cv_type"};  // "POL", "LEG", "BSP", "USR"
  base::Mat<bool> cv_nested{"cv_nested"};
  base::Mat<std::int32_t> cv_nestcolno{"cv_nestcolno"};  // column of the nesting effect; 0 none
  base::Mat<std::int32_t> cv_nesteffno{"cv_nesteffno"};  // k: fixed effect k; -k: extra effect k; 0
  // Random effects (1..mrand, trait).
  base::Mat<std::int32_t> rn_dcolno{"rn_dcolno"};  // column; -9 genetic-groups effect; -99 none
  base::Mat<std::int32_t> miss_iq{"miss_iq"};      // 0 fitted, -1 not fitted
  // Extra effects (1..mext, trait); allocated only when mext >= 1.
  base::Mat<std::int32_t> ex_dcolno{"ex_dcolno"};
  // Control variables of random regression (position 1..mmeta, trait).
  base::Mat<std::int32_t> mm_dcolno{"mm_dcolno"};
  // Per trait: time indicator of repeated records ("TSELECT"), social group.
  base::Vec<std::int32_t> peq_dcolno{"peq_dcolno"};
  base::Vec<std::int32_t> sg_dcolno{"sg_dcolno"};
  // First equations of the effects (set by equation numbering).
  // Start values: the number of equations that precede an effect's first.
  base::Mat<std::int32_t> fx_start{"fx_start"};  // (fixed effect, trait)
  base::Mat<std::int32_t> cv_start{"cv_start"};  // (covariable, trait); -1 not numbered
  base::Vec<std::int32_t> rn_start{"rn_start"};  // (random effect); 0 for "PEQ"
  std::int32_t cv_start11 = -9;  // start of the first covariable numbered; -9 no covariables
  // Kept and read by the parameter-file reader alone.
  base::Vec<std::int32_t> trno_pos{"trno_pos"};
};

inline MudmapBlock mudmap;

}  // namespace tarsil
