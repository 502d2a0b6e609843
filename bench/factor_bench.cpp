// Timing of the sparse Cholesky factorisation of the augmented mixed-model
// matrix of an animal model on gendata files (bench/mme_model.h), with the
// program's kernels and, on the same matrix in the same order, CHOLMOD's
// supernodal factorisation.
//
//   factor_bench PREFIX [--traits T] [--threads 1,4,8,16] [--only tarsil|cholmod]
//                [--pattern exact|relaxed] [--reps R] [--column] [--left] [--stats]
//                [--setup-only] [--kernels]
//
// --pattern exact (default): the structure of the factor without any extra
// entries, as the program's symbolic factorisation gives it; relaxed: the
// structure of CHOLMOD's own analysis, whose supernodes are amalgamated
// with explicit zeros (then both factorise exactly the same supernodes).
// --column and --left also time the column-wise and the left-looking
// supernodal routines (one thread). --stats prints the supernode sizes.
// --setup-only runs the program's store set-up on the structure and
// reports whether it takes the factor or stops (no factorisation).
// --kernels also times, after each factorisation, the backward
// differentiation of the factor (autodiff_2, seeds of log det C + y'Py)
// and the supernodal sparse inverse (takainv_nodes) on that factor, with
// their ratios to the factorisation.
// Times are wall-clock seconds, best of R repetitions; the operation count
// is the sum over columns of the squared column count. After each
// factorisation of the program a product of two matrices of order 1,024 in
// each thread of the same count (one call of one thread each) gives the
// machine's rate beside it. Run under
// /usr/bin/time -v with --only for the peak memory of each code.
// The benchmark starts as the program does, with the passive wait of the
// OpenMP threads unless the environment sets the wait; CHOLMOD runs best
// with the active one, and the runtime reads the policy once, so a fair
// pair runs each code with --only in a process of its own, with its own
// policy and thread counts: bench/factor_pairs.sh. The first line says
// how the threads of this process wait.
#include <omp.h>
#include <sys/resource.h>
#include <suitesparse/cholmod.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/stops.h"
#include "estimation/likelihood/setup4like.h"
#include "linalg/blas_lapack.h"
#include "linalg/autodiff.h"
#include "linalg/ggsfct.h"
#include "linalg/qjgsfct_nodes.h"
#include "linalg/takahashi.h"
#include "mme_model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/sparse.h"

using namespace tarsil;

namespace {

double secs(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The yardstick of the factorisation's rate: the rate of a product of two
// square matrices of this order made by each of t threads at once, one call
// of one thread each (as the factorisation calls the library), best of
// reps, in GFlop/s of all threads.
constexpr int yardstick_order = 1024;
double dgemm_rate(int t, int reps) {
  const int n = yardstick_order;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  std::vector<std::vector<double>> a(static_cast<std::size_t>(t)), c(static_cast<std::size_t>(t));
  for (int k = 0; k < t; ++k) {
    a[static_cast<std::size_t>(k)].resize(nn);
    c[static_cast<std::size_t>(k)].assign(nn, 0.0);
    for (std::size_t i = 0; i < nn; ++i) a[static_cast<std::size_t>(k)][i] = static_cast<double>((i * 7 + k) % 13) / 13.0;
  }
  double best = 1e30;
  for (int r = 0; r < std::max(reps, 1); ++r) {
    auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(t)
    {
      const auto k = static_cast<std::size_t>(omp_get_thread_num());
      const double one = 1.0, zero = 0.0;
      dgemm_("N", "T", &n, &n, &n, &one, a[k].data(), &n, a[k].data(), &n, &zero, c[k].data(), &n, 1, 1);
    }
    best = std::min(best, secs(t0));
  }
  return 2.0 * t * static_cast<double>(n) * n * n / best / 1e9;
}

struct Args {
  std::string prefix;
  int traits = 1;
  std::vector<int> threads{1, 4, 8, 16};
  std::string only;
  std::string pattern = "exact";
  int reps = 3;
  bool column = false, left = false, stats = false, setup_only = false, kernels = false;
};

Args parse(int argc, char** argv) {
  Args a;
  if (argc < 2) throw std::runtime_error("usage: factor_bench PREFIX [options]");
  a.prefix = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value of " + k);
      return argv[++i];
    };
    if (k == "--traits") a.traits = std::stoi(value());
    else if (k == "--threads") {
      a.threads.clear();
      std::stringstream s(value());
      std::string t;
      while (std::getline(s, t, ',')) a.threads.push_back(std::stoi(t));
    } else if (k == "--only") a.only = value();
    else if (k == "--pattern") a.pattern = value();
    else if (k == "--reps") a.reps = std::stoi(value());
    else if (k == "--column") a.column = true;
    else if (k == "--left") a.left = true;
    else if (k == "--stats") a.stats = true;
    else if (k == "--setup-only") a.setup_only = true;
    else if (k == "--kernels") a.kernels = true;
    else throw std::runtime_error("unknown option " + k);
  }
  return a;
}

