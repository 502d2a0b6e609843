// The shrinkage target of a penalty: its test and, in pooling runs, its
// source (built from the unpenalised estimates or read from file).
#pragma once

#include "base/array.h"

namespace tarsil {

// Tests a target held in half storage (1-based, n(n+1)/2 values of order
// numbers.mfit); returns when it is acceptable, ends the run otherwise.
void check_pentarget(const base::Vec<double>& h);

// Sets penalties.pentarget for a pooling run.
void get_ppentarget();

}  // namespace tarsil
