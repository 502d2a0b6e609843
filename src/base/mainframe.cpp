#include "base/mainframe.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <new>

#include "base/memory.h"
#include "base/stops.h"
#include "base/whole_files.h"

namespace tarsil::base {

namespace {

// An error stop: its text after what went to the screen. A failed
// allocation first gives the report of what it needed, unless that was
// shown already or is the text itself; an internal fault says it is one.
// Each text goes to the screen in one write with its line end, so that the
// copy of the screen (screen_copy.h) gets it as whole lines and wraps those
// longer than the screen; written piece by piece, standard error (which is
// flushed after each piece) would pass the line on unwrapped.
int stopped(const ProgrammedStop& stop) {
  std::cout.flush();
  const std::string report = take_memory_report();
  if (stop.status() == out_of_memory_status && !report.empty() && report != stop.text()) std::cerr << report + '\n';
  if (stop.text().empty()) return stop.status();
  const bool fault = stop.status() == internal_fault_status && dynamic_cast<const InternalFault*>(&stop) != nullptr;
  std::cerr << (fault ? "Internal error: " : "") + stop.text() + '\n';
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
  // A file that would grow beyond the limit of file sizes (ulimit -f)
  // would end the process by its signal, with no message and the lock and
  // temporary files left in place: ignored, it makes the write fail with
  // "File too large", which stops the run as a full disk does.
  (void)std::signal(SIGXFSZ, SIG_IGN);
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
    return out_of_memory_status;
  } catch (const std::exception& e) {
    discard_staged();
    std::cout.flush();
    std::cerr << std::string("Internal error: ") + e.what() + '\n';
    return internal_fault_status;
  }
  return normal_end(0);
}

}  // namespace tarsil::base
