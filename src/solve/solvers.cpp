// The iterative solvers: the product with the half-stored matrix, the
// scaled conjugate gradients with a symmetric over-relaxation
// preconditioner, the block-preconditioned conjugate gradients and block
// Gauss-Seidel.
#include "solve/solvers.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "linalg/blas_lapack.h"
#include "equations/ordering/gin_posdef.h"
#include "services/progress.h"
#include "services/trzroutines.h"
#include "relationships/ginverse.h"
#include "solve/diablox.h"
#include "solve/mme_files.h"
#include "state/errorlines.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/px_lnklst.h"
#include "state/solutions.h"
#include "state/solveits.h"
#include "state/times.h"

namespace tarsil {

namespace solvers {

// Gauss-Seidel forms its residual at the tests whose change is within this
// factor of its criterion, before the change meets it, or that the rate of
// the change takes there within gather_iterates: enough windows for the
// longest lag of its bound (36 windows of 20 iterates) when the change
// meets its criterion.
constexpr double gather_factor = 100.0;
constexpr double gather_iterates = 750.0;

// Vectors at least this long use a team of threads for dot products and
// updates.
constexpr std::int64_t parallel_min = 200000;

double dot(std::int32_t n, const double* a, const double* b) {
  double s = 0.0;
#pragma omp parallel for reduction(+ : s) schedule(static) if (n >= parallel_min)
  for (std::int32_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// y = y + a x.
void axpy(std::int32_t n, double a, const double* x, double* y) {
#pragma omp parallel for schedule(static) if (n >= parallel_min)
  for (std::int32_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// Wall-clock seconds since the start of the run by the system clock.
double system_seconds() {
  const double rate = times.rate > 0 ? times.rate : system_clock_rate();
  return (static_cast<double>(system_clock_count()) - times.tt0(2)) / (rate > 0 ? rate : 1.0);
}

// A line into the message buffer, shown on the screen and in the log.
void show(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  errorlines.errl.set(1, t);
  write_errlines(1, 1, false);
}

// A counter of the solver (its start, an iterate): for the record in a run
// of the iterative solution (the log, and the screen under -v), on the
// screen and in the log otherwise.
void counter(const std::string& text) {
  if (!options.solvitonly) {
    show(text);
    return;
  }
  log_note(text);
}

// The state of the iterations for a progress line: the iterate, and the
// change in the solutions against its criterion.
std::string iterate_state() {
  const SolveitsBlock& s = solveits;
  char text[160];
  std::snprintf(text, sizeof text, "iterate %d of at most %d, relative change of the solutions %.3g (criterion %.3g)",
                static_cast<int>(s.iter), static_cast<int>(s.maxiter), std::abs(s.conver), s.c_conver);
  return text;
}

// Zero right-hand side: the solution is zero at once.
bool zero_rhs(std::int32_t n) {
  const double* b = px_lnklst.zrhs.ptr(1);
  for (std::int32_t i = 0; i < n; ++i)
    if (b[i] != 0.0) return false;
  for (std::int32_t i = 1; i <= n; ++i) solutions.solns(i) = 0.0;
  solveits.iter = 0;
  solveits.devsq = solveits.solsq = solveits.conver = 0.0;
  solveits.converged = true;
  show(" All right-hand sides are zero: the solutions are zero");
  return true;
}

// The step of a conjugate-gradient iteration along d of curvature curv:
// x = x + alpha d, alpha = tau1 / curv, and the measures of convergence.
// False when the curvature is zero or not finite: the residual is exactly
// zero (solved) or the step has no value, and the iterations end.
bool cg_step(std::int32_t n, double curv, const double* d, double* x, double& alpha) {
  SolveitsBlock& s = solveits;
  if (curv == 0.0 || !std::isfinite(curv)) {
    s.converged = s.tau1 == 0.0;
    if (s.converged) s.devsq = 0.0;
    return false;
  }
  alpha = s.tau1 / curv;
  axpy(n, alpha, d, x);
  s.devsq = dot(n, d, d);
  s.solsq = dot(n, x, x);
  s.conver = alpha * std::sqrt(s.devsq / s.solsq);
  return true;
}

// The bound on the error stops the iterations at this times the criterion.
constexpr double error_bound_factor = 100.0;

// After a restart from the true residual the conjugate gradients take the
// residual they carry to this part of the limit before they form the true
// one again, so that it has fallen fourfold at least: a true residual that
// has not halved over that fall stands at the rounding of the numbers. (At
// the limit itself a true residual just above it, which the next few
// iterates take below, read as one held there.)
constexpr double restart_margin = 0.25;

// The fewest iterates without a halving of the measure of progress that
// make a stall. On equations with a row at zero the residual of the
// conjugate gradients falls fast over the first iterates (the directions of
// the large eigenvalues), then rises a thousandfold and falls again over
// stretches of some 100 iterates as the iterations take up the directions
// of the zero pivot; its first halving after such a start came 200
// iterates after the one before (a direct-maternal matrix at rank 1 of
// 2, 600 equations), and 100 gave up on such equations.
constexpr double stall_patience = 500.0;

double CgSpectrum::smallest() const { return eigenvalue(1); }
double CgSpectrum::largest() const { return eigenvalue(static_cast<int>(d_.size())); }

// The index-th smallest eigenvalue of the tridiagonal matrix, by bisection.
double CgSpectrum::eigenvalue(int index) const {
  int n = static_cast<int>(d_.size()), found = 0, nsplit = 0, info = 0;
  if (n < 1) return 0.0;
  const double none = 0.0, abstol = 0.0;
  std::vector<double> w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(4 * n));
  std::vector<int> iblock(static_cast<std::size_t>(n)), isplit(static_cast<std::size_t>(n)),
      iwork(static_cast<std::size_t>(3 * n));
  std::vector<double> e = e_;
  e.push_back(0.0);
  dstebz_("I", "E", &n, &none, &none, &index, &index, &abstol, d_.data(), e.data(), &found, &nsplit, w.data(),
          iblock.data(), isplit.data(), work.data(), iwork.data(), &info, 1, 1);
  return info == 0 && found >= 1 ? w[0] : 0.0;
}

void StoppingRule::observe(std::int32_t iter, double measure) {
  if (best_at_ == 0 || measure < 0.5 * best_) {
    if (best_at_ > 0) halved_at_ = best_at_;
    best_ = measure;
    best_at_ = iter;
  }
}

// The measure falls in steps, with stretches between them that grow as the
// iterations go on (the error left lies in ever fewer directions of ever
// smaller eigenvalues), and rises and falls within them: it has stalled
// only where it has not halved over as many iterates as it took to reach
// its last halving, and over stall_patience at least.
bool StoppingRule::stalled_at(std::int32_t iter, double halving) const {
  const double patience = std::max({stall_patience, static_cast<double>(best_at_), 3.0 * halving});
  return best_at_ > 0 && static_cast<double>(iter - best_at_) > patience;
}

StoppingRule::Verdict StoppingRule::judge(std::int32_t iter, double bound, double measure, double halving,
                                          double limit) {
  solveits.error_bound = bound;
  if (bound <= limit) return Verdict::converged;
  observe(iter, measure);
  return stalled_at(iter, halving) ? Verdict::stalled : Verdict::go_on;
}

StoppingRule::Verdict StoppingRule::watch(std::int32_t iter, double halving) const {
  return stalled_at(iter, halving) ? Verdict::change_unmet : Verdict::go_on;
}

void CgStoppingRule::step(std::int32_t iter, double alpha, double beta, double tau) {
  spectrum_.step(alpha, beta);
  if (tau0_ < 0.0) tau0_ = std::max(tau, 0.0);
  ++steps_;
  rule_.observe(iter, std::sqrt(std::max(tau, 0.0)));
}

// The smallest eigenvalue found over the Lanczos matrices of the
// iterations since their start: each restart begins a new one. (After a
// restart that keeps the search direction the new one is not that of the
// iterations from the true residual alone: the smallest of all stands.)
double CgStoppingRule::smallest() const { return std::min(theta_before_, spectrum_.smallest()); }

// The bound; infinite where it cannot be formed: a Lanczos matrix whose
// smallest eigenvalue came out at or below zero in the rounding of
// nearly singular equations, or solutions with x'b not above zero, bound
// nothing (the bound of 0 they once gave ended such iterations as
// converged).
double CgStoppingRule::bound(double tau, double xb) const {
  const double residual = std::sqrt(std::max(tau, 0.0));
  if (residual == 0.0) return 0.0;
  return theta_ > 0.0 && xb > 0.0 ? residual / std::sqrt(theta_ * xb) : HUGE_VAL;
}

StoppingRule::Verdict CgStoppingRule::judge(std::int32_t iter, double tau, double xb) {
  // The smallest eigenvalue of the Lanczos matrix only falls as it grows
  // (the matrix of an iterate is a leading block of the next one's), so
  // the bound with the one found last lies below the bound now: where that
  // one stands above the limit, so does this one, and only a bound at the
  // limit, or the stall's note, needs the eigenvalue found afresh (each
  // search costs some 50 passes over the matrix of the iterates so far).
  const double limit = restarted_at_ > 0.0 ? restart_margin * error_bound_limit() : error_bound_limit();
  if (!found_) theta_ = smallest(), found_ = true;
  if (bound(tau, xb) <= limit) theta_ = smallest();
  const Verdict verdict = rule_.judge(iter, bound(tau, xb), std::sqrt(std::max(tau, 0.0)), 0.0, limit);
  if (verdict == Verdict::stalled) theta_ = smallest(), solveits.error_bound = bound(tau, xb);
  spared_at_ = 0;
  drift_ = HUGE_VAL;
  if (verdict == Verdict::converged && restarted_at_ == 0.0 && theta_ > 0.0 && xb > 0.0 && tau0_ >= 0.0) {
    // The rounding of k iterates moves the carried residual by about
    // k eps (||b|| + ||C|| ||x||) in the preconditioned equations; over
    // sqrt(theta x'b), the bound's own scale, that is the drift below.
    const double eps = 0.5 * std::numeric_limits<double>::epsilon();
    const double lambda = std::max(spectrum_.largest(), theta_);
    drift_ = steps_ * eps * (std::sqrt(tau0_ / (theta_ * xb)) + lambda / theta_);
    if (bound(tau, xb) + drift_safety * drift_ <= error_bound_limit()) spared_at_ = iter;
  }
  return verdict;
}

bool CgStoppingRule::needs_true_residual(std::int32_t iter, Verdict carried) const {
  return !(carried == Verdict::converged && spared_at_ > 0 && spared_at_ == iter);
}

StoppingRule::Verdict CgStoppingRule::confirm(std::int32_t iter, Verdict carried, double tau, double xb) {
  theta_ = smallest();
  found_ = true;
  const double residual = std::sqrt(std::max(tau, 0.0));
  solveits.error_bound = bound(tau, xb);
  const bool within = solveits.error_bound <= error_bound_limit();
  // Iterations that stopped coming nearer the solutions before their change
  // met its test: only a bound within its limit leaves the change alone
  // short of its criterion.
  if (carried == Verdict::change_unmet) return within ? carried : Verdict::stalled;
  if (within) return Verdict::converged;
  if (carried != Verdict::converged) return carried;
  // Since the last restart the residual carried has fallen from the true
  // one then to a quarter of the limit at least: where the true one has
  // not halved, the rounding of the product with the matrix, not the
  // iterations, holds it where it stands.
  if (restarted_at_ > 0.0 && residual > 0.5 * restarted_at_) return Verdict::at_rounding;
  char line[160];
  std::snprintf(line, sizeof line, " Iterate %d: the true residual, b - C x, bounds the error by %.4g, above its limit:"
                " the iterations go on from it", static_cast<int>(iter), solveits.error_bound);
  counter(line);
  restarted_at_ = residual;
  theta_before_ = theta_;
  spectrum_ = CgSpectrum{};
  found_ = false;
  rule_.rebase(iter, residual);
  return Verdict::restart;
}

// Whether the iterations stop at the verdict.
bool stop_at(StoppingRule::Verdict verdict) {
  SolveitsBlock& s = solveits;
  using Verdict = StoppingRule::Verdict;
  switch (verdict) {
    case Verdict::converged:
      s.converged = true;
      return true;
    case Verdict::stalled:
      s.stalled = SolveitsBlock::Shortfall::bound_stalled;
      return true;
    case Verdict::change_unmet:
      s.stalled = SolveitsBlock::Shortfall::change_unmet;
      return true;
    case Verdict::at_rounding:
      s.stalled = SolveitsBlock::Shortfall::at_rounding;
      return true;
    case Verdict::restart:
    case Verdict::go_on:
      break;
  }
  return false;
}

// Gauss-Seidel's bound on the relative error, formed at its tests (every
// 20 iterates) from the true residual r = b - C x there (one product with
// the matrix). The square of the error in the norm of the equations,
// E = (x* - x)' C (x* - x), falls at every iterate (over-relaxation with a
// factor below 2 on positive semi-definite equations), and its fall over
// the window between two tests, D = x_j - x_(j-1), is given exactly by
// their residuals: E_(j-1) - E_j = D' (r_(j-1) + r_j), with no difference
// of large numbers. What is left, E_j, is what the windows to come take
// off. Where the iteration's largest eigenvalues are complex the falls of
// the windows swing: on a six-trait fit at reduced rank they rise and fall
// over some 160 iterates (8 windows) and beat over some 480, while the
// error halves every 150 or so. A rate from neighbouring windows then
// lands low at the plateaus of the swing, just before the next fast drop:
// with the largest factor f_j / f_(j-1) of the last five windows the runs
// at criteria of 1e-8 and 1e-10 said they converged where the error was
// 2.5 and 3.2 times the limit. So the rate is taken over a lag of p
// windows: every window's fall shrinks by R over p windows at most, R the
// largest f_k / f_(k-p) over the last 2p windows (the lag of one window:
// the last two to four), and what is left is at most the falls of the
// last p windows, A, times R / (1 - R) (a window to come n lags on falls
// by R^n the one of the last p it follows), taken eight times (the bound
// near three times), as the largest ratio of two lags still misses the
// beat: taken four times, by up to 1.2 on small equations of correlated
// traits. The lag grows with the windows at hand, to 12 (240 iterates,
// one and a half swings; one of 8 still missed the error by 2.7 times on
// such equations): on falls that do not swing every lag gives the same
// bound, and a run whose error falls steadily needs few windows. Only
// windows run wholly at one relaxation factor are taken; where there are
// not enough of them, or a fall is lost in the rounding of the numbers, E
// is bounded by the estimate before, less the falls since.
// (The bound once took the rate from the changes of single iterates, 20
// iterates apart, and across a change of the factor: the first
// over-relaxed change jumps and those after it fall fast, which gave a
// rate of 10 iterates to halve the error where it took 100.)
class GaussSeidelBound {
 public:
  // x_at, r_at: vectors of n elements to hold the solutions and the
  // residual of the last test.
  GaussSeidelBound(base::Vec<double>& x_at, base::Vec<double>& r_at) : x_at_(x_at), r_at_(r_at) {}

  // At a test of iterate iter, run at the relaxation factor relax: the
  // bound (infinite while it cannot be formed), measure, sqrt(fall / x'b)
  // of the last window (infinite where there is none), and halving, the
  // iterates the rate takes to halve the error (0: not known).
  double at_test(std::int32_t n, double relax, double& measure, double& halving) {
    SolveitsBlock& s = solveits;
    halving = halving_;  // until the windows give it afresh, the rate they gave last
    measure = HUGE_VAL;
    const double* x = solutions.solns.ptr(1);
    const double* b = px_lnklst.zrhs.ptr(1);
    double* r = s.adjold.ptr(1);  // C x into adjold, which the next iterate gathers afresh
    mult_zhz(n, solutions.solns, s.adjold, s.adjold);
    double residual = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
      r[i] = b[i] - r[i];
      residual = std::max(residual, std::abs(r[i]));
    }
    const bool held = held_, follows = held_ && relax == relax_;
    double fall = 0.0, moved = 0.0;
    if (held) {
      const double* xo = x_at_.ptr(1);
      const double* ro = r_at_.ptr(1);
      for (std::int32_t i = 0; i < n; ++i) {
        const double d = x[i] - xo[i];
        fall += d * (ro[i] + r[i]);
        moved = std::max(moved, std::abs(d));
      }
    }
    std::copy(x, x + n, x_at_.ptr(1));
    std::copy(r, r + n, r_at_.ptr(1));
    if (!follows) falls_.clear();
    held_ = true;
    relax_ = relax;
    const double xb = dot(n, x, b);
    if (residual == 0.0 || (held && moved == 0.0)) return 0.0;  // the solutions are a fixed point of the iterations
    // The fall holds at any factor; E only falls, so an estimate formed at
    // a test before, less the falls since, still bounds it.
    if (held && std::isfinite(left_)) left_ -= std::max(fall, 0.0);
    if (!(xb > 0.0)) return HUGE_VAL;
    if (follows && fall > 0.0) {
      measure = std::sqrt(fall / xb);
      falls_.push_back(fall);
      if (falls_.size() > kept_falls) falls_.erase(falls_.begin());
      // The longest lag first; where its falls do not shrink in the
      // rounding of the numbers (a combination of the solutions that moves
      // by a factor of 1 - 1e-10 an iterate, whose falls over 160 iterates
      // and more stand still to their sixth digit), the shorter ones, whose huge
      // bound then shows how far the iterations are from the solutions.
      const std::size_t m = falls_.size();
      for (std::size_t p = lag(m); p > 0; --p) {
        double rate = 0.0, last = 0.0;
        for (std::size_t k = m - window_span(p, m); k < m; ++k) rate = std::max(rate, falls_[k] / falls_[k - p]);
        if (!(rate < 1.0)) continue;
        for (std::size_t k = m - p; k < m; ++k) last += falls_[k];
        full_ = p == max_lag;
        halving = halving_ = 40.0 * static_cast<double>(p) * std::log(0.5) / std::log(rate);
        left_ = margin * last * rate / (1.0 - rate);
        return std::sqrt(left_ / xb);
      }
      // Falls that no longer shrink: no rate brings the error down.
      if (lag(m) > 0) halving = halving_ = 0.0, full_ = false;
    } else if (follows) {
      // A fall at or below zero is the rounding of the numbers: the
      // residuals show no more of what is left than the estimate before.
      falls_.clear();
    }
    return left_ > 0.0 && std::isfinite(left_) ? std::sqrt(left_ / xb) : HUGE_VAL;
  }
  // At a test whose residual is not formed: the next one starts afresh.
  void no_test() { held_ = false; }
  // The solutions moved by other means than the iterations (the step of
  // a check): the windows before say nothing of the iterations from there.
  void restart() {
    held_ = full_ = false;
    falls_.clear();
    left_ = HUGE_VAL;
    halving_ = 0.0;
  }
  // Whether the rate found last is that of the longest lag (over a span
  // of the falls that covers their swing).
  bool full_lag() const { return full_; }

  // The windows over which the rate of lag p is taken, of count at hand:
  // two lags, and for the lag of one window the last four or those there
  // are (a run whose error falls a thousandfold a window reaches the
  // rounding of the numbers within a few), two at least: the first windows
  // at a new factor still fall as the change left them (at 1.7: 3.3e-7,
  // 1.4e-7, then 2.1e-7 on small equations of four traits), and the rate of
  // the first two said converged 3.9 times the limit from the solutions.
  static constexpr std::size_t window_span(std::size_t p, std::size_t count) {
    return p > 1 ? 2 * p : std::min<std::size_t>(4, count - 1);
  }
  // The longest lag, at most max_lag, whose rate count windows give over
  // its span (0: none).
  static constexpr std::size_t lag(std::size_t count) {
    std::size_t p = count >= 3 ? 1 : 0;
    for (std::size_t q = 2; q <= max_lag; ++q)
      if (3 * q <= count) p = q;
    return p;
  }
  static constexpr std::size_t max_lag = 12;
  // The tests with a residual that the shortest lag needs: a window
  // between each two.
  static constexpr int fewest_tests = 4;
  // The windows the rate of the longest lag needs.
  static constexpr std::size_t kept_falls = max_lag + 2 * max_lag;

 private:
  // What is left is taken at eight times the estimate: the bound near
  // three times.
  static constexpr double margin = 8.0;
  base::Vec<double>& x_at_;
  base::Vec<double>& r_at_;
  bool held_ = false;          // x_at_ and r_at_ are those of the test 20 iterates before
  bool full_ = false;          // the rate found last is that of the longest lag
  double relax_ = 0.0;         // the relaxation factor of that test
  std::vector<double> falls_;  // the falls of the last windows run wholly at this factor
  double left_ = HUGE_VAL;     // E at the last test as the last estimate, less the falls since, gives it
  double halving_ = 0.0;       // the iterates to halve the error at the rate found last (0: none)
};

// The error of Gauss-Seidel's solutions x, e = x* - x, solves C e = r,
// r = b - C x the true residual of a test. The bound of its falls sees
// only what the falls of its windows show: a combination of the solutions
// that the iterations shrink by a factor of 1 - 1e-10 an iterate (two
// genetic groups of a variance of 1e10, confounded with sex) falls so
// little that its share of the falls shows only once the fast ones have
// died out, and no rate taken from them sees it (the iterations said they
// converged where the error was 6.9 times the limit, and 690 times). So a
// claim of convergence is tried by a few steps of the conjugate gradients
// (diagonal preconditioner) on C d = r from d = 0: the square of their
// step in the norm of the equations, d_k' C d_k = sum_j alpha_j r_j' M^-1
// r_j, grows at every step towards e' C e, which it meets once the Krylov
// space holds e (within n steps; the directions of isolated small
// eigenvalues, those that Gauss-Seidel leaves, come within the first few),
// and e' C e = d_k' C d_k + (e - d_k)' C (e - d_k), so that it is a lower
// bound on the error. Where it is above the limit the claim is false, and
// x + d_k, whose error in that norm is the smaller part, is the start to
// go on from. Where the steps span the whole space (as many as there are
// equations) the smallest eigenvalue theta of their Lanczos matrix is that
// of the preconditioned equations, and sqrt(r' M^-1 r / theta), r the true
// residual at x + d_k (the one the steps carry drifts from it on such
// equations), bounds that part, as in the conjugate-gradient solvers; a
// few steps on many equations find only an eigenvalue above it, and bound
// nothing.
struct ErrorCheck {
  double floor = 0.0;    // sqrt(d_k' C d_k): the error of x is at least this
  double theta = 0.0;    // the smallest eigenvalue of the preconditioned equations (0: not found)
  bool solved = false;   // the steps met a residual of zero: x + d_k solves the equations
  int steps = 0;         // the steps taken
};

// The steps of a check: twice the equations where they are this many or
// fewer (the Lanczos matrix of as many steps as there are equations has
// the smallest eigenvalue of the equations; in the rounding of a condition
// of 5e9, 12 steps on 12 equations found one 2 % above it, 24 steps found
// it), else this many.
constexpr int check_steps = 12;

// The check from the residual in r (overwritten by r - C d), its step into
// d, against limit (the error's limit in the norm of the equations); p and
// q of n elements as scratch. Where its steps find the error above the
// limit they go on, up to budget steps more, until their bound on what is
// left, sqrt(r_k' M^-1 r_k / theta), is within a quarter of the limit: the
// conjugate gradients take the directions that Gauss-Seidel leaves in far
// fewer steps than it takes iterates. (On 596 equations of explicit
// genetic groups the 12 steps alone found the error at least 1.58e-5 of
// the solutions at the default criterion, limit 1e-5, and their step took
// it only to 1.45e-5, where Gauss-Seidel then stood still; the steps that
// go on found it at least 8.7e-5, and their 122 steps left 2e-6.)
ErrorCheck check_error(std::int32_t n, base::Vec<double>& r, base::Vec<double>& d, base::Vec<double>& p,
                       base::Vec<double>& q, double limit, int budget) {
  const double* dia = px_lnklst.zdia.ptr(1);
  double* rv = r.ptr(1);
  double* dv = d.ptr(1);
  double* pv = p.ptr(1);
  const double* qv = q.ptr(1);
  const auto preconditioned = [&](std::int32_t i) { return dia[i] > 0.0 ? rv[i] / dia[i] : 0.0; };
  double tau = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    dv[i] = 0.0;
    pv[i] = preconditioned(i);
    tau += rv[i] * pv[i];
  }
  ErrorCheck check;
  CgSpectrum spectrum;
  double beta = 0.0, energy = 0.0;
  const int steps = n <= check_steps ? 2 * n : check_steps;
  bool settled = false;
  for (; check.steps < steps + budget && tau > 0.0 && !settled; ++check.steps) {
    if (check.steps >= steps) {
      if (energy <= limit * limit) break;  // the claim stands
      // Past the first steps, every fifth a look at their bound (each
      // look costs a bisection over the Lanczos matrix so far).
      if ((check.steps - steps) % 5 == 0) {
        const double theta = spectrum.smallest();
        settled = theta > 0.0 && tau <= restart_margin * restart_margin * limit * limit * theta;
        if (settled) break;
      }
    }
    mult_zhz(n, p, q, q);
    const double curv = dot(n, pv, qv);
    if (!(curv > 0.0) || !std::isfinite(curv)) break;
    const double alpha = tau / curv;
    energy += alpha * tau;
    spectrum.step(alpha, beta);
    double next = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
      dv[i] += alpha * pv[i];
      rv[i] -= alpha * qv[i];
      next += rv[i] * preconditioned(i);
    }
    beta = next / tau;
    tau = next;
    for (std::int32_t i = 0; i < n; ++i) pv[i] = preconditioned(i) + beta * pv[i];
  }
  check.floor = std::sqrt(energy);
  check.solved = !(tau > 0.0);
  if (check.steps >= n || settled) check.theta = std::max(spectrum.smallest(), 0.0);
  return check;
}

}  // namespace solvers

double error_bound_limit() { return solvers::error_bound_factor * solveits.c_conver; }

void solvers::say_stalled() {
  const SolveitsBlock& s = solveits;
  using Shortfall = SolveitsBlock::Shortfall;
  // (Gauss-Seidel forms no bound where its changes never shrank.)
  const std::string bound = std::isfinite(s.error_bound) ? base::four_digits(s.error_bound) : "not formed";
  const std::string limit = base::four_digits(error_bound_limit());
  const std::string change = base::four_digits(std::abs(s.conver)), criterion = base::four_digits(s.c_conver);
  const std::string head = " *** Iterative solution did NOT converge: after " + std::to_string(s.iter) + " iterates";
  std::int32_t n = 0;
  auto put = [&n](const std::string& line) { errorlines.errl.put(++n, line); };
  switch (s.stalled) {
    case Shortfall::at_rounding: {
      // The criterion whose limit the bound meets: 10^-k, 100 10^-k at or
      // above the bound.
      const int digits = std::max(1, static_cast<int>(std::floor(-std::log10(s.error_bound / error_bound_factor))));
      put(head + " the bound on the relative error of the solutions from");
      put("     their true residual, b - C x, is " + bound + ", above its limit, " + limit +
          " (100 times the criterion):");
      put("     the rounding of the numbers keeps that residual from falling further (the residual the iterations");
      put("     carry fell below it), and the criterion asks for more than the precision of these equations gives:");
      put("     the bound meets the limit of a criterion of 1e-" + std::to_string(digits) + " (the digits " +
          std::to_string(digits) + " after the option);");
      put("     the solutions written are those of the last iterate");
      break;
    }
    case Shortfall::change_unmet:
      put(head + " the relative change of the solutions, " + change + ", stopped");
      put("     falling above its criterion, " + criterion + ", where the bound on the relative error of the solutions,");
      put("     " + bound + ", is within its limit, " + limit +
          ": the criterion asks for more than the rounding of the numbers");
      put("     allows on these equations (give a larger criterion, fewer digits after the option); the solutions");
      put("     written are those of the last iterate");
      break;
    case Shortfall::bound_stalled:
    case Shortfall::none: {
      const bool change_met = s.gauss ? s.conver < s.c_conver || s.devsq < s.c_conver
                                      : std::abs(s.conver) < s.c_conver || s.devsq < s.d_conver;
      if (std::isfinite(s.error_bound)) {
        put(head + " the bound on the relative error");
        put("     of the solutions, " + bound + ", stopped falling above its limit, " + limit + " (100 times the criterion):");
        if (!change_met) {
          put("     the iterations stopped coming nearer the solutions before the relative change of the solutions,");
          put("     " + change + ", met its criterion, " + criterion + ";");
        }
      } else {
        // Gauss-Seidel, whose changes never shrank over two tests.
        put(head + " the changes of the solutions stopped shrinking before");
        put("     they gave a bound on the relative error of the solutions (its limit " + limit +
            ", 100 times the criterion):");
        if (!change_met)
          put("     the relative change of the solutions, " + change + ", did not meet its criterion, " + criterion + ";");
      }
      put("     the equations are too badly conditioned for the iterations (a covariance matrix with a row at zero");
      put("     or close to one, a variance huge beside the others, or a criterion beyond the rounding of the");
      put("     numbers): solve them with --blup or give a larger criterion; the solutions written are those of the");
      put("     last iterate");
      break;
    }
  }
  write_errlines(1, n, false);
}

void say_zero_diagonals(std::int64_t count, std::int32_t first, bool by_preconditioner) {
  std::string zero = base::list_line(numbers.eigzer);
  zero.pop_back();
  const bool one = count == 1;
  const std::string what = by_preconditioner ? (one ? "the preconditioner leaves it at 0" : "the preconditioner leaves them at 0")
                                             : (one ? "its solution is set to 0" : "their solutions are set to 0");
  errorlines.errl.put(1, " " + std::to_string(count) + (one ? " equation has" : " equations have") +
                             " a diagonal of zero (at most" + zero + " in the units of the solvers): " + what);
  errorlines.errl.put(2, std::string(" ... ") + (one ? "it is " : "the first is ") + equation_named(first));
  write_errlines(1, 2, false);
}

std::string preconditioner_named(const std::string& how) {
  const std::string h(base::trim_right(how));
  if (h == "imprssor") return "symmetric successive over-relaxation";
  if (h == "diagonals") return "the diagonals";
  if (h == "diagblock") return "a block for each genotyped animal";
  if (h == "genoblock") return "the block of the genotyped animals, inverted";
  if (h == "diaggenos") return "the diagonals and the block of the genotyped animals, factorised";
  return "\"" + h + "\"";
}

namespace {

// Stops the run: the equations that `solver` iterates on are not positive
// definite, as `sign` (what showed it) tells.
void refuse_indefinite(const char* solver, const std::string& sign) {
  errorlines.errl.put(1, "\"" + std::string(solver) + "\": the mixed model equations are not positive definite (" +
                             sign + ")");
  errorlines.errl.put(2, " ... check that the relationship inverses (a G- or H-inverse given) and the covariance"
                         " matrices are positive definite");
  std::int32_t n = 2;
  for (const std::string& line : user_inverses_not_positive_definite()) errorlines.errl.put(++n, line.substr(1));
  write_errlines(1, n, true);
}

}  // namespace

void refuse_negative_product(const char* solver, const char* what, std::int32_t iter, double value, std::int32_t n,
                             const double* a, const double* b) {
  if (!(value < 0.0)) return;
  const double size = std::sqrt(solvers::dot(n, a, a) * solvers::dot(n, b, b));
  if (value >= -1e-8 * size) return;  // rounding about a vanishing product
  refuse_indefinite(solver, std::string(what) + " below 0 in iterate " + std::to_string(iter));
}

namespace {

// rhz = C vec over the half-stored rows, the diagonal zdia or, with
// unit_diagonal, that of the scaled equations (every equation left in them
// has the diagonal 1, and a dropped one a vector element of 0).
template <bool unit_diagonal>
void mult_rows(std::int32_t n, const base::Vec<double>& vec, base::Vec<double>& rhz) {
  const PxLnklstBlock& p = px_lnklst;
  if (n < 1) return;
  double* r = rhz.ptr(1) - 1;
  const double* v = vec.ptr(1) - 1;
  const std::int32_t* first = p.jfirst.ptr(1) - 1;
  const std::int32_t* col = p.jvcol.allocated() && p.jvcol.size() > 0 ? p.jvcol.ptr(1) - 1 : nullptr;
  const double* a = p.zhz.allocated() && p.zhz.size() > 0 ? p.zhz.ptr(1) - 1 : nullptr;
  const double* d = p.zdia.ptr(1) - 1;
  for (std::int32_t i = 1; i <= n; ++i) r[i] = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double rr = v[i];
    double s = 0.0;
    const std::int32_t end = first[i + 1];
    if (rr != 0.0 || std::isnan(rr)) {
      for (std::int32_t k = first[i]; k < end; ++k) {
        const std::int32_t j = col[k];
        r[j] += a[k] * rr;
        if (v[j] != 0.0) s += a[k] * v[j];
      }
      if constexpr (unit_diagonal)
        r[i] += rr + s;
      else
        r[i] += d[i] * rr + s;
    } else {
      for (std::int32_t k = first[i]; k < end; ++k) {
        const double vj = v[col[k]];
        if (vj != 0.0) s += a[k] * vj;
      }
      r[i] += s;
    }
  }
}

}  // namespace

