// State block solveits: settings and state of the iterative solvers.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

struct SolveitsBlock {
  bool diagsonly = false;   // the iterative solvers use diagonal blocks only
  bool gauss = false;       // Gauss-Seidel iteration
  double c_conver = 1e-7;   // convergence criterion on the change in solutions
  double d_conver = 1e-9;   // second convergence criterion

  // Settings.
  std::int32_t maxiter = 50000;   // most iterates
  std::int32_t prniter = 50;      // iterates between progress lines
  std::int32_t pcg_reset = 75;    // block PCG: true residual every so many iterates
  std::int32_t mblox = 500;       // a fixed effect with fewer levels forms one block
  double relax1 = 1.5;            // Gauss-Seidel: relaxation from iterate gs_reset1
  double relax2 = 1.7;            //   and from iterate gs_reset2
  std::int32_t gs_reset1 = 120;
  std::int32_t gs_reset2 = 1000;
  std::int32_t iun = 111;         // unit of the block store (held in memory, see solve/diablox.h)

  // Solver vectors (1..n) and the tables of the diagonal blocks.
  base::Vec<double> diainv{"diainv"};
  base::Vec<std::int32_t> blklim{"blklim"};
  base::Vec<double> adjold{"adjold"};
  base::Vec<double> adj2{"adj2"};
  base::Vec<double> prev{"prev"};
  base::Vec<std::int32_t> diaopt{"diaopt"};
  base::Vec<std::int32_t> noff{"noff"};
  base::Vec<std::int32_t> mm{"mm"};
  base::Vec<std::int32_t> mmm{"mmm"};  // 0..2 mfit
  base::Vec<std::int32_t> nnn{"nnn"};  // 1..2 mfit: i (i + 1) / 2
  std::int32_t ncall = 0;              // block counter of a pass

  // Results of the last solve.
  std::int32_t iter = 0;
  double tau1 = 0.0, tau2 = 0.0;
  double conver = 0.0, devsq = 0.0, solsq = 0.0;
  bool converged = false;  // a stopping test was met (not only the iterate limit)
  // The bound on the relative error of the solutions when the iterations
  // stopped (in the norm of the equations; the conjugate gradients: the
  // preconditioned residual b - C x over the smallest eigenvalue the
  // iterations found), and why they stopped short of their rule before
  // their limit: the bound stopped falling above its limit (the equations
  // too badly conditioned for the iterations to reach it), the rounding of
  // the numbers holds the true residual above it, or the iterations stopped
  // coming nearer the solutions before the change met its criterion.
  enum class Shortfall : std::uint8_t { none, bound_stalled, at_rounding, change_unmet };
  double error_bound = 0.0;
  Shortfall stalled = Shortfall::none;
  // Census of the diagonals: equations at or below eigzer (scaled solver)
  // and one-equation blocks at or below zero (block preconditioner).
  std::int64_t nsmall_diag = 0;
};

inline SolveitsBlock solveits;

}  // namespace tarsil
