// Penalised estimation: the names of its files, and the mark of the point
// that the ready-made penalty derivatives belong to.
#pragma once

#include <string>

namespace tarsil {

struct PenfilesBlock {
  std::string ptargetfile = "PenTargetMatrix";    // shrinkage target of penalised estimation
  std::string bendfile1 = "PenCanEigvalues.dat";  // log likelihoods and canonical eigenvalues per tuning factor
  std::string bendfile2 = "PenEstimates.dat";     // summary of the estimates per tuning factor
  std::string bendfile3 = "PenBestPoints.dat";    // the estimates per tuning factor, read by validation
  std::string bendfile4 = "ValidateLogLike.dat";  // log likelihoods of validation data per tuning factor
  // penpac.d1pen and d2pen belong to the point evaluated last (an
  // evaluation without derivatives leaves them stale and clears this).
  bool derivs_current = false;
};

inline PenfilesBlock penfiles;

}  // namespace tarsil