// The structure of the factor that CHOLMOD's supernodal analysis gives for
// the matrix in its given order (relaxed amalgamation included).
bench::FactorPattern cholmod_pattern(cholmod_factor* l) {
  bench::FactorPattern f;
  const auto n = static_cast<std::int32_t>(l->n);
  f.n = n;
  f.ixvec1.assign(static_cast<std::size_t>(n) + 2, 0);
  f.ixvec2.assign(static_cast<std::size_t>(n) + 2, 0);
  f.ixsub.assign(1, 0);
  const auto* super = static_cast<const std::int32_t*>(l->super);
  const auto* pi = static_cast<const std::int32_t*>(l->pi);
  const auto* s = static_cast<const std::int32_t*>(l->s);
  std::int64_t pos = 1;
  for (std::size_t k = 0; k < l->nsuper; ++k) {
    const std::int32_t c0 = super[k], c1 = super[k + 1];
    const std::int64_t base = static_cast<std::int64_t>(f.ixsub.size());
    for (std::int32_t p = pi[k]; p < pi[k + 1]; ++p) f.ixsub.push_back(s[p] + 1);
    const std::int32_t nrow = pi[k + 1] - pi[k];
    for (std::int32_t j = c0; j < c1; ++j) {
      const std::int32_t m = nrow - (j - c0) - 1;
      f.ixvec1[static_cast<std::size_t>(j) + 1] = pos;
      f.ixvec2[static_cast<std::size_t>(j) + 1] = static_cast<std::int32_t>(base + (j - c0) + 1);
      pos += m;
      f.flops += static_cast<double>(m) * m;
    }
  }
  f.ixvec1[static_cast<std::size_t>(n) + 1] = pos;
  f.ixvec2[static_cast<std::size_t>(n) + 1] = static_cast<std::int32_t>(f.ixsub.size());
  return f;
}

void install_structure(const bench::FactorPattern& f, bool values = true) {
  SparseBlock& sp = sparse;
  const std::int32_t n = f.n;
  numbers.nsrow = n;
  sp.maxlnz = f.maxlnz();
  sp.ixvec1.allocate(1, static_cast<base::index_t>(n) + 1);
  sp.ixvec2.allocate(1, static_cast<base::index_t>(n) + 1);
  for (std::int32_t j = 1; j <= n + 1; ++j) {
    sp.ixvec1(j) = f.ixvec1[static_cast<std::size_t>(j)];
    sp.ixvec2(j) = f.ixvec2[static_cast<std::size_t>(j)];
  }
  sp.maxsub = static_cast<std::int32_t>(f.ixsub.size()) - 1;
  sp.ixsub.allocate(1, sp.maxsub);
  for (std::int32_t k = 1; k <= sp.maxsub; ++k) sp.ixsub(k) = f.ixsub[static_cast<std::size_t>(k)];
  if (!values) return;
  sp.xspars.allocate(1, sp.maxlnz);
  sp.dia.allocate(1, n);
}

// Puts the matrix b (0-based lower triangle) into the store; every entry
// must have its place.
void fill_values(const bench::LowerCsc& b) {
  SparseBlock& sp = sparse;
  std::fill(sp.xspars.begin(), sp.xspars.end(), 0.0);
  for (std::int32_t j = 0; j < b.n; ++j) {
    const std::int32_t c = j + 1;
    std::int64_t p = sp.ixvec1(c), s = sp.ixvec2(c);
    for (std::int64_t q = b.colptr[j]; q < b.colptr[j + 1]; ++q) {
      const std::int32_t r = b.row[q] + 1;
      if (r == c) {
        sp.dia(c) = b.val[q];
        continue;
      }
      while (p < sp.ixvec1(c + 1) && sp.ixsub(s) < r) {
        ++p;
        ++s;
      }
      if (p >= sp.ixvec1(c + 1) || sp.ixsub(s) != r) throw std::runtime_error("matrix entry outside the structure");
      sp.xspars(p) = b.val[q];
    }
  }
}

