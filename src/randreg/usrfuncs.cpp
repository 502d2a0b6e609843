// User-defined basis functions of covariables: the user basis files and the
// row lookup.
#include "randreg/usrfuncs.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/usrfuncs.h"
#include "units/data_scale.h"

namespace tarsil {

namespace usrfunctions {

std::string trimmed(const std::string& s) {
  // Leading blanks stay; a string of blanks gives an empty one.
  std::size_t n = s.find_last_not_of(' ');
  return n == std::string::npos ? std::string() : s.substr(0, n + 1);
}

// The covariable's name: the term up to its first "(", blank-padded to 20.
std::string name_of(const std::string& term) {
  const std::string t = trimmed(term);
  const std::size_t p = t.find('(');
  std::string name = (p == std::string::npos || p == 0) ? std::string() : t.substr(0, p);
  const std::size_t first = name.find_first_not_of(' ');
  name = first == std::string::npos ? std::string() : name.substr(first);
  // The fixed width cuts longer names, so two covariables that agree in their first 20 characters
  // count as one. " age(3)" becomes "age" and 17 blanks; a term without "(" becomes 20 blanks.
  name.resize(20, ' ');
  return name;
}

[[noreturn]] void stop2(const std::string& line1, const std::string& line2) {
  errorlines.errl.put(1, line1);
  errorlines.errl.set(2, line2);
  write_errlines(1, 2, true);
  stoptarsil();
}

}  // namespace usrfunctions

namespace usrfunctions {

// The distinct values of each user function over the occurrences of its
// covariable, with their numbers of records.
std::vector<std::map<double, double>> values_of_functions(const std::vector<UsrRecordValues>& values) {
  std::vector<std::map<double, double>> of(static_cast<std::size_t>(usrfuncs.nusrf));
  for (const UsrRecordValues& v : values) {
    // Relies on the numbering setup_usrfuncs has already put into usrfno; covariables of other
    // types have 0 there and are skipped.
    const std::int32_t f = usrfuncs.usrfno(v.j, v.t);
    if (f < 1 || f > usrfuncs.nusrf) continue;
    // Counts of a value add up over traits: 10 records in one trait and 8 in another give 18. The
    // map also keeps the values ascending, the order on which the row numbers rest.
    for (const auto& [x, n] : v.count) of[static_cast<std::size_t>(f - 1)][x] += n;
  }
  return of;
}

// The unit of each function of user function f: the root of the mean of
// its squares over the records (the counts at each row).
void set_function_units(std::int32_t f, const std::map<double, double>& counts) {
  UsrfuncsBlock& u = usrfuncs;
  for (std::int32_t k = 1; k <= u.usrfreg(f); ++k) {
    double ss = 0.0, n = 0.0;
    std::int32_t r = 0;
    for (const auto& [x, c] : counts) {
      // The map runs through the values in the order of the file's lines, so r is the row of x in
      // usrfmat.
      const double v = u.usrfmat(k, ++r, f);
      ss += c * v * v;
      n += c;
    }
    // Function values 1 and 3 with 3 and 1 records give ss = 12 and n = 4, a unit of about 1.732.
    // Without records, or with units held at one, the 0 here turns into 1 below, as does a
    // function that is zero throughout; the unit is therefore positive and finite.
    const double unit = n > 0.0 && !means.units_at_one ? std::sqrt(ss / n) : 0.0;
    u.unit(k, f) = unit > 0.0 && std::isfinite(unit) ? unit : 1.0;
  }
}

}  // namespace usrfunctions

void setup_usrfuncs(const std::vector<UsrRecordValues>& values) {
  using usrfunctions::trimmed;
  const std::int32_t nq = numbers.nq;
  std::int32_t mcov = 0;
  for (std::int32_t q = 1; q <= nq; ++q) mcov = std::max(mcov, numbers.ncov(q));
  // An upper bound on the number of distinct names, reached when no covariable is shared between
  // traits.
  const std::int32_t mxcov = nq * mcov;
  std::vector<std::string> covname, cov_type;
  UsrfuncsBlock& u = usrfuncs;
  // usrf goes from the number of a distinct name to its function number, usrfreg from function
  // number to number of regressions, and usrfno from covariable and trait to function number. Zero
  // means not of type USR.
  u.usrf.assign(1, mxcov, 0);
  u.usrfreg.assign(1, mxcov, 0);
  u.usrfno.assign(std::max(mxcov, 1), nq, 0);
  u.nusrf = 0;
  for (std::int32_t iq = 1; iq <= nq; ++iq)
    for (std::int32_t i = 1; i <= numbers.ncov(iq); ++i) {
      const std::string name = usrfunctions::name_of(model.covar(i, iq));
      const std::string& type = mudmap.cv_type(i, iq);
      const auto it = std::find(covname.begin(), covname.end(), name);
      if (it != covname.end()) {
        const std::size_t ic = static_cast<std::size_t>(it - covname.begin());
        // A covariable shared by traits has one basis file, so its type must agree wherever it
        // occurs.
        if (cov_type[ic] != type)
          usrfunctions::stop2("Error : mismatch in covariable type across traits",
                              " " + name + " " + cov_type[ic] + " " + type);
        if (type == "USR") {
          const std::int32_t f = u.usrf(static_cast<std::int32_t>(ic) + 1);
          u.usrfno(i, iq) = f;
          // The largest number of regressions over the traits decides which file is read: 3 on one
          // trait and 5 on another ask for the file with 5 functions.
          u.usrfreg(f) = std::max(u.usrfreg(f), model.nreg(i, iq));
        }
        continue;
      }
      covname.push_back(name);
      cov_type.push_back(type);
      if (type == "USR") {
        u.nusrf += 1;
        u.usrfno(i, iq) = u.nusrf;
        u.usrf(static_cast<std::int32_t>(covname.size())) = u.nusrf;
        u.usrfreg(u.nusrf) = model.nreg(i, iq);
      }
    }
  // Needs the complete usrfno from the loop above.
  const std::vector<std::map<double, double>> counts = usrfunctions::values_of_functions(values);
  std::int32_t maxreg = 0, maxlev = 0;
  u.values.assign(static_cast<std::size_t>(u.nusrf), {});
  for (std::int32_t f = 1; f <= u.nusrf; ++f) {
    maxreg = std::max(maxreg, u.usrfreg(f));
    // Copied from the map, the values are ascending and distinct, as the binary search in usrf_row
    // requires.
    for (const auto& [x, n] : counts[static_cast<std::size_t>(f - 1)]) u.values[static_cast<std::size_t>(f - 1)].push_back(x);
    maxlev = std::max(maxlev, static_cast<std::int32_t>(u.values[static_cast<std::size_t>(f - 1)].size()));
  }
  try {
    // Sized by the largest function in each dimension, so a user function with fewer regressions
    // or values fills just part of its slice.
    u.usrfmat.allocate(maxreg, maxlev, u.nusrf);
    u.unit.assign(std::max(maxreg, 1), std::max(u.nusrf, 1), 1.0);
  } catch (const ProgrammedStop&) {
    internal_fault("all usrfmat");
  }
  for (std::size_t ic = 0; ic < covname.size(); ++ic) {
    if (cov_type[ic] != "USR") continue;
    const std::int32_t f = u.usrf(static_cast<std::int32_t>(ic) + 1);
    const std::int32_t n = u.usrfreg(f);
    // The padding of the name has to go first; covariable "age" with 3 functions is read from
    // "age_USR3.baf".
    const std::string file = trimmed(covname[ic]) + "_USR" + std::to_string(n) + ".baf";
    if (options.verbose) std::cout << " Read USR function from: \"" << file << "\"\n";
    std::unique_ptr<base::FreeReader> in;
    try {
      in = std::make_unique<base::FreeReader>(file);
    } catch (const InternalFault&) {
      throw;  // a fault of the program, not of the file
    } catch (const ProgrammedStop& e) {
      usrfunctions::stop2("Error opening file with user-defined basis function",
                          " ... check file : \"" + file + "\": " + e.text());
    }
    // One line per value of the covariable, ascending, each with exactly
    // the n values of the functions at that value; no further line.
    const auto nrows = static_cast<std::int32_t>(u.values[static_cast<std::size_t>(f - 1)].size());
    auto refuse = [&](std::int32_t r, const std::string& what) {
      errorlines.errl.put(1, " Error reading user-defined basis function from \"" + file + "\"");
      errorlines.errl.set(2, base::list_line(" ... occurred at record no, ", r));
      errorlines.errl.put(3, " ... " + what);
      errorlines.errl.put(4, " ... give " + std::to_string(nrows) + " lines, one per value of the covariable in the data " +
                                 "(ascending), each with the " + std::to_string(n) + " function values");
      write_errlines(1, 4, true);
      stoptarsil();
    };
    // No line values are passed, so a line with an extra item at its end is refused here. Row r
    // goes to the position its value has in u.values, which is what usrf_row later returns.
    const BasisLinesFault fault = read_basis_lines(*in, nrows, n, {}, [&](std::int32_t r, std::span<const double> row) {
      std::string echo;
      for (std::int32_t k = 1; k <= n; ++k) {
        const double v = row[static_cast<std::size_t>(k - 1)];
        u.usrfmat(k, r, f) = v;
        echo += base::list_line(v).substr(0, base::list_line(v).size() - 1);
      }
      std::cout << echo << "\n";
    });
    if (fault.row > 0) refuse(fault.row, fault.why);
    // Has to follow the reading, as the units are formed from the usrfmat rows just stored.
    usrfunctions::set_function_units(f, counts[static_cast<std::size_t>(f - 1)]);
    if (options.verbose) std::cout << " ... successfully finished reading \"" << file << "\"\n";
  }
}

BasisLinesFault read_basis_lines(base::FreeReader& in, std::int32_t nrows, std::int32_t n,
                                 std::span<const std::int32_t> values,
                                 const std::function<void(std::int32_t, std::span<const double>)>& take) {
  // One buffer serves all lines, so take must copy what it wants to keep beyond its call.
  std::vector<double> row(static_cast<std::size_t>(std::max(n, 0)));
  for (std::int32_t r = 1; r <= nrows; ++r) {
    try {
      if (!in.next_record())
        return {r, "the file ends after line " + std::to_string(in.line_number()) + ", before the line of value no. " +
                       std::to_string(r)};
      const std::string line = "line " + std::to_string(in.line_number());
      // With n = 3, a line of 4 items passes this test just when values are given; values must
      // then have an entry for each of the nrows lines.
      const bool with_value = !values.empty() && in.item_count() == n + 1;
      if (in.item_count() != n && !with_value)
        return {r, line + " holds " + std::to_string(in.item_count()) + " value(s), not " + std::to_string(n) +
                       (values.empty() ? std::string()
                                       : " (or " + std::to_string(n) + " and then the value of the line, " +
                                             std::to_string(values[static_cast<std::size_t>(r - 1)]) + ")")};
      for (std::int32_t k = 1; k <= n; ++k) row[static_cast<std::size_t>(k - 1)] = in.item_real(k);
      if (with_value) {
        const std::int32_t value = values[static_cast<std::size_t>(r - 1)];
        // Compared as a number and exactly: 12.5 is refused where the line's value is 12.
        if (in.item_real(n + 1) != static_cast<double>(value))
          return {r, line + " ends in " + std::string(in.item_text(n + 1)).substr(0, 24) + ", not the value " +
                         std::to_string(value) + " of the line"};
      }
    } catch (const InternalFault&) {
      throw;  // a fault of the program, not of the file
    } catch (const ProgrammedStop& e) {
      // A stop raised while reading or converting an item becomes a refusal of this line, so the
      // caller can add the file name and the expected layout.
      return {r, e.text()};
    }
    // Outside the try block, so that a stop raised by take itself reaches the caller and is not
    // blamed on the line.
    take(r, row);
  }
  // With nrows = 0 the loop is skipped and the first record found is refused as row 1.
  if (in.next_record()) return {nrows + 1, "line " + std::to_string(in.line_number()) + " follows the line of the last value"};
  return {};
}

std::int32_t usrf_row(double x, std::int32_t j, std::int32_t iq) {
  const std::int32_t f = usrfuncs.usrfno(j, iq);
  if (f >= 1 && f <= static_cast<std::int32_t>(usrfuncs.values.size())) {
    const std::vector<double>& v = usrfuncs.values[static_cast<std::size_t>(f - 1)];
    const auto at = std::lower_bound(v.begin(), v.end(), x);
    // The match is exact, so x must be the very number counted from the records. Among 1, 2.5 and
    // 4, x = 2.5 gives row 2, while x = 3 lands on 4 and stops the run.
    if (at != v.end() && *at == x) return static_cast<std::int32_t>(at - v.begin()) + 1;
  }
  // Reached both for a value not in the list and for a covariable without a user function.
  std::cout << " bspl code not found\n";
  throw ProgrammedStop("");
}

}  // namespace tarsil
