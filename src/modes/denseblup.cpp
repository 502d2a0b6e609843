// BLUP from the dense equations: build at the given covariances, factorise,
// solve and invert in place (threaded LAPACK), optionally write the
// equations, then the solution files; ends the run.

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "modes/denseblup.h"

#include "equations/dense/dense_equations.h"
#include "estimation/invalid_start_report.h"
#include "estimation/likelihood/factorise.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_blocks.h"
#include "linalg/nodes_sweep.h"
#include "output/write_estimates.h"
#include "relationships/ginverse.h"
#include "equations/assembly/spline_factor_rows.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "services/trzroutines.h"
#include "solve/mme_files.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/likelihoods.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

namespace {

// Opens and closes the log around each line, so the log is not held open during the long steps
// between two calls.
void timing_line(const std::string& text) {
  open_trzlog(99);
  trztimes(2, &log_unit(), static_cast<std::int32_t>(text.size()), text);
  close_trzlog();
}

// Passes on info = 0 and otherwise ends the run. The sign decides the report: after DPOTRF, info =
// 5 means that the leading minor of order 5 is not positive definite, which is a matter of the
// data or covariances, while a negative info marks a bad argument and goes to lapack_rank like the
// failures of the other routines.
void check_lapack(int info, const char* rout) {
  if (info == 0) return;
  // Equations that cannot be factorised (a leading minor that is not
  // positive definite) are the user's: what is wrong and why.
  if (std::string(rout) == "DPOTRF" && info > 0) {
    note_dense_failure(info);
    blup_cannot_factorise(true);
  }
  lapack_rank(info, 10, "Dense BLUP", 6, rout, false);
  throw ProgrammedStop(std::string("Dense BLUP: ") + rout);  // not reached: lapack_rank stops the run
}

}  // namespace

// Both checks end the run through write_errlines with true as its last argument, so only the first
// HIN effect found is reported.
void dense_precheck() {
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (base::trim_right(model.kovrnd(k)) != "HIN") continue;
    const std::string name(base::trim_right(model.krandom(k)));
    const std::string chosen_by = options.snpblup ? "--snpb" : "--dense or --solve";
    // Counts the message lines as they are put, so that the block stays contiguous when the
    // optional line is left out: four lines as a rule, three for --snpb without a solve-only
    // option, and write_errlines gets the matching count.
    std::int32_t n = 0;
    errorlines.errl.put(++n, "\"DENSE\": random effect " + std::to_string(k) + " \"" + name +
                                 "\" has the covariance option \"HIN\", which the dense equations do not take");
    errorlines.errl.put(++n, "  (the equations of run option " + chosen_by + ")");
    if (options.bluponly || options.solvitonly)
      errorlines.errl.put(++n, "  solve with --blup without --dense (the sparse equations factorised, H-inverse from"
                               " \"H22grm.bin\"), or");
    else if (!options.snpblup)
      errorlines.errl.put(++n, "  estimate without --dense (the sparse equations, H-inverse from \"H22grm.bin\"), or");
    errorlines.errl.put(++n, "  write H-inverse once with --hinv and fit the effect with \"GIN\": the files \"" + name +
                                 ".gin\" and \"" + name + ".codes\"");
    write_errlines(1, n, true);
  }
  // An estimation on the dense equations takes its first derivatives from
  // the inverse of the coefficient matrix, subject by subject through the
  // residual inverses of multivariate analyses of records without times:
  // random regressions and records paired by time (RPTCOV TSELECT) have
  // none of these terms there.
  if (options.bluponly || options.solvitonly || options.snpblup || options.simulonly) return;
  // Reached only by runs that estimate. Where both conditions hold, the message names the random
  // regression.
  const bool regression = options.randreg, by_time = options.carry_tvar;
  if (!regression && !by_time) return;
  std::int32_t n = 0;
  const std::string file = "\"" + std::string(base::trim_right(filenames.parfile)) + "\"";
  errorlines.errl.put(++n, "Run option --dense: the dense equations do not estimate " +
                               std::string(regression ? "a random regression model (ANALYSIS RR or MRR)"
                                                      : "records paired by time (RPTCOV TSELECT)") +
                               " of " + file);
  errorlines.errl.put(++n, "  estimate without --dense (the sparse equations), or solve at the given covariances");
  errorlines.errl.put(++n, "  with --dense --blup");
  write_errlines(1, n, true);
}

