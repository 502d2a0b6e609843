// Numerator relationships of small pedigrees, formed densely for checking
// the program's sparse results.
#pragma once

#include <array>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace tarsil::testing {

// The lines "animal sire dam" of a pedigree text.
inline std::vector<std::array<int, 3>> read_pedigree(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::array<int, 3>> p;
  for (int a, s, d; in >> a >> s >> d;) p.push_back({a, s, d});
  return p;
}

// The numerator relationship matrix of a pedigree (animals 1..na in order,
// parents 0 when unknown, parents before offspring) by the tabular method,
// column by column.
inline std::vector<double> tabular_nrm(const std::vector<std::array<int, 3>>& ped) {
  const int na = static_cast<int>(ped.size());
  std::vector<double> a(static_cast<std::size_t>(na * na), 0.0);
  auto A = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(j * na + i)]; };
  for (int i = 0; i < na; ++i) {
    const int s = ped[static_cast<std::size_t>(i)][1] - 1, d = ped[static_cast<std::size_t>(i)][2] - 1;
    for (int j = 0; j < i; ++j) A(i, j) = A(j, i) = 0.5 * ((s >= 0 ? A(j, s) : 0.0) + (d >= 0 ? A(j, d) : 0.0));
    A(i, i) = 1.0 + (s >= 0 && d >= 0 ? 0.5 * A(s, d) : 0.0);
  }
  return a;
}

}  // namespace tarsil::testing
