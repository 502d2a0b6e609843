// The identity list of the pedigree: per relationship matrix k, animals with
// running numbers 1..nannew(k), a known parent numbered below its offspring
// and 0 for an unknown parent; with the settings of the pedigree line.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct PedigreelistBlock {
  // Relationship matrix of each random effect, and animals per matrix.
  base::Vec<std::int32_t> iranno{"iranno"};
  base::Vec<std::int32_t> nannew{"nannew"};
  // (running number, relationship matrix): identity, sire, dam, sex code
  // (1 male, 2 female) and inbreeding given in the pedigree file.
  base::Mat<std::int32_t> idwec{"idwec"};
  base::Mat<std::int32_t> jdwec{"jdwec"};
  base::Mat<std::int32_t> kdwec{"kdwec"};
  base::Mat<std::int32_t> jwsex{"jwsex"};
  base::Mat<double> jwinbr{"jwinbr"};
  // Pedigree line: inbreeding or sex given, dosage compensation of males
  // (factor dc_gamma, also applied to the autosomal inverse with dose_ainv).
  bool inbrpredef = false;
  bool sexpredef = false;
  bool dosage = false;
  bool dose_ainv = false;
  double dc_gamma = 0.0;
  // Metafounders: their number, the value given with them (gamma of a
  // single metafounder), their gamma matrix and its lower Cholesky factor
  // (replaced by the lower triangle of the inverse of gamma when the
  // inverse is built).
  std::int32_t nmfou = 0;
  double mf_gamma1 = 0.0;
  base::Mat<double> mfgamma{"mfgamma"};
  base::Mat<double> lgamma{"lgamma"};
};

inline PedigreelistBlock pedigreelist;

}  // namespace tarsil