double logdet_store(double& ypy) {
  const std::int32_t n = numbers.nsrow;
  double s = 0;
  for (std::int32_t j = 1; j < n; ++j) s += 2.0 * std::log(sparse.dia(j));
  ypy = sparse.dia(n) * sparse.dia(n);
  return s;
}

void print_stats() {
  const SparseBlock& sp = sparse;
  const char* names[8] = {"1", "2-4", "5-16", "17-40", "41-128", "129-512", "513-2048", ">2048"};
  long count[8] = {};
  double flops[8] = {}, scatter[8] = {};
  auto klass = [](long w) {
    return w == 1 ? 0 : w <= 4 ? 1 : w <= 16 ? 2 : w <= 40 ? 3 : w <= 128 ? 4 : w <= 512 ? 5 : w <= 2048 ? 6 : 7;
  };
  double total = 0;
  for (std::int32_t k = 1; k <= sp.nnode; ++k) {
    const long j2 = sp.inode(k), w = j2 - sp.inode(k + 1);
    const double b = static_cast<double>(sp.ixvec1(j2 + 1) - sp.ixvec1(j2));
    const int c = klass(w);
    ++count[c];
    const double f = w * double(w) * w / 3 + b * w * w + b * b * w;
    flops[c] += f;
    scatter[c] += b * b / 2;
    total += f;
  }
  {
    std::int32_t big = 1;
    for (std::int32_t k = 1; k <= sp.nnode; ++k)
      if (sp.inode(k) - sp.inode(k + 1) > sp.inode(big) - sp.inode(big + 1)) big = k;
    const std::int32_t r0 = sp.inode(big + 1) + 1, r1 = sp.inode(big);
    for (std::int32_t k = 1; k <= std::min(6, sp.nnode); ++k)
      std::printf("  supernode %d: columns %d..%d, rows below %lld\n", k, sp.inode(k + 1) + 1, sp.inode(k),
                  static_cast<long long>(sp.ixvec1(sp.inode(k) + 1) - sp.ixvec1(sp.inode(k))));
    double in_root = 0, all = 0;
    for (std::int32_t k = big + 1; k <= sp.nnode; ++k) {
      const std::int32_t j2 = sp.inode(k);
      const std::int64_t b = sp.ixvec1(j2 + 1) - sp.ixvec1(j2);
      std::int64_t t = 0;
      for (std::int64_t q = 0; q < b; ++q)
        if (sp.ixsub(sp.ixvec2(j2) + q) >= r0 && sp.ixsub(sp.ixvec2(j2) + q) <= r1) ++t;
      in_root += double(t) * t / 2;
      all += double(b) * b / 2;
    }
    std::printf("  update entries: %.3e, of them into the largest supernode %.3e\n", all, in_root);
    double narrow = 0, broad = 0;
    for (std::int32_t k = 1; k <= sp.nnode; ++k) {
      const std::int32_t j2 = sp.inode(k), w = j2 - sp.inode(k + 1);
      const double b = static_cast<double>(sp.ixvec1(j2 + 1) - sp.ixvec1(j2));
      (w <= 4 ? narrow : broad) += b * w;
    }
    std::printf("  values below the diagonal blocks: supernodes of width 1-4 %.3e, wider %.3e\n", narrow, broad);
  }
  for (int c = 0; c < 8; ++c)
    std::printf("  width %-9s supernodes %8ld  flops %.2e (%5.1f%%)  update entries %.2e\n", names[c], count[c],
                flops[c], 100 * flops[c] / total, scatter[c]);
}

extern "C" {
void openblas_set_num_threads(int);
}