void mult_zhz(std::int32_t n, const base::Vec<double>& vec, base::Vec<double>& rhz, base::Vec<double>&) {
  mult_rows<false>(n, vec, rhz);
}

void multw_h4srt(std::int32_t n, bool backward, const base::Vec<double>& vec1, base::Vec<double>& vec2) {
  const PxLnklstBlock& p = px_lnklst;
  if (n < 1) return;
  const double* v1 = vec1.ptr(1) - 1;
  double* v2 = vec2.ptr(1) - 1;
  const std::int32_t* first = p.jfirst.ptr(1) - 1;
  const std::int32_t* col = p.jvcol.allocated() && p.jvcol.size() > 0 ? p.jvcol.ptr(1) - 1 : nullptr;
  const double* a = p.zhz.allocated() && p.zhz.size() > 0 ? p.zhz.ptr(1) - 1 : nullptr;
  for (std::int32_t i = 1; i <= n; ++i) v2[i] = v1[i];
  if (!backward) {
    for (std::int32_t i = 1; i <= n; ++i) {
      double s = 0.0;
      for (std::int32_t k = first[i]; k < first[i + 1]; ++k) s += a[k] * v2[col[k]];
      v2[i] -= s;
    }
  } else {
    for (std::int32_t i = n; i >= 1; --i) {
      const double x = v2[i];
      if (x == 0.0) continue;
      for (std::int32_t k = first[i]; k < first[i + 1]; ++k) v2[col[k]] -= a[k] * x;
    }
  }
}

