// The factorisation driver and the explanation of a failed first
// factorisation.
#include "estimation/likelihood/factorise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "units/data_scale.h"
#include "linalg/ggsfct.h"
#include "linalg/qjgsfct_nodes.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/sparse.h"

namespace tarsil {

namespace factorise {

// The equation of column irow of the factor (the row of the dense
// equations), in the numbering of the mixed-model equations (0 for the row
// of the right-hand sides, or where the map is not held).
std::int32_t equation_of(std::int32_t irow) {
  const base::Vec<std::int32_t>& eq = orders.ieqold;
  if (!eq.allocated() || irow < eq.lbound() || irow > eq.ubound()) return 0;
  const std::int32_t e = eq(irow);
  return e >= 1 && e <= mmequations.neqns ? e : 0;
}

// Equation e of the mixed-model equations in the model's words: the level
// of a fixed effect (by its code), the mean of a trait, or an equation of a
// random effect; empty for any other (a covariable).
std::string equation_in_words(std::int32_t e) {
  const std::int32_t nq = numbers.nq;
  const auto of_trait = [nq](std::int32_t i) { return nq > 1 ? " of trait " + std::to_string(i) : std::string(); };
  if (mmequations.neq_mean.allocated())
    for (std::int32_t i = 1; i <= nq && i <= mmequations.neq_mean.ubound(); ++i)
      if (mmequations.neq_mean(i) == e) return "the mean" + of_trait(i);
  if (mudmap.fx_start.allocated() && levels.fx_nlev.allocated())
    for (std::int32_t i = 1; i <= nq; ++i)
      for (std::int32_t f = 1; f <= numbers.nfix(i); ++f) {
        const std::int32_t v = e - mudmap.fx_start(f, i);
        if (v < 1 || v > levels.fx_nlev(f, i)) continue;
        const std::int32_t code = v <= levels.fx_codes.extent(1) ? levels.fx_codes(v, f, i) : 0;
        return "level " + std::to_string(code) + " of fixed effect \"" + std::string(base::trim_right(model.fixed(f, i))) +
               "\"" + of_trait(i);
      }
  // The random effect whose equations begin last before e.
  std::int32_t best = 0;
  if (mudmap.rn_start.allocated())
    for (std::int32_t k = 1; k <= numbers.krand && k <= mudmap.rn_start.ubound(); ++k) {
      if (base::same_text(model.kovrnd(k), "PEQ")) continue;
      const std::int32_t start = mudmap.rn_start(k);
      if (start < e && (best == 0 || start > mudmap.rn_start(best))) best = k;
    }
  std::int32_t fixed_end = 0;
  if (mudmap.fx_start.allocated() && levels.fx_nlev.allocated())
    for (std::int32_t i = 1; i <= nq; ++i)
      for (std::int32_t f = 1; f <= numbers.nfix(i); ++f)
        fixed_end = std::max(fixed_end, mudmap.fx_start(f, i) + levels.fx_nlev(f, i));
  if (best >= 1 && mudmap.rn_start(best) >= fixed_end)
    return "an equation of random effect \"" + std::string(base::trim_right(model.krandom(best))) + "\"";
  return {};
}

// Equation e of the mixed-model equations for the line of the log: its
// number and what it belongs to.
std::string equation_said(std::int32_t e) {
  if (e < 1) return "the row of the right-hand sides";
  const std::string words = equation_in_words(e);
  return "equation " + std::to_string(e) + (words.empty() ? "" : " (" + words + ")") + " of the " +
         std::to_string(mmequations.neqns) + " mixed-model equations";
}

// A factorisation that did not give a factor of a positive definite matrix
// at column irow: the point is invalid, or with options.mmmposdef the run
// stops with an explanation. by_columns: made by columns after the
// supernodal scheme gave up on the matrix.
void failed(std::int32_t irow, bool& invalid, bool by_columns) {
  const std::int32_t e = equation_of(irow);
  std::ostringstream note;
  if (by_columns) note << "after a block of the factorisation by super-nodes that was not positive definite, ";
  note << "the factorisation column by column stopped at " << factorise::equation_said(e) << ", whose pivot was not above the operational zero (" << numbers.zero << ")";
  likelihoods.failed_factorisation = note.str();
  MessageBuffer& errl = errorlines.errl;
  if (!options.mmmposdef) {
    if (options.details) {
      errl.put(1, "Factorisation of MMM returned invalid flag");
      write_errlines(1, 1, false);
    }
    invalid = true;
    return;
  }
  // What happened, for the user, first; the explanation by the fixed
  // effects after it.
  const std::string source = starting_values_reached_in_run()   ? std::string("the point this run reached")
                             : starting_values_from_bestpoint() ? "\"" + std::string(base::trim_right(filenames.bestfile)) + "\""
                                                                : "\"" + std::string(base::trim_right(filenames.parfile)) + "\" (its VAR blocks)";
  errl.put(1, options.firstlogl
                  ? "The mixed-model equations could not be factorised at the starting values of " + source
                  : std::string("The mixed-model equations could not be factorised at a point that the estimation tried"));
  errl.put(2, "... run option --mmmpdst stops the run there:");
  errl.put(3, "***** ERROR in sparse matrix factorisation ");
  errl.put(4, "      mixed model matrix is not positive definite!!!");
  if (options.firstlogl) write_warnfix(irow, 5);
  write_errlines(1, 4, true);
  throw ProgrammedStop("factorise_mmm");  // not reached: write_errlines stops the run
}

}  // namespace factorise

void factorise_mmm(double& detc, double& ypy, bool& invalid, bool by_columns) {
  SparseBlock& sp = sparse;
  const std::int32_t n = numbers.nsrow;
  detc = 0.0;
  ypy = 0.0;
  ++likelihoods.factorisations;
  if (by_columns && options.supernode) ++likelihoods.column_retries;
  if (options.supernode && !by_columns) {
    options.switch2old = false;
    qjgsfct_right_nodes(n, sp.ixvec1, sp.xspars, sp.ixvec2, sp.ixsub, sp.dia);
    if (options.switch2old) {
      // Only partly factorised: no factor is held for any point.
      if (likelihoods.current.allocated()) likelihoods.current.fill(0.0);
      return;
    }
  } else {
    std::int32_t iflag = 0;
    ggsfct(sp.mmdense, n, sp.ixvec1, sp.xspars, sp.ixvec2, sp.ixsub, sp.dia, iflag, numbers.zero,
           options.verbose);
    if (iflag != 0) {
      factorise::failed(iflag, invalid, by_columns);
      return;
    }
  }
  // A pivot that is not a finite number (the column scheme lets one pass)
  // leaves no usable factor: no log determinant is formed from it.
  for (std::int32_t j = 1; j <= n; ++j)
    if (!std::isfinite(sp.dia(j))) {
      factorise::failed(j, invalid, by_columns);
      return;
    }
  likelihoods.failed_factorisation.clear();
  // log det C from the pivots of the coefficient matrix; those not above
  // the operational zero (on the scale of the equations) count as 1. The
  // last belongs to the right-hand sides: its square is y'Py.
  const double floor = numbers.zero;
  double s = 0.0;
  for (std::int32_t j = 1; j < n; ++j)
    if (sp.dia(j) > floor) s += std::log(sp.dia(j));
  detc = 2.0 * s;
  if (n >= 1) ypy = sp.dia(n) * sp.dia(n);
}

void note_dense_failure(std::int32_t info) {
  const std::int32_t e = factorise::equation_of(info);
  std::ostringstream note;
  note << "the factorisation of the dense equations stopped at " << factorise::equation_said(e)
       << ", whose pivot was not positive";
  likelihoods.failed_factorisation = note.str();
}

void stop_unfactorised(std::int32_t last) {
  write_errlines(1, last, false);
  if (!likelihoods.failed_factorisation.empty())
    log_note(" (For support: " + likelihoods.failed_factorisation + ".)");
  write_errlines(1, 0, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached: write_errlines stops the run
}

void write_warnfix(std::int32_t irow, std::int32_t first) {
  MessageBuffer& errl = errorlines.errl;
  const std::int32_t o = first - 3;  // lines 3 .. 11 of the explanation, moved
  errl.put(o + 3, "This occurred in first likelihood evaluation attempted.");
  errl.put(o + 4, "This indicates that - most likely - this is due to an ");
  errl.put(o + 5, "unidentified dependency among fixed effects levels fitted.");
  errl.set(o + 6, base::list_line("Error occurred at row no.             =", irow));
  // The equation itself, not its row among the equations kept: those set
  // to zero before it (the first level of each fixed effect but one, the
  // ZEROOUT levels) have no row.
  const std::int32_t e = factorise::equation_of(irow);
  errl.set(o + 7, base::list_line("Corresponding \"original\" equation no. =", e));
  const std::int32_t nq = numbers.nq;
  for (std::int32_t i = 1; i <= nq; ++i) {
    const std::int32_t nfix = numbers.nfix(i);
    for (std::int32_t f = 1; f <= nfix; ++f) {
      const std::int32_t start = mudmap.fx_start(f, i);
      std::int32_t upper = 0;
      if (f < nfix) upper = mudmap.fx_start(f + 1, i);
      else if (i < nq) upper = mudmap.fx_start(1, i + 1);
      else upper = start + levels.fx_nlev(f, i);
      if (start < e && e <= upper) {
        const std::int32_t v = e - start;
        std::string name = "This belongs to fixed effect \"" + std::string(base::trim_right(model.fixed(f, i))) + "\"";
        if (nq > 1) {
          errl.set(o + 8, base::list_line(name + " and trait no.", i));
        } else {
          errl.put(o + 8, name);
        }
        errl.set(o + 9, base::list_line("No. of levels fitted for this effect  =", levels.fx_nlev(f, i)));
        const std::int32_t code = v >= 1 && v <= levels.fx_codes.extent(1) ? levels.fx_codes(v, f, i) : 0;
        errl.set(o + 10, base::list_line("Problem occurs for level no.          =", v, code));
        errl.put(o + 11, "Check \"fixed\" part of the model carefully !");
      }
    }
  }
  write_errlines(1, o + 11, true);
  throw ProgrammedStop("write_warnfix");  // not reached: write_errlines stops the run
}

}  // namespace tarsil
