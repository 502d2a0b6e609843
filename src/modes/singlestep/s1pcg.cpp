// The solver of the single-step equations: conjugate gradients on the
// diagonally scaled equations with the symmetric Gauss-Seidel (SSOR)
// preconditioner in Eisenstat's form, working on the three stores of the
// coefficient matrix (sparse rows, genotyped block, genetic-group block).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "linalg/blas_lapack.h"
#include "modes/singlestep/s1blox.h"
#include "modes/singlestep/s1pcg_parts.h"
#include "modes/singlestep/single_step.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "services/trzroutines.h"
#include "solve/solvers.h"
#include "state/errorlines.h"
#include "state/geneticgroups.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/px_lnklst.h"
#include "state/singlestep.h"
#include "state/solutions.h"
#include "state/solveits.h"
#include "state/times.h"

namespace tarsil {

namespace s1pcg {

// Short stretches of rows in the sweeps (inside a panel, the genetic-group
// block) and the vectors of the iterates: plain loops, not the BLAS, which
// splits a long ddot or daxpy over its threads and so wakes and parks the
// team once per call (at 20,000 genotyped animals a sweep with one BLAS
// call per row was several times slower with four threads than with one).
double dot(std::int32_t n, const double* x, const double* y) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::int32_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += x[i + k] * y[i + k];
  double t = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) t += x[i] * y[i];
  return t;
}
void axpy(std::int32_t n, double a, const double* x, double* y) {
  for (std::int32_t i = 0; i < n; ++i) y[i] += a * x[i];
}

double wall_seconds() {
  const double rate = times.rate > 0 ? times.rate : system_clock_rate();
  return (static_cast<double>(system_clock_count()) - times.tt0(2)) / (rate > 0 ? rate : 1.0);
}

void show(std::string t) {
  while (!t.empty() && t.back() == '\n') t.pop_back();
  errorlines.errl.set(1, t);
  write_errlines(1, 1, false);
}

bool groups() { return geneticgroups.kkgrps > 0 && geneticgroups.ghg.allocated(); }
bool in_group(std::int32_t i) { return groups() && gdense_range(i); }
bool in_geno(std::int32_t i) { return singlestep.kkeqns > 0 && dense_range(i); }

// First equation before the sub-block of genotyped equation i.
std::int32_t sub_offset(std::int32_t i) {
  const SinglestepBlock& s = singlestep;
  return s.kkstart + (s.ieqsub(i) - 1) * s.kkeqnsub;
}

// The stored diagonal of equation i.
double& diagonal(std::int32_t i) {
  if (in_group(i)) return geneticgroups.ghg(i, i);
  if (in_geno(i)) {
    const std::int32_t p = i - sub_offset(i);
    return singlestep.zhz(p, p, singlestep.ieqsub(i));
  }
  return px_lnklst.zdia(i);
}

// The sweeps take the rows of a genotyped sub-block by panels of kPanel
// rows. Within a panel the rows depend on each other and go one by one
// (plain loops over the panel's part of each row); the coupling of the
// panel with the rows before it is one matrix-vector product, which the
// threaded BLAS runs at the speed of the machine's memory. The panels
// start at local rows 1, kPanel + 1, 2 kPanel + 1, ...
std::int32_t panel_start(std::int32_t q) { return (q - 1) / kPanel * kPanel + 1; }
std::int32_t panel_rows(std::int32_t q0, std::int32_t qmax) { return std::min(kPanel, qmax - q0 + 1); }

// Rows after local row qmax (beyond the equations swept) are left out.
// Forward sweep: w(1..len) = U(1..q0-1, q0..q0+len-1)' x, x the finished
// solutions of the sub-block's rows before the panel.
void panel_before(std::int32_t sb, std::int32_t q0, std::int32_t qmax, const double* x, double* w) {
  const int m = q0 - 1, len = panel_rows(q0, qmax), lda = singlestep.kkeqnsub, one = 1;
  if (m < 1) {
    std::fill(w, w + len, 0.0);
    return;
  }
  const double alpha = 1.0, beta = 0.0;
  dgemv_("T", &m, &len, &alpha, &singlestep.zhz(1, q0, sb), &lda, x, &one, &beta, w, &one, 1);
}

// Backward sweep: y(1..q0-1) -= U(1..q0-1, q0..q0+len-1) x, x the finished
// values of the panel's rows.
void panel_after(std::int32_t sb, std::int32_t q0, std::int32_t qmax, const double* x, double* y) {
  const int m = q0 - 1, len = panel_rows(q0, qmax), lda = singlestep.kkeqnsub, one = 1;
  if (m < 1) return;
  const double alpha = -1.0, beta = 1.0;
  dgemv_("N", &m, &len, &alpha, &singlestep.zhz(1, q0, sb), &lda, x, &one, &beta, y, &one, 1);
}

