// The iterative-solution mode: covariance inverses, the two-pass build of
// the equations in row lists, the solve and the solution files.
#include "modes/solvit/solvit_mme.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/mmmrows.h"
#include "equations/numbering/dpositions.h"
#include "equations/ordering/gin_posdef.h"
#include "equations/recoding/recodedata.h"
#include "estimation/likelihood/setup4like.h"
#include "linalg/linkedlist.h"
#include "output/write_estimates.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "relationships/ginverse.h"
#include "services/progress.h"
#include "services/trzroutines.h"
#include "solve/diablox.h"
#include "solve/llbuild.h"
#include "solve/mme_files.h"
#include "solve/solvers.h"
#include "solve/solvit_setup.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/linked_list.h"
#include "state/maximise.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/px_lnklst.h"
#include "state/singlestep.h"
#include "state/socialeffects.h"
#include "state/solutions.h"
#include "state/solveits.h"
#include "state/sparse.h"
#include "state/times.h"

namespace tarsil {

namespace solvit {

std::string strip(std::string t) {
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// Label and number in the message buffer (free format).
void put_line(std::int32_t i, const std::string& label, double v) {
  std::string t = base::list_line(label, v);
  if (!t.empty() && t.back() == '\n') t.pop_back();
  errorlines.errl.set(i, t);
}
void put_line(std::int32_t i, const std::string& label, std::int64_t v) {
  std::string t = base::list_line(label, v);
  if (!t.empty() && t.back() == '\n') t.pop_back();
  errorlines.errl.set(i, t);
}

// Refuses what the mode cannot do.
void refuse_unsupported() {
  if (options.nrm_incore || options.dat_incore || options.gin_incore) {
    errorlines.errl.put(1, "\"SOLVIT\": in-core storage options not available");
    write_errlines(1, 1, true);
  }
  for (std::int32_t iq = 1; iq <= numbers.nq; ++iq)
    if (model.mean.allocated() && model.mean(iq)) {
      // The mean is a fixed effect of one level: one in its place gives
      // the same equations, and the iterative solution takes it.
      const auto at = model.given_at.find(mean_place_key(iq));
      errorlines.errl.put(1, "no means option for iterative solutions");
      errorlines.errl.put(2, "... the overall mean of trait " + std::to_string(iq) + " (\"" +
                                 std::string(base::trim_right(model.trait(iq))) + "\"" +
                                 (at != model.given_at.end() ? ", " + at->second : std::string()) +
                                 ") is not fitted by the iterative solution");
      errorlines.errl.put(3, "... give a fixed effect of one level in its place, which solves to the same solutions:");
      errorlines.errl.put(4, "    a data column with the same code (1) in every record, and a FIX line on it instead of MEAN");
      write_errlines(1, 4, false);
      trz_notyet();
    }
  if (options.aomran) {
    errorlines.errl.put(1, "\"SOLVIT\": outlier statistics of random effects (SPECIAL AOM-RAN) need the factorised");
    errorlines.errl.put(2, "    coefficient matrix, which the iterative solution never forms: remove AOM-RAN");
    write_errlines(1, 2, true);
  }
  // The recoding of --ampair lays each record's random effects at its own
  // individual's equations: a social effect acts at those of the record's
  // group mates (recodedata's rec_standard), which it would leave out.
  if (options.ampaired && options.socialint) {
    const std::string social(base::trim_right(socialeffects.social_effect));
    errorlines.errl.put(1, "\"SOLVIT\": run option --ampair solves each record's random effects at its own individual's equations,");
    errorlines.errl.put(2, "    and the social effect \"" + social + "\" (SPECIAL SOCIAL" +
                               (socialeffects.mxsg_place.empty() ? std::string() : ", " + socialeffects.mxsg_place) +
                               ") acts at those of");
    errorlines.errl.put(3, "    the group mates of each record: solve with --solvit (or --solvita, --solvitgs) instead");
    write_errlines(1, 3, true);
  }
  if (options.sweetfa) {
    const std::int32_t pairs = numbers.isweet, krand = numbers.krand;
    bool bad = 2 * pairs > krand;
    std::int32_t which = 0;
    for (std::int32_t k = 2 * pairs + 1; k <= krand && !bad; ++k) {
      const std::string kov = (model.kovrnd(k) + "   ").substr(0, 3);
      if (kov != "IDE" && kov != "PEQ") {
        bad = true;
        which = k;
      }
    }
    if (bad) {
      errorlines.errl.put(1, "\"SOLVIT\": factor-analytic pairs (--sweet" + std::to_string(pairs) + ") need " +
                                 std::to_string(2 * pairs) + " random effects and all others \"IDE\"");
      if (which > 0)
        errorlines.errl.put(2, "    random effect " + std::to_string(which) + " (\"" +
                                   std::string(base::trim_right(model.krandom(which))) + "\") has option \"" +
                                   model.kovrnd(which) + "\": it would get no block of the preconditioner");
      else
        errorlines.errl.put(2, "    the model has " + std::to_string(krand) + " random effects");
      write_errlines(1, 2, true);
    }
  }
}

// The relationship inverse of a single-step effect (A-inverse with the
// genotyped animals' additions of H22grm.bin) is set up for the factorised
// equations only; written once as a user-supplied inverse it is one the
// iterative solution takes.
void refuse_single_step_effect() {
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (base::trim_right(model.kovrnd(k)) != "HIN") continue;
    const std::string name(base::trim_right(model.krandom(k)));
    errorlines.errl.put(1, "\"SOLVIT\": random effect " + std::to_string(k) + " \"" + name +
                               "\" has the covariance option \"HIN\", which the iterative solution does not take");
    errorlines.errl.put(2, "  solve with --blup instead (the equations factorised, H-inverse from \"H22grm.bin\"), or");
    errorlines.errl.put(3, "  write H-inverse once with --hinv and fit the effect with \"GIN\": the files \"" + name +
                               ".gin\" and \"" + name + ".codes\"");
    write_errlines(1, 3, true);
  }
}

// The right-hand sides and the covariable block of the passes.
void allocate_accumulators(std::int32_t n) {
  reported_alloc("XRHS", {n}, [&] { sparse.xrhs.assign(1, std::max(n, 1), 0.0); });
  const std::int32_t lim1 = std::max(numbers.lim1, 0);
  reported_alloc("XhX", {lim1, lim1}, [&] {
    sparse.xhx.allocate(1, std::max(lim1, 1), 1, std::max(lim1, 1));
    sparse.xhx.fill(0.0);
  });
}

void write_maxnonzeros(std::int32_t count) {
  const std::string name = filenames.mzhzfile;
  base::TextOutFile out(name);  // under a temporary name, put in place whole
  out << base::list_line(count);
  out.commit();
}

double system_seconds() {
  const double rate = times.rate > 0 ? times.rate : system_clock_rate();
  return (static_cast<double>(system_clock_count()) - times.tt0(2)) / (rate > 0 ? rate : 1.0);
}

std::string clock_line(const std::string& label, double t, double since) {
  std::string s = base::format_of("(a,2x,a,3f18.1)")(label, "sys-time", t, since, since / 60.0);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace solvit

void solvit_precheck() { solvit::refuse_single_step_effect(); }

void solvit_mme() {
  using solvit::put_line;
  PxLnklstBlock& p = px_lnklst;
  SolveitsBlock& s = solveits;
  const std::int32_t n = mmequations.neqns;

  solvit::refuse_unsupported();
  setup_solvit();
  if (solveits.gauss)
    refuse_fixed_levels_beside_row_at_zero("SOLVIT", "Gauss-Seidel iteration (--solvitgs) does",
                                           "solve with --solvit (preconditioned by symmetric successive over-relaxation) or with --blup");
  else if (base::same_text(singlestep.how_precond, "diagonals"))
    refuse_fixed_levels_beside_row_at_zero("SOLVIT", "the conjugate gradients preconditioned by the diagonals (--solvita) do",
                                           "solve with --solvit (preconditioned by symmetric successive over-relaxation) or with --blup");
  alloc_qhq(numbers.maxnr);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  set_mzhz(p.mzhz);
  solvit::allocate_accumulators(n);
  reported_alloc("ZDIA", {n}, [&] { p.zdia.assign(1, std::max(n, 1), 0.0); });

  // The build, both passes, shows how far it has come.
  auto progress = std::make_unique<PhaseProgress>("build of the equations", 2 * build_units());

  // Placing pass: the positions are gathered (the capacity from
  // MaxNonZeros only sizes the first reservation, so a stale or too small
  // file costs a reallocation, never the run), then compressed into rows.
  p.nrczhz = 0;
  ll_pattern.clear(static_cast<std::size_t>(std::max(p.mzhz, 0)));
  linked_list.lnktxt = "build1";
  build_llmme(false, true);
  const std::int32_t capacity = p.mzhz;
  ll_pattern.to_rows(n);
  if (p.nrczhz > capacity)
    std::cout << base::list_line("Row lists grown: capacity", capacity, "too small for", p.nrczhz, "elements");
  p.mzhz = p.nrczhz;
  linked_list.lmx1st = n;
  linked_list.lmxcol = p.mzhz;
  solvit::write_maxnonzeros(p.nrczhz);
  put_line(1, "Total no. of equations in MME                    =", std::int64_t{n});
  put_line(2, "No. of non-zero off-diagonal elements (triangle) =", std::int64_t{p.nrczhz});
  write_errlines(1, 2, false);

  // Census of the equations without off-diagonal elements and right-hand side.
  {
    base::Vec<std::int32_t> noff(1, std::max(n, 1), "noff");
    noff.fill(0);
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t k = p.jfirst(i); k < p.jfirst(i + 1); ++k) {
        ++noff(p.jvcol(k));
        ++noff(i);
      }
    std::int64_t used = 0;
    for (std::int32_t i = 1; i <= n; ++i)
      if (noff(i) >= 1 || sparse.xrhs(i) != 0.0 || std::isnan(sparse.xrhs(i))) ++used;
    std::cout << base::list_line("No. of equations without off-diagonal elements and with a zero right-hand side =",
                                 std::int64_t{n} - used);
  }

  reported_alloc("ZHZ", {p.mzhz}, [&] { p.zhz.assign(1, std::max(p.mzhz, 1), 0.0); });

  // Value pass.
  p.zdia.fill(0.0);
  sparse.xhx.fill(0.0);
  sparse.xrhs.fill(0.0);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  linked_list.lnktxt = "build2";
  build_llmme(true, true);
  deall_recdata(52, 53);
  progress.reset();
  reported_alloc("ZRHS", {n}, [&] { p.zrhs.assign(1, std::max(n, 1), 0.0); });
  for (std::int32_t i = 1; i <= n; ++i) p.zrhs(i) = sparse.xrhs(i);
  sparse.xhx.deallocate();
  sparse.xrhs.deallocate();
  deall_qhq();

  // Equations set to zero: their rows, columns, diagonals and right-hand
  // sides cleared (the columns found by a search of each row).
  std::int64_t zeroed = 0;
  if (mmequations.nzero > 0) {
    base::Vec<char> gone(1, std::max(n, 1), "zeroed");
    gone.fill(0);
    for (std::int32_t i = 1; i <= mmequations.nzero; ++i) {
      const std::int32_t e = mmequations.ieqzero(i);
      const std::int32_t r = e >= 1 && e <= n ? orders.ieqnew(e) : 0;
      if (r >= 1) gone(r) = 1;
    }
    for (std::int32_t r = 1; r <= n; ++r) {
      if (gone(r)) {
        p.zdia(r) = 0.0;
        p.zrhs(r) = 0.0;
      }
      for (std::int32_t k = p.jfirst(r); k < p.jfirst(r + 1); ++k)
        if (gone(r) || gone(p.jvcol(k))) p.zhz(k) = 0.0;
    }
  }
  for (std::int32_t k = 1; k < p.jfirst(n + 1); ++k)
    if (p.zhz(k) == 0.0) ++zeroed;
  if (zeroed > 0) std::cout << base::list_line("No. of zero elements of the equations             =", zeroed);

  if (options.writemme) write_mme_c(n);

  // Solver vectors and the diagonal blocks.
  reported_alloc("DIAINV", {n}, [&] { s.diainv.assign(1, std::max(n, 1), 0.0); });
  if (s.gauss) reported_alloc("BLKLIM", {n}, [&] { s.blklim.assign(1, std::max(n, 1), 0); });
  reported_alloc("SOLNS", {n}, [&] { solutions.solns.assign(0, std::max(n, 1), 0.0); });
  reported_alloc("ADJOLD", {n}, [&] { s.adjold.assign(1, std::max(n, 1), 0.0); });
  reported_alloc("ADJ2", {n}, [&] { s.adj2.assign(1, std::max(n, 1), 0.0); });
  reported_alloc("PREV", {n}, [&] { s.prev.assign(1, std::max(n, 1), 0.0); });
  reported_alloc("DIAOPT", {n}, [&] { s.diaopt.assign(1, std::max(n, 1), 0); });
  const std::int32_t mf2 = 2 * std::max(numbers.mfit, 1);
  s.mm.assign(1, std::max(numbers.krand, 1), 0);
  s.mmm.assign(0, mf2, 0);
  s.nnn.assign(1, mf2, 0);
  for (std::int32_t i = 1; i <= mf2; ++i) s.nnn(i) = i * (i + 1) / 2;
  s.ncall = 0;
  const bool blocks_needed = s.gauss || !base::same_text(singlestep.how_precond, "imprssor");
  if (blocks_needed) {
    diablox(1, 0.0);
    const SolveBlockCensus& c = solve_block_census;
    // The note --solvit and the single-step solvers write: the equations
    // the preconditioner of the conjugate gradients (or the blocks of
    // Gauss-Seidel) leaves at 0.
    if (c.zero_diag > 0) say_zero_diagonals(c.zero_diag, c.first_zero_diag, !s.gauss);
    if (c.singular > 0 || c.indefinite > 0)
      std::cout << base::list_line("No. of diagonal blocks singular =", c.singular, " not positive definite =",
                                   c.indefinite);
    // A diagonal block of positive (semi-)definite equations is never
    // indefinite: the iterates would not converge to their solutions.
    if (c.indefinite > 0) {
      errorlines.errl.put(1, "\"SOLVIT\": the mixed model equations are not positive definite (" +
                                 std::to_string(c.indefinite) + " diagonal blocks are indefinite)");
      errorlines.errl.put(2, " ... check that the relationship inverses (a G- or H-inverse given) and the covariance"
                             " matrices are positive definite");
      std::int32_t n = 2;
      for (const std::string& line : user_inverses_not_positive_definite()) errorlines.errl.put(++n, line.substr(1));
      write_errlines(1, n, true);
    }
  }
  trztimes(1, nullptr, 16, "Start iterations");
  trztimes(3, nullptr, 1, "x");

  // The clock and counter lines of the solver (its internal names, the
  // times of its calls) are for the record: the log, and the screen of a
  // verbose run; the sums of squares it ends with are shown.
  const auto counter_lines = [](std::int32_t last) { write_errlines(options.verbose ? 1 : -1, last, false); };
  const double t0 = solvit::system_seconds();
  errorlines.errl.set(1, solvit::clock_line("call solver", t0, 0.0));
  counter_lines(1);

  if (s.gauss) {
    gausseidel(n);
    put_line(1, "No. of Gauss-Seidel iterations =", std::int64_t{s.iter});
  } else if (singlestep.how_precond == "imprssor " || base::same_text(singlestep.how_precond, "imprssor")) {
    log_note(" Using NEW preconditioning scheme ");
    s0pcg_ssor(n);
  } else {
    precongrad(n);
  }
  if (!s.gauss)
    errorlines.errl.put(1, " No. of PCG iterations " + std::to_string(s.iter) + " (preconditioner: " +
                               preconditioner_named(singlestep.how_precond) + ")");
  counter_lines(1);
  put_line(1, "Final SS(solutions)", s.solsq);
  put_line(2, "Final SS(deviations)", s.devsq);
  if (s.solsq > 0.0)
    put_line(3, "Final SS(dev)/SS(sol)", s.devsq / s.solsq);
  else
    errorlines.errl.set(3, " Final SS(dev)/SS(sol)   (all solutions zero)");
  write_errlines(1, 3, false);
  trztimes(3, nullptr, 1, "x");
  const double t1 = solvit::system_seconds();
  errorlines.errl.set(1, solvit::clock_line("end solver", t1, t1 - t0));
  counter_lines(1);
  if (s.stalled != SolveitsBlock::Shortfall::none) {
    // The iterations stopped short of their rule before their limit
    // (solvers.h).
    solvers::say_stalled();
    maximise.unconverged = true;
  } else if (!s.converged) {
    // An iterate limit is not a result: say so, and end the run as
    // unconverged once the solutions reached are written.
    errorlines.errl.put(1, " *** Iterative solution did NOT converge within " + std::to_string(s.maxiter) + " iterates");
    errorlines.errl.set(2, solvit::strip(base::list_line("     last criteria: change", s.conver, " SS(deviations)", s.devsq,
                                           " limits", s.c_conver, s.d_conver)));
    errorlines.errl.put(3, "     the solutions written are those of the last iterate");
    write_errlines(1, 3, false);
    maximise.unconverged = true;
  } else {
    errorlines.errl.put(1, " Iterative solution converged after " + std::to_string(s.iter) + " iterates");
    write_errlines(1, 1, false);
  }

  // With the equations written out the run ends here: the equation file
  // holds the solutions.
  if (options.writemme) {
    write_mme_eq(n, false);
    report_solution_files(true, false);
    tarsildone();
  }

  p.zdia.deallocate();
  p.zrhs.deallocate();
  s.adjold.deallocate();
  s.adj2.deallocate();
  s.prev.deallocate();
  p.zhz.deallocate();
  solutions.solsave.assign(0, std::max(n, 1), 0.0);
  for (std::int32_t i = 1; i <= n; ++i) solutions.solsave(i) = solutions.solns(i);
  solutions.solserrors = false;
  write_fixsolns();
  if (options.sweetfa)
    write_randsweet();
  else
    write_randsolns();
  report_solution_files(false);
  tarsildone();
}

}  // namespace tarsil
