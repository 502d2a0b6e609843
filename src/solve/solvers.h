// The iterative solvers of the mixed-model equations held as half-stored
// compressed rows in px_lnklst (row i: the elements of columns below i;
// diagonal zdia, right-hand side zrhs). Each leaves the solutions in
// solutions.solns (1..n), the iterate count in solveits.iter, the last
// sums of squares in solveits.solsq and devsq, and solveits.converged
// true when a stopping test was met.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil {

// rhz = C vec for the full symmetric matrix; w2 is scratch (n reals).
void mult_zhz(std::int32_t n, const base::Vec<double>& vec, base::Vec<double>& rhz, base::Vec<double>& w2);

// The sweeps with K = I + L, L the strict lower triangle held in the
// rows: backward false solves K v2 = v1, true solves K' v2 = v1.
void multw_h4srt(std::int32_t n, bool backward, const base::Vec<double>& vec1, base::Vec<double>& vec2);

// Conjugate gradients on the diagonally scaled equations with a symmetric
// over-relaxation preconditioner (the default solver).
void s0pcg_ssor(std::int32_t n);
// Conjugate gradients with the block-diagonal preconditioner of diablox.
void precongrad(std::int32_t n);
// Block Gauss-Seidel with over-relaxation.
void gausseidel(std::int32_t n);
// Every solver stops once the relative change of the solutions is below
// the criterion (solveits.c_conver; or the squared step below d_conver)
// and the bound on the relative error of the solutions that the iterations
// give (solveits.error_bound) is below this limit, 100 times the
// criterion; where they stop short of it first, solveits.stalled says why
// and converged is not set (solvers::StoppingRule).
double error_bound_limit();

namespace solvers {

// The stop of every iterative solver (those of --solvit and of the single
// step). The change in the solutions, the first test, can fall below the
// criterion far from the solution when the iterations converge slowly
// (badly conditioned equations: a covariance matrix with a row at zero
// gives them the condition of its zero pivot; Gauss-Seidel, whose changes
// shrink by a factor near 1 an iterate): the iterations stop only once the
// bound on the relative error of the solutions in the norm of the
// equations, ||x* - x||_C / ||x||_C (||x||_C^2 taken as x'b), is below
// error_bound_limit() as well (well-conditioned equations meet it when the
// change does). The conjugate gradients bound it by
// sqrt(r'M^-1 r / (theta x'b)), theta the smallest eigenvalue of the
// preconditioned equations found so far; Gauss-Seidel by the falls of the
// squared error over the windows between its tests, exact from its true
// residuals there, sqrt(8 A R / ((1 - R) x'b)), A the falls of the last p
// windows and R the largest factor by which a window's fall shrinks over p
// windows, p up to 12 so that the span covers the swing of the falls where
// the iteration's largest eigenvalues are complex (solvers.cpp), and a
// claim of that bound stands only where steps of the conjugate gradients
// on the equations of the error, C d = b - C x, find it within the limit
// (their d'Cd, a lower bound on the error; above it the iterations go on
// from x + d). The
// iterations have stalled at what the precision of the numbers allows
// where a measure of their progress has not halved over as many iterates
// as it took to reach its last halving,
// at least 500 (and for Gauss-Seidel three times the iterates its rate
// takes to halve it): for the conjugate gradients the length of the
// preconditioned residual, sqrt(r'M^-1 r), at every iterate; for
// Gauss-Seidel sqrt(fall / x'b) at its tests. (Not the bound itself: its
// factor from the spectrum moves as the iterations find smaller
// eigenvalues, and an early one, too large, dated a halving too soon.)
// The same rule over every iterate, whose change met its test or not,
// ends iterations that stall before the change meets its criterion
// (change_unmet: a criterion below what the rounding of the numbers
// allows), where they would otherwise run to their limit.
class StoppingRule {
 public:
  // go_on: the iterations go on; converged: both tests met; stalled: the
  // bound stopped falling above its limit; change_unmet: the measure
  // stopped falling before the change met its test; at_rounding and
  // restart: the conjugate gradients' verdicts on their true residual
  // (CgStoppingRule::confirm).
  enum class Verdict { go_on, converged, stalled, change_unmet, at_rounding, restart };

