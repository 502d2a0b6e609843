// Names of the input, output and scratch files of a run.
//
// Each name is a text of at most 30 characters, kept without trailing
// blanks.
#pragma once

#include <string>

namespace tarsil {

struct FilenamesBlock {
  static constexpr std::size_t name_length = 30;
  std::string errlogfile = "TARSIL.log";  // the log, always appended
  std::string parfile = "tarsil.par";     // the parameter file
  std::string datfile;                    // the data file, as the parameter file names it
  std::string pedfile;                    // the pedigree file, as the parameter file names it
  std::string gammafile = "MFGamma.dat";  // gamma matrix of the metafounders
  std::string mzhzfile = "MaxNonZeros";   // element count of the last iterative solution
};

inline FilenamesBlock filenames;

}  // namespace tarsil
