// The end of an estimation whose own maximiser is not AI-REML: EM and
// PX-EM rounds, Powell's search and the simplex method stop on criteria of
// their own (the gain of a round or of a search, the spread of the values
// of a polytope), which say nothing of how far the maximum lies. Near a
// maximum on the boundary of the semi-definite matrices they are met far
// below it: EM creeps towards a variance of zero, each round gaining less
// than the one before, and the derivative-free searches stop where a pivot
// meets the limit for small pivots. So from the best point such a road
// found, AI-REML goes on to the maximum over the semi-definite matrices
// (rows of a matrix set to zero and freed again as on the AI-REML road), at
// the road's criterion on the change in log L: the road has converged where
// that gains less than the criterion, and else the run says how far below
// the maximum its own point lay.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "estimation/boundary/factor_form_hand_over.h"

namespace tarsil {

// Whether the average information and the first derivatives can be formed
// for the model: not for the models the information pass refuses
// (unsupported_info_model) nor for weights that follow the point in a way
// the derivatives do not take (point_weights_refusal). Such a road ends on
// its own criterion, as before.
bool average_information_checks_model();

// Lines on the screen (and so in the log) and in Iterates: the ends of the
// roads' checks.
void say_on_screen_and_in_iterates(const std::vector<std::string>& lines);

// The check at the end of a road whose own criterion was met: road names
// the maximiser in the lines ("(PX-) EM", "POWELL", "SIMPLEX"), criterion
// is its criterion on the change in log L (AI-REML takes the smaller of it
// and its own). AI-REML goes on from BestPoint, the boundary settled as on
// the AI-REML road, and the estimation's last phase becomes AI-REML (its
// convergence decides the end); xlike receives the log L of its end, iter
// counts its iterates. Says on the screen and in Iterates whether the
// road's point was the maximum (AI-REML gained less than the criterion)
// or how far below it lay. Returns what it found (MaximumCheck), for the
// estimation's end and the estimates summary.
struct MaximumCheck {
  // The rise in log L that AI-REML made from the road's best point, and
  // the criterion it was judged by (gain -1: no check ran, the road's end
  // standing as it is).
  double gain = -1.0;
  double criterion = 0.0;
  // The cost of the pivots held at the limit for small pivots at the end
  // point (-1 where that phase did not converge, or where no check ran).
  double held_cost = -1.0;
};
// A point reached in the check with rows at zero is handed over to the
// factor form (boundary/factor_form_hand_over.h), the check's road, criterion
// and start with it.
// end: how the road ended, as the lines say it.
MaximumCheck check_by_average_information(const std::string& road, double criterion, std::int32_t& iter,
                                          double& xlike, const std::string& end = "met its own criterion");

// Such a check, handed over, going on from the point in hand (the equations
// set up again in the factor form) to its end, and saying what it found as
// check_by_average_information does.
MaximumCheck check_goes_on(const CheckOfRoad& check, std::int32_t& iter, double& xlike);

// The lines of such a check and what it found, once AI-REML has gone on
// from the road's best point of log L start at the criterion finer (its
// convergence in maximise): whether the road's point was the maximum (named
// in the lines: "the maximum over the semi-definite matrices", "the
// penalised maximum") or how far below it lay, the reason of an
// unconverged end prefixed with the road's. cost: that of the pivots held
// at the limit at the end point (-1: none judged).
MaximumCheck report_check(const std::string& road, const std::string& maximum, double start, double finer,
                          double cost, const std::string& end = "met its own criterion");

// The reason of (PX-) EM rounds that reached their limit of maxround
// rounds without meeting their criterion.
std::string round_limit_reason(std::int32_t maxround);

// The reason of (PX-) EM rounds on the matrix of a penalised spline (or
// another matrix that can lower its rank, em_algorithm.cpp) that ended
// because its smallest pivot crept towards zero, or up from zero (named:
// the matrix's), which hand their best point to the check.
std::string rounds_creep_reason(const std::string& name, bool up = false);
// Whether the reason of an unconverged end of EM rounds is such a creep.
bool rounds_crept(const std::string& reason);

// Whether (PX-) EM rounds that reached their round limit without meeting
// their criterion hand their best point to the check all the same, as
// rounds that met it do: in a joint matrix of a pair one of whose effects
// is fitted for some traits only, carried in the factor form, the rounds
// creep towards a row at zero of the maximum, each gaining less than the
// one before (a pivot p falls by about p^2 times the slope of log L per
// round, so the gains fall as 1/n^2 and stay above the criterion for
// thousands of rounds), while AI-REML from their point goes on to the
// maximum over the semi-definite matrices. So do the rounds on the
// columns of the factor of a direct and social joint matrix of several
// traits' regressions (em_rounds_on_factor_columns), and the rounds on the
// matrix of a penalised spline (spline_estimation_carried_in_factor_form).
bool round_limit_hands_over();

}  // namespace tarsil
