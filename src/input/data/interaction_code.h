// The code of a level of an interaction of two fixed-effect columns. Every
// pass that places a record in such an effect (the first scan, the recoding,
// the fixed-effect solutions, the simulation) forms it here, so that each
// pair of codes of the two columns has a level of its own in every pass.
//
// The combined code is the first column's code times a multiplier plus the
// second column's code. The multiplier is one more than the largest code of
// the second column that the first scan met (levels.fx_mult), so that two
// pairs never share a code and the levels sort by the first code, then by the
// second.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace tarsil {

inline constexpr std::int32_t no_interaction_code = std::numeric_limits<std::int32_t>::min();

// A column value as a code of one factor: truncated toward zero; a value
// that is not a number, is negative or lies beyond the 4-byte range gives
// no_interaction_code.
inline std::int32_t interaction_factor(double x) {
  if (!(x > -1.0 && x < 2147483648.0)) return no_interaction_code;
  return static_cast<std::int32_t>(x);
}

// The combined code of codes a and b (both at least 0, b below mult), or
// no_interaction_code when the pair has no code under this multiplier.
inline std::int32_t interaction_code(std::int32_t a, std::int32_t b, std::int32_t mult) {
  if (a < 0 || b < 0 || b >= mult) return no_interaction_code;
  const std::int64_t code = std::int64_t(a) * mult + b;
  if (code > std::numeric_limits<std::int32_t>::max()) return no_interaction_code;
  return static_cast<std::int32_t>(code);
}

inline std::int32_t interaction_code(double a, double b, std::int32_t mult) {
  const std::int32_t ia = interaction_factor(a), ib = interaction_factor(b);
  if (ia == no_interaction_code || ib == no_interaction_code) return no_interaction_code;
  return interaction_code(ia, ib, mult);
}

// The two codes of a combined code.
inline std::pair<std::int32_t, std::int32_t> interaction_codes(std::int32_t code, std::int32_t mult) {
  if (mult < 1 || code < 0) return {code, 0};
  return {code / mult, code % mult};
}

// The two codes as the result files show them: "a*b".
inline std::string interaction_label(std::int32_t code, std::int32_t mult) {
  const auto [a, b] = interaction_codes(code, mult);
  return std::to_string(a) + "*" + std::to_string(b);
}

}  // namespace tarsil
