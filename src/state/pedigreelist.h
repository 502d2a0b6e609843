// State block pedigreelist: the pedigree settings the parameter file gives.
// (The pedigree subsystem adds its own fields.)
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct PedigreelistBlock {
  std::int32_t nidin = 3;  // columns per pedigree record
  bool inbrpredef = false, sexpredef = false, dosage = false, dose_ainv = false;
  std::int32_t ivarinbr = 0, ivarsex = 0;
  double dc_gamma = 0.0;
  double mf_gamma1 = 0.0;  // METAFOU value
  std::int32_t nmfou = 0;  // number of metafounders
  // Gamma matrix of the metafounders and its lower Cholesky factor
  // (replaced by the lower triangle of the inverse of gamma when the
  // inverse is built).
  base::Mat<double> mfgamma{"mfgamma"};
  base::Mat<double> lgamma{"lgamma"};
  // Relationship matrix of each random effect, and animals per matrix.
  base::Vec<std::int32_t> iranno{"iranno"};
  base::Vec<std::int32_t> nannew{"nannew"};
  // (running number, relationship matrix): identity, sire, dam, sex code
  // (1 male, 2 female) and inbreeding given in the pedigree file; a known
  // parent is numbered below its offspring, 0 for an unknown one.
  base::Mat<std::int32_t> idwec{"idwec"};
  base::Mat<std::int32_t> jdwec{"jdwec"};
  base::Mat<std::int32_t> kdwec{"kdwec"};
  base::Mat<std::int32_t> jwsex{"jwsex"};
  base::Mat<double> jwinbr{"jwinbr"};
};
inline PedigreelistBlock pedigreelist;

}  // namespace tarsil
