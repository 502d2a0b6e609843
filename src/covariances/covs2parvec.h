// Covariance matrices to the parameter vector.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"
#include "state/maximise.h"

namespace tarsil {

// Turns the covariance matrices into the parameter vector for the
// maximiser given (EM rounds take the components themselves, the others
// the elements of their factors: set_paraform); with first true it also
// allocates the parameter arrays, may read BestPoint (continued runs) and
// writes ListofCovs. The second flag has no effect. Without may_take_logs
// every factor's diagonal stays on the natural scale (the caller puts
// those it chooses on the log scale). With starting_values the matrices are
// still the starting values of the estimation (a conversion after the run
// chose another maximiser than the one of the first): a pivot below the
// limit takes the fix of a starting value, as in the first conversion.
// With own_point the matrices are a point of this estimation (a restart
// from its best point, a point of its own steps): AI-REML keeps the pivots
// below the threshold of a row at zero there as rows at zero
// (covariances/pivot_limit.h), as it does for the point of BestPoint that
// a continuation starts from. Without lists_components a first conversion
// names the components but leaves ListofCovs as it stands: the equations
// set up again at a point the estimation reached (the factor form it goes
// on in) keep the list of the run's starting values.
void covs2parvec(bool first, bool second, Maximiser maximiser, bool may_take_logs = true,
                 bool starting_values = false, bool own_point = false, bool lists_components = true);

// Appends the names of the covariance components of matrix i (0 =
// residual, at step estimates.mestep) to estimates.covnames from position
// kk + 1 on, flags those held fixed in fixparameters.fixcovcomp, and
// leaves kk at the last component written.
void write_covname(std::int32_t i, std::int32_t& kk);

// Parameter p stands for a residual element held at zero
// (residualvars.fixres), found through its places, the pivot order and its
// residual step.
bool residual_held_at_zero(std::int32_t p);

// The steps of the conversion (a namespace beside the routine cannot carry
// its name).
namespace covs2pv {

// Chooses the word of every matrix in estimates.para_form for the
// maximiser given and the run switches.
void set_paraform(Maximiser maximiser);

// Creates the run-long arrays of parameters and components, sized by the
// counts just made, and gives them their first contents.
void alloc_1stime();

// Number of component names the conversion writes on a first call: the
// components of every matrix, the sums of covariance matrices and the
// additional covariance functions.
std::int32_t component_names_needed();

// After the residual is placed: its parameters whose components are held
// at their starting values are not free, and a residual held fixed at the
// identity is reported and marked in residualvars.res_identity.
void hold_residuals_fixed();

// Fills estimates.index: the rows of every matrix, residual steps end to end.
void fill_index();

// The ranges of parameters for the derivatives, ordinary or canonical case.
void set_derivative_ranges(bool canonical);

// Names every covariance component (estimates.covnames) in the order of
// the conversion.
void name_components();

// The list of components (ListofCovs when estimating, a screen copy with
// details), naming the sums of matrices and the additional functions; not
// listed: their names alone (ListofCovs as it stands).
void write_covlist(bool listed = true);
// Refuses a function of SE+ that names a component outside 1 to
// estimates.nsigz, before any estimation, naming its line.
void check_usrdef_functions();

// The screen list of the parameters with their starting values.
void write_parlist();

// Canonical block of a pair of matrices (random effect 1 with the residual,
// or with random effect 2 under random regression).
void covs2canon();

// Writes the canonical block from the decomposition: eigenvalues lambda
// (1..n) and transformation tt (n x n), starting after estimates.npreres.
void place_canon(std::int32_t n, const base::Vec<double>& lambda, const base::Mat<double>& tt);

// A name of 14 characters: prefix, blank, label, then the two-character
// fields of the numbers given (asterisks when a number does not fit).
std::string component_name(const std::string& prefix, char label, std::initializer_list<std::int32_t> fields);

}  // namespace covs2pv

}  // namespace tarsil
