// Penalties on the covariance matrices that the penalised likelihood adds
// to -2 log L (before its tuning factor and scale).
#pragma once

#include "base/array.h"

namespace tarsil {

// Inverse-Wishart penalty ("COVARM") or its form on correlation matrices
// ("CORREL"): the sum over the penalised matrices M of
// tr(M^-1 T) + f log|M|, T the target, f = 1 under KLDIV and
// (ptune + mfit + 1) / ptune otherwise (penalties.ffwish). Leaves per
// penalised matrix its covariance matrix, inverse, correlation matrix,
// inverse times target and inverse standard deviations in the penalty
// arrays, for the derivatives.
void iwish_penalise(double& penalty, base::Vec<double>& x);

// Penalty on the canonical eigenvalues of the first random effect against
// the residual (random regression: against the second random effect) by
// penalties.pen_form: the spread of the eigenvalues ("ORIGINAL") or of
// their logarithms ("LOGARITH", with penalties.bothlogs also of the
// logarithms of one minus them), or their negative log density as order
// statistics of a uniform sample on [lambda_low, lambda_upp] ("BETAORDS").
// The eigenvalues go to penalties.caneig. Either form is returned as it
// stands (the evaluation weights it by the tuning factor and scale).
void can1_penalise(double& penalty, base::Vec<double>& x);

// The "BETAORDS" form of the canonical-eigenvalue penalty needs the range
// of the eigenvalues (PENALTY EIGRANGE, or the unpenalised estimates of a
// list of tuning factors that starts with 0): without it the run stops
// with a message that says what to give. Nothing happens for other forms.
void require_betaords_range();

}  // namespace tarsil
