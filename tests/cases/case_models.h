// Parameter files shared by the end-to-end cases.
#pragma once

#include <string>

#include "run_tarsil.h"

namespace tarsil::testing {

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
