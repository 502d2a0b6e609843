// The two-trait model of the first two traits of the four-trait data set
// (a genetic and a residual matrix of full order), its records split into
// two halves by alternate lines, and the folder of a run on one half.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {

inline const char* const two_trait_par_text = R"(ANALYSIS MUV 2
PEDS gen4.ped
DATA gen.dat
animal
hys 100
sex 2
age
y1
y2
END
MODEL EQ
FIX hys
FIX sex
RAN animal NRM
TRAIT y1 1 -99
TRAIT y2 2 -99
END MODEL
VAR animal 2
 2  1.0
   8
VAR residual 2
 5  2.0
   25
)";

// The records of the four-trait data in two halves (alternate lines), with
// the first two traits.
inline std::string half_of_data(int which) {
  std::istringstream in(read_file(source_path("tests/cases/pxai/gen4.dat")));
  std::string line, out;
  int n = 0;
  while (std::getline(in, line)) {
    if (n++ % 2 != which) continue;
    std::istringstream w(line);
    std::vector<std::string> v;
    std::string s;
    while (w >> s) v.push_back(s);
    if (v.size() < 6 || (v[4] == "-99" && v[5] == "-99")) continue;
    for (int i = 0; i < 6; ++i) out += v[static_cast<std::size_t>(i)] + (i < 5 ? " " : "\n");
  }
  return out;
}

// The pedigree, one half of the records and the parameter file (the model
// and then special) written into d as "p.par".
inline void set_up_half(const TempDir& d, int half, const std::string& special) {
  d.write("gen4.ped", read_file(source_path("tests/cases/pxai/gen4.ped")));
  d.write("gen.dat", half_of_data(half));
  d.write("p.par", std::string(two_trait_par_text) + special);
}

}  // namespace tarsil::testing
