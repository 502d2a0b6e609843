// State block filenames. (Interim: owned by run control; reader's fields only.)
#pragma once

#include <string>

namespace tarsil {

struct filenames_block {
  std::string parfile = "tarsil.par";
  std::string datfile;
  std::string pedfile;
  std::string hmmarkerfile = "MarkerCounts.dat";
  std::string stvalfile;
  std::string me_varfile = "MEVariances";
  std::string gammafile = "MFGamma.dat";
};
inline filenames_block filenames;

}  // namespace tarsil
