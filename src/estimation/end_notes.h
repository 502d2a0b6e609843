// What the notes of the end of an estimation (end_notes.cpp: unconverged_note,
// kept_point_note, pivot_bound_note, declared in get_estimates.h) share with
// the estimation driver. Internal to estimation/.
#pragma once

#include <string>
#include <utility>

namespace tarsil::get_estimates_internal {

// Two log likelihoods with three decimals, or as many more (up to seven)
// as it takes to tell them apart.
std::pair<std::string, std::string> two_logls(double a, double b);

// Whether the end holds a variance at the pivot limit that MACE weights
// follow there.
bool mace_weights_variance_held();

}  // namespace tarsil::get_estimates_internal