// After a factorisation: the backward differentiation and the sparse
// inverse of that factor (best of reps; the matrix is filled and factorised
// again before each call, so that no copy of the factor is held), beside the
// factorisation's time. The rise of the peak memory of the process during
// the first call of each.
void time_kernels(const bench::LowerCsc& b, int threads, int reps, double factor_time) {
  SparseBlock& sp = sparse;
  const std::int32_t n = numbers.nsrow;
  static bool first = true;
  auto refactor = [&]() {
    fill_values(b);
    options.switch2old = false;
    qjgsfct_right_nodes(n, sp.ixvec1, sp.xspars, sp.ixvec2, sp.ixsub, sp.dia);
    if (options.switch2old) throw std::runtime_error("supernodal factorisation failed");
  };
  double best_ad = 1e30, best_inv = 1e30;
  double trace = 0, ztrace = 0;
  for (int r = 0; r < reps; ++r) {
    if (r > 0) refactor();
    const double peak0 = peak_mb();
    if (!sp.fdia.allocated()) sp.fdia.allocate(1, n);
    if (!sp.foff.allocated()) sp.foff.allocate(1, sp.maxlnz);
    auto t0 = std::chrono::steady_clock::now();
    std::fill(sp.foff.begin(), sp.foff.end(), 0.0);
    for (std::int32_t j = 1; j <= n; ++j) sp.fdia(j) = 1.0 / sp.dia(j);
    sp.fdia(n) = sp.dia(n);
    autodiff_2(n, sp.maxlnz, sp.dia, sp.xspars, sp.fdia, sp.foff, sp.ixvec1, sp.ixvec2, sp.maxsub, sp.ixsub);
    best_ad = std::min(best_ad, secs(t0));
    trace = 0;
    for (std::int32_t j = 1; j < n; ++j) trace += sp.fdia(j);
    if (first)
      std::printf("  peak memory before the differentiation %.0f MB, after it %.0f MB (fdia and foff %.0f MB of it)\n",
                  peak0, peak_mb(), 8.0 * static_cast<double>(sp.maxlnz + n) / 1048576.0);
    sp.fdia.deallocate();
    sp.foff.deallocate();
    if (!solutions.solns.allocated()) solutions.solns.allocate(0, n);
    const double peak1 = peak_mb();
    auto t1 = std::chrono::steady_clock::now();
    takainv_nodes(n);
    best_inv = std::min(best_inv, secs(t1));
    ztrace = 0;
    for (std::int32_t j = 1; j < n; ++j) ztrace += sp.dia(j);
    if (first) {
      std::printf("  peak memory before the sparse inverse %.0f MB, after it %.0f MB\n", peak1, peak_mb());
      first = false;
    }
  }
  refactor();
  std::printf("  backward differentiation (autodiff_2), %2d threads: %8.3f s  ratio to the factorisation %.2f"
              "  (sum of fdia %.10g)\n", threads, best_ad, best_ad / factor_time, trace);
  std::printf("  sparse inverse (takainv_nodes),         %2d threads: %8.3f s  ratio to the factorisation %.2f"
              "  (trace of the inverse %.10g)\n", threads, best_inv, best_inv / factor_time, ztrace);
}

