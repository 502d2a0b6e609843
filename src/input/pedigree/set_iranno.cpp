// Numbers of the pedigree-based relationship matrices of the random effects.
#include <algorithm>
#include <climits>
#include <iostream>
#include <string>

#include "base/stops.h"
#include "base/text.h"
#include "input/pedigree/pedfile.h"
#include "input/pedigree/pedigree_list.h"
#include "services/trzroutines.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/singlestep.h"

namespace tarsil {

namespace iranno_numbering {

// Gives each random effect the number of its relationship matrix, 0 where its option is not NRM,
// SEX or HIN. set_iranno walks the effects in ascending order, so an effect can take over the
// number of an earlier one and otherwise draws the next value of a counter. The result goes into
// pedigreelist.iranno, which must not be allocated on entry.
bool pedigree_based(const std::string& option) {
  return base::same_text(option, "NRM") || base::same_text(option, "SEX") || base::same_text(option, "HIN");
}

// Characters 2..20 of a name, trailing blanks ignored.
std::string_view tail(const std::string& name) {
  std::string_view t = base::trim_right(name);
  return t.size() > 1 ? t.substr(1) : std::string_view();
}

}  // namespace iranno_numbering

void set_iranno() {
  using namespace iranno_numbering;
  if (pedigreelist.iranno.allocated()) internal_fault("all iranno");
  const std::int32_t krand = numbers.krand;
  base::Vec<std::int32_t>& iranno = pedigreelist.iranno;
  iranno.assign(1, krand, 0);
  std::int32_t counter = 0;
  const std::int32_t poly = singlestep.krndpoly, marker = singlestep.krndmark;
  auto valid = [&](std::int32_t k) { return k >= 1 && k <= krand; };
  for (std::int32_t i = 1; i <= krand; ++i) {
    if (!pedigree_based(model.kovrnd(i))) continue;
    // Here every pedigree-based effect shares matrix 1 and counter stays 0, so the two numbers of
    // the verbose line can differ.
    if (options.solvitonly || poly < 0) {
      iranno(i) = 1;
      continue;
    }
    // With marker = 2 and poly = 4, effect 2 draws a new number and effect 4 copies it. Neither
    // effect reaches the comparison of names below.
    if (i == marker || i == poly) {
      // The later of the two takes the number of the earlier one.
      if (poly > marker && i == poly && valid(marker)) {
        iranno(i) = iranno(marker);
      } else if (poly >= 1 && marker > poly && i == marker && valid(poly)) {
        iranno(i) = iranno(poly);
      } else {
        iranno(i) = ++counter;
      }
      continue;
    }
    std::int32_t found = 0;
    for (std::int32_t j = 1; j < i && found == 0; ++j) {
      if (!base::same_text(model.kovrnd(j), "NRM")) continue;
      const bool same = base::same_text(model.krandom(j), model.krandom(i));
      // For an effect flagged diagonal the first character of the name is ignored: "GANIMAL" finds
      // an earlier NRM effect "MANIMAL" and takes its number.
      const bool diag = model.diagonal.allocated() && model.diagonal(i) && tail(model.krandom(j)) == tail(model.krandom(i));
      if (same || diag) found = j;
    }
    iranno(i) = found > 0 ? iranno(found) : ++counter;
  }
  std::int32_t largest = INT_MIN;
  for (std::int32_t i = 1; i <= krand; ++i) largest = std::max(largest, iranno(i));
  if (options.verbose) std::cout << pedfile::free_line("no. of NRM matrices ", {counter, largest}) << '\n';
  std::string line = " Relationship matrix of each random effect (0: none):";
  for (std::int32_t i = 1; i <= krand; ++i) line += pedfile::free_line("", {iranno(i)}).substr(1);
  log_note(line);
}

}  // namespace tarsil