void refuse_nan_diagonal(std::int32_t i, double d) {
  if (!std::isnan(d)) return;
  errorlines.errl.put(1, "\"S1STEP\": the diagonal of equation " + std::to_string(i) + " is not a number");
  errorlines.errl.put(2, " ... check the data, the weights and the covariance matrices for that equation's effect");
  write_errlines(1, 2, true);
}

bool no_step_left(SolveitsBlock& s, double curv, double tau1) {
  if (curv != 0.0 && std::isfinite(curv)) return false;
  s.converged = tau1 == 0.0;
  if (s.converged) s.devsq = 0.0;
  return true;
}

bool step(SolveitsBlock& s, std::int32_t n, double alpha, const double* d, double* x) {
  axpy(n, alpha, d, x);
  s.devsq = dot(n, d, d);
  s.solsq = dot(n, x, x);
  s.conver = s.solsq > 0.0 ? alpha * std::sqrt(s.devsq / s.solsq) : 0.0;
  return (s.solsq > 0.0 && std::abs(s.conver) < s.c_conver) || s.devsq < s.d_conver;
}

void show_iterate(const SolveitsBlock& s, double alpha) {
  if (s.prniter > 0 && s.iter % s.prniter == 0) {
    trztimes(3, nullptr, 1, "x");
    show(base::format_of("(3x,3hPCG,i6,4g16.6,2x,8hsys-time,f18.1)")(s.iter, alpha, s.conver, s.devsq, s.solsq,
                                                                     wall_seconds()));
  }
}

}  // namespace s1pcg

void multw_h5srt(std::int32_t n, bool backward, const base::Vec<double>& vec1, base::Vec<double>& vec2) {
  using s1pcg::in_geno;
  using s1pcg::in_group;
  if (n < 1) return;
  PxLnklstBlock& p = px_lnklst;
  SinglestepBlock& s = singlestep;
  GeneticgroupsBlock& g = geneticgroups;
  if (!backward) {
    double before[s1pcg::kPanel];
    for (std::int32_t i = 1; i <= n; ++i) {
      double t = vec1(i);
      for (std::int32_t k = p.jfirst(i); k < p.jfirst(i + 1); ++k) t -= p.zhz(k) * vec2(p.jvcol(k));
      if (in_group(i)) {
        if (i > g.kghg1) t -= s1pcg::dot(i - g.kghg1, &g.ghg(g.kghg1, i), &vec2(g.kghg1));
      } else if (in_geno(i)) {
        const std::int32_t kk = s1pcg::sub_offset(i), q = i - kk, sb = s.ieqsub(i);
        const std::int32_t q0 = s1pcg::panel_start(q);
        if (q == q0) s1pcg::panel_before(sb, q0, std::min(s.kkeqnsub, n - kk), &vec2(kk + 1), before);
        t -= before[q - q0];
        if (q > q0) t -= s1pcg::dot(q - q0, &s.zhz(q0, q, sb), &vec2(kk + q0));
      }
      vec2(i) = t;
    }
    return;
  }
  for (std::int32_t i = 1; i <= n; ++i) vec2(i) = vec1(i);
  for (std::int32_t i = n; i >= 1; --i) {
    const double t = vec2(i);
    for (std::int32_t k = p.jfirst(i); k < p.jfirst(i + 1); ++k) vec2(p.jvcol(k)) -= p.zhz(k) * t;
    if (in_group(i)) {
      if (i > g.kghg1) s1pcg::axpy(i - g.kghg1, -t, &g.ghg(g.kghg1, i), &vec2(g.kghg1));
    } else if (in_geno(i)) {
      const std::int32_t kk = s1pcg::sub_offset(i), q = i - kk, sb = s.ieqsub(i);
      const std::int32_t q0 = s1pcg::panel_start(q);
      if (q > q0) s1pcg::axpy(q - q0, -t, &s.zhz(q0, q, sb), &vec2(kk + q0));
      if (q == q0) s1pcg::panel_after(sb, q0, std::min(s.kkeqnsub, n - kk), &vec2(kk + q0), &vec2(kk + 1));
    }
  }
}

