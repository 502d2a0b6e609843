// State block aireml_terms: the terms of an average-information iterate
// (fields used so far).
#pragma once

#include <string>

namespace tarsil {

struct AiremlTermsBlock {
  double alpha = 1.0;  // step factor of the iterate
  double tau = 0.0;    // constant added to the diagonal of the average-information matrix
  // Jacobian mode word (8 characters): "spsjacob" for random regression,
  // "newjacob" otherwise.
  std::string myjacob = "newjacob";
};

inline AiremlTermsBlock aireml_terms;

}  // namespace tarsil
