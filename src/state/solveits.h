// State block solveits: settings of the iterative solvers (fields used so far).
#pragma once

namespace tarsil {

struct SolveitsBlock {
  bool diagsonly = false;   // the iterative solvers use diagonal blocks only
  bool gauss = false;       // Gauss-Seidel iteration
  double c_conver = 1e-7;   // convergence criterion on the change in solutions
  double d_conver = 1e-9;   // second convergence criterion
};

inline SolveitsBlock solveits;

}  // namespace tarsil
