// The textbook pedigree of eight animals of the single-step cases, its
// numerator relationships and an H-inverse of it, formed densely.
#pragma once

#include <vector>

#include "row_matrix.h"

namespace tarsil::testing {

// Relationships of the textbook pedigree (animal, sire, dam; parents
// before their offspring) by the tabular method.
inline Matrix textbook_nrm() {
  static const int ped[8][3] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 1, 0}, {5, 3, 2}, {6, 1, 2}, {7, 4, 5}, {8, 3, 6}};
  Matrix a = zeros(8);
  for (int i = 0; i < 8; ++i) {
    const int s = ped[i][1] - 1, d = ped[i][2] - 1;
    for (int j = 0; j < i; ++j) a[i][j] = a[j][i] = 0.5 * ((s >= 0 ? a[j][s] : 0.0) + (d >= 0 ? a[j][d] : 0.0));
    a[i][i] = 1.0 + (s >= 0 && d >= 0 ? 0.5 * a[s][d] : 0.0);
  }
  return a;
}

// H-inverse with the genotyped animals geno (numbers from 1): A-inverse
// plus G-inverse less A22-inverse in their block, G being A22 shrunk
// towards its diagonal so that G-inverse differs from A22-inverse.
inline Matrix textbook_h_inverse(const std::vector<int>& geno) {
  const Matrix a = textbook_nrm();
  Matrix h = inverse(a);
  const int m = static_cast<int>(geno.size());
  if (m == 0) return h;
  Matrix a22 = zeros(m), g = zeros(m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      a22[i][j] = a[geno[i] - 1][geno[j] - 1];
      g[i][j] = (i == j ? 1.05 : 0.8) * a22[i][j] + (i == j ? 0.02 * (i + 1) : 0.0);
    }
  const Matrix gi = inverse(g), ai = inverse(a22);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) h[geno[i] - 1][geno[j] - 1] += gi[i][j] - ai[i][j];
  return h;
}

}  // namespace tarsil::testing
