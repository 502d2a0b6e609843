// State block datavecs: the reader's part.
#pragma once

#include "base/array.h"

namespace tarsil {

struct datavecs_block {
  base::Vec<bool> categor{"categor"};  // per trait: categorical
};
inline datavecs_block datavecs;

}  // namespace tarsil