int run(const Args& a) {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  const char* spin = std::getenv("GOMP_SPINCOUNT");
  std::printf("threads wait: OMP_WAIT_POLICY=%s, GOMP_SPINCOUNT=%s\n", policy != nullptr ? policy : "(unset)",
              spin != nullptr ? spin : "(unset)");
  auto t0 = std::chrono::steady_clock::now();
  bench::ModelInfo info;
  bench::LowerCsc m = bench::build_animal_model(a.prefix, a.traits, info);
  std::printf("model: %d animals, %d records, %d hys, %d traits, %d equations (+1 rhs row), nnz(lower A) %lld; %.2f s\n",
              info.animals, info.records, info.hys_levels, info.traits, info.equations,
              static_cast<long long>(m.nnz()), secs(t0));
  t0 = std::chrono::steady_clock::now();
  bench::LowerCsc b = bench::permute(m, bench::amd_with_rhs_last(m));
  m = bench::LowerCsc();
  std::printf("AMD order and permutation: %.2f s\n", secs(t0));

  // CHOLMOD: the same matrix, its order kept (no postordering).
  cholmod_common cc;
  cholmod_start(&cc);
  cc.nmethods = 1;
  cc.method[0].ordering = CHOLMOD_NATURAL;
  cc.postorder = 0;
  cc.supernodal = CHOLMOD_SUPERNODAL;
  cholmod_sparse* ca = cholmod_allocate_sparse(b.n, b.n, b.nnz(), 1, 1, -1, CHOLMOD_REAL, &cc);
  {
    auto* p = static_cast<std::int32_t*>(ca->p);
    auto* i = static_cast<std::int32_t*>(ca->i);
    auto* x = static_cast<double*>(ca->x);
    for (std::int32_t j = 0; j <= b.n; ++j) p[j] = static_cast<std::int32_t>(b.colptr[j]);
    std::copy(b.row.begin(), b.row.end(), i);
    std::copy(b.val.begin(), b.val.end(), x);
  }
  t0 = std::chrono::steady_clock::now();
  cholmod_factor* cl = a.setup_only ? nullptr : cholmod_analyze(ca, &cc);
  if (cl != nullptr)
    std::printf("CHOLMOD analysis: %.2f s, nnz(L) %.4g (with amalgamation %.4g), flops %.4g, supernodes %zu\n",
                secs(t0), cc.lnz, static_cast<double>(cl->xsize), cc.fl, cl->nsuper);
  else if (!a.setup_only)
    throw std::runtime_error("CHOLMOD's analysis failed");

  t0 = std::chrono::steady_clock::now();
  bench::FactorPattern f = a.pattern == "relaxed" && cl != nullptr ? cholmod_pattern(cl) : bench::symbolic(b);
  std::printf("structure (%s): %.2f s, nnz(L) below diagonal %lld, subscripts %zu, operation count %.4g\n",
              a.pattern.c_str(), secs(t0), static_cast<long long>(f.maxlnz()), f.ixsub.size() - 1, f.flops);
  const double opcount = f.flops;
  if (a.setup_only) {
    // What the store set-up of a run makes of this structure.
    install_structure(f, false);
    options.supernode = true;
    options.supernode2 = true;
    try {
      setup4mmm();
      std::printf("the store set-up took the factor: %.0f MB of values\n", 8.0 * static_cast<double>(sparse.maxlnz) / 1048576.0);
    } catch (const ProgrammedStop& s) {
      std::printf("the store set-up stopped: %s\n", s.text().c_str());
    }
    cholmod_free_sparse(&ca, &cc);
    cholmod_finish(&cc);
    return 0;
  }

  double ref_logdet = 0, ref_ypy = 0;
  bool have_ref = false;
  auto check = [&](const char* what) {
    double ypy = 0;
    const double ld = logdet_store(ypy);
    if (!have_ref) {
      ref_logdet = ld;
      ref_ypy = ypy;
      have_ref = true;
    }
    std::printf("    %s: log det %.10g  y'Py %.10g  (rel. diff %.1e, %.1e)\n", what, ld, ypy,
                std::abs(ld - ref_logdet) / std::abs(ref_logdet), std::abs(ypy - ref_ypy) / std::abs(ref_ypy));
  };

  if (a.only != "cholmod") {
    install_structure(f);
    bench::FactorPattern().ixsub.swap(f.ixsub);
    options.supernode = true;
    sparse.mmdense = 0;
    partition_factor();
    if (a.stats) print_stats();
    const double peak_before = peak_mb();
    bool first_call = true;
    for (int t : a.threads) {
      omp_set_num_threads(t);
      double best = 1e30;
      for (int r = 0; r < a.reps; ++r) {
        auto t0f = std::chrono::steady_clock::now();
        fill_values(b);
        if (first_call) std::printf("  store filled from the assembled matrix: %.3f s\n", secs(t0f));
        auto t1 = std::chrono::steady_clock::now();
        options.switch2old = false;
        qjgsfct_right_nodes(numbers.nsrow, sparse.ixvec1, sparse.xspars, sparse.ixvec2, sparse.ixsub, sparse.dia);
        best = std::min(best, secs(t1));
        if (options.switch2old) throw std::runtime_error("supernodal factorisation failed");
        if (first_call) {
          std::printf("  peak memory before the factorisation %.0f MB, after it %.0f MB (the store itself %.0f MB)\n",
                      peak_before, peak_mb(),
                      (8.0 * static_cast<double>(sparse.maxlnz) + 12.0 * numbers.nsrow + 4.0 * sparse.maxsub) / 1048576.0);
          first_call = false;
        }
      }
      std::printf("  tarsil right-looking supernodal, %2d threads: %8.3f s  %7.1f GFlop/s\n", t, best,
                  opcount / best / 1e9);
      const double rate = dgemm_rate(t, a.reps);
      std::printf("  dgemm of order %d in each thread,  %2d threads: %8.1f GFlop/s, the factorisation at %.0f %% of it\n",
                  yardstick_order, t, rate, 100.0 * opcount / best / 1e9 / rate);
      check("tarsil");
      if (a.kernels) time_kernels(b, t, a.reps, best);
    }
    omp_set_num_threads(1);
    if (a.left) {
      fill_values(b);
      auto t1 = std::chrono::steady_clock::now();
      std::int32_t iflag = 0;
      qjgsfct_left_nodes(numbers.nsrow, sparse.ixvec1, sparse.xspars, sparse.ixvec2, sparse.ixsub, sparse.dia, iflag);
      const double s = secs(t1);
      std::printf("  tarsil left-looking supernodal,   1 thread:  %8.3f s  %7.1f GFlop/s\n", s, opcount / s / 1e9);
      check("left");
    }
    if (a.column) {
      fill_values(b);
      auto t1 = std::chrono::steady_clock::now();
      std::int32_t iflag = 0;
      ggsfct(0, numbers.nsrow, sparse.ixvec1, sparse.xspars, sparse.ixvec2, sparse.ixsub, sparse.dia, iflag, 1e-8,
             false);
      const double s = secs(t1);
      std::printf("  tarsil column-wise (ggsfct),      1 thread:  %8.3f s  %7.1f GFlop/s  iflag %d\n", s,
                  opcount / s / 1e9, iflag);
      check("ggsfct");
    }
    std::printf("  peak memory so far: %.0f MB\n", peak_mb());
  }

  if (a.only != "tarsil") {
    const double peak_before = peak_mb();
    bool first_call = true;
    for (int t : a.threads) {
      omp_set_num_threads(t);
      openblas_set_num_threads(t);
      double best = 1e30;
      for (int r = 0; r < a.reps; ++r) {
        auto t1 = std::chrono::steady_clock::now();
        cholmod_factorize(ca, cl, &cc);
        best = std::min(best, secs(t1));
        if (cc.status != CHOLMOD_OK) throw std::runtime_error("CHOLMOD factorisation failed");
        if (first_call) {
          std::printf("  peak memory before CHOLMOD's factorisation %.0f MB, after it %.0f MB\n", peak_before, peak_mb());
          first_call = false;
        }
      }
      std::printf("  CHOLMOD supernodal,                %2d threads: %8.3f s  %7.1f GFlop/s\n", t, best,
                  opcount / best / 1e9);
      // log det and y'Py from CHOLMOD's supernodes
      const auto* super = static_cast<const std::int32_t*>(cl->super);
      const auto* pi = static_cast<const std::int32_t*>(cl->pi);
      const auto* px = static_cast<const std::int32_t*>(cl->px);
      const auto* x = static_cast<const double*>(cl->x);
      double ld = 0, last = 0;
      for (std::size_t k = 0; k < cl->nsuper; ++k) {
        const std::int32_t nrow = pi[k + 1] - pi[k];
        for (std::int32_t j = super[k]; j < super[k + 1]; ++j) {
          const double d = x[px[k] + static_cast<std::int64_t>(j - super[k]) * nrow + (j - super[k])];
          if (j == b.n - 1) last = d;
          else ld += 2.0 * std::log(d);
        }
      }
      std::printf("    CHOLMOD: log det %.10g  y'Py %.10g  (rel. diff %.1e, %.1e)\n", ld, last * last,
                  have_ref ? std::abs(ld - ref_logdet) / std::abs(ref_logdet) : 0.0,
                  have_ref ? std::abs(last * last - ref_ypy) / std::abs(ref_ypy) : 0.0);
    }
    std::printf("  peak memory so far: %.0f MB\n", peak_mb());
  }
  cholmod_free_factor(&cl, &cc);
  cholmod_free_sparse(&ca, &cc);
  cholmod_finish(&cc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
  try {
    return run(parse(argc, argv));
  } catch (const ProgrammedStop& s) {
    std::cerr << s.text() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 2;
  }
}
