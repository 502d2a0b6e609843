// B-spline bases on equally spaced knots: the knot rule, the printed knot
// line and the Cox-de Boor recursion, shared by the B-spline covariables
// and the B-spline bases of random regressions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/array.h"

namespace tarsil {

// Places nknot equally spaced knots over [lower, upper], both ends included,
// and order - 1 more continuing the spacing beyond each end, into
// tvec(1..mknot), mknot = nknot + 2 (order - 1); prints them on standard
// output after the label "FX bspknots: ".
void bspknots_uniform(double lower, double upper, std::int32_t order, std::int32_t nknot, std::int32_t mknot,
                      base::Vec<double>& tvec);

namespace bsplines {

// The knot vector of bspknots_uniform (element 0 is the first knot).
std::vector<double> uniform_knots(double lower, double upper, std::int32_t ndeg, std::int32_t nknot);

// The knot lines: a blank and the label, then the knots ten to a line in
// fields of 14 characters with 6 significant digits, the fields of every
// line starting at column 12.
std::string knot_lines(std::string_view label, std::span<const double> knots);

// The values at x of the mknot B-spline rows of degree ndeg on the knots
// (rows 1..mknot - ndeg - 1 are the basis functions, the rest zero or a
// truncated term that is zero over the range). Intervals are closed on the
// left and open on the right; for degree 0 the last interval also takes its
// right end, so the largest value of the range has its function.
std::vector<double> basis_values(std::span<const double> knots, std::int32_t ndeg, double x);

}  // namespace bsplines

}  // namespace tarsil
