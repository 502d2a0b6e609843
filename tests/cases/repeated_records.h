// The first half of the records of the repeated-records example (whole
// animals, from 530 records on to the end of the animal in hand) as the
// dense reference takes them, at the example's starting values, without
// its covariable: the cases of covariables in units far apart and at
// offsets add their own, with age changed as they ask.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "reference/reference_model.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {

// age_of(values): the age of a line (animal, pe, hys, sex, age, y) as the
// case gives it.
inline reference::Description repeated_records_half(const std::function<double(const std::vector<double>&)>& age_of) {
  using namespace reference;
  Description d;
  d.columns = {{"animal", 0}, {"pe", 500}, {"hys", 200}, {"sex", 2}, {"age", 0}, {"y", 0}};
  d.trait_columns = {"y"};
  d.missing = {-99};
  for (const auto& w : words_by_line(read_file(source_path("examples/repeated/repeated.dat")))) {
    if (w.size() != 6) continue;
    if (d.lines.size() >= 530 && std::stod(w[0]) != d.lines.back().values[0]) break;
    std::vector<double> v;
    for (const auto& x : w) v.push_back(std::stod(x));
    v[4] = age_of(v);
    d.lines.push_back({0, v});
  }
  for (const auto& w : words_by_line(read_file(source_path("examples/repeated/repeated.ped"))))
    if (w.size() >= 3) d.pedigree.emplace_back(std::stol(w[0]), std::stol(w[1]), std::stol(w[2]));
  d.fixed = {{"hys", "", {}}, {"sex", "", {}}};
  d.randoms = {{"animal", Structure::nrm, {}}, {"pe", Structure::identity, {}}};
  d.matrices = {{{0}, from_upper(1, {2.0})}, {{1}, from_upper(1, {1.0})}};
  ResidualClass e;
  e.value = from_upper(1, {3.0});
  d.residual = {e};
  return d;
}

}  // namespace tarsil::testing
