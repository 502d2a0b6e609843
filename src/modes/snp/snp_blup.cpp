// The SNP-BLUP run: the covariance inverses of the run, the road by the
// records and markers, the equations of the markers in a triangle by tiles
// or those of the records, and the solution files (modes/snp/snp_blup.h).
#include "modes/snp/snp_blup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/memory.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/pivot_limit.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/mmmrows.h"
#include "equations/dense/dense_equations.h"
#include "estimation/invalid_start_report.h"
#include "estimation/likelihood/factorise.h"
#include "input/parfile/marker_memory.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "linalg/tile_triangle.h"
#include "modes/denseblup.h"
#include "modes/snp/snp_blup_internal.h"
#include "output/write_estimates.h"
#include "output/write_fixsolns.h"
#include "output/write_randsolns.h"
#include "services/trzroutines.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/likelihoods.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/phimat.h"
#include "state/residualvars.h"
#include "state/singlestep.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

namespace snpblup {

namespace {

std::string name_of(std::int32_t irand) { return std::string(base::trim_right(model.krandom(irand))); }

// Why the run goes on by the dense BLUP of the full store; empty where this
// mode takes it.
std::string full_store_reason() {
  const std::int32_t mark = singlestep.krndmark;
  if (mark < 1 || mark > numbers.krand) return "no marker effect";
  if (model.anal_type != 3 && model.anal_type != 4) return "an analysis that is not a random regression";
  if (!model.diagonal(mark)) return "the covariance matrix of the markers is not diagonal (DIA)";
  if (!base::same_text((model.kovrnd(mark) + "   ").substr(0, 3), "IDE"))
    return "the marker effect has the covariance option " + std::string(base::trim_right(model.kovrnd(mark)));
  if (options.principal) return "a reduced-rank (PC) fit";
  if (options.writemme) return "the equations written out (--mmeout or --blupm)";
  if (options.aomran) return "the outlier statistics of the random effects (AOM-RAN)";
  if (geneticgroups.gengroups) return "explicit genetic groups";
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (base::same_text((model.kovrnd(k) + "   ").substr(0, 3), "PEQ")) continue;
    const std::string& form = estimates.para_form(k);
    if (!base::same_text(form, "Original") && !base::same_text(form, "Variance"))
      return "the covariance matrix of \"" + name_of(k) + "\" held in a reduced-rank or canonical form";
  }
  return {};
}

[[noreturn]] void invalid_matrix(std::int32_t irand) {
  errorlines.errl.put(1, "Invalid random covariance matrix for BLUP");
  errorlines.errl.put(2, "... check VCV matrix for RE no. " + std::to_string(irand));
  write_errlines(1, 2, true);
  throw ProgrammedStop("snpb: matrix");  // not reached: write_errlines stops the run
}

// Whether x, a variance of matrix irand (or its root), is a marker's
// variance of 0, which the run takes as written.
bool marker_at_zero(std::int32_t irand, double x) { return irand == singlestep.krndmark && x == 0.0; }

// The first parameter of matrix irand (its residual step 1), 0 for none.
std::int32_t first_parameter(std::int32_t irand) {
  for (std::int32_t p = 1; p <= estimates.nparm; ++p)
    if (estimates.iparnos(1, p) == irand && estimates.iparnos(4, p) == 1) return p;
  return 0;
}

// The variances of the diagonal matrix irand, in standard units, from the
// parameters as parvec2covs reads them (the factor's diagonal squared, or
// the variances themselves); a variance that is not above 0 is refused,
// save a marker's of 0, which stands as 0 (its effect is 0).
std::vector<double> diagonal_variances(std::int32_t irand) {
  const std::int32_t q = model.kkfit(irand);
  std::vector<double> v(static_cast<std::size_t>(q), 0.0);
  const bool factor = base::same_text(estimates.para_form(irand), "Variance");
  for (std::int32_t p = 1; p <= estimates.nparm; ++p) {
    if (estimates.iparnos(1, p) != irand) continue;
    const std::int32_t i = estimates.iparnos(2, p);
    if (i < 1 || i > q) continue;
    double x = estimates.parvec(p);
    if (factor) {
      if (estimates.parlogs(p)) {
        x = std::exp(x);
      } else if (!(marker_at_zero(irand, x))) {
        const double floor = std::sqrt(given_pivot_floor(irand, i));
        if (std::abs(x) < floor) x = floor;
      }
      x *= x;
    }
    v[static_cast<std::size_t>(i - 1)] = x;
  }
  if (common_variance(irand)) std::fill(v.begin(), v.end(), v.front());
  for (const double x : v)
    if (!marker_at_zero(irand, x) && (!(x > 0.0) || !std::isfinite(x) || !std::isfinite(1.0 / x))) invalid_matrix(irand);
  return v;
}

Markers marker_equations() {
  const std::int32_t mark = singlestep.krndmark, q = model.krfit(mark);
  const std::vector<double> v = diagonal_variances(mark);
  Markers m;
  m.neq = numbers.nsrow;
  const std::int32_t start = mudmap.rn_start(mark);
  for (std::int32_t l = 1; l <= levels.rn_nlev(mark, 1); ++l)
    for (std::int32_t k = 1; k <= q; ++k) {
      const std::int32_t e = orders.ieqnew(start + (l - 1) * q + k);
      if (e < 1) continue;
      m.equation.push_back(e);
      m.variance.push_back(v[static_cast<std::size_t>(k - 1)]);
    }
  const auto nm = static_cast<std::int32_t>(m.equation.size());
  bool last = nm >= 1;
  for (std::int32_t t = 0; t < nm && last; ++t) last = m.equation[static_cast<std::size_t>(t)] == m.neq - nm + 1 + t;
  m.first_last = last ? m.neq - nm + 1 : 0;
  return m;
}

// The covariance inverse of random effect irand (not the markers), of its
// own order, as g_inverse forms it: of a diagonal matrix its variances'
// inverses, of another the generalised inverse of its eigenvalues.
base::Mat<double> effect_inverse(std::int32_t irand) {
  const std::int32_t q = model.kkfit(irand);
  base::Mat<double> vv(q, q, "snpb matrix"), zig(q, q, "snpb inverse");
  std::int32_t pos = first_parameter(irand) - 1;
  if (pos < 0) invalid_matrix(irand);
  bool bad = false;
  estimates.mestep = 1;
  parvec2covs(estimates.parvec, irand, pos, q, vv, bad);
  if (bad) invalid_matrix(irand);
  if (base::same_text(estimates.para_form(irand), "Variance")) {
    for (std::int32_t j = 1; j <= q; ++j)
      for (std::int32_t i = 1; i <= q; ++i) {
        double s = 0.0;
        for (std::int32_t l = 1; l <= q; ++l) s += vv(i, l) * vv(j, l);
        zig(i, j) = s;
      }
  } else {
    zig = vv;
  }
  if (model.diagonal(irand)) {
    for (std::int32_t i = 1; i <= q; ++i) {
      const double v = zig(i, i);
      if (!(v > 0.0) || !std::isfinite(v) || !std::isfinite(1.0 / v)) invalid_matrix(irand);
      zig(i, i) = 1.0 / v;
    }
    return zig;
  }
  base::Vec<double> half(q * (q + 1) / 2, "snpb half"), eig(q, "snpb eigenvalues");
  double logdet = 0.0;
  std::int32_t rank = 0;
  full2half(zig, half, q, q);
  ginverse(half, eig, logdet, numbers.zero, rank, q, false);
  if (rank < model.krfit(irand)) {
    errorlines.errl.set(1, base::list_line("Potential numerical problem for covariance for RE", irand));
    errorlines.errl.set(2, base::list_line("Rank: fitted ", model.krfit(irand), " found", rank));
    write_errlines(1, 2, false);
  }
  half2full(half, zig, q, q);
  return zig;
}

// The covariance inverse blocks of the random effects into the dense store
// (add2_densemme): of the markers the inverses of their variances on their
// diagonal (with_markers), of the others their relationship inverses times
// their covariance inverses, as the dense equations take them.
void add_covariance_blocks(const Markers& m, bool with_markers) {
  bool mendel_said = false;
  if (with_markers)
    for (std::size_t t = 0; t < m.equation.size(); ++t)
      if (m.variance[t] > 0.0) add2_densemme(m.equation[t], m.equation[t], 1.0 / m.variance[t]);
  const std::int32_t mark = singlestep.krndmark;
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    const std::string kov = (model.kovrnd(r) + "   ").substr(0, 3);
    if (r == mark || kov == "PEQ") continue;
    const base::Mat<double> zig = effect_inverse(r);
    base::Mat<bool> llzig(zig.rows(), zig.cols(), "snpb pattern");
    for (std::int32_t j = 1; j <= zig.cols(); ++j)
      for (std::int32_t i = 1; i <= zig.rows(); ++i) llzig(i, j) = !(zig(i, j) == 0.0);
    if (kov == "IDE") {
      for (std::int32_t l = 1; l <= levels.rn_nlev(r, 1); ++l) add_block(l, l, r, 1.0, zig, llzig, true);
    } else if (kov == "NRM" || kov == "SEX") {
      // The equations keep the relationship blocks, as the sparse ones do.
      if (options.mendel && !mendel_said) {
        mendel_said = true;
        log_note(" MENDEL has no effect: the dense equations hold the relationship blocks of"
                 " every random effect, as the sparse equations do");
      }
      nrm44(r, llzig, zig, true, true, nullptr);
    } else if (kov == "GIN") {
      gin45(r, llzig, zig, true, true, nullptr);
    } else {
      errorlines.errl.put(1, "SNP-BLUP: random effect " + std::to_string(r) + " \"" + name_of(r) +
                                 "\" has the covariance option \"" + kov + "\", which the dense equations do not take");
      write_errlines(1, 1, true);
    }
  }
}

