// State block hhinverse: construction of the single-step H-inverse (fields used so far).
#pragma once

#include <string>

namespace tarsil {

struct HhinverseBlock {
  double hlambda = -9.0;   // lambda of the H-inverse; -9: no value given
  bool hlamb_set = false;  // a lambda was given
  // Metafounder correction factor k: varu_related = varu_unrelated / k.
  double meta_scale = 1.0;

  // Settings of the HINV lines of the SPECIAL block.
  double hgamma = 0.01;                // scale factor gamma
  std::string how_center = "FREQ";     // centring of genotypes (4 characters)
  std::string how_a22 = "COLLEAU";     // handling of the A22 block (7 characters)
  bool a22_only = false;               // only the A22 part
  std::string how_houtput = "DELTA";   // form of the H-inverse written (5 characters)
  bool g22_out = false;                // write G22
  bool g22inv_out = false;             // write the inverse of G22
  bool a22_out = false;                // write A22
  bool a22inv_out = false;             // write the inverse of A22
  std::string how_combine = "ARITH";   // how the parts are combined (5 characters)
  bool agamma_only = false;            // set up the A-gamma inverse only
  bool grm_only = false;               // the genomic relationship matrix only
  bool need_deth = false;              // the log determinant of H is needed
};

inline HhinverseBlock hhinverse;

}  // namespace tarsil
