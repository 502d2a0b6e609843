// State block datavecs: the reader's part.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct DatavecsBlock {
  base::Vec<bool> categor{"categor"};  // per trait: categorical
  std::int32_t ndprint = 0;  // interval, in subjects, of progress lines over the recoded data
};
inline DatavecsBlock datavecs;

}  // namespace tarsil
