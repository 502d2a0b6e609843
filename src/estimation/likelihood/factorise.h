// The factorisation driver: the one entry through which the assembled
// augmented mixed-model matrix in the sparse store is factorised, with the
// log determinant of the coefficient matrix and y'Py taken from the factor.
#pragma once

#include <cstdint>

namespace tarsil {

// Factorises the store in place by the scheme in force (supernodal with
// options.supernode, else column by column with sparse.mmdense trailing
// columns as a dense block), or column by column with by_columns.
// detc := log det C (pivots of the factor above numbers.zero), ypy := the
// square of the last pivot; both 0 whenever no complete factor results.
// - A supernodal block that is not positive definite leaves
//   options.switch2old set (likelihoods.current all 0, invalid as it was,
//   the scheme in force kept): the caller assembles the equations again,
//   clears options.switch2old and calls again with by_columns, for this
//   matrix only; the next goes by supernodes again. Counted in
//   likelihoods.factorisations and column_retries.
// - A column pivot below numbers.zero, or a factor with a diagonal element
//   that is not a finite number, sets invalid (never cleared here) and
//   says in likelihoods.failed_factorisation where it stopped (cleared by a
//   factorisation that succeeds); with
//   options.mmmposdef the run stops instead, naming the fixed-effect level
//   at fault during the first evaluation.
void factorise_mmm(double& detc, double& ypy, bool& invalid, bool by_columns = false);

// A dense factorisation of the equations (row r of the dense store is the
// equation orders.ieqold(r)) that stopped at its leading minor of order
// info: said in likelihoods.failed_factorisation.
void note_dense_failure(std::int32_t info);

// Writes lines 1..last of the message buffer (what is wrong and what to
// do, for the user) to the screen and the log, then, in the log only, the
// line of likelihoods.failed_factorisation for support, and stops the run.
[[noreturn]] void stop_unfactorised(std::int32_t last);

// Explains a failed first factorisation by the fixed-effect level of column
// irow (in the order of the factor) from message line first on and stops
// the run; the lines before it are the caller's.
[[noreturn]] void write_warnfix(std::int32_t irow, std::int32_t first = 3);

}  // namespace tarsil
