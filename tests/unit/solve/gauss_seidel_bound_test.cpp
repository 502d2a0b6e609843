// Gauss-Seidel's end on the bound of its error, against the dense
// solution of the equations: where it says it converged, the error in the
// norm of the equations meets the limit of the bound (100 times the
// criterion) and the bound it leaves lies above the error.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "explicit_groups.h"
#include "lcg.h"
#include "solve/diablox.h"
#include "solve/solvers.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mmequations.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/px_lnklst.h"
#include "state/solutions.h"
#include "state/solveits.h"

namespace tarsil {
namespace {

// Symmetric equations held densely (row-major), with the rows of
// px_lnklst loaded from their lower triangle.
struct Equations {
  int n = 0;
  std::vector<double> a;
  double& at(int i, int j) { return a[static_cast<std::size_t>(i * n + j)]; }
  double at(int i, int j) const { return a[static_cast<std::size_t>(i * n + j)]; }
};

// Chains side by side, uncoupled (each of its n equations of diagonal
// 2 + delta and couplings -1), or closed into a cycle.
struct Chain {
  int n;
  double delta;
  bool cycle = false;
};

Equations chains_of(const std::vector<Chain>& chains) {
  Equations e;
  for (const Chain& c : chains) e.n += c.n;
  e.a.assign(static_cast<std::size_t>(e.n * e.n), 0.0);
  int first = 0;
  for (const Chain& c : chains) {
    for (int i = 0; i < c.n; ++i) {
      e.at(first + i, first + i) = 2.0 + c.delta;
      if (i > 0) e.at(first + i, first + i - 1) = e.at(first + i - 1, first + i) = -1.0;
    }
    if (c.cycle) e.at(first, first + c.n - 1) = e.at(first + c.n - 1, first) = -1.0;
    first += c.n;
  }
  return e;
}

// The equations into the rows of px_lnklst, the right-hand side b, and
// the layout of one random effect of n levels of one trait, so that every
// equation is a block of its own.
void load(const Equations& e, const std::vector<double>& b) {
  const int n = e.n;
  PxLnklstBlock& p = px_lnklst;
  std::vector<std::int32_t> cols;
  std::vector<double> vals;
  p.jfirst.assign(1, n + 1, 0);
  p.zdia.assign(1, n, 0.0);
  p.zrhs.assign(1, n, 0.0);
  for (int i = 1; i <= n; ++i) {
    p.jfirst(i) = static_cast<std::int32_t>(cols.size()) + 1;
    for (int j = 1; j < i; ++j)
      if (e.at(i - 1, j - 1) != 0.0) cols.push_back(j), vals.push_back(e.at(i - 1, j - 1));
    p.zdia(i) = e.at(i - 1, i - 1);
    p.zrhs(i) = b[static_cast<std::size_t>(i - 1)];
  }
  p.jfirst(n + 1) = static_cast<std::int32_t>(cols.size()) + 1;
  const std::int64_t m = std::max<std::int64_t>(static_cast<std::int64_t>(cols.size()), 1);
  p.jvcol.assign(1, m, 0);
  p.zhz.assign(1, m, 0.0);
  for (std::size_t k = 0; k < cols.size(); ++k) {
    p.jvcol(static_cast<std::int64_t>(k) + 1) = cols[k];
    p.zhz(static_cast<std::int64_t>(k) + 1) = vals[k];
  }
  numbers.nq = 0;
  numbers.krand = 1;
  model.kovrnd.assign(1, 1, "IDE");
  model.krfit.assign(1, 1, 1);
  levels.rn_nlev.assign(1, 1, n);
  mudmap.rn_start.assign(1, 1, 0);
  mmequations.neqns = n;
  options.solvitonly = true;  // the solver's counters go to the log
  solveits.gauss = true;
  for (base::Vec<double>* v : {&solveits.diainv, &solveits.adjold, &solveits.adj2, &solveits.prev}) v->assign(1, n, 0.0);
  solveits.blklim.assign(1, n, 0);
  solveits.diaopt.assign(1, n, 0);
  solutions.solns.assign(0, n, 0.0);
  solveits.ncall = 0;
  diablox(1, 0.0);
}

// The solution in long double (Gauss-Jordan elimination of the dense
// equations, an independent computation), and the error of the solver's
// solutions from it in the norm of the equations over sqrt(x*'b), as the
// bound measures it.
std::vector<long double> solution_of(const Equations& e, const std::vector<double>& b) {
  return testing::dense_solution(e.n, e.a, b);
}

double error_in_norm(const Equations& e, const std::vector<double>& b, const std::vector<long double>& xs) {
  const int n = e.n;
  long double ece = 0.0L, xb = 0.0L;
  for (int i = 0; i < n; ++i) {
    long double ce = 0.0L;
    for (int j = 0; j < n; ++j) ce += e.at(i, j) * (solutions.solns(j + 1) - xs[static_cast<std::size_t>(j)]);
    ece += (solutions.solns(i + 1) - xs[static_cast<std::size_t>(i)]) * ce;
    xb += xs[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(i)];
  }
  return static_cast<double>(std::sqrt(ece / xb));
}

// Gauss-Seidel at a criterion of 1e-digits: it must say converged with an
// error, against the dense solution xs, within its limit and below the
// bound it states.
void expect_converged_within_the_limit(const Equations& e, const std::vector<double>& b,
                                       const std::vector<long double>& xs, int digits) {
  load(e, b);
  solveits.c_conver = std::pow(10.0, -digits);
  gausseidel(e.n);
  const double error = error_in_norm(e, b, xs);
  SCOPED_TRACE("iterates " + std::to_string(solveits.iter) + ", error " + std::to_string(error) + ", bound " +
               std::to_string(solveits.error_bound));
  EXPECT_TRUE(solveits.converged);
  EXPECT_LE(error, 100.0 * solveits.c_conver);
  EXPECT_GE(solveits.error_bound, error);
}

// A sparse random graph of m equations: each equation coupled to two
// others drawn at random (weights -0.2 .. -1.2, the diagonal their sum)
// and held off singularity by delta (1, 2, 3 times it in turn on the
// diagonal); the smaller delta, the slower Gauss-Seidel.
Equations graph_of(int m, unsigned seed, double delta) {
  Equations t;
  t.n = m;
  t.a.assign(static_cast<std::size_t>(m * m), 0.0);
  testing::Lcg g{seed};
  for (int i = 0; i < m; ++i)
    for (int k = 0; k < 2; ++k) {
      const int j = static_cast<int>(g.uniform() * m);
      if (j == i) continue;
      const double w = 0.2 + g.uniform();
      t.at(i, j) -= w;
      t.at(j, i) -= w;
      t.at(i, i) += w;
      t.at(j, j) += w;
    }
  for (int i = 0; i < m; ++i) t.at(i, i) += delta * (1 + i % 3);
  return t;
}

// Equations of t traits on the levels of a graph: the graph's equations
// times the inverse of a covariance matrix of the traits of correlation
// rho and variance 1 (level by level, the traits of a level side by side),
// inverted in closed form: ((1 - rho) I + rho J)^-1 = (I - rho / (1 - rho +
// t rho) J) / (1 - rho). Their off-diagonal elements take both signs, and
// the falls of Gauss-Seidel's error over its windows swing on them.
Equations traits_of(const Equations& g, int t, double rho) {
  Equations e;
  e.n = g.n * t;
  e.a.assign(static_cast<std::size_t>(e.n * e.n), 0.0);
  const double shift = rho / (1.0 - rho + t * rho);
  for (int i = 0; i < g.n; ++i)
    for (int j = 0; j < g.n; ++j)
      for (int s = 0; s < t; ++s)
        for (int u = 0; u < t; ++u)
          e.at(i * t + s, j * t + u) = g.at(i, j) * ((s == u ? 1.0 : 0.0) - shift) / (1.0 - rho);
  return e;
}

// Slow equations whose change meets its criterion near iterate 1000, where
// the relaxation factor goes from 1.5 to 1.7, and chains of a slow rate.
// The bound took the rate from the changes of single iterates across that
// change of the factor (the first over-relaxed one larger, those after it
// falling fast): on the graph at delta 10^-3.5 and the criterion 1e-3 it
// said it converged at iterate 1020 with a bound of 8.6e-3 where the error
// was 0.27, above its limit of 0.1 (at 10^-3.3, 0.12); at delta 0.00277
// and the default criterion, with a bound of 3.5e-6 where the error was
// 8.6e-6. Every case converges, at the dense solution within the limit.
// On the equations of correlated traits the falls of the windows between
// the tests swing and beat over several swings; the rate from the largest factor of neighbouring
// windows said they converged where the error was 12.2 times the limit
// (two traits, criterion 1e-6), 6.7 (three, 1e-8) and 4.5 (four, 1e-8); at
// 1e-3 and 1e-5 it was within it. Each at both.
TEST(GaussSeidelBound, ConvergesOnlyWhereTheErrorMeetsTheLimit) {
  const struct {
    const char* what;
    Equations equations;
    int digits;  // the criterion 10^-digits
  } cases[] = {
      {"graph, delta 10^-3.5", graph_of(60, 1, std::pow(10.0, -3.5)), 3},
      {"graph, delta 10^-3.3", graph_of(60, 1, std::pow(10.0, -3.3)), 3},
      {"graph, delta 0.00277", graph_of(60, 1, 0.00277), 7},
      {"graph of another draw, delta 10^-3.5", graph_of(60, 2, std::pow(10.0, -3.5)), 3},
      {"chain of 60, delta 1e-3", chains_of({{60, 1e-3}}), 7},
      {"chain of 40 beside a cycle of 30", chains_of({{40, 1e-3}, {30, 1e-2, true}}), 8},
      {"two traits of correlation 0.95 on a graph of 12", traits_of(graph_of(12, 1, 0.01), 2, 0.95), 6},
      {"two traits of correlation 0.95 on a graph of 12", traits_of(graph_of(12, 1, 0.01), 2, 0.95), 3},
      {"three traits of correlation 0.9 on a graph of 10", traits_of(graph_of(10, 1, 0.01), 3, 0.9), 8},
      {"three traits of correlation 0.9 on a graph of 10", traits_of(graph_of(10, 1, 0.01), 3, 0.9), 3},
      {"four traits of correlation 0.8 on a graph of 8", traits_of(graph_of(8, 3, 0.02), 4, 0.8), 8},
      {"four traits of correlation 0.8 on a graph of 8", traits_of(graph_of(8, 3, 0.02), 4, 0.8), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", criterion 1e-" + std::to_string(c.digits));
    const int n = c.equations.n;
    std::vector<double> b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = 1.0 + 0.5 * std::sin(1.0 + 0.37 * i);
    expect_converged_within_the_limit(c.equations, b, solution_of(c.equations, b), c.digits);
  }
  solveits.c_conver = 1e-7;
}

// The equations of a textbook example with two unknown-parent groups
// fitted explicitly as an effect of a variance of 1e10, confounded with
// sex (tests/support/explicit_groups.h): Gauss-Seidel moves the
// combination of groups against sex by a factor of 1 - 1e-10 an iterate,
// and the falls of its windows fade out while its error in the norm of the
// equations stays near 1e-6 of the solutions. The bound of the falls said
// it converged at criteria of 1e-8, 1e-9 and 1e-10 (limits 1e-6 to 1e-8)
// where the error was 1.03e-6, 9.9e-7 and 9.9e-7, the groups 0.79 and
// -0.98 where they are 0.88 and -0.88. Each claim is tried by the
// conjugate gradients on the equations of the error: at 1e-6 and 1e-7,
// whose limits lie above that error, it stands; at the others the
// iterations go on from their step, within the limit.
TEST(GaussSeidelBound, NeverSaysConvergedAboveTheLimitOnAlmostSingularEquations) {
  const testing::ExplicitGroups groups;
  Equations e;
  e.n = groups.n;
  e.a = groups.c;
  const std::vector<double>& b = groups.b;
  const std::vector<long double> xs = solution_of(e, b);
  for (int digits = 6; digits <= 10; ++digits) {
    SCOPED_TRACE("criterion 1e-" + std::to_string(digits));
    expect_converged_within_the_limit(e, b, xs, digits);
  }
  solveits.c_conver = 1e-7;
}

}  // namespace
}  // namespace tarsil
