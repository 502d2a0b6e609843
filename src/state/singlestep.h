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
  // The random effect named on the line S1STEP GENOMIC (in a single-step
  // run the animal effect, among several GIN effects); -1 none.
  std::int32_t krndgenomic = -1;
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
  // Genotyped animals and the additions to their block of the relationship
  // inverse (set once per run by count_genos and get_h22add).
  std::int32_t nanim11 = 0;  // animals without genotypes
  std::int32_t nan_type1 = 0, nan_type2 = 0;  // animals of type 1 and of type 2
  // Per genotyped number the running number of the animal (inverse of ieqkk).
  base::Vec<std::int32_t> jeqkk{"jeqkk"};
  // The additions held in memory: one triangle, element (g1, g2), g1 >= g2,
  // at h22_pos(g1, g2); the pairs without a record hold 0.
  base::Vec<double> h22add{"h22add"};
  static std::int64_t h22_pos(std::int64_t g1, std::int64_t g2) { return g1 * (g1 - 1) / 2 + g2; }
  std::int32_t nan_type(std::int32_t t) const { return t == 1 ? nan_type1 : nan_type2; }

  // The single-step equations: the genotyped block is equations
  // kkstart+1..kkend (kkeqns of them) of the animal effect, in ndensub
  // sub-blocks of kkeqnsub equations; ieqsub(kkstart+1..kkend) the
  // sub-block of each. zhzddd(kkeqnsub, kkeqnsub, ndensub) holds the
  // sub-blocks, upper triangle, full storage.
  std::int32_t kkstart = 0, kkeqns = 0, kkend = 0, ndensub = 1, kkeqnsub = 0;
  base::Vec<std::int32_t> ieqsub{"ieqsub"};
  base::Vec<double> zhzddd{"zhzddd"};
  double& zhz(std::int64_t i, std::int64_t j, std::int64_t s) {
    return zhzddd((s - 1) * std::int64_t{kkeqnsub} * kkeqnsub + (j - 1) * std::int64_t{kkeqnsub} + i);
  }
  // Layouts of the summary lines of the build.
  std::string fmt1 = "(a,t52,1h=,i19)";
  std::string fmt2 = "(a,t52,1h=,f20.0,f8.1,a)";
  std::string fmtzhz = "(8hS1STEP: ,a,t50,i19)";
};

inline SinglestepBlock singlestep;

}  // namespace tarsil
