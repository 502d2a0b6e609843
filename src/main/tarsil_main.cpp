#include "base/mainframe.h"
#include "main/tarsil.h"

// The start of a run (the threads' wait and their number under an
// address-space limit) is set up in start_environment.cpp, before main.
int main(int argc, char** argv) {
  return tarsil::base::run_program([&] { tarsil::tarsil_program(argc, argv); });
}
