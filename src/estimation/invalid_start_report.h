// What a user reads when log L cannot be computed at the starting values
// of an estimation (or of --like1), and when the equations of a run that
// solves at given covariance matrices (--blup) cannot be factorised: what
// is wrong, naming the parameter file (or BestPoint), why and what to do,
// in the words of the manual. The log gets one line for support after
// them (stop_unfactorised).
#pragma once

#include <string>
#include <vector>

namespace tarsil {

// Variances far beyond the scale of their traits (their ratio to the raw
// variance of their own row's trait beyond the inverse of the operational
// zero): with them the equations cannot be factorised. One line each with
// its VAR block, and what to give; starting: the values are the starting
// values of an estimation (else the matrices of --blup). A value held with
// FIXVAR is not named (the huge variance of genetic groups fitted as random
// effects is one). Empty when there is none.
std::vector<std::string> starts_beyond_the_traits(bool starting);

// The starting values, one VAR block after another, in the units of the
// traits, as free-format lines: a block of one value on its own line
// ("   VAR animal on line 17 of "m.par": 1.5"), a larger one with a line per
// row of its upper triangle ("     row 1, columns 1 to 2: 1.5 0.3"), a
// diagonal one with its variances, the residual matrices of the steps of a
// random regression by step; a matrix fitted at reduced rank says so (its
// values are those of its leading principal components). The values are
// those of the parameter vector (estimates.parvec), as the evaluation took
// them. A block whose index is in not_valid is marked as not positive
// definite.
std::vector<std::string> starting_values_by_block(const std::vector<int>& not_valid = {});

// Stops the run after the first evaluation at the starting values failed.
// The first line says what is wrong, naming where the starting values come
// from (the parameter file's VAR blocks, or BestPoint in a continuation): a
// covariance matrix that is not valid, the mixed-model equations that could
// not be factorised, or log L that cannot be computed otherwise. Last, why
// and what to do: a user inverse that is not positive definite (which
// every start fails on: the starting values are not blamed then),
// polynomials too high, starts far beyond the traits, and where nothing
// blames the inverse, effects the data may not tell apart
// (dependency_advice) and, where nothing more particular is known,
// starting values of the order of the raw variances. The starting values
// (starting_values_by_block) come between the two, and give way to the
// reasons where the message buffer is short: the reasons end the message.
[[noreturn]] void stop_at_invalid_start();

// The refusal of a run that solves at given covariance matrices (--blup,
// and with dense --dense --blup, --solve, --snpb) whose equations could not
// be factorised: what is wrong, naming the parameter file (or BestPoint),
// and why and what to do as for an invalid start; --old is said not to help
// where the equations were factorised column by column as well (not dense).
[[noreturn]] void blup_cannot_factorise(bool dense);

}  // namespace tarsil
