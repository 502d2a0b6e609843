// Interim definitions of the run-time utilities the parameter-file reader uses.
#include "main/trzroutines.h"

#include <fstream>
#include <iostream>
#include <string>

#include "base/stops.h"
#include "state/errorlines.h"
#include "state/options.h"

namespace tarsil {

namespace {
std::string rtrim(const std::string& s) {
  auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}
}  // namespace

void write_errlines(std::int32_t first, std::int32_t last, bool stop) {
  std::int32_t f = first < 0 ? -first : first;
  {
    std::ofstream log("TARSIL.log", std::ios::app);
    for (std::int32_t i = f; i <= last && i <= 125; ++i) {
      std::string line = rtrim(errorlines.errl(i));
      if (first > 0) std::cout << line << '\n';
      if (log) log << line << '\n';
    }
  }
  std::cout.flush();
  if (stop) stoptarsil();
  for (auto& l : errorlines.errl) l.clear();
}

void stoptarsil() {
  {
    std::ofstream log("TARSIL.log", std::ios::app);
    if (log) log << " Programmed (error) stop for \"TARSIL\" encountered\n";
  }
  if (options.verbose) {
    std::cout << " Programmed (error) stop for \"TARSIL\" encountered\n";
    std::cout.flush();
    throw ProgrammedStop("exit");
  }
  std::cout.flush();
  throw ProgrammedStop("exit \"TARSIL\"");
}

void trz_notyet() {
  errorlines.errl(1) = " *** TARSIL is work in progress !";
  errorlines.errl(2) = " Unfortunately, the combination of features selected (model &";
  errorlines.errl(3) = " run time options) for this run of TARSIL has not yet been   ";
  errorlines.errl(4) = " fully tested or has not been implemented.";
  write_errlines(1, 4, true);
  throw ProgrammedStop("exit");
}

void trz_pause() {
  if (options.batchrun) return;
  std::cout << " *** Programmed \"pause\" ***" << std::endl;
  std::string line;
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
