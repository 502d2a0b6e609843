// The chart of the steps on the factors' columns (factor_columns.cpp):
// the layout of the factors and of those kept at their rank, the chart's
// values of a point and the point of the chart's values, log L and the
// derivatives at them, and the Jacobian, gradient, information and
// curvature in the chart. Internal to estimation/boundary/.
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"
#include "estimation/step_rules/factor_columns_layout.h"

namespace tarsil::factor_columns_internal {

using Values = std::vector<double>;  // 1 .. nparm (place 0 unused)

// The factors of the steps (those fitted at reduced rank, and those of full
// order whose columns may go to zero) and, beside them, the factors of
// full rank whose matrices the steps take in the chart of their own
// elements (kept: the residual's, on the road of the trust region; never
// of lower rank): the chart's value of T_bc there is R_bc, R = T T'. Only
// the chart of the iterates: the parameter vector and all that is stored
// keep the factor.
struct Layout : std::vector<FactorColumns> {
  std::vector<FactorColumns> kept;
};

// Whether parameter p is free: not held by the estimation nor by FIXVAR.
bool free_parameter(std::int32_t p);
// Parameter p of x on the natural scale.
double natural(const base::Vec<double>& x, std::int32_t p);
// The threshold of column c of factor f at zero (that of a row at zero of
// the trait of its place).
double column_threshold(const FactorColumns& f, std::int32_t c);
// A variance of a diagonal matrix whose rows may go to zero, bounded in the
// chart at v = t^2 >= 0; its factor at zero in the equations; its
// threshold of zero.
bool bounded_variance(std::int32_t p);
double variance_at_zero_factor(std::int32_t p);
// The factor of a bounded variance at zero in the equations of the point:
// 0 in the factor form of a point with rows at zero, else the one above.
double variance_at_zero_factor_in_equations(std::int32_t p);
double variance_threshold(std::int32_t p);
// The residual's factor of one class, every element free, for the chart of
// its matrix's own elements (none where the layout does not fit).
std::vector<FactorColumns> residual_in_chart();
// Whether p is an element of a kept factor; a kept factor's matrix R (q x q
// by columns, by places) in theta and the floors of its pivots; whether a
// pivot of a kept factor stands at its floor.
bool kept_parameter(const Layout& factors, std::int32_t p);
std::vector<double> kept_matrix(const FactorColumns& f, const Values& theta);
std::vector<double> kept_floors(const FactorColumns& f);
bool kept_at_floor(const Layout& factors, const Values& theta);
// Whether p is an element of a factor of the steps.
bool is_factor_parameter(const Layout& factors, std::int32_t p);
// The chart's values of the point x, and the point of the chart's values.
Values chart_of(const Layout& factors, const base::Vec<double>& x);
base::Vec<double> parameters_of(const Layout& factors, const Values& theta);
// log L of the chart's values (the equations left there); the equations
// at theta, evaluated again only where the last evaluation was another
// point's.
double evaluate(const Layout& factors, const Values& theta);
void equations_at(const Layout& factors, const Values& theta);
// The first derivatives and the average information in the parameters at
// the point evaluated last; the first derivatives alone.
void derivatives_here(std::int32_t iter, Values& g, std::vector<double>& info);
Values slopes_here(std::int32_t iter);

// The Jacobian of the parameters by the chart (n x n by columns), the
// gradient and information in the chart, and the chart's own curvature:
// the second derivatives of G = sum d_c l_c l_c' by the chart weighted by
// D = dlog L / dG, which the average information leaves out. For a free
// column (s = sqrt(d_c), T_cc = s, T_bc = s l_bc): 2 (D l_c)_b between d_c
// and l_bc, which the gradient in T gives (2 (D T)_bc = 2 s (D l_c)_b),
// and 2 d_c D_bb' between l_bc and l_b'c, where D of the factor is known
// (dg: q x q by places, by columns; empty where it is not, and the
// curvature is then that of T in the chart, the gradient in T times the
// second derivatives of T).
struct InChart {
  Values g;
  std::vector<double> info, curvature;
};

std::vector<double> chart_jacobian(const Layout& factors, const Values& theta);
Values gradient_in_chart(const Layout& factors, const Values& theta, const Values& gx);
// (residual_terms: the curvature takes the terms of the residual's factor
// that the information leaves out, add_residual_second_terms, where a
// diagonal of it is held at its floor.)
InChart in_chart(const Layout& factors, const Values& theta, const Values& gx, const std::vector<double>& ix,
                 const std::vector<std::vector<double>>& dg, bool residual_terms = false);
void add_residual_second_terms(const Layout& factors, const Values& theta, const Values& gx,
                               std::vector<double>& curvature);
// Each diagonal of a factor of full rank kept at its floor (a kept
// factor's matrix on the nearest one whose pivots stand at their floors).
void keep_floors(const Layout& factors, Values& theta);
// Whether p is a diagonal that keep_floors holds (the residual's, on its
// natural scale); whether it stands at its floor in theta; whether it is
// free and stands there with the slope gx pointing below it (the steps
// hold it there); whether any free one stands at its floor.
bool floored_diagonal(const Layout& factors, std::int32_t p);
bool at_floor(const Values& theta, std::int32_t p);
bool held_at_floor(const Layout& factors, const Values& theta, const Values& gx, std::int32_t p);
bool any_diagonal_at_floor(const Layout& factors, const Values& theta);
// What the diagonals held at their floor cost in log L (half their slope
// times their value); whether the step `along` over the free parameters
// `free` takes such a diagonal from theta through its floor or zero.
double held_floors_cost(const Layout& factors, const Values& theta, const Values& gx);
bool through_floor(const Layout& factors, const Values& theta, const std::vector<std::int32_t>& free,
                   const std::vector<double>& along);

}  // namespace tarsil::factor_columns_internal
