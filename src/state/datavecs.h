// State block datavecs: the record or subject being processed, in recoded form (fields used so far).
#pragma once

#include <cstdint>

namespace tarsil {

struct DatavecsBlock {
  std::int32_t ndprint = 0;  // interval, in subjects, of progress lines over the recoded data
};

inline DatavecsBlock datavecs;

}  // namespace tarsil