void s0pcg_ssor(std::int32_t n) {
  using solvers::dot;
  PxLnklstBlock& p = px_lnklst;
  SolveitsBlock& s = solveits;
  s.converged = false;
  s.stalled = SolveitsBlock::Shortfall::none;
  s.iter = 0;
  // Scale factors; a diagonal that is not a number stops the run, one at or
  // below eigzer drops its equation (solution 0), counted and reported.
  s.diainv.fill(0.0);
  std::int64_t small = 0;
  std::int32_t first_small = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double d = p.zdia(i);
    if (std::isnan(d)) {
      errorlines.errl.put(1, "\"SOLVIT\": the diagonal of equation " + std::to_string(i) + " is not a number");
      errorlines.errl.put(2, " ... check the data, the weights and the covariance matrices for that equation's effect");
      write_errlines(1, 2, true);
    }
    if (d > numbers.eigzer) {
      s.diainv(i) = 1.0 / std::sqrt(d);
    } else {
      if (small == 0) first_small = i;
      ++small;
    }
  }
  s.nsmall_diag = small;
  if (small > 0) say_zero_diagonals(small, first_small, false);
  for (std::int32_t i = 1; i <= n; ++i) {
    const double di = s.diainv(i);
    p.zrhs(i) *= di;
    for (std::int32_t k = p.jfirst(i); k < p.jfirst(i + 1); ++k) p.zhz(k) *= di * s.diainv(p.jvcol(k));
  }
  if (solvers::zero_rhs(n)) return;

  base::Vec<double> dvec{"DVEC"}, yvec{"YVEC"}, zvec{"ZVEC"}, rvec{"RVEC"}, tvec{"TVEC"};
  for (base::Vec<double>* v : {&dvec, &yvec, &zvec, &rvec, &tvec})
    reported_alloc(v->name(), {n}, [&] { v->allocate(1, n); });
  double* dv = dvec.ptr(1);
  double* yv = yvec.ptr(1);
  double* zv = zvec.ptr(1);
  double* rv = rvec.ptr(1);
  double* tv = tvec.ptr(1);
  double* x = solutions.solns.ptr(1);

  for (std::int32_t i = 1; i <= n; ++i) rvec(i) = -p.zrhs(i);
  multw_h4srt(n, false, rvec, yvec);
  s.tau1 = dot(n, yv, yv);
  for (std::int32_t i = 0; i < n; ++i) zv[i] = -yv[i];
  multw_h4srt(n, true, zvec, dvec);

  trztimes(3, nullptr, 1, "x");
  solvers::counter(base::list_line("S1STEP: start PCG iterations at -  cpu", std::llround(processor_seconds()), " system",
                                std::llround(solvers::system_seconds()), " trz", std::llround(times.wtim)));

  using Verdict = solvers::CgStoppingRule::Verdict;
  solvers::CgStoppingRule rule;
  double beta = 0.0;
  // A verdict that would end the iterations, judged again on the true
  // residual of the scaled equations (unless the rule finds that its drift
  // cannot matter), y = (I + L)^-1 (C x - b) in the
  // preconditioned form: true where they end; where they go on, the
  // recurrence begins again from it (the true residual in place of the
  // carried one with the search direction kept, beta = y'y over the
  // carried square, took beta far above 1: the steps stalled, and the
  // Lanczos matrix gave a smallest eigenvalue of 0).
  auto settle = [&](Verdict carried) {
    if (!rule.needs_true_residual(s.iter, carried)) return solvers::stop_at(carried), true;
    const double xb = dot(n, x, p.zrhs.ptr(1));
    mult_rows<true>(n, solutions.solns, tvec);
    solvers::axpy(n, -1.0, p.zrhs.ptr(1), tv);
    multw_h4srt(n, false, tvec, yvec);
    const double tau = dot(n, yv, yv);
    const Verdict verdict = rule.confirm(s.iter, carried, tau, xb);
    if (verdict != Verdict::restart) return solvers::stop_at(verdict), true;
    s.tau1 = tau;
    beta = 0.0;
    for (std::int32_t i = 0; i < n; ++i) zv[i] = -yv[i];
    multw_h4srt(n, true, zvec, dvec);
    return false;
  };
  PhaseProgress progress("iterative solution", 0.0);
  for (s.iter = 1; s.iter <= s.maxiter; ++s.iter) {
#pragma omp parallel for schedule(static) if (n >= solvers::parallel_min)
    for (std::int32_t i = 0; i < n; ++i) tv[i] = 2.0 * zv[i] - dv[i];
    double alpha = 0.0;
    const double curv = dot(n, dv, tv);
    refuse_negative_product("SOLVIT", "curvature", s.iter, curv, n, dv, tv);
    if (!solvers::cg_step(n, curv, dv, x, alpha)) {
      // No step left: solved where the residual carried is zero.
      if (!std::exchange(s.converged, false) || settle(Verdict::converged)) break;
      continue;
    }
    rule.step(s.iter, alpha, beta, s.tau1);
    progress.check(solvers::iterate_state);
    if (s.iter % s.prniter == 0) {
      trztimes(3, nullptr, 1, "x");
      solvers::counter(base::format_of("(3x,3hPCG,i6,4g16.6,2x,8hsys-time,f18.1)")(s.iter, alpha, s.conver, s.devsq,
                                                                                   s.solsq, solvers::system_seconds()));
    }
    const bool met = s.c_conver > std::abs(s.conver) || s.d_conver > s.devsq;
    const Verdict verdict = met ? rule.judge(s.iter, s.tau1, dot(n, x, p.zrhs.ptr(1))) : rule.watch(s.iter);
    if (verdict != Verdict::go_on) {
      if (settle(verdict)) break;
      continue;
    }
    solvers::axpy(n, -1.0, zv, tv);
    multw_h4srt(n, false, tvec, rvec);
#pragma omp parallel for schedule(static) if (n >= solvers::parallel_min)
    for (std::int32_t i = 0; i < n; ++i) tv[i] = dv[i] + rv[i];
    solvers::axpy(n, alpha, tv, yv);
    s.tau2 = dot(n, yv, yv);
    beta = s.tau2 / s.tau1;
    s.tau1 = s.tau2;
#pragma omp parallel for schedule(static) if (n >= solvers::parallel_min)
    for (std::int32_t i = 0; i < n; ++i) zv[i] = beta * zv[i] - yv[i];
    multw_h4srt(n, true, zvec, dvec);
  }
  if (s.iter > s.maxiter) s.iter = s.maxiter;
