// What a run under -d prints of its first iterate, read back: the lines
// "k devl1 devc slope" of the parameters before the first norm of the
// gradient, and the pivot order of each factor that AvInfoParms states.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace tarsil::testing {

// The slopes of the last count lines before "Norm of gradient vector",
// numbered 1 to count; empty, with why set, where the screen holds no such
// lines.
inline std::vector<double> first_iterate_slopes(const std::string& out, std::size_t count, std::string& why) {
  const std::size_t at = out.find("Norm of gradient vector");
  if (at == std::string::npos) {
    why = "no norm of the gradient on the screen";
    return {};
  }
  std::vector<std::string> before;
  std::istringstream in(out.substr(0, at));
  for (std::string l; std::getline(in, l);) before.push_back(l);
  if (before.size() < count) {
    why = "fewer lines than parameters before the norm of the gradient";
    return {};
  }
  std::vector<double> slope;
  for (std::size_t k = before.size() - count; k < before.size(); ++k) {
    std::istringstream f(before[k]);
    int index = 0;
    double devl1 = 0, devc = 0, s = 0;
    if (!(f >> index >> devl1 >> devc >> s) || index != static_cast<int>(slope.size()) + 1) {
      why = "not a line of a parameter's slope: " + before[k];
      return {};
    }
    slope.push_back(s);
  }
  return slope;
}

// For each factor of AvInfoParms (its lines "Cholesky <logs> <a> <b>" of
// the parameterisation), whether its second row stands first.
inline std::vector<bool> factors_second_row_first(const std::string& avinfo) {
  std::vector<bool> second_first;
  std::istringstream in(avinfo);
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    std::string form, logs;
    int a = 0, b = 0;
    if (f >> form >> logs >> a >> b && form == "Cholesky") second_first.push_back(a == 2);
  }
  return second_first;
}

}  // namespace tarsil::testing
