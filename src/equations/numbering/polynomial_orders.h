// The orders of fit that the values of polynomial covariables allow.
#pragma once

#include <string>
#include <vector>

namespace tarsil {

// Polynomial covariables whose powers cannot be fitted in double precision
// for the values of the data (those carried by orthogonal polynomials from
// their evaluation, the others by a pass over the data file): the lines
// that say so, the largest order that can be fitted and what to give.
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

// After the orthogonal polynomials of the covariables were formed
// (equations/recoding/power_basis.h): a covariable fitted to an order
// beyond the highest whose polynomials can be evaluated at its records in
// the precision of the computer (values clustered far apart, such as a
// missing-value code taken for a value) stops the run, saying so and the
// largest order its values allow.
void refuse_unformed_polynomials();

}  // namespace tarsil
