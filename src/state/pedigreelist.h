// State block pedigreelist: the list of animals of the pedigree (fields used so far).
#pragma once

namespace tarsil {

struct PedigreelistBlock {
  bool sexpredef = false;   // sex codes are given in the pedigree file
  bool inbrpredef = false;  // inbreeding coefficients are given in the pedigree file
  bool dosage = false;      // dosage compensation for males is given
};

inline PedigreelistBlock pedigreelist;

}  // namespace tarsil
