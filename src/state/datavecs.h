// State block datavecs: the reader's part.
#pragma once

#include "base/array.h"

namespace tarsil {

struct DatavecsBlock {
  base::Vec<bool> categor{"categor"};  // per trait: categorical
};
inline DatavecsBlock datavecs;

}  // namespace tarsil
