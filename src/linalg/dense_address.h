// Positions of the elements of a symmetric matrix held in a one-dimensional
// layout: packed or half storage (the lower triangle column by column),
// rectangular full packed storage (TRANSR 'N', UPLO 'L') and the lower
// triangle by tile columns (linalg/tile_triangle.h), by the name of the
// scheme that holds the matrix (the dense equations' is
// densemme.how_factor). Positions are 1-based and 8 bytes wide, so
// that orders above 65535 address correctly.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarsil {

// Rectangular full packed position of element (i, j), either order, of a
// symmetric matrix of order n; no checks.
std::int64_t ijfprf(std::int64_t i, std::int64_t j, std::int64_t n);

// Packed position (the lower triangle column by column, the same sequence
// as the upper triangle row by row) of element (i, j), either order.
std::int64_t ijpacked(std::int64_t i, std::int64_t j, std::int64_t n);

// The position of element (i, j) (either order) of a symmetric matrix of
// order n in the layout how (trailing blanks aside): "direct" and "dpptrf"
// packed, "dpftrf" rectangular full packed, "tiles" the lower triangle by
// tile columns (linalg/tile_triangle.h). Any other scheme, or a position
// outside the layout, stops the run with a message.
std::int64_t ijdense(std::int64_t i, std::int64_t j, std::int64_t n, std::string_view how);

}  // namespace tarsil
