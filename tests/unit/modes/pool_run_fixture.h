// The set-up of a pooling run as the run itself makes it: parts of two
// traits each cut from one residual and one animal matrix of three traits,
// a parameter file that pools them (paternal half-sib design), every state
// block the set-up fills back to its start, then the parameter file read
// and the pooling set up in the current folder. Files that an earlier test
// left staged (its results file, never put in place) are dropped first.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../support/scratch_dir.h"
#include "base/whole_files.h"
#include "input/parfile/readparfile.h"
#include "main/runoptions.h"
#include "modes/pooling/pool_internal.h"
#include "state/combinations.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/itsum.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"
#include "state/residualvars.h"

namespace tarsil::testing {

// Writes parts.dat (the pairs of traits 1 2, 1 3 and 3 2 of the residual
// matrix e and the animal matrix g) and tarsil.par into dir, the current
// folder, with special_lines after the parts file's name; penpool asks for
// the pooling with penalties; free, when given, receives the free
// parameters of the set-up. How the reading and set-up ended.
inline Outcome set_up_pool_run(const TempDir& dir, const std::vector<std::vector<double>>& e,
                               const std::vector<std::vector<double>>& g, const std::string& special_lines,
                               bool penpool, FreeParameters* free = nullptr) {
  std::ostringstream parts_text;
  for (const std::vector<int>& t : std::vector<std::vector<int>>{{1, 2}, {1, 3}, {3, 2}}) {
    parts_text << "2 " << t[0] << " " << t[1] << "\n";
    for (const std::vector<std::vector<double>>* m : {&e, &g})
      parts_text << (*m)[t[0] - 1][t[0] - 1] << " " << (*m)[t[0] - 1][t[1] - 1] << " " << (*m)[t[1] - 1][t[1] - 1]
                 << "\n";
  }
  dir.write("parts.dat", parts_text.str());
  dir.write("tarsil.par",
            "ANALYSIS MUV 3\nVAR animal 3 NOSTART\nVAR residual 3 NOSTART\nPOOL\nMINPAR\nPSEUPED PHS 10 4\n"
            "DIRADD animal\nSINGLE parts.dat\n" +
                special_lines + "END\n");
  base::discard_staged();
  model = ModelBlock{};
  numbers = NumbersBlock{};
  estimates = EstimatesBlock{};
  residualvars = ResidualvarsBlock{};
  derivs = DerivsBlock{};
  itsum = ItsumBlock{};
  combinations = CombinationsBlock{};
  plpool = PlpoolBlock{};
  penalties = PenaltiesBlock{};
  filenames = FilenamesBlock{};
  runopts::set_defaults();
  options = OptionsBlock{};
  options.batchrun = true;
  options.poolcovs = true;
  options.penpool = penpool;
  plpool.part_small = numbers.eigen_floor;
  return capture([free] {
    read_parfile();
    FreeParameters set_up = pool_setup();
    if (free) *free = std::move(set_up);
  });
}

}  // namespace tarsil::testing