#pragma omp parallel for schedule(static) if (n >= solvers::parallel_min)
  for (std::int32_t i = 0; i < n; ++i) x[i] *= s.diainv(i + 1);
}

void precongrad(std::int32_t n) {
  using solvers::dot;
  PxLnklstBlock& p = px_lnklst;
  SolveitsBlock& s = solveits;
  s.converged = false;
  s.stalled = SolveitsBlock::Shortfall::none;
  s.iter = 0;
  if (solvers::zero_rhs(n)) return;
  base::Vec<double> w1(1, n, "w1");
  s.adj2.fill(0.0);
  double* x = solutions.solns.ptr(1);
  double* r = s.adjold.ptr(1);
  double* z = s.adj2.ptr(1);
  double* pd = s.prev.ptr(1);
  const double* b = p.zrhs.ptr(1);
  auto true_residual = [&] {
    mult_zhz(n, solutions.solns, s.adjold, w1);
    for (std::int32_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
  };
  bool start_zero = true;
  for (std::int32_t i = 0; i < n; ++i)
    if (x[i] != 0.0 || std::isnan(x[i])) start_zero = false;
  if (start_zero)
    for (std::int32_t i = 0; i < n; ++i) r[i] = b[i];
  else
    true_residual();
  s.tau2 = 0.0;
  using Verdict = solvers::CgStoppingRule::Verdict;
  solvers::CgStoppingRule rule;
  // A verdict that would end the iterations, judged again on the true
  // residual (unless the rule finds its drift unable to matter): true
  // where they end; where they go on, they go on with it in place of the
  // residual they carried (as at every pcg_reset-th iterate), their
  // search direction kept.
  auto settle = [&](Verdict carried) {
    if (!rule.needs_true_residual(s.iter, carried)) return solvers::stop_at(carried), true;
    const double xb = dot(n, x, b);
    true_residual();
    s.ncall = 0;
    diablox(2, 0.0);
    const Verdict verdict = rule.confirm(s.iter, carried, dot(n, r, z), xb);
    if (verdict != Verdict::restart) return solvers::stop_at(verdict), true;
    s.tau2 = s.tau1;
    return false;
  };
  PhaseProgress progress("iterative solution", 0.0);
  for (s.iter = 1; s.iter <= s.maxiter; ++s.iter) {
    s.ncall = 0;
    diablox(2, 0.0);
    s.tau1 = dot(n, r, z);
    refuse_negative_product("SOLVIT", "preconditioned residual", s.iter, s.tau1, n, r, z);
    double beta = 0.0;
    if (s.iter == 1) {
      for (std::int32_t i = 0; i < n; ++i) pd[i] = z[i];
      s.tau2 = 0.0;
    } else {
      beta = s.tau2 != 0.0 ? s.tau1 / s.tau2 : 0.0;
      for (std::int32_t i = 0; i < n; ++i) pd[i] = z[i] + beta * pd[i];
    }
    mult_zhz(n, s.prev, s.adj2, w1);
    double alpha = 0.0;
    const double curv = dot(n, pd, z);
    refuse_negative_product("SOLVIT", "curvature", s.iter, curv, n, pd, z);
    if (!solvers::cg_step(n, curv, pd, x, alpha)) {
      // No step left: solved where the residual carried is zero.
      if (!std::exchange(s.converged, false) || settle(Verdict::converged)) break;
      continue;
    }
    rule.step(s.iter, alpha, beta, s.tau1);
    progress.check(solvers::iterate_state);
    const bool met = s.c_conver > std::abs(s.conver) || s.devsq < s.d_conver;
    const Verdict verdict = met ? rule.judge(s.iter, s.tau1, dot(n, x, b)) : rule.watch(s.iter);
    if (verdict != Verdict::go_on) {
      if (settle(verdict)) break;
      continue;
    }
    if (s.iter % s.pcg_reset != 0)
      solvers::axpy(n, -alpha, z, r);
    else
      true_residual();
    s.tau2 = s.tau1;
    if (s.iter % s.prniter == 0)
      solvers::counter(base::format_of("(3x,3hPCG,i6,3g16.6,2x,4htime,f18.1)")(s.iter, s.conver, s.devsq, s.solsq,
                                                                               processor_seconds()));
  }
  if (s.iter > s.maxiter) s.iter = s.maxiter + 1;
}

void gausseidel(std::int32_t n) {
  PxLnklstBlock& p = px_lnklst;
  SolveitsBlock& s = solveits;
  s.converged = false;
  s.stalled = SolveitsBlock::Shortfall::none;
  double relax = 1.0;
  s.iter = 1;
  if (s.maxiter < 1) return;
  if (solvers::zero_rhs(n)) return;
  double* x = solutions.solns.ptr(1);
  // The solutions of the last test whose residual was formed; its residual
  // goes into adj2, which the sweeps of Gauss-Seidel leave alone.
  base::Vec<double> x_at{"XTEST"};
  reported_alloc(x_at.name(), {n}, [&] { x_at.allocate(1, n); });
  solvers::StoppingRule rule;
  solvers::GaussSeidelBound error(x_at, s.adj2);
  // The change's own progress at every test, whose stall ends iterations
  // whose change cannot meet its criterion; the iterates its last fall
  // over 20 iterates takes to halve it. At such a stall the iterations
  // end once the bound is formed (closing: the tests since the stall).
  solvers::StoppingRule change;
  double change_before = 0.0, change_halving = 0.0;
  std::int32_t closing = 0;
  // A claim of convergence at a test, tried by the conjugate gradients on
  // the equations of the error from the residual the test formed (in adj2;
  // their step into x_at, whose copy of the solutions the test no longer
  // needs, and prev and adjold, which the next iterate sets afresh, as
  // scratch). It stands where their lower bound on the error meets the
  // limit; else the iterations go on from x + d, converged there where
  // the steps bound what is left within the limit. Each check that goes
  // on must find its lower bound halved from the one before, else the
  // iterations no longer come nearer the solutions (status 4, the lower
  // bound the bound they stopped at).
  double refuted_before = 0.0;
  const double* b = p.zrhs.ptr(1);
  const auto relative = [&](double norm) {
    const double xb = solvers::dot(n, x, b);
    return norm == 0.0 ? 0.0 : xb > 0.0 ? norm / std::sqrt(xb) : HUGE_VAL;
  };
  const auto try_claim = [&] {
    using Verdict = solvers::StoppingRule::Verdict;
    const double xb = solvers::dot(n, x, b);
    const double limit = xb > 0.0 ? error_bound_limit() * std::sqrt(xb) : 0.0;
    const solvers::ErrorCheck check =
        solvers::check_error(n, s.adj2, x_at, s.prev, s.adjold, limit, std::max(0, s.maxiter - s.iter));
    const double floor = relative(check.floor);
    if (floor <= error_bound_limit()) {
      s.error_bound = std::max(s.error_bound, floor);
      return Verdict::converged;
    }
    if (refuted_before > 0.0 && floor > 0.5 * refuted_before) {
      s.error_bound = floor;
      return Verdict::stalled;
    }
    refuted_before = floor;
    solvers::axpy(n, 1.0, x_at.ptr(1), x);
    double left = check.solved ? 0.0 : HUGE_VAL;
    if (!check.solved && check.theta > 0.0) {
      mult_zhz(n, solutions.solns, s.adjold, s.adjold);
      double tau = 0.0;
      for (std::int32_t i = 0; i < n; ++i) {
        const double ri = b[i] - s.adjold(i + 1), di = p.zdia(i + 1);
        if (di > 0.0) tau += ri * ri / di;
      }
      left = relative(std::sqrt(tau / check.theta));
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  " Iterate %d: the conjugate gradients on C d = b - C x find the error at least %.4g,",
                  static_cast<int>(s.iter), floor);
    solvers::counter(line);
    std::snprintf(line, sizeof line, "     above its limit, %.4g, in %d steps: the iterations go on from x + d",
                  error_bound_limit(), check.steps);
    solvers::counter(line);
    if (left <= error_bound_limit()) {
      s.error_bound = left;
      return Verdict::converged;
    }
    error.restart();
    return Verdict::go_on;
  };
  PhaseProgress progress("iterative solution", 0.0);
  for (s.iter = 1; s.iter <= s.maxiter; ++s.iter) {
    progress.check(solvers::iterate_state);
    if (s.iter == s.gs_reset1) relax = s.relax1;
    if (s.iter == s.gs_reset2) relax = s.relax2;
    s.adjold.fill(0.0);
    for (std::int32_t irow = 1; irow <= n; ++irow) {
      const double xi = x[irow - 1];
      if (xi == 0.0) continue;
      for (std::int32_t k = p.jfirst(irow); k < p.jfirst(irow + 1); ++k) {
        const std::int32_t c = p.jvcol(k);
        if (s.blklim(c) < irow) s.adjold(c) += p.zhz(k) * xi;
      }
    }
    s.ncall = 0;
    diablox(3, relax);
    if (s.iter % 20 == 0) {
      double dev = 0.0, sol = 0.0;
      for (std::int32_t i = 1; i <= n; ++i) {
        const double d = s.prev(i) - x[i - 1];
        dev += d * d;
        sol += x[i - 1] * x[i - 1];
      }
      s.devsq = dev;
      s.solsq = sol;
      // Over-relaxation with factors below 2 converges for positive
      // (semi-)definite equations: solutions that grow past every number
      // say that the equations are not.
      if (!std::isfinite(dev) || !std::isfinite(sol))
        refuse_indefinite("SOLVIT", "Gauss-Seidel iterates diverge, iterate " + std::to_string(s.iter));
      s.conver = std::sqrt(dev / sol);
      if (s.iter % s.prniter == 0) solvers::counter(base::format_of("(6x,3hGAU,i6,3g16.6)")(s.iter, s.conver, s.devsq, s.solsq));
      change.observe(s.iter, s.conver);
      if (change_before > 0.0 && s.conver < change_before)
        change_halving = 20.0 * std::log(0.5) / std::log(s.conver / change_before);
      change_before = s.conver;
      double measure = 0.0, halving = 0.0;
      const bool met = s.conver < s.c_conver || s.devsq < s.c_conver;
      if (met) {
        closing = 0;
        const double bound = error.at_test(n, relax, measure, halving);
        auto verdict = rule.judge(s.iter, bound, measure, halving);
        // A rate that cannot take the bound to its limit within the
        // iterates left (a combination of the solutions that only a huge
        // variance decides, moving by a factor of 1 - 1e-10 an iterate)
        // holds the iterations where they stand. The rate of the windows
        // is not steady where the falls swing with complex eigenvalues of
        // the iteration (over some 160 iterates on a six-trait fit at
        // reduced rank, beyond the five windows it is taken from): there
        // the largest factor lands just below 1 at times (halving in
        // 12,600 iterates where the fall halved every 100 to 200), and the
        // rule stopped iterations that still converged steadily. The
        // measure's own halvings, the fall of a window halved over the
        // iterates between its last two halvings, give the rate as well,
        // and the faster of the two is the one taken. Even a rate over a lag
        // of 8 windows landed near 1 at a plateau of the falls' beat (halving
        // in 4,100 iterates, which stopped a six-trait fit at 1,700, 456
        // times its limit from the solutions, where the error halved every
        // 150): a rate stops the iterations only where it is that of the
        // longest lag and the measure has halved twice, so that the faster
        // of the two is at hand.
        const double measured = rule.measured_halving(s.iter);
        const double rate = measured > 0.0 && halving > 0.0 ? std::min(halving, measured) : 0.0;
        if (verdict == solvers::StoppingRule::Verdict::go_on && std::isfinite(bound) && rate > 0.0 &&
            error.full_lag() &&
            bound * std::exp2(-static_cast<double>(s.maxiter - s.iter) / rate) > error_bound_limit())
          verdict = solvers::StoppingRule::Verdict::stalled;
        if (verdict == solvers::StoppingRule::Verdict::converged) verdict = try_claim();
        if (solvers::stop_at(verdict)) return;
      } else if (closing > 0 || change.watch(s.iter, change_halving) != solvers::StoppingRule::Verdict::go_on) {
        // The change stopped shrinking above its criterion: only a bound
        // within its limit leaves the change alone short of it. Where the
        // residuals of the tests before were not formed, the iterations go
        // on to the tests that form it (up to four after the last change
        // of the relaxation factor).
        const auto within_window = [&](std::int32_t reset) { return s.iter - 20 < reset && reset <= s.iter; };
        closing = within_window(s.gs_reset1) || within_window(s.gs_reset2) ? 1 : std::max(closing, 1);
        s.error_bound = error.at_test(n, relax, measure, halving);
        if (std::isfinite(s.error_bound) || ++closing > solvers::GaussSeidelBound::fewest_tests) {
          solvers::stop_at(s.error_bound <= error_bound_limit() ? solvers::StoppingRule::Verdict::change_unmet
                                                                : solvers::StoppingRule::Verdict::stalled);
          return;
        }
      } else if (const double away = std::min(s.conver, std::sqrt(s.devsq * s.c_conver)) / s.c_conver;
                 away < solvers::gather_factor ||
                 (change_halving > 0.0 && away * std::exp2(-solvers::gather_iterates / change_halving) < 1.0)) {
        // Near its criterion: the residuals of the tests before the change
        // meets it, so that the bound can be formed over its longest lag
        // when it does.
        error.at_test(n, relax, measure, halving);
      } else {
        error.no_test();
      }
    }
    for (std::int32_t i = 1; i <= n; ++i) s.prev(i) = x[i - 1];
  }
  s.iter = s.maxiter + 1;
}

}  // namespace tarsil
