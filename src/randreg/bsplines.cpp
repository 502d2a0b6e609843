// B-spline knots and basis values.
#include "randreg/bsplines.h"

#include <cstddef>
#include <iostream>

#include "base/format.h"
#include "base/stops.h"

namespace tarsil {

namespace bsplines {

// For the range 0 to 10, degree 2 and 3 knots the spacing is 5 and the 7 knots are -10, -5, 0, 5,
// 10, 15, 20. With nknot below 1 the vector is returned as zeros.
std::vector<double> uniform_knots(double lower, double upper, std::int32_t ndeg, std::int32_t nknot) {
  const std::int32_t mknot = nknot + 2 * ndeg;
  std::vector<double> t(static_cast<std::size_t>(std::max(mknot, 0)), 0.0);
  if (nknot < 1) return t;
  // A single knot has no spacing; zero avoids the division by nknot - 1 = 0 and puts the outer
  // knots on lower and upper themselves.
  const double aa = nknot > 1 ? (upper - lower) / static_cast<double>(nknot - 1) : 0.0;
  for (std::int32_t k = 1; k <= nknot; ++k)
    t[static_cast<std::size_t>(ndeg + k - 1)] = lower + static_cast<double>(k - 1) * aa;
  for (std::int32_t i = 1; i <= ndeg; ++i) {
    t[static_cast<std::size_t>(i - 1)] = lower - static_cast<double>(ndeg + 1 - i) * aa;
    t[static_cast<std::size_t>(ndeg + nknot + i - 1)] = upper + static_cast<double>(i) * aa;
  }
  return t;
}

std::string knot_lines(std::string_view label, std::span<const double> knots) {
  const base::Format& g = base::format_of("(g14.6)");
  std::string head = " ";
  head.append(label);
  // The heading is padded or cut to 11 characters, the width of the blanks that open the later
  // lines, so the columns agree.
  head.resize(11, ' ');
  std::string out;
  for (std::size_t k = 0; k < knots.size(); k += 10) {
    out += k == 0 ? head : std::string(11, ' ');
    for (std::size_t i = k; i < knots.size() && i < k + 10; ++i) {
      std::string f = g(knots[i]);
      if (!f.empty() && f.back() == '\n') f.pop_back();
      out += f;
    }
    out += '\n';
  }
  if (knots.empty()) out = head + "\n";
  return out;
}

std::vector<double> basis_values(std::span<const double> knots, std::int32_t ndeg, double x) {
  const std::int32_t mknot = static_cast<std::int32_t>(knots.size());
  auto t = [&](std::int32_t j) { return knots[static_cast<std::size_t>(j - 1)]; };
  // mm[d][j - 1]: B-spline j of degree d at x.
  std::vector<std::vector<double>> mm(static_cast<std::size_t>(ndeg + 1),
                                      std::vector<double>(static_cast<std::size_t>(std::max(mknot, 0)), 0.0));
  bool placed = false;
  // Coinciding knots enclose no interval and are passed over. With ascending knots at most one
  // interval holds x; outside them all the row stays zero.
  for (std::int32_t j = 1; j <= mknot - 1; ++j)
    if (t(j) != t(j + 1) && t(j) <= x && x < t(j + 1)) {
      mm[0][static_cast<std::size_t>(j - 1)] = 1.0;
      placed = true;
    }
  if (ndeg == 0 && !placed) {
    // Without knots beyond the range the largest value would lie in no
    // interval: it takes the last one that is not empty.
    for (std::int32_t j = mknot - 1; j >= 1; --j)
      if (t(j) < t(j + 1)) {
        // The right end has a small relative allowance for rounding: for an end of 10 it is 1e-9 x
        // 11, or 1.1e-8.
        if (x >= t(j) && x <= t(j + 1) + 1e-9 * (std::abs(t(j + 1)) + 1.0)) mm[0][static_cast<std::size_t>(j - 1)] = 1.0;
        break;
      }
  }
  for (std::int32_t d = 1; d <= ndeg; ++d) {
    std::vector<double>& cur = mm[static_cast<std::size_t>(d)];
    const std::vector<double>& prev = mm[static_cast<std::size_t>(d - 1)];
    // Each degree blends two neighbours of the degree below. On knots 0, 5, 10 with degree 1, x =
    // 2 gives 2/5 = 0.4 for j = 1, and x = 7 gives (10 - 7)/5 = 0.6.
    for (std::int32_t j = 1; j <= mknot - d; ++j) {
      double v = 0.0;
      // A term whose knots coincide is left out, which avoids a division by zero. The second term
      // also needs knot j + d + 1, which the last j does not have.
      if (t(j + d) > t(j)) v = (x - t(j)) / (t(j + d) - t(j)) * prev[static_cast<std::size_t>(j - 1)];
      if (j + d + 1 <= mknot && t(j + d + 1) > t(j + 1))
        v += (t(j + d + 1) - x) / (t(j + d + 1) - t(j + 1)) * prev[static_cast<std::size_t>(j)];
      cur[static_cast<std::size_t>(j - 1)] = v;
    }
  }
  return mm[static_cast<std::size_t>(ndeg)];
}

}  // namespace bsplines

void bspknots_uniform(double lower, double upper, std::int32_t order, std::int32_t nknot, std::int32_t mknot,
                      base::Vec<double>& tvec) {
  const std::vector<double> t = bsplines::uniform_knots(lower, upper, order - 1, nknot);
  // order is the degree plus one, so 3 knots of order 3 need mknot = 7. A wrong length is caught
  // before tvec, which counts from 1, is filled.
  if (static_cast<std::int32_t>(t.size()) != mknot || tvec.size() < mknot)
    internal_fault("bspknots_uniform: knot vector of " + std::to_string(mknot) + " for " + std::to_string(nknot) +
                   " knots of order " + std::to_string(order));
  for (std::int32_t i = 1; i <= mknot; ++i) tvec(i) = t[static_cast<std::size_t>(i - 1)];
  std::cout << bsplines::knot_lines("FX bspknots: ", t);
  std::cout.flush();
}


}  // namespace tarsil
