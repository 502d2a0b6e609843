// The parameter-file line being parsed and the parse positions.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace tarsil {

struct PplineBlock {
  static constexpr std::int32_t width = 90;
  // The current line, up to 90 characters; columns past its end read as
  // blanks.
  std::string pline;
  // First and last column of the current item; 91 (or more) when the line
  // holds no further item.
  std::int32_t i1 = 0;
  std::int32_t i2 = 0;
  // The column of pline (the line left-adjusted) that holds column 90 of
  // the line as written: an item that ends there on a line with text past
  // column 90 (cut) may have been cut.
  std::int32_t edge = width;
  // Lines delivered since the reader's defaults were set.
  std::int32_t nline = 0;
  // Lines read so far from the parameter file and from the starting-values
  // file (every line, comments and blank lines included), and the number
  // in its file of the current line (0: no line of a file is current), so
  // that messages can name the line as an editor counts it.
  std::int32_t parfile_lines = 0;
  std::int32_t stvalfile_lines = 0;
  std::int32_t lineno = 0;
  bool lineno_in_stvalfile = false;  // the current line is one of the starting-values file
  // True while comment and blank lines are passed over.
  bool skip = false;
  // A line read for the current one (it, or a line passed over as blank)
  // held text past column 90, which is not read; long_line is that line.
  bool cut = false;
  std::string long_line;
  // True: the first three characters of every delivered line are upper-cased.
  bool capital = false;
  // True while the lines of an END-terminated block are read.
  bool blockmode = false;
  // The parameter file while read_parfile reads it, the starting-values
  // file of the STA line, and the stream the line reader reads from (the
  // parameter file, or the starting-values file for the value lines of the
  // covariance blocks).
  std::unique_ptr<std::istream> parfile;
  std::unique_ptr<std::istream> stvalfile;
  std::istream* source = nullptr;
};

inline PplineBlock ppline;

}  // namespace tarsil
