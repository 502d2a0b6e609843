// Derivatives of the log likelihood where the weights of the records are
// scaled by variances of the point ("macewt", "sirdam"): the residual
// covariance of a record then depends on those variances, and the
// derivative with respect to such a variance has a part through the
// residual covariances.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

// True when the weights of the records are scaled by variances of the
// point evaluated.
bool weights_follow_point();

// MACE weights of a random effect's matrix of order 2 or more (not
// diagonal): the residual's elements then scale the records' residual
// variances by that matrix's variances, and stand on a scale of their own
// (ratios, of unit 1, units/data_scale.h: residual_row_unit_under_weights,
// beside the matrix's in standard units), so that the Newton steps solve
// their systems scaled to a unit diagonal.
bool weights_follow_a_joint_matrix();

// Why the derivatives or the average-information matrix cannot take the
// weights' dependence on the point exactly (empty where they can), and the
// stop of the run with it (who: the routine asking).
std::string point_weights_refusal();
void check_point_weights(const char* who);

// MACE weights: the residual covariance of records i and j is
// sqrt(f_i f_j) R0(t_i, t_j) with f_i = s2_t / w_i, s2_t the variance of
// trait t in the matrix of the weights. Its derivative with respect to s2_t
// is a linear combination of those with respect to the residual elements:
// dR/ds2_t = sum_e R0_e (d_at + d_bt) / (2 s2_t) dR/dR0_e over the residual
// parameters e of traits a and b. add_weight_path_gradient adds that
// combination of the derivatives g (covariance scale, parameter order) to
// each such variance's own (where the random effects enter the equations
// through the factors of the matrices, g by the factors' elements: the
// combination goes through them, from the direction of the residual's
// elements that scales R0's row and column t by a half to each element
// of the weights' matrix by its slope of s2_t); add_weight_path_info carries a half-stored
// matrix of products of working variables (order estimates.nparm) to the
// working variables that include it (T H T' with T = I + that map).
void add_weight_path_gradient(base::Vec<double>& g);
void add_weight_path_info(base::Vec<double>& h);

// The factor f of the residual variance of record i of the current subject
// (MACE weights at the point; 1 for other weightings).
double point_residual_factor(std::int32_t i);

// EM and PX-EM rounds take the residual step with fixed weights: where the
// weights follow the point this is no EM step, and the run stops here.
void refuse_em_with_point_weights();

}  // namespace tarsil
