// Penalised estimation over tuning factors, its shrinkage target and
// validation, and the results files of penalised estimation.
#pragma once

#include <cstdint>

namespace tarsil {

// Penalised estimation over the list of tuning factors. Ends the run.
void bending();

// Builds the shrinkage target from the covariance matrices (model.cov:
// the estimates of factor 0, or the starting values) and writes
// PenTargetMatrix.
void make_starget();

// Log likelihoods of this run's data at the estimates of each tuning factor.
// Ends the run.
void validation();

// The results of tuning factor iq (value ptune) with the penalised and
// unpenalised log likelihoods of its estimates, on the screen and in the
// penalised results files; without eigen_record, no record is added to
// PenCanEigvalues.dat (the caller has written the factor's own).
void write_bend(std::int32_t iq, double ptune, double xlike_pen, double xlike_unpen, bool eigen_record = true);

// Shrinks the eigenvalues of the correlation matrices of penalised starting
// matrices whose smallest eigenvalue is below 0.01; rebuilds the parameter
// vector when a matrix changed.
void check_rgstart();
// The shrinkage of random effect k's matrix in model.cov, with its message
// line; true when the matrix was changed.
bool rgstart_shrink(std::int32_t k);

}  // namespace tarsil
