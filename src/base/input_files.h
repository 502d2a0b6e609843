// Input files are regular files.
//
// The program reads its input files from disk, several of them more than
// once (the data file once per pass) and some by their length: a named pipe
// would never end or would be read once only, and a device such as
// /dev/zero would be read until the memory runs out. Every input file the
// program opens by name is therefore checked first (a link is followed to
// what it names); a path that names nothing is left to the opening, which
// says so with the system's reason.
#pragma once

#include <string>

namespace tarsil::base {

// What path names when that is not a regular file ("a directory", "a
// named pipe", "a character device", ...); empty for a regular file or a
// path that names nothing.
std::string not_a_regular_file(const std::string& path);

// The refusal of such a path, one line:
//   Input file "/dev/zero" is a character device, not a regular file: give a regular file (input files are read from disk, some more than once)
std::string not_regular_text(const std::string& path, const std::string& kind);

// Stops the run (ProgrammedStop) with that refusal when path names
// something other than a regular file.
void require_regular_file(const std::string& path);

}  // namespace tarsil::base