void timing_line(const std::string& text) {
  open_trzlog(99);
  trztimes(2, &log_unit(), static_cast<std::int32_t>(text.size()), text);
  close_trzlog();
}

// The genotypes of the marker effect as the run holds them (its basis).
std::uint64_t genotype_bytes() {
  const std::int32_t mark = singlestep.krndmark;
  if (!model.kkmeta.allocated() || mark > model.kkmeta.ubound()) return 0;
  const std::int32_t b = model.kkmeta(mark);
  if (b < phimat.phi.lbound() || b > phimat.phi.ubound()) return 0;
  // The values and the marks of those that are not 0.
  return 9 * static_cast<std::uint64_t>(phimat.phi(b).size());
}

// "2002 equations, 2000 of them the markers of the marker effect "snp" (RAN
// snp on line 10 of "snp.par")".
std::string equations_said(const Markers& m) {
  const std::string name = name_of(singlestep.krndmark);
  const auto at = model.given_at.find(name);
  return std::to_string(m.neq) + " equations, " + std::to_string(m.equation.size()) +
         " of them the markers of the marker effect \"" + name + "\"" +
         (at == model.given_at.end() ? std::string() : " (" + at->second + ")");
}

[[noreturn]] void cannot_factorise(int info) {
  if (info > 0) {
    note_dense_failure(info);
    blup_cannot_factorise(true);
  }
  lapack_rank(info, 8, "SNP-BLUP", 6, "DPOTRF", false);
  throw ProgrammedStop("SNP-BLUP: DPOTRF");  // not reached: lapack_rank stops the run
}

