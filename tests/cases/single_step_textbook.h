// The textbook pedigree of eight animals of the single-step cases, its
// numerator relationships and an H-inverse of it, formed densely; and the
// same for any pedigree.
#pragma once

#include <array>
#include <vector>

#include "row_matrix.h"

namespace tarsil::testing {

// Relationships of a pedigree (animal, sire, dam with animals numbered
// 1.. in order, 0 for an unknown parent; parents before their offspring)
// by the tabular method.
inline Matrix nrm_of(const std::vector<std::array<int, 3>>& ped) {
  const int n = static_cast<int>(ped.size());
  Matrix a = zeros(n);
  for (int i = 0; i < n; ++i) {
    const int s = ped[static_cast<std::size_t>(i)][1] - 1, d = ped[static_cast<std::size_t>(i)][2] - 1;
    for (int j = 0; j < i; ++j) a[i][j] = a[j][i] = 0.5 * ((s >= 0 ? a[j][s] : 0.0) + (d >= 0 ? a[j][d] : 0.0));
    a[i][i] = 1.0 + (s >= 0 && d >= 0 ? 0.5 * a[s][d] : 0.0);
  }
  return a;
}

// Relationships of the textbook pedigree.
inline Matrix textbook_nrm() {
  return nrm_of({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 1, 0}, {5, 3, 2}, {6, 1, 2}, {7, 4, 5}, {8, 3, 6}});
}

// G of the genotyped animals geno (numbers from 1) of relationships a:
// A22 shrunk towards its diagonal, so that G-inverse differs from
// A22-inverse.
inline Matrix genomic_of(const Matrix& a, const std::vector<int>& geno) {
  const int m = static_cast<int>(geno.size());
  Matrix g = zeros(m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      g[i][j] = (i == j ? 1.05 : 0.8) * a[geno[i] - 1][geno[j] - 1] + (i == j ? 0.02 * (i + 1) : 0.0);
  return g;
}

// G-inverse less A22-inverse of the genotyped animals geno: the additions
// of H-inverse in their block.
inline Matrix h_additions(const Matrix& a, const std::vector<int>& geno) {
  const int m = static_cast<int>(geno.size());
  Matrix a22 = zeros(m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) a22[i][j] = a[geno[i] - 1][geno[j] - 1];
  const Matrix gi = inverse(genomic_of(a, geno)), ai = inverse(a22);
  Matrix add = zeros(m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) add[i][j] = gi[i][j] - ai[i][j];
  return add;
}

// H-inverse of relationships a with the genotyped animals geno: A-inverse
// plus G-inverse less A22-inverse in their block.
inline Matrix h_inverse_of(const Matrix& a, const std::vector<int>& geno) {
  Matrix h = inverse(a);
  const int m = static_cast<int>(geno.size());
  if (m == 0) return h;
  const Matrix add = h_additions(a, geno);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) h[geno[i] - 1][geno[j] - 1] += add[i][j];
  return h;
}

// H-inverse of the textbook pedigree with the genotyped animals geno.
inline Matrix textbook_h_inverse(const std::vector<int>& geno) { return h_inverse_of(textbook_nrm(), geno); }

}  // namespace tarsil::testing
