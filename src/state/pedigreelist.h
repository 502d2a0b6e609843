// State block pedigreelist: the pedigree settings the parameter file gives.
// (The pedigree subsystem adds its own fields.)
#pragma once

#include <cstdint>

namespace tarsil {

struct PedigreelistBlock {
  std::int32_t nidin = 3;  // columns per pedigree record
  bool inbrpredef = false, sexpredef = false, dosage = false, dose_ainv = false;
  std::int32_t ivarinbr = 0, ivarsex = 0;
  double dc_gamma = 0.0;
  double mf_gamma1 = 0.0;  // METAFOU value
  std::int32_t nmfou = 0;  // number of metafounders
};
inline PedigreelistBlock pedigreelist;

}  // namespace tarsil
