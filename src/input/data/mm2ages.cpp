// Classes of measurement-error variance of the levels of the
// measurement-error control variable in random-regression analyses.
#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/data/data_scan1st.h"
#include "services/trzroutines.h"
#include "randreg/phimatrix.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

namespace mm2ages_internal {

// The first line of a refusal of the class file: the file and its line.
std::string class_file_head(const std::string& name, std::int64_t line) {
  return "Error reading running no.s for ME variances from \"" + name + "\", line " + std::to_string(line);
}

std::string class_file_give() {
  return "   ... give one line per code of the control variable in the data, ascending: the code and its class, 1 to " +
         std::to_string(model.rr_resteps);
}

[[noreturn]] void class_file_error(const std::string& name, std::int64_t line, const std::string& line2) {
  errorlines.errl.put(1, class_file_head(name, line));
  errorlines.errl.set(2, line2);
  errorlines.errl.put(3, class_file_give());
  write_errlines(1, 3, true);
  throw ProgrammedStop("ME variances");
}

void classes_from_file(std::int32_t ii, std::int32_t n) {
  const std::string name(base::trim_right(filenames.me_varfile));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) {
    const bool exists = std::filesystem::exists(name, ec);
    errorlines.errl.put(1, "Error reading running no.s for ME variances");
    errorlines.errl.put(2, "   ... cannot open file \"" + name + "\": " +
                               (exists ? std::string("not a regular file") : base::system_reason(ENOENT)));
    write_errlines(1, 2, true);
    throw ProgrammedStop("ME variances");
  }
  base::FreeReader in(name);
  for (std::int32_t j = 1; j <= n; ++j) {
    const std::int32_t iage = levels.mm_codes(j, ii, 1);
    // An entry begins on a new line: two integers, the rest of the line
    // ignored.
    std::int32_t jage = 0, jj = 0;
    bool ok = true;
    std::string why;
    std::string decimal_comma;  // the class as written, when it holds one
    try {
      ok = in.try_read_int32(jage) && in.try_read_int32(jj);
      // A class written with a decimal comma ("3,5") is no integer: read
      // as two values, it would be taken for its first digits.
      const std::string_view after = ok ? in.rest_of_line() : std::string_view();
      if (after.size() >= 2 && after[0] == ',' && after[1] >= '0' && after[1] <= '9')
        decimal_comma = std::to_string(jj) + std::string(after.substr(0, after.find_first_of(" \t\r")));
      if (ok) in.skip_line();
    } catch (const InternalFault&) {
      throw;  // a fault of the program, not of the file
    } catch (const ProgrammedStop& e) {
      ok = false;
      why = e.text();
    }
    if (options.details) std::cout << base::list_line("mm2ages", j, iage, jage, jj);
    // The line of the entry's last value (at the end of the file the last
    // line of the file).
    const std::int64_t line = std::max<std::int64_t>(in.line_number(), 1);
    if (!ok) {
      errorlines.errl.put(1, class_file_head(name, line));
      errorlines.errl.set(2, base::list_line("   ... current level no.", j, iage));
      errorlines.errl.put(3, why.empty() ? "   ... the file ends before the entry of this level" : why);
      errorlines.errl.put(4, class_file_give());
      write_errlines(1, 4, true);
      throw ProgrammedStop("ME variances");
    }
    if (!decimal_comma.empty())
      class_file_error(name, line,
                       "   ... the class of level " + std::to_string(j) + " (code " + std::to_string(iage) + "), \"" +
                           decimal_comma.substr(0, 24) + "\", is no integer: a comma joined to a digit is no part of it");
    if (jage != iage)
      class_file_error(name, line, base::list_line("   ... levels do not match", j, iage, jage));
    if (jj < 1 || jj > model.rr_resteps)
      class_file_error(name, line,
                       base::list_line("   ... running no. out of range", j, iage, jj, model.rr_resteps));
    model.me_runno(j) = jj;
  }
}

}  // namespace mm2ages_internal

void mm2ages() {
  using namespace mm2ages_internal;
  const std::int32_t ii = model.kkmeta(0);
  if (ii < 1 || ii > levels.mm_nlev.ubound(1))
    throw ProgrammedStop("mm2ages: control variable of the measurement-error variances " +
                         std::to_string(ii) + " outside 1.." +
                         std::to_string(levels.mm_nlev.ubound(1)));
  const std::int32_t n = std::max(levels.mm_nlev(ii, 1), 0);
  try {
    model.me_runno.allocate(1, n);
  } catch (const ProgrammedStop&) {
    internal_fault("all me_run");
  }
  const std::string_view how = base::trim_right(model.rr_resvar);
  if (how == "HOM") {
    model.me_runno.fill(1);
  } else if (how == "HET") {
    model.me_runno.fill(-1);
    std::int32_t nlines = 0;
    for (std::int32_t j = 1; j <= n; ++j) {
      const std::int32_t c = levels.mm_codes(j, ii, 1);
      for (std::int32_t s = 1; s <= model.rr_resteps; ++s)
        if (model.me_range(1, s) <= c && c <= model.me_range(2, s)) {
          model.me_runno(j) = s;
          break;
        }
      if (model.me_runno(j) >= 1) continue;
      if (nlines + 2 <= MessageBuffer::nlines) {
        errorlines.errl.put(nlines + 1, "Definition of ME variance function incomplete");
        errorlines.errl.set(nlines + 2, base::list_line("  ... no interval found for value ", c));
      }
      nlines += 2;
    }
    if (nlines > 0) {
      write_errlines(1, std::min(nlines, MessageBuffer::nlines - 1), true);
      throw ProgrammedStop("ME variances");
    }
  } else if (how == "IND") {
    model.me_runno.fill(-1);
    classes_from_file(ii, n);
  } else {
    throw ProgrammedStop("mm2ages: measurement-error variance option \"" + std::string(how) +
                         "\" not recognised");
  }
  phimatrix();
}

}  // namespace tarsil
