// State block mems: marker and genotype settings of single-step and
// marker-effect analyses (fields used so far).
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct MemsBlock {
  std::int32_t nsnp = -1;               // number of markers (SNPs); -1 none given
  std::int32_t msnp = 0;                // second SNP count; nsnp unless given
  std::string how_impute = "imppcs";    // method of imputation (6 characters)
  std::string how_multa21 = "mklcs";    // how A21 products are formed (5 characters)
  bool ghgblock = false;                // blockwise preconditioner for genetic groups
  bool ignore_genos = false;            // genotypes are not used
  bool no_ghg22 = false;                // no genetic groups for genotyped animals
  // Marker-effect solutions: equations ahead of the first SNP equation (SNP
  // within trait or factor, not renumbered), the genotype matrix (genotyped
  // animals x SNPs; nothing fills it yet), its scale, and one animal's
  // genotypes.
  std::int32_t kkmark = 0;
  base::Mat<double> xmm2{"xmm2"};
  double xmm2_fac = 1.0;
  base::Vec<double> tvec{"tvec"};
};

inline MemsBlock mems;

}  // namespace tarsil
