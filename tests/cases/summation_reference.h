// One step of the iterative summation of subset matrices, formed densely,
// for the checks of the pooled matrices of --itsum.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "row_matrix.h"

namespace tarsil::testing {

// The average over the parts of V with each part's block replaced by its
// estimate and the rest of V regressed on it (V_as V_ss^-1 S V_ss^-1 V_sa,
// plus the residual covariance of the other traits given those of the
// part). Traits are numbered from 1.
inline Matrix summation_step(const Matrix& v, const std::vector<std::pair<std::vector<int>, Matrix>>& parts) {
  const std::size_t q = v.size();
  Matrix sum(q, std::vector<double>(q, 0.0));
  for (const auto& [traits, est] : parts) {
    const std::size_t k = traits.size();
    Matrix vss(k, std::vector<double>(k));
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) vss[i][j] = v[traits[i] - 1][traits[j] - 1];
    const Matrix inv = inverse(vss);
    // B = V(:, s) V_ss^-1 (q x k)
    Matrix b(q, std::vector<double>(k, 0.0));
    for (std::size_t r = 0; r < q; ++r)
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t l = 0; l < k; ++l) b[r][j] += v[r][traits[l] - 1] * inv[l][j];
    for (std::size_t r = 0; r < q; ++r)
      for (std::size_t c = 0; c < q; ++c) {
        double x = v[r][c];
        for (std::size_t l = 0; l < k; ++l) x -= b[r][l] * v[traits[l] - 1][c];
        for (std::size_t i = 0; i < k; ++i)
          for (std::size_t j = 0; j < k; ++j) x += b[r][i] * est[i][j] * b[c][j];
        sum[r][c] += x / static_cast<double>(parts.size());
      }
  }
  return sum;
}

}  // namespace tarsil::testing
