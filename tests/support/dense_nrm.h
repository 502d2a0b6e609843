// Numerator relationships of small pedigrees, formed densely for checking
// the program's sparse results.
#pragma once

#include <array>
#include <cstddef>
#include <map>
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

// The same for a pedigree text whose animals carry any codes (parents
// before offspring, 0 for an unknown parent): the codes in the order of the
// lines, the position of each code, and the matrix by columns.
struct CodedRelationships {
  std::vector<int> ids;
  std::map<int, int> at;
  std::vector<double> a;
};

inline CodedRelationships tabular_nrm_of_codes(const std::string& text) {
  CodedRelationships r;
  std::vector<std::array<int, 3>> ped;
  for (const std::array<int, 3>& line : read_pedigree(text)) {
    r.at[line[0]] = static_cast<int>(r.ids.size()) + 1;
    r.ids.push_back(line[0]);
    ped.push_back({static_cast<int>(r.ids.size()), line[1] ? r.at.at(line[1]) : 0, line[2] ? r.at.at(line[2]) : 0});
  }
  for (auto& [code, position] : r.at) --position;
  r.a = tabular_nrm(ped);
  return r;
}

}  // namespace tarsil::testing
