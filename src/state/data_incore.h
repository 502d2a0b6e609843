// State block data_incore: the accepted records of the data file held in
// memory, when the parameter file asks for it.
#pragma once

#include "base/array.h"

namespace tarsil {

struct DataIncoreBlock {
  // (element of the record vector, accepted record): one column per record,
  // as the data-file reader delivered it.
  base::Mat<double> rawdat{"rawdat"};
};

inline DataIncoreBlock data_incore;

}  // namespace tarsil
