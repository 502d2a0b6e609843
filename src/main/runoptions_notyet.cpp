// The run-option collection until it is built: the command line is kept and
// the collection ends the run with a stop that names it. This file goes when
// the collection lands.
#include <string>
#include <vector>

#include "base/stops.h"
#include "main/runoptions.h"

namespace tarsil {

namespace {
std::vector<std::string> command_line;
}  // namespace

void store_command_line(int argc, char** argv) { command_line.assign(argv, argv + argc); }

void runoptions::runoptions() {
  throw ProgrammedStop("\"runoptions\" is not yet available in this version of TARSIL");
}

}  // namespace tarsil
