// Messages, the log and the ends of a run (a minimal form: the message
// buffer is shown on the screen and appended to the log).
#include "main/trzroutines.h"

#include <fstream>
#include <iostream>
#include <string>

#include "base/stops.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/options.h"

namespace tarsil {

namespace {
// Drops trailing blanks only. A string of nothing but blanks becomes empty, while "ab  " has its
// last non-blank at 1 and keeps 2 characters.
std::string trim_right(const std::string& s) {
  const auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}
}  // namespace

void open_trzlog(int n) { (void)n; }

void write_errlines(int first, int last, bool stop) {
  std::ofstream log(filenames.errlogfile, std::ios::app);
  for (int i = first < 0 ? -first : first; i <= last; ++i) {
    const std::string line = trim_right(errorlines.errl(i));
    if (first > 0) std::cout << line << '\n';
    log << line << '\n';
  }
  // Closed before the stop, which leaves by an exception, so the messages are already in the log.
  // The blanking below is then not reached.
  log.close();
  if (stop) stoptarsil();
  for (int i = 1; i <= 125; ++i) errorlines.errl(i).clear();
}

void stoptarsil() {
  std::cout.flush();
  // Verbose changes only the text carried by the exception, not its type.
  if (options.verbose) throw ProgrammedStop("exit");
  throw ProgrammedStop("exit \"TARSIL\"");
}

void tarsildone() {
  if (!options.silent) std::cout << " \"TARSIL\" has finished !\n";
  std::cout.flush();
  throw NormalEnd();
}

void trz_pause() {
  if (options.batchrun) return;
  std::cout << " *** Programmed \"pause\" ***" << std::endl;
  std::string line;
  // The line read is discarded, and at end of input the call returns without waiting.
  std::getline(std::cin, line);
}

void trz_caution() {
  std::cout << " *** TARSIL is work in progress !\n"
            << "     The particular combination of features selected has not \n"
            << "     been fully tested/fault trapped and/or may cause\n"
            << "     problems - Proceed with CAUTION ! \n";
  trz_pause();
}

}  // namespace tarsil
