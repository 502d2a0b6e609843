// Canonical eigenvalues that meet under the penalty on their order
// statistics. Where two or more of them stand at one value the penalised
// log L has a kink: the weights of the ranks change hands there, so it has
// no gradient, and Newton steps that cross the kink stall. Along the
// directions in which the group moves as one (its common value a single
// parameter) the function is smooth, and average-information iterates on
// those directions reach its maximum there. Whether the group should stay
// together is then a test of its first derivatives: the eigenvalues part
// only when some parting raises log L.
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"
#include "estimation/step_rules/free_parameters.h"

namespace tarsil {

// Groups of the parameter numbers of canonical eigenvalues that stand
// together, each of two or more, largest value first.
using CaneigGroups = std::vector<std::vector<std::int32_t>>;

// The penalty in force has kinks where canonical eigenvalues meet: the
// order statistics ("BETAORDS") with a tuning factor above 0, the
// eigenvalues parameters of the canonical decomposition on their own scale.
bool caneig_kinks();

// Eigenvalues that differ by no more than this after equal steps from one
// value stand together.
inline constexpr double caneig_equal = 1e-9;

// The distance within which eigenvalues at which the iterates stalled are
// taken to have met: a thousandth of the range of the penalty.
double caneig_meeting_distance();

// The groups of eigenvalue parameters of x whose values, in order, lie
// within tol of the next; none when caneig_kinks() is false.
CaneigGroups caneig_groups(const base::Vec<double>& x, double tol);

// Puts every member of each group at the group's mean.
void join_groups(base::Vec<double>& x, const CaneigGroups& groups);

// After check_hmatrix and the holds at the pivot limit, on the free
// parameters they left: every member of a group but its first free one
// takes that one's step (derivs.tied_to) and leaves the free parameters
// (marked held in free, which is numbered again; a group with a held
// member stays as it is). Returns the number of parameters tied.
// untie_steps ends the ties.
std::int32_t tie_group_steps(std::int32_t nparm, const CaneigGroups& groups, FreeParameters& free);
void untie_steps();

// With steps that move groups as one: the fraction of the step from x
// (step) at which two eigenvalues that stand apart first meet. When it is
// below 1, xnew := x + that fraction of the step with the two put at one
// value, where the kink between them stops the smooth steps. 1 (and xnew
// as it was) when none meet within the step.
double cut_at_meeting(const base::Vec<double>& x, const base::Vec<double>& step, base::Vec<double>& xnew);

// The best way for one group of a joined point to part: the columns of the
// transformation of the group turned to the directions in which the
// derivatives of log L by the eigenvalues are the eigenvalues of their
// matrix (the point itself unchanged: the group's part of both matrices
// is a multiple of the same product), and the eigenvalues moved apart.
struct CaneigParting {
  double slope = 0.0;        // rise of the penalised log L per unit of t (<= 0: no parting gains)
  double curvature = 0.0;    // estimate of its curvature from the average information (<= 0: none)
  double reach = 0.0;        // largest t that keeps the order of the other eigenvalues and the bounds
  base::Vec<double> turned;  // the point with the turned columns (t = 0)
  base::Vec<double> move;    // the change of the parameters per unit of t
};

// At the joined point x: evaluates it with its first derivatives and
// average information (logl its log L), and finds the parting of its
// groups that promises the largest rise. The off-diagonal elements of each
// group's matrix of derivatives come from the derivatives at the point
// with pairs of its columns turned by 45 degrees (more evaluations with
// first derivatives; the factor and derivatives of the last stay current).
CaneigParting best_parting(base::Vec<double>& x, const CaneigGroups& groups, double& logl);

// Whether the groups of the joined point x stay together: false when no
// parting of them raises the penalised log L by more than crit (to second
// order along the best one, checked by evaluations along it); true when an
// evaluation found such a point, which the evaluator then keeps as the
// best point.
bool part_met_eigenvalues(base::Vec<double>& x, const CaneigGroups& groups, double crit);

}  // namespace tarsil
