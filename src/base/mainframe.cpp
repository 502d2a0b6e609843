#include "base/mainframe.h"

#include <cstdio>
#include <iostream>
#include <new>

#include "base/stops.h"

namespace tarsil::base {

int run_program(const std::function<void()>& body) {
  try {
    body();
    std::cout.flush();
    return 0;
  } catch (const NormalEnd& end) {
    std::cout.flush();
    return end.status();
  } catch (const ProgrammedStop& stop) {
    std::cout.flush();
    if (!stop.text().empty()) std::cerr << stop.text() << '\n';
    return stop.status();
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::cerr << "Allocation failed: not enough memory\n";
    return 2;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Internal error: " << e.what() << '\n';
    return 3;
  }
}

}  // namespace tarsil::base
