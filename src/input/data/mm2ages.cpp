// Classes of measurement-error variance of the levels of the
// measurement-error control variable in random-regression analyses.
#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/data/data_scan1st.h"
#include "input/data/datfile.h"
#include "services/trzroutines.h"
#include "randreg/phimatrix.h"
#include "state/errorlines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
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

// The first record of the data whose control variable ii holds one of the
// codes (ascending), as datfile_record_place names it, and its code (empty
// and 0 when none does).
std::pair<std::string, std::int32_t> first_record_with(std::int32_t ii, const std::vector<std::int32_t>& codes) {
  std::pair<std::string, std::int32_t> found;
  std::error_code ec;
  if (!mudmap.mm_dcolno.allocated() || !datafile.ndatcol.allocated() ||
      !std::filesystem::is_regular_file(std::string(base::trim_right(filenames.datfile)), ec))
    return found;
  base::Vec<double> dvec(std::max(datfile_mcol(), 1), "dvec");
  open_datfile(1);
  for (;;) {
    std::int32_t iq = 1;
    bool llskip = false, endfil = false;
    getrec_dvec(dvec, datfile_mcol(), 1, datafile.ndatrec, datafile.ndatsub, iq, llskip, endfil);
    if (endfil) break;
    if (llskip || iq < 1 || iq > numbers.nq || ii > numbers.nmeta(iq)) continue;
    const double x = dvec(mudmap.mm_dcolno(ii, iq));
    if (!(x > -2147483649.0 && x < 2147483648.0)) continue;
    const auto code = static_cast<std::int32_t>(x);
    if (std::binary_search(codes.begin(), codes.end(), code)) {
      found = {datfile_record_place(), code};
      break;
    }
  }
  close_datfile(1);
  return found;
}

// Values of the control variable ii of the residual classes (VAR residual
// HET) that no class holds: the VAR line with its classes, the values and
// the first record of the first of them, and what to give.
[[noreturn]] void refuse_values_outside_classes(std::int32_t ii, const std::vector<std::int32_t>& outside) {
  const std::string control(base::trim_right(model.rrcontrol(ii)));
  const std::string at = model.cov_place.allocated() && !model.cov_place(0).empty() ? model.cov_place(0)
                                                                                     : std::string("VAR residual");
  std::string classes, values;
  for (std::int32_t s = 1; s <= model.rr_resteps; ++s)
    classes += (s == 1 ? "" : ", ") + std::to_string(model.me_range(1, s)) + " to " + std::to_string(model.me_range(2, s));
  for (std::size_t k = 0; k < outside.size() && k < 10; ++k) values += (k == 0 ? "" : ", ") + std::to_string(outside[k]);
  if (outside.size() > 10) values += ", ... (" + std::to_string(outside.size()) + " values)";
  std::int32_t l = 0;
  errorlines.errl.put(++l, "Residual classes of " + at + " (HET " + std::to_string(model.rr_resteps) + "): no class holds " +
                               (outside.size() == 1 ? "the value " : "the values ") + values + " of \"" + control + "\"");
  errorlines.errl.put(++l, " ... the classes hold the values " + classes + " of \"" + control + "\"");
  std::vector<std::int32_t> sorted = outside;
  std::sort(sorted.begin(), sorted.end());
  const auto [record, code] = first_record_with(ii, sorted);
  if (!record.empty())
    errorlines.errl.put(++l, " ... " + record + " is the first record outside them (\"" + control + "\" " +
                                 std::to_string(code) + ")");
  errorlines.errl.put(++l, " -> give classes whose ranges hold every value of \"" + control +
                               "\" in the data, or leave the records outside them out of the data");
  write_errlines(1, l, true);
  throw ProgrammedStop("exit");  // not reached: write_errlines stops the run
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
    std::vector<std::int32_t> outside;
    for (std::int32_t j = 1; j <= n; ++j) {
      const std::int32_t c = levels.mm_codes(j, ii, 1);
      for (std::int32_t s = 1; s <= model.rr_resteps; ++s)
        if (model.me_range(1, s) <= c && c <= model.me_range(2, s)) {
          model.me_runno(j) = s;
          break;
        }
      if (model.me_runno(j) < 1) outside.push_back(c);
    }
    if (!outside.empty()) refuse_values_outside_classes(ii, outside);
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