void s1pcg_ssor(std::int32_t n) {
  using s1pcg::dot;
  PxLnklstBlock& p = px_lnklst;
  SinglestepBlock& ss = singlestep;
  GeneticgroupsBlock& g = geneticgroups;
  SolveitsBlock& s = solveits;
  s.converged = false;
  s.stalled = SolveitsBlock::Shortfall::none;
  s.iter = 0;
  // Scale factors 1/sqrt(d); a diagonal at or below eigzer drops its
  // equation (factor 0, solution 0), counted and reported; NaN stops.
  std::int64_t small = 0;
  std::int32_t first_small = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double d = s1pcg::diagonal(i);
    s1pcg::refuse_nan_diagonal(i, d);
    if (d > numbers.eigzer) {
      s.diainv(i) = 1.0 / std::sqrt(d);
    } else {
      s.diainv(i) = 0.0;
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
  if (ss.kkeqns > 0)
    for (std::int32_t sb = 1; sb <= ss.ndensub; ++sb) {
      const std::int32_t kk = ss.kkstart + (sb - 1) * ss.kkeqnsub;
      for (std::int32_t c = 1; c <= ss.kkeqnsub; ++c)
        for (std::int32_t r = 1; r <= c; ++r) ss.zhz(r, c, sb) *= s.diainv(kk + r) * s.diainv(kk + c);
    }
  if (s1pcg::groups())
    for (std::int32_t c = g.kghg1; c <= g.kghg2; ++c)
      for (std::int32_t r = g.kghg1; r <= c; ++r) g.ghg(r, c) *= s.diainv(r) * s.diainv(c);
  for (std::int32_t i = 1; i <= n; ++i)
    if (s.diainv(i) > 0.0) s1pcg::diagonal(i) = 1.0;

  bool zero = true;
  for (std::int32_t i = 1; i <= n && zero; ++i) zero = p.zrhs(i) == 0.0;
  if (zero) {
    // Zero right-hand side: the solution is zero.
    s.converged = true;
    s.devsq = s.solsq = s.conver = 0.0;
    return;
  }

  base::Vec<double> dvec{"DVEC"}, yvec{"YVEC"}, zvec{"ZVEC"}, rvec{"RVEC"}, tvec{"TVEC"};
  for (base::Vec<double>* v : {&dvec, &yvec, &zvec, &rvec, &tvec})
    reported_alloc(v->name(), {n}, [&] { v->assign(1, n, 0.0); });
  double* dv = dvec.ptr(1);
  double* yv = yvec.ptr(1);
  double* zv = zvec.ptr(1);
  double* tv = tvec.ptr(1);
  double* x = solutions.solns.ptr(1);

  for (std::int32_t i = 1; i <= n; ++i) rvec(i) = -p.zrhs(i);
  multw_h5srt(n, false, rvec, yvec);
  double tau1 = dot(n, yv, yv);
  for (std::int32_t i = 0; i < n; ++i) zv[i] = -yv[i];
  multw_h5srt(n, true, zvec, dvec);
  trztimes(3, nullptr, 1, "x");
  s1pcg::show(base::list_line("S1STEP: start PCG iterations at -  cpu", std::llround(processor_seconds()), " system",
                              std::llround(s1pcg::wall_seconds()), " trz", std::llround(times.wtim)));

  const std::int32_t maxiter = s.maxiter;
  // The stop of every solver: the change, then the bound on the error
  // (solve/solvers.h).
  using Verdict = solvers::CgStoppingRule::Verdict;
  solvers::CgStoppingRule rule;
  double beta = 0.0;
  // A verdict that would end the iterations, judged again on the true
  // residual of the scaled equations (unless the rule finds that its drift
  // cannot matter; their diagonals 1 in the three stores),
  // y = (I + L)^-1 (C x - b) in the preconditioned form: true
  // where they end; where they go on, the recurrence begins again from it
  // (solve/solvers.cpp, s0pcg_ssor).
  auto settle = [&](Verdict carried) {
    if (!rule.needs_true_residual(s.iter, carried)) return solvers::stop_at(carried), true;
    const double xb = dot(n, x, p.zrhs.ptr(1));
    s1mult_zhz(n, solutions.solns, tvec, rvec);
    s1pcg::axpy(n, -1.0, p.zrhs.ptr(1), tv);
    multw_h5srt(n, false, tvec, yvec);
    const double tau = dot(n, yv, yv);
    const Verdict verdict = rule.confirm(s.iter, carried, tau, xb);
    if (verdict != Verdict::restart) return solvers::stop_at(verdict), true;
    tau1 = tau;
    beta = 0.0;
    for (std::int32_t i = 0; i < n; ++i) zv[i] = -yv[i];
    multw_h5srt(n, true, zvec, dvec);
    return false;
  };
  for (s.iter = 1; s.iter <= maxiter; ++s.iter) {
    for (std::int32_t i = 0; i < n; ++i) tv[i] = 2.0 * zv[i] - dv[i];
    const double curv = dot(n, dv, tv);
    refuse_negative_product("S1STEP", "curvature", s.iter, curv, n, dv, tv);
    if (s1pcg::no_step_left(s, curv, tau1)) {
      // Solved where the residual carried is zero.
      if (!std::exchange(s.converged, false) || settle(Verdict::converged)) break;
      continue;
    }
    const double alpha = tau1 / curv;
    const bool met = s1pcg::step(s, n, alpha, dv, x);
    rule.step(s.iter, alpha, beta, tau1);
    s1pcg::show_iterate(s, alpha);
    const Verdict verdict = met ? rule.judge(s.iter, tau1, dot(n, x, p.zrhs.ptr(1))) : rule.watch(s.iter);
    if (verdict != Verdict::go_on) {
      if (settle(verdict)) break;
      continue;
    }
    s1pcg::axpy(n, -1.0, zv, tv);
    multw_h5srt(n, false, tvec, rvec);
    for (std::int32_t i = 1; i <= n; ++i) tvec(i) = dvec(i) + rvec(i);
    s1pcg::axpy(n, alpha, tv, yv);
    const double tau2 = dot(n, yv, yv);
    beta = tau2 / tau1;
    tau1 = tau2;
    for (std::int32_t i = 0; i < n; ++i) zv[i] = beta * zv[i] - yv[i];
    multw_h5srt(n, true, zvec, dvec);
  }
  if (s.iter > maxiter) s.iter = maxiter;
#pragma omp parallel for schedule(static)
  for (std::int32_t i = 1; i <= n; ++i) solutions.solns(i) *= s.diainv(i);
}

void s1step_pcg(std::int32_t n) {
  SinglestepBlock& ss = singlestep;
  SolveitsBlock& s = solveits;
  const std::string how = ss.how_precond;
  std::cout << " Preconditioner of the conjugate gradients: " << preconditioner_named(how) << "\n";
  std::cout << base::list_line("Maximum no. of iterates                    =", s.maxiter)
            << base::list_line("Convergence criterion: SS deviations       =", s.d_conver)
            << base::list_line("Convergence criterion: SS dev.s/SS sol.s   =", s.c_conver);
  reported_alloc("SOLNS", {n}, [&] { solutions.solns.assign(0, std::max(n, 1), 0.0); });
  reported_alloc("DIAINV", {n}, [&] { s.diainv.assign(1, std::max(n, 1), 0.0); });
  const double t0 = s1pcg::wall_seconds();
  if (base::same_text(ss.how_precond, "imprssor"))
    s1pcg_ssor(n);
  else
    s1pcg_blox(n);
  trztimes(3, nullptr, 1, "x");
  std::cout << base::format_of("(/a,t40,1h=,g22.10)")("Final SS(solutions)", s.solsq)
            << base::format_of("(a,t40,1h=,g22.10)")("Final SS(deviations)", s.devsq);
  if (s.solsq > 0.0)
    std::cout << base::format_of("(a,t40,1h=,g22.10)")("Final SS(dev)/SS(sol)", s.devsq / s.solsq);
  else
    std::cout << " Final SS(dev)/SS(sol)   (all solutions zero)\n";
  const double t1 = s1pcg::wall_seconds();
  auto strip = [](std::string t) {
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  };
  errorlines.errl.set(1, strip(base::list_line("S1STEP: end PCG iterations at - cpu   ",
                                               std::llround(processor_seconds()), " system", std::llround(t1))));
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "        wall seconds of the iterations  %.2f", t1 - t0);
  errorlines.errl.set(2, seconds);
  errorlines.errl.set(3, strip(base::list_line("        no. of iterates carried out   ", s.iter)));
  write_errlines(1, 3, false);
  if (s.stalled != SolveitsBlock::Shortfall::none) {
    // The iterations stopped short of their rule (solve/solvers.h).
    solvers::say_stalled();
    maximise.unconverged = true;
  } else if (!s.converged) {
    // An iterate limit is not a result: say so, and end the run as
    // unconverged once the solutions reached are written.
    errorlines.errl.put(1, " *** Iterative solution did NOT converge within " + std::to_string(s.maxiter) + " iterates");
    errorlines.errl.put(2, "     the solutions written are those of the last iterate");
    write_errlines(1, 2, false);
    maximise.unconverged = true;
  } else {
    errorlines.errl.put(1, " Iterative solution converged after " + std::to_string(s.iter) + " iterates");
    write_errlines(1, 1, false);
  }
  try {
    solutions.solsave.assign(0, std::max(n, 1), 0.0);
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("all solsave");
  }
  for (std::int32_t i = 1; i <= n; ++i) solutions.solsave(i) = solutions.solns(i);
  solutions.solserrors = false;
  write_fixsolns();
  write_randsolns();
}

}  // namespace tarsil
