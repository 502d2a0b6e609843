// What to tell a user whose equations may hold effects the data cannot
// tell apart.
#include "equations/numbering/dependency_advice.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "equations/numbering/group_dependencies.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"

namespace tarsil {

namespace {

// The levels treated as fixed, by effect: "animal" 1, 2, 3 (at most 8
// codes, then ", ...").
std::string fixed_levels_named() {
  const RandasfixBlock& r = randasfix;
  if (!r.psfixname.allocated() || !r.psfixcode.allocated()) return {};
  std::string text, effect;
  const std::int32_t n = std::min<std::int32_t>(r.npsfix, static_cast<std::int32_t>(r.psfixname.ubound())),
                     shown = std::min<std::int32_t>(n, 8);
  for (std::int32_t k = 1; k <= shown; ++k) {
    const std::string name(base::trim_right(r.psfixname(k)));
    if (k == 1 || name != effect) text += (k > 1 ? "; \"" : "\"") + name + "\" ";
    else text += ", ";
    text += std::to_string(r.psfixcode(k));
    effect = name;
  }
  if (r.npsfix > shown) text += ", ...";
  return text;
}

// The fixed effects of the model, each once: "herd", "sex".
std::string fixed_effects_named() {
  std::string fixed;
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    for (std::int32_t j = 1; j <= numbers.nfix(t); ++j) {
      std::string name = "\"";
      name += base::trim_right(model.fixed(j, t));
      name += '"';
      if (fixed.find(name) != std::string::npos) continue;
      if (!fixed.empty()) fixed += ", ";
      fixed += name;
    }
  return fixed;
}

// a and b as one line where that fits in a line of a message, else as two,
// b going on after " ... ".
void one_or_two_lines(std::vector<std::string>& lines, const std::string& a, const std::string& b) {
  constexpr std::size_t width = 118;
  if (a.size() + 1 + b.size() <= width) {
    lines.push_back(a + " " + b);
  } else {
    lines.push_back(a);
    lines.push_back(" ... " + b);
  }
}

}  // namespace

std::vector<std::string> dependency_advice() {
  std::vector<std::string> lines;
  if (options.skiplsq) {
    lines.push_back(" Run option --nolsq skips the check of dependent fixed effects: levels that the data cannot tell apart");
    lines.push_back(" ... are not set to zero; run without --nolsq (the check sets them to zero itself), or give them to ZEROOUT");
  }
  if (randasfix.npsfix >= 1) {
    const std::string fixed = fixed_effects_named();
    one_or_two_lines(lines, " The levels treated as fixed (PSEUDOFIX: " + fixed_levels_named() + ")",
                     "may be confounded with " + (fixed.empty() ? std::string("the mean") : "the fixed effects (" + fixed + ")"));
    const std::string passed_over = lsqfixed::fixed_level_check_passed_over();
    if (!passed_over.empty() && !options.skiplsq)
      one_or_two_lines(lines, " ... the check of dependent fixed effects, which sets such groups to zero, does not take them",
                       passed_over);
    lines.push_back(" ... set a level of a fixed effect to zero (ZEROOUT), or leave one group out");
  }
  if (lines.empty()) {
    lines.push_back(" Effects of the model that the data cannot tell apart make the equations singular: set a level of one");
    lines.push_back(" ... of them to zero (ZEROOUT), or leave one of them out of the model");
  }
  return lines;
}

}  // namespace tarsil
