// State block filenames: names of the input, output and scratch files
// (texts of at most 30 characters; fields used so far).
#pragma once

#include <string>

namespace tarsil {

struct filenames_block {
  std::string parfile = "tarsil.par";
  std::string runopfile = "RunOptions";
  std::string errlogfile = "TARSIL.log";
  std::string curoptfile = "CurrentOptions";
  std::string imputefile = "M1A11M1imputed.BIN";
  std::string invinfile;  // matrix file of the matrix-inversion mode
};

inline filenames_block filenames;

}  // namespace tarsil
