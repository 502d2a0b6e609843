// State block singlestep: the parameter file's part.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct SinglestepBlock {
  bool h22_incore = false;
  std::string how_precond = "imprssor";  // preconditioner of the solvers (9 characters)
  std::int32_t krndgin = -1;             // random effect with the genomic inverse; -1 none
  std::int32_t krndmark = -1;            // random effect of the markers; -1 none
  std::int32_t krndpoly = -1;            // polygenic random effect; -1 none
  // Per running number: 1 not genotyped, 2 genotyped.
  base::Vec<std::int32_t> itvec{"itvec"};
  // Number of genotyped animals; per running number of a genotyped animal
  // its running number among them (its row of mems.xmm2).
  std::int32_t nanim22 = 0;
  base::Vec<std::int32_t> ieqkk{"ieqkk"};

  // Settings of the single-step line of the SPECIAL block.
  std::string rr_polyg = std::string(20, ' ');    // name of the polygenic effect
  std::string rr_genomic = std::string(20, ' ');  // name of the genomic effect
  std::string rr_marker = std::string(20, ' ');   // name of the marker effect
  bool geno_incore = false;                       // genotypes held in memory
  bool ghg_incore = false;                        // genetic-group parts held in memory
  std::string how_nrm = "nrm444";                 // form of the pedigree inverse (6 characters)
  std::int32_t nthread = -1;                      // threads asked for; -1 none given

  // Settings of the iterative solvers read by the block preconditioner
  // (src/solve/diablox.*): how_precond above selects the preconditioner
  // ("imprssor " symmetric over-relaxation, "diagonals" inverted
  // diagonals, any other value the inverted diagonal blocks); the block
  // inverses are held in memory (solve_blocks), so no unit or store name
  // is needed here.
};

inline SinglestepBlock singlestep;

}  // namespace tarsil
