// The report of starting values at which log L cannot be computed: the
// refusal a user meets when the first evaluation of an estimation (or of
// --like1) fails.
#pragma once

#include <string>
#include <vector>

namespace tarsil {

// The starting values, one VAR block after another, in the units of the
// traits, as free-format lines: a block of one value on its own line
// ("   VAR animal on line 17 of "m.par": 1.5"), a larger one with a line per
// row of its upper triangle ("     row 1, columns 1 to 2: 1.5 0.3"), a
// diagonal one with its variances, the residual matrices of the steps of a
// random regression by step. The values are those of the parameter vector
// (estimates.parvec), as the evaluation took them. A block whose index is
// in not_valid is marked as not positive definite.
std::vector<std::string> starting_values_by_block(const std::vector<int>& not_valid = {});

// Stops the run after the first evaluation at the starting values failed.
// The first line says what is wrong, naming where the starting values come
// from (the parameter file's VAR blocks, or BestPoint in a continuation): a
// covariance matrix that is not valid, the mixed-model equations that could
// not be factorised, or log L that cannot be computed otherwise. Then the
// starting values (starting_values_by_block), then, last, why and what to
// do: reasons (the caller's: a user inverse that is not positive definite,
// polynomials too high, starts far beyond the traits), and where the
// equations failed and no reason of the caller blames the inverse, the
// effects the data may not tell apart (dependency_advice) and, where
// nothing more particular is known, starting values of the order of the
// raw variances. inverse_blamed: reasons prove a user inverse not valid.
// The log gets a line for support after it (stop_unfactorised).
[[noreturn]] void stop_at_invalid_start(const std::vector<std::string>& reasons, bool inverse_blamed);

}  // namespace tarsil