  // The measure of progress at iterate iter.
  void observe(std::int32_t iter, double measure);
  // Iterate iter, whose change met its test: the bound there (kept in
  // solveits.error_bound), the measure of progress, and the iterates the
  // rate of the iterations takes to halve it (0: not known).
  // The bound meets the rule at limit (error_bound_limit(), or a part of
  // it that the conjugate gradients ask after a restart).
  Verdict judge(std::int32_t iter, double bound, double measure, double halving = 0.0,
                double limit = error_bound_limit());
  // Iterate iter, whose change did not meet its test, its measure
  // observed: change_unmet where the measure has stalled, else go_on.
  Verdict watch(std::int32_t iter, double halving = 0.0) const;
  // The measure is taken up again at iterate iter from measure (the
  // conjugate gradients restarted from their true residual, above the one
  // they carried): its halvings count from there.
  void rebase(std::int32_t iter, double measure) {
    best_ = measure;
    best_at_ = iter;
    halved_at_ = 0;
  }
  // The iterates the measure takes to halve at iterate iter, from its own
  // record: those between its last two halvings, or more where it has not
  // halved since for longer (0: it has not halved twice).
  double measured_halving(std::int32_t iter) const {
    return halved_at_ > 0 ? static_cast<double>(std::max(best_at_ - halved_at_, iter - best_at_)) : 0.0;
  }

 private:
  bool stalled_at(std::int32_t iter, double halving) const;
  std::int32_t best_at_ = 0;    // the iterate of the last halving of the measure
  std::int32_t halved_at_ = 0;  // that of the halving before (0: none)
  double best_ = 0.0;
};

// The smallest eigenvalue of the preconditioned equations that the
// conjugate gradients have found so far: that of the tridiagonal matrix
// their coefficients form (the Lanczos matrix of the iteration), which lies
// above the smallest eigenvalue of the equations and comes down to it as
// the iterations go on.
class CgSpectrum {
 public:
  // Iterate j: its step alpha_j and, from j = 2 on, beta_{j-1}, the ratio
  // of its preconditioned residual's square to the one before.
  void step(double alpha, double beta) {
    if (d_.empty()) {
      d_.push_back(1.0 / alpha);
    } else {
      d_.push_back(1.0 / alpha + beta / alpha_);
      e_.push_back(std::sqrt(beta) / alpha_);
    }
    alpha_ = alpha;
  }
  double smallest() const;
  // The largest eigenvalue of the matrix (it lies below that of the
  // equations and comes up to it within the first few iterates).
  double largest() const;

