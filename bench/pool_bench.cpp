// Timing of the pooling likelihood on the largest design of the pooling
// issue: 42 traits pooled from the 861 bivariate analyses of all pairs,
// paternal half-sib design with one genetic effect (1806 parameters).
// Reports the time of one evaluation without and with derivatives and of
// one scoring iterate. Usage: pool_bench [traits]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "modes/pooling/pool_internal.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/itsum.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/plpool.h"
#include "state/residualvars.h"

using namespace tarsil;

// Fills the program's global state by hand in place of a parameter file and input files, then
// times three stretches between the clock readings t0 to t3. The state must be complete before the
// first call of part_like.
int main(int argc, char** argv) {
  // At least 2 traits are needed to form a pair.
  const int q = argc > 1 ? std::atoi(argv[1]) : 42;
  const int krand = 1;
  numbers.krand = krand;
  numbers.mfit = numbers.nq = q;
  model.kkfit.assign(0, krand, q);
  model.krfit.assign(0, krand, q);
  model.diagonal.assign(0, krand, false);
  model.cov.allocate(1, q * (q + 1) / 2, 0, krand);
  estimates.para_form.assign(0, krand, "Cholesky");
  estimates.logdiagonals.assign(0, krand, false);
  estimates.index.allocate(1, q, 0, krand);
  for (int k = 0; k <= krand; ++k)
    for (int i = 1; i <= q; ++i) estimates.index(i, k) = i;
  // One lower triangle for each of the two matrices: with 42 traits, 2 * 903 = 1806.
  const int nparm = (krand + 1) * q * (q + 1) / 2;
  estimates.nparm = nparm;
  estimates.notfixed.assign(1, nparm, true);
  estimates.parlogs.assign(1, nparm, false);
  estimates.parbest.assign(1, nparm, 0.0);
  estimates.parvec.assign(1, nparm, 0.0);
  estimates.iparnos.allocate(1, 4, 1, nparm);
  // The first half of the parameters belongs to matrix 0 (residual), the second half to random
  // effect 1, the same numbering as the second index of model.cov.
  for (int p = 1; p <= nparm; ++p) estimates.iparnos(1, p) = p <= nparm / 2 ? 0 : 1;
  residualvars.fixres.assign(1, q * (q + 1) / 2, false);
  plpool.part_small = numbers.eigen_floor;
  plpool.pseudoped = "pathalf";
  plpool.lsire = 10;
  plpool.lpro = 4;
  plpool.ll = 2;
  plpool.ires = 0;
  plpool.igen = 1;
  plpool.icsq = -1;
  // The degrees of freedom follow from the design: 10 * (4 - 1) = 30 within and 10 - 1 = 9 between
  // sires. dfvec repeats them, so a change of lsire or lpro has to reach all four places.
  plpool.dfw = 30;
  plpool.dfb = 9;
  plpool.dfvec.assign(1, 2, 0.0);
  plpool.dfvec(1) = 30;
  plpool.dfvec(2) = 9;
  plpool.sigall.allocate({1, 1, 0}, {q, q, krand});
  plpool.der1sig.allocate({1, 1, 1}, {q, q, nparm});
  // The largest array here, growing with the fourth power of q: 42 * 42 * 1806 * 2 is about 6.4
  // million elements.
  plpool.qqall.allocate({1, 1, 1, 1}, {q, q, nparm, 2});
  plpool.qqall0.assign(1, nparm, true);
  derivs.der1.assign(1, nparm, 0.0);
  derivs.der2.assign(1, nparm * (nparm + 1) / 2, 0.0);
  derivs.grad.assign(1, nparm, 0.0);
  derivs.hess.assign(1, nparm * (nparm + 1) / 2, 0.0);
  // Source matrices: E with variances 2 and correlations 0.3, G with
  // variances 1 and correlations 0.4; parts: every pair of traits.
  auto e = [](int i, int j) { return i == j ? 2.0 : 0.6; };
  auto g = [](int i, int j) { return i == j ? 1.0 : 0.4; };
  const int nparts = q * (q - 1) / 2;
  itsum.nfiles = nparts;
  itsum.weights.assign(1, nparts, 1.0);
  plpool.itr.allocate(0, q, 1, nparts);
  plpool.itr.fill(0);
  plpool.pcovs.allocate({1, 1, 0, 1}, {q, q, krand, nparts});
  plpool.pcovs.fill(0.0);
  int p = 0;
  for (int a = 1; a <= q; ++a)
    for (int b = a + 1; b <= q; ++b) {
      ++p;
      // Row 0 holds the number of traits in the part, the rows after it their numbers; the rest
      // stay zero.
      plpool.itr(0, p) = 2;
      plpool.itr(1, p) = a;
      plpool.itr(2, p) = b;
      const int t[2] = {a, b};
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
          // Rows and columns count within the part, not over all traits: traits 1 and 3 fill
          // positions 1 and 2. The factors 1.1 and 0.9 keep the parts apart from the starting
          // matrices below.
          plpool.pcovs(i + 1, j + 1, 0, p) = 1.1 * e(t[i], t[j]);
          plpool.pcovs(i + 1, j + 1, 1, p) = 0.9 * g(t[i], t[j]);
        }
    }
  // Counts the triangle row by row from zero, hence the + 1: for three traits, (2,2) is element 4.
  int ij = 0;
  for (int i = 1; i <= q; ++i)
    for (int j = i; j <= q; ++j, ++ij) {
      model.cov(ij + 1, 0) = e(i, j);
      model.cov(ij + 1, 1) = g(i, j);
    }
  part_covs2parvec(estimates.parvec);
  options.penalize = false;
  using clock = std::chrono::steady_clock;
  auto seconds = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  double f = 0.0, logl = 0.0;
  // Copied only after part_covs2parvec has been given the vector.
  base::Vec<double> x = estimates.parvec;
  plpool.part_derivs = false;
  auto t0 = clock::now();
  const int reps = 20;
  for (int r = 0; r < reps; ++r) part_like(nparm, x, f, logl);
  auto t1 = clock::now();
  // Stays on for the scoring iterate too.
  plpool.part_derivs = true;
  part_like(nparm, x, f, logl);
  auto t2 = clock::now();
  double fv = 0.0;
  const FreeParameters free = all_parameters_free(nparm);
  part_mscore(1, nparm, free, x, fv, logl);
  auto t3 = clock::now();
  std::printf("traits %d, parts %d, parameters %d\n", q, nparts, nparm);
  // Only this time is a mean over repetitions; the other two are single runs.
  std::printf("evaluation without derivatives: %.4f s\n", seconds(t0, t1) / reps);
  std::printf("evaluation with derivatives:    %.4f s\n", seconds(t1, t2));
  std::printf("one scoring iterate:            %.4f s (f %.6g -> %.6g)\n", seconds(t2, t3), f, fv);
  return 0;
}
