// The slopes of log L out of the rows at zero of a covariance matrix from
// one derivative pass of the equations in the factor form (the random
// effects as (F (x) I) w, w with the identity between the columns of F and
// the relationship matrix of the effect), not from differences of log L.
//
// The matrix is given in its chart G = P L D L' P' (the rows of G in a
// pivot order, L unit lower triangular, D >= 0, the rows at zero as a rule
// last). Its factor in the equations is F = P L D^(1/2), whose column k of
// a row at zero is 0. Each such column becomes eps P l_k (l_k the column of L), so
// that the equations see G + eps^2 sum_k P l_k l_k' P': w keeps its unit
// prior and the equations stay as well conditioned as at the point itself.
// The pass gives d log L / dF = 2 D_G F (D_G = d log L / dG), whose column
// k of a row at zero is 2 eps D_G P l_k: terms of the size of eps with
// their relative digits, divided by 2 eps. So one pass gives D_G (to
// O(eps^2)), and with it the slopes of every chart parameter, the slopes
// out of the rows at zero together and the direction in which log L rises
// fastest out of them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tarsil {

// A covariance matrix of order q in the chart above. order(k) is the row
// of G (from 0) at place k; l holds L by columns of places (q x q, unit
// diagonal; the elements above it are not read); d the conditional
// variances by place (the rows at zero are usually last, but need not be).
struct PivotChart {
  std::int32_t q = 0;
  std::vector<std::int32_t> order;
  std::vector<double> l;
  std::vector<double> d;
};

// The equations' derivative pass in the factor form: given the factor F
// (q x q by columns, rows those of G, column k for place k), the
// derivatives of log L by F(order(i), k) for i >= k, in the same layout
// (the other elements are not read). Lower triangular in the pivot order
// is the factor form's own parameterisation of a pivoted factor.
using FactorDerivativePass = std::function<std::vector<double>(const std::vector<double>& factor)>;

struct SlopesOutOfZeros {
  // The variance eps^2 given to each column of a row at zero in the pass
  // (0 where the chart holds no row at zero).
  double eps2 = 0.0;
  // D_G = d log L / dG (q x q symmetric, by columns, rows of G): the
  // slopes by the covariance components are D_G(i, i) and
  // D_G(i, j) + D_G(j, i).
  std::vector<double> dg;
  // D_SS(a, b) = l_a' P' D_G P l_b over the places a, b of the rows at
  // zero (nz x nz by columns): its diagonal the slopes by their
  // conditional variances, d log L / d d_k.
  std::int32_t nz = 0;
  std::vector<double> dss;
  // The largest eigenvalue of D_SS (the slope of log L out of the rows at
  // zero; -infinity without one, or where the eigenvalues fail) and its eigenvector x (of unit length)
  // carried to the rows of G, v = P L_Z x: the direction to free, along
  // which d log L(G + t v v') / dt = slope at t = 0.
  double slope = 0.0;
  std::vector<double> direction;
};

// The variance of each column of a row at zero in the pass: this share of
// the chart's largest conditional variance (1 where all are at zero).
inline constexpr double kZeroColumnShare = 1e-8;

// One pass at F = P L D_eps^(1/2), D_eps = D with each 0 replaced by eps^2.
// Charts without a row at zero take the pass at F itself (D_G then as the
// pass has it, nz = 0).
SlopesOutOfZeros slopes_out_of_zeros(const PivotChart& chart, const FactorDerivativePass& pass,
                                     double share = kZeroColumnShare);

}  // namespace tarsil