 private:
  double eigenvalue(int index) const;
  std::vector<double> d_, e_;
  double alpha_ = 0.0;
};

// The rule of the conjugate gradients, with the Lanczos matrix of their
// coefficients: step() after every step, judge() at an iterate whose
// change met its test (tau the preconditioned residual's square at the
// start of the iterate, xb the solutions times the right-hand sides),
// watch() at the others. The residual they carry from iterate to iterate
// drifts from the true one, b - C x, by the rounding of its updates, and
// on badly conditioned equations falls on far below it: no verdict that
// ends the iterations stands on it where that drift could matter. At every
// verdict other than go_on the solver asks needs_true_residual(); where it
// does, it forms the true residual (one product with the matrix) and its
// preconditioned square, and confirm() gives the verdict on it.
class CgStoppingRule {
 public:
  using Verdict = StoppingRule::Verdict;
  void step(std::int32_t iter, double alpha, double beta, double tau);
  Verdict judge(std::int32_t iter, double tau, double xb);
  Verdict watch(std::int32_t iter) const { return rule_.watch(iter); }
  // The verdict on the true residual (tau its preconditioned square) at the
  // verdict `carried` of the carried one: converged where the bound on it
  // meets the limit (and the change met its test); where it does not after
  // a verdict of convergence, restart, the iterations to go on from the
  // true residual (the caller puts it in place of the carried one; the
  // scaled solvers begin their recurrence again from it, those of the
  // block preconditioners keep their search direction; a new Lanczos
  // matrix begins; judge() then asks the carried bound to reach a quarter
  // of the limit), or at_rounding where
  // the true residual has not halved since the last restart while the
  // carried one fell fourfold at least (the rounding of the numbers holds
  // it there); else the carried verdict, the bound in
  // solveits.error_bound that of the true residual.
  Verdict confirm(std::int32_t iter, Verdict carried, double tau, double xb);
  // Whether the verdict `carried` at iterate iter needs the true residual
  // at all: not where judge() gave it there as converged and the drift of
  // the carried residual from the true one cannot take the bound above its
  // limit. Rounding error analysis of the recurrence bounds that drift, in
  // the preconditioned equations, by about k eps (||b|| + ||C|| ||x||)
  // after k iterates: with ||b||^2 the first preconditioned square tau_0,
  // ||C|| the largest eigenvalue lambda of the Lanczos matrix and ||x||^2
  // at most x'b / theta, the bound can move by k eps (sqrt(tau_0 / (theta
  // x'b)) + lambda / theta) at most; the product is spared where the
  // carried bound plus drift_safety times that stays within the limit (and
  // no restart has shown the carried residual astray). Every other verdict,
  // and every one after a restart, is judged on the true residual.
  bool needs_true_residual(std::int32_t iter, Verdict carried) const;
  // The bound on the drift of the bound, as above, at the last judge()
  // that met the limit (infinite where it cannot be formed).
  double drift() const { return drift_; }
  static constexpr double drift_safety = 100.0;

 private:
  double smallest() const;
  double bound(double tau, double xb) const;
  CgSpectrum spectrum_;
  StoppingRule rule_;
  double theta_ = 0.0;              // the smallest eigenvalue of the Lanczos matrix, as last found
  bool found_ = false;
  double theta_before_ = HUGE_VAL;  // the smallest found before the last restart
  double restarted_at_ = 0.0;       // the true residual's length at the last restart (0: none)
  double tau0_ = -1.0;              // the preconditioned residual's square at the first iterate (-1: none yet)
  std::int32_t steps_ = 0;          // the iterates since the start
  std::int32_t spared_at_ = 0;      // the iterate of a verdict of convergence that needs no true residual (0: none)
  double drift_ = HUGE_VAL;
};

// Whether the iterations stop at the verdict: solveits.converged or
// solveits.stalled set (restart and go_on: they go on).
bool stop_at(StoppingRule::Verdict verdict);

// The lines of a solve that stopped short of its rule before its limit
// (solveits.stalled), on the screen and in the log.
void say_stalled();

}  // namespace solvers

// Stops the run when a product of the conjugate gradients that positive
// definite equations keep positive (the curvature d'Cd along a direction,
// the preconditioned residual r'M^-1 r) is clearly negative: value = a'b
// of the n-vectors a and b, negative by more than rounding (1e-8 |a| |b|).
// `solver` names the mode in the message, `what` the product.
void refuse_negative_product(const char* solver, const char* what, std::int32_t iter, double value, std::int32_t n,
                             const double* a, const double* b);

// The lines, on the screen and in the log, that say how many equations have
// a diagonal of zero (at most numbers.eigzer once scaled) and what the
// solvers do with them (their solutions set to 0, or by_preconditioner left
// at 0 by the preconditioner), naming the first of them (a position of the
// solvers) as the effect and level it is.
void say_zero_diagonals(std::int64_t count, std::int32_t first, bool by_preconditioner);

// The preconditioner of the solvers (singlestep.how_precond) in words.
std::string preconditioner_named(const std::string& how);

}  // namespace tarsil
