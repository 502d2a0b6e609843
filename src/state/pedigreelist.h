// State block pedigreelist: the list of animals of the pedigree, and the
// pedigree settings the parameter file gives.
#pragma once

#include <cstdint>

namespace tarsil {

struct PedigreelistBlock {
  std::int32_t nidin = 3;   // columns per pedigree record
  bool sexpredef = false;   // sex codes are given in the pedigree file
  bool inbrpredef = false;  // inbreeding coefficients are given in the pedigree file
  bool dosage = false;      // dosage compensation for males is given
  bool dose_ainv = false;
  std::int32_t ivarinbr = 0, ivarsex = 0;
  double dc_gamma = 0.0;
  double mf_gamma1 = 0.0;  // METAFOU value
  std::int32_t nmfou = 0;  // number of metafounders
};

inline PedigreelistBlock pedigreelist;

}  // namespace tarsil
