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
// dependent: a polynomial of an order its values do not allow in the
// precision of the computer, though they are more distinct than its order,
// stops the run, saying so (the dependency among its powers is no
// dependency of the model, and setting the highest to zero would fit
// another polynomial than the one asked for). Values as few as the order
// make the highest powers combinations of the others: the pass sets them
// to zero as it does any dependent equation.
void refuse_too_high_polynomials();

}  // namespace tarsil
