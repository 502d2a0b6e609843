#include "base/mainframe.h"
#include "base/memory.h"
#include "main/tarsil.h"
#include "services/trzroutines.h"

// The start of a run (the threads' wait and their number under an
// address-space limit) is set up in start_environment.cpp, before main.
int main(int argc, char** argv) {
  // The threads share the C library's pools, and its large blocks go back
  // to the system when freed: settings of the whole process, made here
  // only (base/memory.h).
  const tarsil::base::ProcessAllocator allocator;
  // Every line of the screen goes to the log as well, up to the text of a
  // stop on standard error.
  tarsil::start_screen_log();
  const int status = tarsil::base::run_program([&] { tarsil::tarsil_program(argc, argv); });
  tarsil::end_screen_log(status);
  return status;
}
