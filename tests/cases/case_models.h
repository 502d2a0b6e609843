// Parameter files and data shared by the end-to-end cases.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {

// The bivariate animal model of the example data (birth weight and tarsus,
// sex and birth year fixed, one model for both traits) at starting values
// 3, 0.5, 10 (animal) and 4, 1, 12 (residual).
inline const std::string gryphon_bivariate_par = R"(DATA gryphon.dat
animal
mother
byear 34
sex 2
bwt
tarsus
END
PEDS gryphon.ped
ANALYSIS MUV 2
MODEL EQ
FIX sex
FIX byear
RAN animal NRM
TRAIT bwt 1 -99
TRAIT tarsus 2 -99
END MODEL
VAR animal 2
3.0 0.5
10.0
VAR ERROR 2
4.0 1.0
12.0
)";

// The records of the textbook example's calves (tests/cases/mrode/data.txt).
struct Calf {
  int id, sex, sire, dam;
  double gain;
};

inline std::vector<Calf> calves() {
  std::istringstream in(read_file(source_path("tests/cases/mrode/data.txt")));
  std::vector<Calf> c;
  for (Calf x; in >> x.id >> x.sex >> x.sire >> x.dam >> x.gain;) c.push_back(x);
  return c;
}

// The parameter file of the textbook example at the variances the book
// assumes: the sire model on sire.ped, or the animal model on animal.ped;
// special, when given, the lines of a SPECIAL block.
inline std::string textbook_par(bool sire_model, const std::string& special = "") {
  std::string s = "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nEND\n";
  if (sire_model)
    s += "PEDS sire.ped SIRE\nANALYSIS UNI\nMODEL\nFIX sex\nRAN sire NRM\nTRAIT gain -99\nEND MODEL\n"
         "VAR sire 1\n5.0\nVAR residual 1\n55.0\n";
  else
    s += "PEDS animal.ped\nANALYSIS UNI\nMODEL\nFIX sex\nRAN calf NRM\nTRAIT gain -99\nEND MODEL\n"
         "VAR calf 1\n20.0\nVAR residual 1\n40.0\n";
  if (!special.empty()) s += "SPECIAL\n" + special + "END\n";
  return s;
}

// The textbook example with two unknown-parent groups fitted explicitly as
// an "IDE" effect "gg" of a very large variance, into dir: data.txt,
// ped.txt and m.par. Pedigree columns: animal, sire, dam, animal type,
// proportions of groups 1 and 2 (x 10000): base animals half of each
// group, animal 4 a quarter of group 1 (its dam unknown, in group 2),
// animal 7 three eighths.
inline void write_genetic_groups_example(const TempDir& dir) {
  dir.write("data.txt", read_file(source_path("tests/cases/mrode/data.txt")));
  dir.write("ped.txt",
            "1 0 0 1 5000 5000\n2 0 0 1 5000 5000\n3 0 0 1 5000 5000\n4 1 0 1 2500 7500\n"
            "5 3 2 1 5000 5000\n6 1 2 1 5000 5000\n7 4 5 1 3750 6250\n8 3 6 1 5000 5000\n");
  dir.write("m.par",
            "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nEND\nPEDS ped.txt +GGRP 2\nANALYSIS UNI\n"
            "MODEL\nFIX sex\nRAN calf NRM\nRAN gg IDE\nTRAIT gain -99\nEND MODEL\n"
            "VAR calf 1\n20.0\nVAR gg 1\n1.0E10\nVAR residual 1\n40.0\n"
            "SPECIAL\nGENGROUPS gg 2 10000\nEND\n");
}

// Birth weight of the gryphon data with sex (levels 1, 2: equations 1, 2),
// birth year (34 levels: equations 3..36) and the animal as an "IDE"
// effect of the data's animals (equations 37 on), no mean; no pedigree.
inline constexpr const char* gryphon_ide_par =
    "DATA gryphon.dat\n"
    "animal 2000\n"
    "mother\n"
    "byear 34\n"
    "sex 2\n"
    "bwt\n"
    "tarsus\n"
    "END\n"
    "ANALYSIS UNI\n"
    "MODEL\n"
    "FIX sex\n"
    "FIX byear\n"
    "RAN animal IDE\n"
    "TRAIT bwt -99\n"
    "END MODEL\n"
    "VAR animal 1\n"
    "3.0\n"
    "VAR ERROR 1\n"
    "4.0\n";

// A herd effect and an animal effect on the pedigree p.ped, data d.dat
// (animal herd bwt), parameter file m.par.
inline const std::string herd_animal_par = R"(DATA d.dat
animal
herd 10
bwt
END
PEDS p.ped
ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
TR bwt
END
VAR animal 1
1.0
VAR residual 1
1.0
)";

// Runs the built program on herd_animal_par with the given pedigree and data.
inline RunResult run_herd_animal(TempDir& dir, const std::string& ped,
                                 const std::string& data = "4 1 3.5\n5 2 4.0\n6 1 2.5\n") {
  dir.write("m.par", herd_animal_par);
  dir.write("d.dat", data);
  dir.write("p.ped", ped);
  return run_tarsil(dir.path(), {"--batch", "m"});
}

}  // namespace tarsil::testing
