// State block datafile: layout of the data file and the passes over it (fields used so far).
#pragma once

#include <cstdint>

namespace tarsil {

struct DatafileBlock {
  std::int32_t nd1print = 0;  // interval, in records, of progress lines over the data file
  std::int32_t nr_only = 0;   // number of leading data records to use; 0 = all
  bool dheadset = false;      // the leading "#" lines of the data file have been counted
};

inline DatafileBlock datafile;

}  // namespace tarsil