// The equations of the markers and the rest of the model, in a triangle by
// tiles (densemme.zdense, "tiles"): built from batches of the records'
// columns, factorised, solved and inverted in place; the diagonal of the
// inverse the solutions' error variances.
void solve_markers(const Markers& m, std::int64_t nrec) {
  const std::int64_t n = m.neq, ld = 1 + n;
  const std::int64_t size = std::clamp<std::int64_t>(nrec, 1, marker_batch_records);
  std::vector<double> batch(static_cast<std::size_t>(ld * size), 0.0);
  std::vector<double> y(static_cast<std::size_t>(size), 0.0);
  double* store = densemme.zdense.data();
  int held = 0;
  const int one_step = 1;
  const double one = 1.0;
  auto flush = [&] {
    if (held == 0) return;
    tile_triangle::rank_update(n, store, held, batch.data() + 1, ld);
    for (int c = 0; c < held; ++c) y[static_cast<std::size_t>(c)] = batch[static_cast<std::size_t>(c * ld)];
    const int in = static_cast<int>(n), ild = static_cast<int>(ld);
    dgemv_("N", &in, &held, &one, batch.data() + 1, &ild, y.data(), &one_step, &one, sparse.xrhs.data(), &one_step, 1);
    std::fill(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(held * ld), 0.0);
    held = 0;
  };
  each_record(m.neq, [&]() -> double* {
    if (held == size) flush();
    return batch.data() + static_cast<std::ptrdiff_t>(held++) * ld;
  });
  flush();
  batch = std::vector<double>();
  add_covariance_blocks(m, true);
  // A marker whose variance is 0 has the effect 0: its equation joins no
  // other (a row and a column of 0, 1 on the diagonal, a right-hand side
  // of 0), so that the others are those of the model without it, and its
  // solution and error variance are 0.
  for (std::size_t t = 0; t < m.equation.size(); ++t) {
    if (m.variance[t] > 0.0) continue;
    const std::int64_t e = m.equation[t] - 1;
    for (std::int64_t j = 0; j < n; ++j)
      store[e >= j ? tile_triangle::position(e, j, n) : tile_triangle::position(j, e, n)] = 0.0;
    store[tile_triangle::position(e, e, n)] = 1.0;
    sparse.xrhs(m.equation[t]) = 0.0;
  }
  timing_line("Start factorize");
  const int info = tile_triangle::factor(n, store);
  if (info != 0) cannot_factorise(info);
  base::Vec<double>& s = solutions.solns;
  s(0) = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) s(i) = sparse.xrhs(i);
  tile_triangle::solve(n, store, s.data() + 1);
  timing_line("Start invert");
  if (tile_triangle::invert(n, store) != 0) cannot_factorise(-1);
  for (std::int32_t i = 1; i <= n; ++i) solutions.solerrs(i) = store[tile_triangle::position(i - 1, i - 1, n)];
  // (The inverse of such a marker's equation is 1 on its diagonal, 0
  // beside it: its error variance is 0.)
  for (std::size_t t = 0; t < m.equation.size(); ++t) {
    if (m.variance[t] > 0.0) continue;
    const std::int64_t e = m.equation[t] - 1;
    store[tile_triangle::position(e, e, n)] = 0.0;
    solutions.solerrs(m.equation[t]) = 0.0;
  }
}

}  // namespace

}  // namespace snpblup