// The steps share one array, densemme.zhzfull, which holds in turn the coefficients, their
// Cholesky factor and, if standard errors are wanted, the inverse. Each step destroys what the one
// before left, so anything needed from a stage must be taken before the next begins.
void denseblup() {
  const std::int32_t n = numbers.nsrow;
  if (options.verbose) {
    std::cout << base::list_line("*** Solving the dense equations");
    std::cout << base::list_line("No. of equations   = ", n);
    std::cout << base::list_line("Get standard errors  ", solutions.solserrors);
    const std::string scheme(base::trim_right(densemme.how_factor));
    const char* const storage = scheme == "dpftrf"   ? "Cholesky, rectangular full packed storage"
                                : scheme == "dpptrf" ? "Cholesky, packed storage"
                                                     : "Cholesky, full storage";
    std::cout << base::list_line("Factorisation        ", storage);
    std::cout << base::list_line("Half-stored equations", false) << std::flush;
  }
  bool invalid = false;
  rinverse(estimates.parvec, estimates.nparm, 0, invalid);
  if (invalid) {
    errorlines.errl.put(1, "Invalid residual covariance matrix for BLUP");
    write_errlines(1, 1, true);
  }
  // Filled in by g_inverse, so that the message below can name the random effect whose matrix is
  // invalid.
  std::int32_t currnd = 0;
  g_inverse(estimates.parvec, estimates.nparm, 0, currnd, invalid);
  if (invalid) {
    errorlines.errl.put(1, "Invalid random covariance matrix for BLUP");
    errorlines.errl.put(2, "... check VCV matrix for RE no. " + std::to_string(currnd));
    write_errlines(1, 2, true);
  }
  // Must follow dense_precheck, which skips its test of estimation runs once this option is set.
  options.solvitonly = true;
  build_dense();
  timing_line("Start factorize");

  base::Mat<double>& z = densemme.zhzfull;
  // LAPACK demands a leading dimension of at least 1, even for an empty matrix.
  const int ld = static_cast<int>(std::max<std::int64_t>(z.rows(), 1));
  const int nn = n;
  // The coefficients and their diagonal have to be saved here, as the factorisation below
  // overwrites them.
  if (options.writemme) {
    write_densemme_c(n, false);
    for (std::int32_t i = 1; i <= n; ++i) densemme.zhzdia(i) = z(i, i);
  }
  // With no equations the LAPACK calls are skipped and info stays 0, so that each check passes.
  int info = 0;
  if (n > 0) info = dense_blocks::potrf_lower(nn, z.data(), ld, true);
  check_lapack(info, "DPOTRF");
  base::Vec<double>& s = solutions.solns;
  s(0) = 0.0;
  // dpotrs_ replaces the right-hand side by the solution, so it works on a copy and sparse.xrhs
  // stays as built.
  for (std::int32_t i = 1; i <= n; ++i) s(i) = sparse.xrhs(i);
  const int one = 1;
  // The + 1 steps over element 0, which belongs to no equation; the closing 1 is the length of the
  // character argument "L" that Fortran expects.
  if (n > 0) dpotrs_("L", &nn, &one, z.data(), &ld, s.data() + 1, &ld, &info, 1);
  check_lapack(info, "DPOTRS");
  if (options.writemme) write_mme_eq(n, false);
  if (solutions.solserrors) {
    timing_line("Start invert");
    // Needs the factor still in z and overwrites it, so it can only come after the solve.
    if (n > 0) info = nodes_sweep::dense_inverse_of_factor(nn, z.data(), ld);
    check_lapack(info, "DPOTRI");
    if (likelihoods.current.allocated()) likelihoods.current.fill(-999.99);
    if (options.writemme) {
      // The suffix goes on before the second write, to keep the inverse apart from the
      // coefficients written earlier. The name stays changed for the rest of the run; trimming
      // first keeps blanks out of the middle of it.
      filenames.coeffmatfile = std::string(base::trim_right(filenames.coeffmatfile)) + ".inv";
      write_densemme_c(n, true);
    }
  }
  timing_line("End denseblup");
  // Copies the whole range, element 0 included. The spline step below is given this copy, not
  // solns.
  for (std::int64_t i = s.lbound(); i <= s.ubound(); ++i) solutions.solsave(i) = s(i);
  if (solutions.solserrors)
    for (std::int32_t i = 1; i <= n; ++i) solutions.solerrs(i) = get4_densemme(i, i, n);
  // The coefficients of penalised splines from their equations in the
  // factor form, their error variances through the inverse in the store.
  if (spline_factor_rows.solutions_in_form())
    spline_coefficients_from_factor_form(solutions.solsave, solutions.solserrors ? &solutions.solerrs : nullptr,
                                         [n](std::int32_t i, std::int32_t j, double& x) {
                                           // Without standard errors z still holds the factor, not
                                           // the inverse, so the callback gives 0 and returns
                                           // false rather than reading it.
                                           x = solutions.solserrors ? get4_densemme(i, j, n) : 0.0;
                                           return solutions.solserrors;
                                         });
  // The writers come after the spline step so that solsave and solerrs are final, and tarsildone
  // comes last because it ends the run.
  write_fixsolns();
  write_randsolns();
  write_residuals();
  report_solution_files(options.writemme);
  tarsildone();
}

}  // namespace tarsil
