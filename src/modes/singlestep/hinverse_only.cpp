/*
 * Checks, prepares and writes a stand-alone H-inverse in three calls that must come in order: the
 * precheck before any set-up, the level counts in place of the data scan, and the output once the
 * relationship inverses and animal types are in memory. The calls share no state of their own:
 * they look up the "HIN" effect afresh and pass results through global blocks such as levels and
 * options. The output step collects elements from two sources in one list, merges those with equal
 * positions and writes the list with the animal codes.
 */
#include "modes/singlestep/hinverse_only.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "relationships/h22add.h"
#include "relationships/inverse_elements.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/hhinverse.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/singlestep.h"

namespace tarsil {

namespace hinverse_only {

std::string trimmed(const std::string& s) { return std::string(base::trim_right(s)); }

// The first random effect with the covariance option "HIN"; 0 for none.
std::int32_t hin_effect() {
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (trimmed(model.kovrnd(k)) == "HIN") return k;
  return 0;
}

bool pedigree_based(std::int32_t k) {
  const std::string c = trimmed(model.kovrnd(k));
  return c == "NRM" || c == "SEX" || c == "HIN";
}

// One element of a symmetric matrix, stored once with row >= col.
struct Element {
  std::int32_t row, col;
  double value;
};

}  // namespace hinverse_only

void hinv_precheck() {
  using namespace hinverse_only;
  // Both conditions are tested together, but a missing effect is reported first: without one there
  // is no name to put in the message about the pedigree.
  const std::int32_t r = hin_effect();
  if (r > 0 && options.pedigrees) {
    options.estimate = false;
    return;
  }
  MessageBuffer& errl = errorlines.errl;
  const std::string par = trimmed(filenames.parfile);
  if (r == 0)
    errl.put(1, "Run option \"--hinv\" sets up the H-inverse of a single-step animal effect, but the model of \"" +
                    par + "\"");
  else
    errl.put(1, "Run option \"--hinv\" sets up the H-inverse of the single-step effect \"" +
                    trimmed(model.krandom(r)) + "\", but \"" + par + "\"");
  errl.put(2, r == 0 ? "has no random effect with the covariance option \"HIN\"" : "gives no pedigree (PEDS line)");
  errl.put(3, "... the set-up needs the animal effect as \"RAN <effect> HIN\", a pedigree (PEDS) whose column after");
  errl.put(4, "    sire and dam gives each animal's type (1 not genotyped, 2 genotyped), and the additions");
  errl.put(5, "    G-inverse minus A22-inverse of the genotyped animals in \"" + trimmed(filenames.h22addfile) +
                  "\" (one triangle, a record per pair)");
  errl.put(6, "... a model without genotypes needs no H-inverse: run it without --hinv");
  write_errlines(1, 6, true);
}

void hinv_levels() {
  using namespace hinverse_only;
  const std::int32_t krand = std::max(numbers.krand, 0);
  levels.rn_nlev.deallocate();
  // The bound of at least 1 keeps the arrays from being empty in a model without random effects.
  levels.rn_nlev.allocate(std::max(krand, 1), 1);
  levels.rn_nlev.fill(0);
  levels.rn_codes.allocate(levels.rn_maxlev, std::max(krand, 1), 1);
  // Effects that do not rest on a pedigree keep the 0 levels set by the fill. iranno leads from
  // the effect to its pedigree, whose animal count becomes the number of levels.
  for (std::int32_t k = 1; k <= krand; ++k)
    if (pedigree_based(k)) levels.rn_nlev(k, 1) = pedigreelist.nannew(pedigreelist.iranno(k));
}

void write_hinverse() {
  using namespace hinverse_only;
  const std::int32_t r = hin_effect();
  const std::int32_t nanim = levels.rn_nlev(r, 1);
  const SinglestepBlock& ss = singlestep;
  // The animal types are read for animals 1 to nanim further down, so a shorter array would be
  // read past its end.
  if (!ss.itvec.allocated() || ss.itvec.size() < nanim || !ss.jeqkk.allocated())
    internal_fault("write_hinverse: the animal types of \"" + trimmed(model.krandom(r)) + "\" are not in place");

  // A^-1 of the pedigree and the additions, one lower triangle, summed by
  // position.
  std::vector<Element> e;
  // Both sources must number the animals alike, because elements are matched by position alone.
  // Swapping to (larger, smaller) brings (3, 5) and (5, 3) to the same place, so a pair counts
  // once whichever triangle it came from.
  each_stored_inverse_element(r, [&](std::int32_t row, std::int32_t col, double v) {
    e.push_back({std::max(row, col), std::min(row, col), v});
  });
  h22add::each_addition([&](std::int32_t a, std::int32_t b, double v) {
    e.push_back({std::max(a, b), std::min(a, b), v});
  });
  // Sorting makes equal positions neighbours, which the merge below relies on. Being stable, it
  // keeps the pedigree elements ahead of the additions, so the order of summation is fixed.
  std::stable_sort(e.begin(), e.end(),
                   [](const Element& x, const Element& y) { return x.row != y.row ? x.row < y.row : x.col < y.col; });
  // Merges in place: n never passes i, so no unread element is overwritten. A pedigree element of
  // -0.5 at (5, 3) and an addition of 0.2 there become one element of -0.3.
  std::size_t n = 0;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (n > 0 && e[n - 1].row == e[i].row && e[n - 1].col == e[i].col)
      e[n - 1].value += e[i].value;
    else
      e[n++] = e[i];
  }
  e.resize(n);

  const std::string name = trimmed(model.krandom(r));
  // The effect's name becomes part of two file names, so it is checked before either file is
  // opened.
  base::check_safe_file_component(name, "Random effect");
  {
    // Line 1: the log determinant of H that this run's likelihood would use
    // (from "deth.dat" with the H-inverse option DET, else that of A), and
    // the lambda of the set-up; then the elements, column and row.
    base::TextOutFile gin(name + ".gin");
    if (hhinverse.hlambda >= 0.0)
      gin << base::list_line(geninverse.detginv(r), hhinverse.hlambda);
    else
      gin << base::list_line(geninverse.detginv(r));
    for (const Element& x : e) gin << base::list_line(x.col, x.row, x.value);
    gin.commit();
  }
  {
    base::TextOutFile codes(name + ".codes");
    // The array of types need not start at 1, so animal i is found relative to its lower bound.
    const base::index_t first = ss.itvec.lbound();
    const std::int32_t k = pedigreelist.iranno(r);
    for (std::int32_t i = 1; i <= nanim; ++i)
      codes << base::list_line(i, pedigreelist.idwec(i, k), ss.itvec(first + i - 1));
    codes.commit();
  }
  errorlines.errl.put(1, "H-inverse of \"" + name + "\" written to \"" + name + ".gin\": " + std::to_string(nanim) +
                             " animals (" + std::to_string(ss.nanim22) + " genotyped), " + std::to_string(n) +
                             " elements");
  errorlines.errl.put(2, "... the codes and animal types in \"" + name +
                             ".codes\"; a later run fits them with \"RAN " + name + " GIN\"");
  write_errlines(1, 2, false);
  tarsildone();
}

}  // namespace tarsil
