#include "estimation/boundary/zero_row_slopes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "linalg/symmetric_eigen.h"

namespace tarsil {

SlopesOutOfZeros slopes_out_of_zeros(const PivotChart& chart, const FactorDerivativePass& pass, double share) {
  const std::int32_t q = chart.q;
  const auto at = [q](std::int32_t i, std::int32_t j) { return static_cast<std::size_t>(j * q + i); };
  const auto lv = [&](std::int32_t i, std::int32_t k) { return i == k ? 1.0 : i > k ? chart.l[at(i, k)] : 0.0; };
  SlopesOutOfZeros out;
  double largest = 0.0;
  std::vector<std::int32_t> zeros;
  for (std::int32_t k = 0; k < q; ++k) {
    const double dk = chart.d[static_cast<std::size_t>(k)];
    largest = std::max(largest, dk);
    if (!(dk > 0.0)) zeros.push_back(k);
  }
  out.nz = static_cast<std::int32_t>(zeros.size());
  if (out.nz > 0) out.eps2 = share * (largest > 0.0 ? largest : 1.0);
  // The scale of each column of the factor: the root of its conditional
  // variance, eps at a row at zero.
  std::vector<double> s(static_cast<std::size_t>(q));
  for (std::int32_t k = 0; k < q; ++k) {
    const double dk = chart.d[static_cast<std::size_t>(k)];
    s[static_cast<std::size_t>(k)] = std::sqrt(dk > 0.0 ? dk : out.eps2);
  }
  std::vector<double> factor(static_cast<std::size_t>(q * q), 0.0);
  for (std::int32_t k = 0; k < q; ++k)
    for (std::int32_t i = k; i < q; ++i)
      factor[at(chart.order[static_cast<std::size_t>(i)], k)] = lv(i, k) * s[static_cast<std::size_t>(k)];
  const std::vector<double> df = pass(factor);
  // In the places: d log L / dF = 2 D_G F gives K = M L, M = P' D_G P, on
  // and below the diagonal: K(i, k) = dF(order(i), k) / (2 s_k).
  // K(i, k) = M(i, k) + sum_{j > k} M(i, j) L(j, k), i >= k: the columns of
  // M from the last, each from its last row, take only elements of M
  // already formed (both of whose places are after k, or M(j, k) = M(k, j)
  // formed before it in the same column).
  std::vector<double> m(static_cast<std::size_t>(q * q), 0.0);
  for (std::int32_t k = q - 1; k >= 0; --k)
    for (std::int32_t i = q - 1; i >= k; --i) {
      double v = df[at(chart.order[static_cast<std::size_t>(i)], k)] / (2.0 * s[static_cast<std::size_t>(k)]);
      for (std::int32_t j = k + 1; j < q; ++j) v -= m[at(i, j)] * lv(j, k);
      m[at(i, k)] = m[at(k, i)] = v;
    }
  out.dg.assign(static_cast<std::size_t>(q * q), 0.0);
  for (std::int32_t a = 0; a < q; ++a)
    for (std::int32_t b = 0; b < q; ++b)
      out.dg[at(chart.order[static_cast<std::size_t>(a)], chart.order[static_cast<std::size_t>(b)])] = m[at(a, b)];
  out.slope = -std::numeric_limits<double>::infinity();
  const int nz = out.nz;
  if (nz == 0) return out;
  // D_SS = L_Z' M L_Z, through M l_b (every row) for each place b at zero.
  std::vector<double> ml(static_cast<std::size_t>(q * nz), 0.0);
  for (int b = 0; b < nz; ++b)
    for (std::int32_t i = 0; i < q; ++i) {
      double v = 0.0;
      for (std::int32_t j = zeros[static_cast<std::size_t>(b)]; j < q; ++j) v += m[at(i, j)] * lv(j, zeros[static_cast<std::size_t>(b)]);
      ml[static_cast<std::size_t>(b * q + i)] = v;
    }
  out.dss.assign(static_cast<std::size_t>(nz * nz), 0.0);
  for (int a = 0; a < nz; ++a)
    for (int b = 0; b < nz; ++b) {
      double v = 0.0;
      for (std::int32_t i = zeros[static_cast<std::size_t>(a)]; i < q; ++i)
        v += lv(i, zeros[static_cast<std::size_t>(a)]) * ml[static_cast<std::size_t>(b * q + i)];
      out.dss[static_cast<std::size_t>(b * nz + a)] = v;
    }
  // Symmetric up to rounding: its mean with its transpose.
  for (int a = 0; a < nz; ++a)
    for (int b = a + 1; b < nz; ++b) {
      const double v = 0.5 * (out.dss[static_cast<std::size_t>(b * nz + a)] + out.dss[static_cast<std::size_t>(a * nz + b)]);
      out.dss[static_cast<std::size_t>(b * nz + a)] = out.dss[static_cast<std::size_t>(a * nz + b)] = v;
    }
  std::vector<double> vectors = out.dss, values;
  if (!linalg::symmetric_eigen(vectors, nz, values)) return out;
  out.slope = values[static_cast<std::size_t>(nz - 1)];
  const double* x = vectors.data() + static_cast<std::size_t>((nz - 1) * nz);
  std::vector<double> places(static_cast<std::size_t>(q), 0.0);
  for (int a = 0; a < nz; ++a)
    for (std::int32_t i = zeros[static_cast<std::size_t>(a)]; i < q; ++i)
      places[static_cast<std::size_t>(i)] += lv(i, zeros[static_cast<std::size_t>(a)]) * x[a];
  out.direction.assign(static_cast<std::size_t>(q), 0.0);
  for (std::int32_t i = 0; i < q; ++i)
    out.direction[static_cast<std::size_t>(chart.order[static_cast<std::size_t>(i)])] = places[static_cast<std::size_t>(i)];
  return out;
}

}  // namespace tarsil
