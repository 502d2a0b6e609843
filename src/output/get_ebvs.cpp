// The BLUP-only run on the sparse equations: the covariance matrices given
// for the run are inverted, the equations assembled and factorised once,
// and the sparse inverse of the coefficient matrix yields the solutions and
// their prediction error variances together; the solution files are
// written and the run ends.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmmrows.h"
#include "equations/ordering/gin_posdef.h"
#include "estimation/likelihood/factorise.h"
#include "linalg/takahashi.h"
#include "relationships/ginverse.h"
#include "relationships/gen_inverses.h"
#include "services/trzroutines.h"
#include "output/write_estimates.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/means.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

namespace {

[[noreturn]] void blup_stop(const std::string& line1, const std::string& line2 = "") {
  errorlines.errl.put(1, line1);
  std::int32_t last = 1;
  if (!line2.empty()) {
    errorlines.errl.put(2, line2);
    last = 2;
  }
  write_errlines(1, last, true);
  throw ProgrammedStop(line1);  // not reached: write_errlines stops the run
}

// The stop of a coefficient matrix that neither factorisation could take:
// what it means and which effects may be confounded, for users, before
// the stop text.
[[noreturn]] void singular_stop() {
  auto& errl = errorlines.errl;
  errl.put(1, "BLUP: the coefficient matrix of the mixed-model equations is singular: it cannot be factorised,");
  errl.put(2, " ... by super-nodes or column by column (run option --old does not help)");
  std::int32_t last = 2;
  if (randasfix.npsfix > 0 && randasfix.psfixname.allocated()) {
    std::string levels;
    const std::int32_t shown = std::min<std::int32_t>(randasfix.npsfix, 8);
    for (std::int32_t k = 1; k <= shown; ++k)
      levels += (k > 1 ? ", \"" : "\"") + std::string(base::trim_right(randasfix.psfixname(k))) + "\" " +
                std::to_string(randasfix.psfixcode(k));
    if (randasfix.npsfix > shown) levels += ", ...";
    std::string fixed;
    for (std::int32_t t = 1; t <= numbers.nq; ++t)
      for (std::int32_t j = 1; j <= numbers.nfix(t); ++j) {
        const std::string name = "\"" + std::string(base::trim_right(model.fixed(j, t))) + "\"";
        if (fixed.find(name) == std::string::npos) fixed += (fixed.empty() ? "" : ", ") + name;
      }
    errl.put(++last, " ... the levels treated as fixed (PSEUDOFIX: " + levels + ")");
    errl.put(++last, " ... may be confounded with the fixed effects" + (fixed.empty() ? std::string() : " (" + fixed + ")") +
                         " where the check of dependent fixed effects");
    errl.put(++last, "     does not reach them (--nolsq, principal components, a joint matrix, social effects, a sire model,");
    errl.put(++last, "     a diagonal on the PSEUDOFIX line): set a level of a fixed effect to zero (ZEROOUT), or leave one group out");
  } else if (const std::vector<std::string> lines = user_inverses_not_positive_definite(); !lines.empty()) {
    for (const std::string& line : lines) errl.put(++last, line);
  } else {
    errl.put(++last, " ... some effects are confounded: check the model for effects that the data cannot tell apart");
  }
  errl.put(++last, "BLUP: Error in factorisation of MMM ");
  write_errlines(1, last, true);
  throw ProgrammedStop("BLUP: Error in factorisation of MMM ");  // not reached: write_errlines stops the run
}

// Assembles and factorises the equations (by columns with by_columns);
// true when the supernodal factorisation gave up on them.
bool assemble_and_factorise(bool by_columns) {
  bool redo = false;
  build_mmm(redo);
  if (redo)
    blup_stop("BLUP: discrepancy with (old) adjacency structure",
              " ... delete *.bin files from previous run & try again");
  // A trait of one value leaves y'Py, the square of the last pivot, at 0
  // and the augmented matrix semi-definite. The solutions do not depend on
  // that pivot (BLUP forms no log L): it is given a value of 1.
  bool constant = false;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) constant = constant || means.tr_sdev(t) == 0.0;
  if (constant && numbers.nsrow >= 1) sparse.dia(numbers.nsrow) += 1.0;
  double logdet = 0.0, ypy = 0.0;
  bool invalid = false;
  factorise_mmm(logdet, ypy, invalid, by_columns);
  if (options.switch2old) return true;
  if (invalid) singular_stop();
  return false;
}

}  // namespace

void get_ebvs() {
  if (options.details) std::cout << " START: get_ebvs\n";
  bool invalid = false;
  rinverse(estimates.parvec, estimates.nparm, 0, invalid);
  if (invalid) blup_stop("BLUP: Invalid residual covariance matrix");
  std::int32_t k = 0;
  g_inverse(estimates.parvec, estimates.nparm, 0, k, invalid);
  if (invalid) blup_stop("BLUP: Invalid random covariance matrix", base::list_line("... check VCV matrix for RE no.", k).substr(1));
  if (assemble_and_factorise(false)) {
    // The supernodal scheme gave up on these equations: built again and
    // factorised by columns.
    options.switch2old = false;
    if (assemble_and_factorise(true)) singular_stop();
  }
  count_mme("after fact", 10);
  const std::int32_t nsrow = numbers.nsrow;
  if (options.supernode)
    takainv_nodes(nsrow);
  else
    takaha_inverse(nsrow);
  for (std::int32_t i = 0; i <= nsrow; ++i) solutions.solsave(i) = solutions.solns(i);
  if (solutions.solserrors)
    for (std::int32_t i = 1; i <= nsrow; ++i) solutions.solerrs(i) = sparse.dia(i);
  // A sire model's prior variances of the sires, timed as a phase of its
  // own (write_randsolns reads them).
  keep_sire_model_diagonals();
  write_fixsolns();
  write_randsolns();
  write_residuals();
  report_solution_files(false);
  tarsildone();
}

}  // namespace tarsil
