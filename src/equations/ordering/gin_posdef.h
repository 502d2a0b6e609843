// Whether the user-supplied relationship inverses (option GIN) are positive
// definite: asked only once the equations could not be factorised, so that
// the refusal names an inverse that is not, rather than the starting values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarsil {

// Inverses of at most max_order_tested levels are factorised densely, larger
// ones by the sparse Cholesky factorisation of the equations (fill-reducing
// order, symbolic and numeric factor) on the inverse alone.
inline constexpr std::int32_t max_order_tested = 4000;

// The user inverses (not kernels) that are not positive definite, each
// named in two lines of a refusal, with the code of the level where its
// Cholesky factor fails; none when every one is. An inverse whose factor
// cannot be formed (memory) is named as a suspect in two lines of its own,
// and then proven (when given) is false. Reads each file again.
std::vector<std::string> user_inverses_not_positive_definite(bool* proven = nullptr);

namespace gin_posdef_internal {
// What the factor of one inverse of n levels showed: failed_level 0 when it
// is complete, else the level whose pivot failed; formed false when the
// factor could not be held (then factor_elements tells its size, when known).
struct SparseCheck {
  bool formed = true;
  std::int32_t failed_level = 0;
  std::int64_t factor_elements = 0;
};
// Factorises the matrix of order n with the elements (cols[e], rows[e],
// values[e]): column <= row, levels 1..n, each once, every diagonal given
// and above 0. The matrix is scaled to a unit diagonal first; a pivot
// below pivot_floor fails.
inline constexpr double pivot_floor = 1e-12;
SparseCheck sparse_check_elements(std::int32_t n, const std::vector<std::int32_t>& cols,
                                  const std::vector<std::int32_t>& rows, const std::vector<double>& values);
// Largest factor (off-diagonal elements) the sparse check forms.
inline std::int64_t max_factor_elements = std::int64_t{2147483647} - 1;
}  // namespace gin_posdef_internal

}  // namespace tarsil
