// Back substitution L_C' s = z through the stored columns of the factor.
#include "estimation/likelihood/backsolve.h"

#include <cstdint>
#include <string>

#include "base/stops.h"
#include "state/numbers.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

void mmm_backsolve() {
  const SparseBlock& sp = sparse;
  base::Vec<double>& s = solutions.solns;
  const std::int32_t nsrow = numbers.nsrow;
  if (!s.allocated() || s.lbound() != 0 || s.ubound() < nsrow)
    internal_fault("mmm_backsolve: the solutions (0.." + std::to_string(nsrow) + ") are not allocated");
  s.fill(0.0);
  if (nsrow <= 1) return;
  // Raw arrays, index k at [k - 1] (the solutions from 0: x[j] is solns(j)).
  const std::int64_t* ixvec1 = sp.ixvec1.data();
  const std::int32_t* ixvec2 = sp.ixvec2.data();
  const std::int32_t* ixsub = sp.ixsub.allocated() ? sp.ixsub.data() : nullptr;
  const double* xspars = sp.xspars.allocated() ? sp.xspars.data() : nullptr;
  const double* dia = sp.dia.data();
  double* x = s.data();
  // Row j of L' is column j of L: each solution is one sum over a stored
  // column of solutions already known (rows above j). The entry in the
  // right-hand-side row, the last of the column when present, is z(j).
  for (std::int32_t j = nsrow - 1; j >= 1; --j) {
    const std::int64_t p0 = ixvec1[j - 1], p1 = ixvec1[j];
    if (p1 == p0) continue;  // no stored entry: the solution is 0
    const std::int32_t* rows = ixsub + (ixvec2[j - 1] - 1);  // rows[q]: row of position p0 + q
    const double* vals = xspars + (p0 - 1);
    std::int64_t m = p1 - p0;
    double rhs = 0.0, adj = 0.0;
    if (rows[m - 1] == nsrow) rhs = vals[--m];
    for (std::int64_t q = 0; q < m; ++q) adj += vals[q] * x[rows[q]];
    x[j] = (rhs - adj) / dia[j - 1];
  }
}

}  // namespace tarsil
