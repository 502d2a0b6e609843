// A covariance matrix of full rank in the chart of its own elements: the
// equations carry its factor T (R = T T', T lower triangular by the
// places of the factor's pivot order), the steps on the factors' columns
// take the elements of R. The records' covariances are linear in R, so
// that the average information in R's elements is the Newton matrix with
// no curvature of the chart; near a residual close to singular (a
// conditional variance a fraction of its standard error above zero) log L
// is far nearer quadratic in R than in T or in the conditional variances
// and loadings of T's columns.
#pragma once

#include <vector>

namespace tarsil::step_rules {

// R = T T' (q x q by columns) of the lower triangle of t (q x q by
// columns; what stands above the diagonal is not read).
std::vector<double> covariance_of_factor(const std::vector<double>& t, int q);

// The factor T of R (q x q by columns, its lower triangle; R read in its
// lower triangle): each pivot, the variance of its place given the places
// before it, at least its floor (floors, q values), so that a step that
// leaves R short of positive definite lands on the nearest matrix of
// pivots at the floors.
std::vector<double> factor_of_covariance(const std::vector<double>& r, int q, const std::vector<double>& floors);

// The derivative of T (q x q by columns, its lower triangle) by the element
// R_bc = R_cb (b >= c) at the factor t: dT = T Phi(T^-1 dR T^-T), dR =
// E_bc + E_cb (E_bb where b == c), Phi the lower triangle with half the
// diagonal, so that dT T' + T dT' = dR.
std::vector<double> factor_by_element(const std::vector<double>& t, int q, int b, int c);

}  // namespace tarsil::step_rules
