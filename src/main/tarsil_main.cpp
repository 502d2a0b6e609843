#include <unistd.h>

#include <cstdlib>

#include "base/mainframe.h"
#include "main/tarsil.h"

namespace {

// Idle OpenMP threads sleep through the serial phases of a run instead of
// spinning on every core, unless the user's environment sets the wait
// policy. The runtime reads the setting once, when the program is loaded,
// so the program starts itself once more with the setting in place; when
// that start fails the run goes on with the runtime's default.
void wait_passively(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  wait_passively(argv);
  return tarsil::base::run_program([&] { tarsil::tarsil_program(argc, argv); });
}
