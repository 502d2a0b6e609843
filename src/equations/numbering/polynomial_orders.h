// The orders of fit that the values of polynomial covariables allow.
#pragma once

#include <string>
#include <vector>

namespace tarsil {

// Polynomial covariables whose powers are not independent in double
// precision for the values of the data (a pass over the data file): the
// lines that say so, the largest order that can be fitted and what to give.
// Empty when every order can be fitted.
std::vector<std::string> too_high_polynomials();

// After the least-squares pass found a coefficient of a covariable
// dependent: a polynomial of an order its values do not allow stops the
// run, saying so (a dependency among the powers of one covariable is none
// of the model's, and setting them to zero would fit another polynomial
// than the one asked for).
void refuse_too_high_polynomials();

}  // namespace tarsil
