// The factorisation driver and the explanation of a failed first
// factorisation.
#include "estimation/likelihood/factorise.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "units/data_scale.h"
#include "linalg/ggsfct.h"
#include "linalg/qjgsfct_nodes.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/sparse.h"

namespace tarsil {

namespace factorise {

// A factorisation that did not give a factor of a positive definite matrix
// at column irow: the point is invalid, or with options.mmmposdef the run
// stops with an explanation.
void failed(std::int32_t irow, bool& invalid) {
  MessageBuffer& errl = errorlines.errl;
  if (!options.mmmposdef) {
    if (options.details) {
      errl.put(1, "Factorisation of MMM returned invalid flag");
      write_errlines(1, 1, false);
    }
    invalid = true;
    return;
  }
  errl.put(1, "***** ERROR in sparse matrix factorisation ");
  errl.put(2, "      mixed model matrix is not positive definite!!!");
  if (options.firstlogl) write_warnfix(irow);
  write_errlines(1, 2, true);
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
      factorise::failed(iflag, invalid);
      return;
    }
  }
  // A pivot that is not a finite number (the column scheme lets one pass)
  // leaves no usable factor: no log determinant is formed from it.
  for (std::int32_t j = 1; j <= n; ++j)
    if (!std::isfinite(sp.dia(j))) {
      factorise::failed(j, invalid);
      return;
    }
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

void write_warnfix(std::int32_t irow) {
  MessageBuffer& errl = errorlines.errl;
  errl.put(3, "This occurred in first likelihood evaluation attempted.");
  errl.put(4, "This indicates that - most likely - this is due to an ");
  errl.put(5, "unidentified dependency among fixed effects levels fitted.");
  errl.set(6, base::list_line("Error occurred at row no.             =", irow));
  const std::int32_t e =
      orders.ivperm.allocated() && irow >= orders.ivperm.lbound() && irow <= orders.ivperm.ubound()
          ? orders.ivperm(irow)
          : 0;
  errl.set(7, base::list_line("Corresponding \"original\" equation no. =", e));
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
          errl.set(8, base::list_line(name + " and trait no.", i));
        } else {
          errl.put(8, name);
        }
        errl.set(9, base::list_line("No. of levels fitted for this effect  =", levels.fx_nlev(f, i)));
        const std::int32_t code = v >= 1 && v <= levels.fx_codes.extent(1) ? levels.fx_codes(v, f, i) : 0;
        errl.set(10, base::list_line("Problem occurs for level no.          =", v, code));
        errl.put(11, "Check \"fixed\" part of the model carefully !");
      }
    }
  }
  write_errlines(1, 11, true);
  throw ProgrammedStop("write_warnfix");  // not reached: write_errlines stops the run
}

}  // namespace tarsil
