// The BLUP-only run on the sparse equations: the covariance matrices given
// for the run are inverted, the equations assembled and factorised once,
// and the sparse inverse of the coefficient matrix yields the solutions and
// their prediction error variances together; the solution files are
// written and the run ends.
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
#include "equations/assembly/spline_factor_rows.h"
#include "equations/dense/dense_equations.h"
#include "estimation/invalid_start_report.h"
#include "estimation/likelihood/factorise.h"
#include "linalg/takahashi.h"
#include "relationships/ginverse.h"
#include "relationships/gen_inverses.h"
#include "services/trzroutines.h"
#include "output/write_estimates.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "state/errorlines.h"
#include "state/densemme.h"
#include "state/estimates.h"
#include "state/means.h"
#include "state/numbers.h"
#include "state/options.h"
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
  if (invalid) blup_cannot_factorise(false);
  return false;
}

}  // namespace

void spline_coefficients_for_results(bool inverse_in_store) {
  if (!spline_factor_rows.solutions_in_form()) return;
  // The dense equations of an estimation leave in their store the inverse
  // whose diagonal the standard errors took: held where the diagonal is
  // theirs.
  const bool dense = options.dense_mme && solutions.solserrors && densemme.zhzfull.allocated();
  const std::int32_t nsrow = numbers.nsrow;
  spline_coefficients_from_factor_form(solutions.solsave, solutions.solserrors ? &solutions.solerrs : nullptr,
                                       [inverse_in_store, dense, nsrow](std::int32_t i, std::int32_t j, double& x) {
                                         x = 0.0;
                                         if (dense) {
                                           x = get4_densemme(i, j, nsrow);
                                           return get4_densemme(i, i, nsrow) == solutions.solerrs(i) &&
                                                  get4_densemme(j, j, nsrow) == solutions.solerrs(j);
                                         }
                                         if (!inverse_in_store) return false;
                                         if (i == j) {
                                           x = sparse.dia(i);
                                           return true;
                                         }
                                         const std::int64_t p = isplok(i, j);
                                         if (p > 0) x = sparse.xspars(p);
                                         return p > 0;
                                       });
}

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
    if (assemble_and_factorise(true)) blup_cannot_factorise(false);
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
  // The coefficients of penalised splines from their equations in the
  // factor form, with the variances of their errors through the inverse
  // among those equations.
  spline_coefficients_for_results(true);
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
