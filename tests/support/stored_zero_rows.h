// A matrix of BestPoint as the program holds it: BestPoint keeps a row at
// zero as an exact zero (its variance given the rows before it, largest
// remaining variance in standard units first, 0 up to the rounding of the
// printed digits), and every run that reads it back puts the row at the
// pivot of a row at zero in the equations: 1e-8 of its trait's variance,
// or 1e-6 of the trait's residual variance where that is smaller (the
// manual, chapter 9). So a dense model built from BestPoint meets the
// program's solutions, errors and accuracies.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace tarsil::testing {

// The units of the traits that line 1 of BestPoint keeps (after "units");
// empty where it keeps none.
inline std::vector<double> bestpoint_units(const std::string& text) {
  const std::string first = text.substr(0, text.find('\n'));
  const std::size_t at = first.find("units");
  std::vector<double> u;
  if (at == std::string::npos) return u;
  std::istringstream in(first.substr(at + 5));
  for (double x; in >> x;) u.push_back(x);
  return u;
}

// g (q x q, in the records' units, g(i, j) by a function of the places)
// with each row at zero put at its pivot: unit the unit of each row's
// trait, residual the residual variance of each row's trait (the smallest
// of its classes), both in the records' units.
template <class Element>
void rows_at_zero_at_their_pivot(int q, Element g, const std::vector<double>& unit, const std::vector<double>& residual) {
  std::vector<double> a(static_cast<std::size_t>(q * q)), stored(static_cast<std::size_t>(q));
  auto at = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(j * q + i)]; };
  for (int i = 0; i < q; ++i) {
    const double u = unit[static_cast<std::size_t>(i)];
    stored[static_cast<std::size_t>(i)] = std::min(1e-8, 1e-6 * residual[static_cast<std::size_t>(i)] / (u * u));
    for (int j = 0; j < q; ++j) at(i, j) = g(i, j) / (u * unit[static_cast<std::size_t>(j)]);
  }
  std::vector<bool> done(static_cast<std::size_t>(q), false);
  for (int step = 0; step < q; ++step) {
    int r = -1;
    for (int i = 0; i < q; ++i)
      if (!done[static_cast<std::size_t>(i)] && (r < 0 || at(i, i) > at(r, r))) r = i;
    done[static_cast<std::size_t>(r)] = true;
    const double z = stored[static_cast<std::size_t>(r)];
    // An exact zero: within 1e-5 of that pivot of 0.
    if (std::abs(at(r, r)) < 1e-5 * z) {
      const double up = z - at(r, r);
      at(r, r) += up;
      g(r, r) += up * unit[static_cast<std::size_t>(r)] * unit[static_cast<std::size_t>(r)];
    }
    const double pivot = at(r, r);
    if (!(pivot > 0.0)) break;
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j)
        if (!done[static_cast<std::size_t>(i)] && !done[static_cast<std::size_t>(j)]) at(i, j) -= at(i, r) * at(r, j) / pivot;
  }
}

}  // namespace tarsil::testing