void snp_blup() {
  using namespace snpblup;
  using snpblup_internal::Road;
  const std::string reason = full_store_reason();
  if (!reason.empty()) {
    // The full store divides by every marker's variance.
    const std::int32_t mark = singlestep.krndmark;
    if (mark >= 1 && mark <= numbers.krand && model.diagonal(mark)) {
      const std::vector<double> v = diagonal_variances(mark);
      for (std::size_t k = 0; k < v.size(); ++k)
        if (!(v[k] > 0.0)) {
          const bool placed = model.cov_place.allocated() && mark >= model.cov_place.lbound() &&
                              mark <= model.cov_place.ubound() && !model.cov_place(mark).empty();
          errorlines.errl.put(1, (placed ? model.cov_place(mark) : "VAR " + name_of(mark)) +
                                     ": the variance of the effect of marker " + std::to_string(k + 1) +
                                     " is 0, which SNP-BLUP by the dense equations in full storage (" + reason +
                                     ") does not take");
          errorlines.errl.put(2, "-> give every marker a variance greater than zero, or fit the markers without it");
          write_errlines(1, 2, true);
        }
    }
    log_note(" SNP-BLUP by the dense equations in full storage: " + reason);
    take_full_dense_store();
    denseblup();
    return;
  }
  bool invalid = false;
  rinverse(estimates.parvec, estimates.nparm, 0, invalid);
  if (invalid) {
    errorlines.errl.put(1, "Invalid residual covariance matrix for BLUP");
    write_errlines(1, 1, true);
  }
  // The writers take the run as one that only solves the equations.
  options.solvitonly = true;
  const Markers m = marker_equations();
  const auto markers = static_cast<std::int64_t>(m.equation.size());
  // The records of the data (the first scan's count of each trait): the
  // records the equations take, or a few more where the recoding leaves
  // some out.
  std::int64_t nrec = 0;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) nrec += means.nrec(t);
  const std::uint64_t by_markers = marker_road_bytes(m.neq, nrec);
  const std::uint64_t by_records = record_road_bytes(nrec, m.neq, markers);
  // The equations of the records where they hold less than those of the
  // markers: records far fewer than the markers (about 0.4 of them or
  // fewer), and a model whose markers come last and carry no part of the
  // residual (PEQ) that the records' equations would not give.
  const bool records_may = m.first_last > 0 && !residualvars.peq_model;
  bool records = records_may && by_records < by_markers;
  if (snpblup_internal::road_for_tests == Road::markers) records = false;
  if (snpblup_internal::road_for_tests == Road::records && records_may) records = true;

  const std::uint64_t bytes = records ? by_records : by_markers;
  const std::string genotypes = bytes_said(genotype_bytes());
  const std::string equations = equations_said(m);
  std::cout << base::list_line("Dense mixed model equations: " + equations +
                               (records ? "; solved by the equations of its " + std::to_string(nrec) + " records, "
                                        : "; in a triangle, ") +
                               bytes_said(bytes) + " (the genotypes " + genotypes + ")")
            << std::flush;
  const std::string what =
      "the dense mixed model equations of " + equations +
      (records ? ", solved by the equations of the " + std::to_string(nrec) + " records (give fewer records)"
               : ", in a triangle (give fewer markers)");
  check_marker_memory(bytes, what);
  const base::SizedBy by(what);

  if (!records) {
    densemme.how_factor = "tiles";
    // Zero as it is taken; the right-hand sides and the covariables' block
    // are the set-up's, zero.
    reported_alloc("ZDENSE", {tile_triangle::size(m.neq)}, [&] {
      densemme.zdense.deallocate();
      densemme.zdense.assign(1, tile_triangle::size(m.neq), 0.0);
    }, true);
    solve_markers(m, nrec);
    if (likelihoods.current.allocated()) likelihoods.current.fill(-999.99);
    for (std::int64_t i = solutions.solns.lbound(); i <= solutions.solns.ubound(); ++i) solutions.solsave(i) = solutions.solns(i);
    timing_line("End SNP-BLUP");
    write_fixsolns();
    write_randsolns();
  } else {
    const std::int64_t ld = 1 + m.neq, p = m.first_last - 1;
    std::vector<double> u;
    reported_alloc("RECORD COLUMNS", {ld, nrec}, [&] { u.assign(static_cast<std::size_t>(ld * nrec), 0.0); }, true);
    std::int64_t taken = 0;
    each_record(m.neq, [&]() -> double* {
      if (taken >= nrec) internal_fault("SNP-BLUP: more records than the pass counted");
      return u.data() + (taken++) * ld;
    });
    densemme.how_factor = "dpotrf";
    reported_alloc("ZHZFULL", {p, p}, [&] {
      densemme.zhzfull.deallocate();
      densemme.zhzfull.assign(std::max<std::int64_t>(p, 1), std::max<std::int64_t>(p, 1), 0.0);
    });
    add_covariance_blocks(m, false);
    timing_line("Start factorize");
    RecordEquations eq(m, taken, u);
    int info = 0;
    if (!eq.solve(info)) cannot_factorise(info);
    if (likelihoods.current.allocated()) likelihoods.current.fill(-999.99);
    for (std::int64_t i = solutions.solns.lbound(); i <= solutions.solns.ubound(); ++i) solutions.solsave(i) = solutions.solns(i);
    timing_line("End SNP-BLUP");
    write_fixsolns();
    write_randsolns(MarkerCovariances{singlestep.krndmark, [&eq](std::int32_t k) { return eq.row(k); }});
  }
  write_residuals();
  report_solution_files(options.writemme);
  tarsildone();
}

}  // namespace tarsil
