// How the checks of the result files count what differs: a number agrees
// within 1e-6 of the larger of its size and the scale of its kind (the
// root mean square of the reference's values of the file), plus half a
// unit of its last printed digit; the first three that do not are kept.
#pragma once

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "reference/reference_check.h"
#include "reference/reference_files.h"

namespace tarsil::testing::reference {

inline double rms(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

inline std::string fmt(double x) {
  std::ostringstream s;
  s.precision(9);
  s << x;
  return s.str();
}

struct Tally {
  explicit Tally(std::string w) : what(std::move(w)) {}
  std::string what;
  double scale = 0.0;
  int bad = 0, all = 0;
  std::string first;
  // relative: the agreement asked for (1e-6, more where the reference's
  // own value is that uncertain).
  void check(const std::string& where, const Printed& p, double want, double relative = 1e-6) {
    if (p.beyond > 0) return check(std::abs(want) >= p.beyond * (1.0 - 1e-9), where, p, want);
    check(p.ok && std::abs(p.value - want) <= relative * std::max(std::abs(want), scale) + p.half_unit * (1.0 + 1e-9),
          where, p, want);
  }
  void check(bool ok, const std::string& where, const Printed& p, double want) {
    ++all;
    if (ok) return;
    if (++bad <= 3) first += (first.empty() ? "" : "; ") + where + ": " + (p.ok ? fmt(p.value) : "no number") + " for " + fmt(want);
  }
  // A text where the reference has a number, or a number where it has none.
  void fail(const std::string& where, const std::string& what_is_wrong) {
    ++all;
    if (++bad <= 3) first += (first.empty() ? "" : "; ") + where + ": " + what_is_wrong;
  }
  void missing(const std::string& where) { fail(where, "not in the file"); }
  void report(Differences& d) const {
    if (bad > 0) d.add(what, bad, all, first);
  }
};

}  // namespace tarsil::testing::reference
