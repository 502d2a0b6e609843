// State block orders: equation order and ordering method (fields used so far).
#pragma once

#include <array>
#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct OrdersBlock {
  // Ordering method chosen by a run option: 0 none, 1 multiple minimum
  // degree, 2 approximate minimum degree; negative: ignore a stored order.
  std::int32_t order_type = 0;
  std::int32_t iamdopt = 0;  // variant of the approximate minimum degree ordering
  // METIS ordering options, elements 1..8 (element 0 unused).
  std::array<std::int32_t, 9> metis_opts{};
  base::Vec<std::int32_t> ieqnew{"ieqnew"};  // per equation: its number in the order; 0 left out
  // Row of each equation in the full-rank system (1..nsrow), 0 for an
  // equation set to zero or skipped.
  base::Vec<std::int32_t> jeq{"jeq"};
  base::Vec<std::int32_t> invprm{"invprm"};  // per row: its position in the order (old to new)
  base::Vec<std::int32_t> ivperm{"ivperm"};  // per position: the row placed there (new to old)
  base::Vec<std::int32_t> ieqold{"ieqold"};  // per position: its equation; 0 elsewhere
  // Key of the inputs of the pattern of the equations (pattern_key), taken
  // at the start of the ordering and stored with the files of the pattern,
  // the order and the symbolic factor.
  std::int64_t pattern_key = 0;
  // The key of the wider pattern that PX-EM iterates take, in a run that
  // makes none (0 otherwise): a stored file made under it fits as well.
  std::int64_t pattern_key_wider = 0;
};

inline OrdersBlock orders;

}  // namespace tarsil
