// The freeing of the factors' columns out of zero in the chart of the steps
// (factor_columns.cpp): the slopes of log L out of the columns at zero, the
// columns and the variances of a diagonal matrix at zero freed where their
// way out rises, and the new pivot order that puts a factor's free columns
// first. Internal to estimation/boundary/.
#pragma once

#include <cstdint>
#include <vector>

#include "estimation/boundary/factor_steps/factor_chart.h"

namespace tarsil::factor_columns_internal {

// The scale of the probes of factor f out of its column c.
double probe_scale(const FactorColumns& f, const Values& theta, std::int32_t c);

// The first column at zero of factor f (-1: none).
std::int32_t first_zero_column(const FactorColumns& f, const Values& theta);

// D = dlog L / dG of each factor of full order listed (q x q by places, by
// columns) at the point theta from one derivative pass for them all; empty
// for a factor of reduced rank or where the pass fails. Evaluates a point
// off the path of the estimation; the caller evaluates its own again.
std::vector<std::vector<double>> slopes_in_one_pass(const Layout& factors, const Values& theta,
                                                    const std::vector<std::size_t>& which, std::int32_t& iter);

// D = dlog L / dG of factor f (q x q by places, by columns) at the point
// theta where its columns at zero are the last ones; empty where they are
// not, there are none, or the probes fail. The point theta is evaluated
// again at the end.
std::vector<double> factor_slopes(const Layout& factors, const Values& theta, const FactorColumns& f,
                                  std::int32_t& iter);

// The bounded variances at zero, at a point where the steps have converged
// (gx and ix the first derivatives and the average information there),
// freed together where their quadratic model promises at least at_least;
// true where log L rose, theta and xlike then at the new point.
bool free_variances(const Layout& factors, Values& theta, double& xlike, const Values& gx,
                    const std::vector<double>& ix, double at_least, std::int32_t iter);

// The first column at zero of each factor freed along its way out where
// that promises at least at_least; true where log L rose, theta and xlike
// then at the new point.
bool free_columns(const Layout& factors, Values& theta, double& xlike, std::int32_t& iter,
                  double at_least);

// Factor f in theta in a new pivot order of its rows where it needs one,
// G as it was; true where it took one.
bool pivot_free_columns_first(const FactorColumns& f, Values& theta);

}  // namespace tarsil::factor_columns_internal
