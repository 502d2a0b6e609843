#include "main/tarsil.h"

#include <iostream>

#include "base/stops.h"

namespace tarsil {

void tarsil_program(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::cout << " TARSIL: run control and the analysis steps are not yet available\n";
  throw ProgrammedStop("exit \"TARSIL\": not yet available");
}

}  // namespace tarsil
