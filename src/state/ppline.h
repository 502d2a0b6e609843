// State block ppline: the parameter-file line being read and its item cursor.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace tarsil {

struct ppline_block {
  std::string pline = std::string(90, ' ');  // current line, 90 columns, blank-padded
  std::int32_t i1 = 0, i2 = 0;               // first and last column of the current item
  std::int32_t nline = 0;                    // lines delivered (comments not counted)
  bool skip = false;
  bool capital = false;
  bool blockmode = false;
  // The parameter file, open while read_parfile reads it, and the stream the
  // line reader reads from (the parameter file, or for the values of the
  // covariance blocks the starting-values file of the STA line).
  std::unique_ptr<std::istream> parfile;
  std::unique_ptr<std::istream> stvalfile;
  std::istream* source = nullptr;
};
inline ppline_block ppline;

}  // namespace tarsil
