#include "base/mainframe.h"
#include "main/tarsil.h"

int main(int argc, char** argv) {
  return tarsil::base::run_program([&] { tarsil::tarsil_program(argc, argv); });
}
