// State block levels: numbers and codes of the levels of the effects
// (filled by the first data pass), and the level limits with which that pass
// sizes its code tables (set by model mapping).
//
// Each family of lists has a capacity (xx_maxlev), counts xx_nlev(e, t) and
// codes xx_codes(i, e, t), i = 1..xx_nlev(e, t), the distinct codes of list
// (e, t) in ascending order: the level number of a code is its position
// (find_level).
#pragma once

#include <cstdint>

#include "base/array.h"
#include "base/array3.h"

namespace tarsil {

struct LevelsBlock {
  std::int32_t fx_maxlev = 0;  // fixed effects (with a margin)
  std::int32_t tv_maxlev = 0;  // time indicator of repeated records
  std::int32_t ex_maxlev = 0;  // extra effects
  std::int32_t rn_maxlev = 0;  // random effects other than those with "NRM" or "SEX"
  std::int32_t mm_maxlev = 0;  // control variables of random regression

  // Fixed effects (effect within the trait, trait).
  base::Mat<std::int32_t> fx_nlev{"fx_nlev"};
  base::Arr3<std::int32_t> fx_codes{"fx_codes"};
  // For a fixed effect that is an interaction of two columns, the multiplier
  // of its first column's code in the combined code (one more than the
  // largest code of its second column in the data); 0 for one column.
  base::Mat<std::int32_t> fx_mult{"fx_mult"};
  // Random effects (run-wide number, 1); for "NRM" and "SEX" effects only
  // the count: the animals of the identity list of their relationship matrix.
  base::Mat<std::int32_t> rn_nlev{"rn_nlev"};
  base::Arr3<std::int32_t> rn_codes{"rn_codes"};
  // Extra effects (effect within the trait, trait); only when ex_maxlev > 0.
  base::Mat<std::int32_t> ex_nlev{"ex_nlev"};
  base::Arr3<std::int32_t> ex_codes{"ex_codes"};
  // Control variables of random regression (number within the trait, 1),
  // all traits together; only in random-regression analyses.
  base::Mat<std::int32_t> mm_nlev{"mm_nlev"};
  base::Arr3<std::int32_t> mm_codes{"mm_codes"};
  // Time variable of repeated records (1, trait); only with a time variable.
  base::Mat<std::int32_t> tv_nlev{"tv_nlev"};
  base::Arr3<std::int32_t> tv_codes{"tv_codes"};
};

inline LevelsBlock levels;

// The level number of code in the ascending list codes(1..nlev, e, t), by
// bisection; 0 when the code is not in the list.
inline std::int32_t find_level(const base::Arr3<std::int32_t>& codes, std::int32_t nlev,
                               std::int32_t e, std::int32_t t, std::int32_t code) {
  if (nlev < 1) return 0;
  const std::int32_t* list = codes.col(e, t);
  std::int32_t lo = 0, hi = nlev;  // search list[lo, hi)
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (list[mid] < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  return (lo < nlev && list[lo] == code) ? lo + 1 : 0;
}

}  // namespace tarsil
