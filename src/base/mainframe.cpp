#include "base/mainframe.h"

#include <cstdio>
#include <iostream>
#include <new>

#include "base/stops.h"
#include "base/whole_files.h"

namespace tarsil::base {

namespace {

// An error stop: its text after what went to the screen.
int stopped(const ProgrammedStop& stop) {
  std::cout.flush();
  if (!stop.text().empty()) std::cerr << stop.text() << '\n';
  return stop.status();
}

// The normal end: staged result files that no step completed are put in
// place (the normal end of the program has done so already; this is for a
// body that returns); a failure there is an error stop after all.
int normal_end(int status) {
  try {
    finish_all_staged();
  } catch (const ProgrammedStop& stop) {
    return stopped(stop);
  }
  std::cout.flush();
  return status;
}

}  // namespace

int run_program(const std::function<void()>& body) {
  // Every end but the normal one removes the temporary files of the staged
  // result files, so that the older files stay as they were.
  try {
    body();
  } catch (const NormalEnd& end) {
    return normal_end(end.status());
  } catch (const ProgrammedStop& stop) {
    discard_staged();
    return stopped(stop);
  } catch (const std::bad_alloc&) {
    discard_staged();
    std::cout.flush();
    std::cerr << "Allocation failed: not enough memory\n";
    return 2;
  } catch (const std::exception& e) {
    discard_staged();
    std::cout.flush();
    std::cerr << "Internal error: " << e.what() << '\n';
    return 3;
  }
  return normal_end(0);
}

}  // namespace tarsil::base
