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
  double slope = 0.0;  // derivative of -log L along the Newton step (negative uphill)
  double prox = 0.0;   // half the slope of the Newton step, for the iterate line
  double norm = 0.0;   // norm of the gradient at the point of the iterate
  double pnorm = 0.0;  // relative change of the parameters in the accepted step
};

inline AiremlTermsBlock aireml_terms;

}  // namespace tarsil
