// The part of log L of explicit genetic groups whose combinations the fixed
// effects absorb (equations/numbering/group_dependencies.h): one group
// equation per combination k is left out of the equations, and its part
// of log|C| and of y'Py is formed here in closed form.
//
// With A the coefficient matrix without those equations (the one
// factorised), E the inverse of the groups' covariance matrix on their
// equations (I x Sigma_g^-1) and K the combinations (1 on their own
// equations, held in geneticgroups.absorbed_k), C K = E K exactly, and the
// equations left out add
//   log|C| - log|A| = log det S,   S = K'E K - W'A^-1 W,
//   y'Py - y'P_A y = -c' S^-1 c,   c = W'A^-1 r,
// W = E K on the equations kept, r the right-hand sides: no difference of
// large numbers, where the factorisation of C forms S from numbers of the
// order of the records. As the groups' variances grow, log det S tends to
// -(combinations) x log of the variance, which with the groups' own term
// of log|G| leaves the log L of the groups as fixed effects.
#pragma once

#include "base/array.h"

namespace tarsil {

// The two terms at the point x, from the factor in hand (sparse, or dense
// with densemme.how_factor) and, on the dense road, its solutions; 0 when
// no group combination is left out. False (terms 0) when S or the groups'
// matrix of the point is not positive definite: the point is invalid.
[[nodiscard]] bool absorbed_group_terms(base::Vec<double>& x, double& logdet, double& ypy);

}  // namespace tarsil
