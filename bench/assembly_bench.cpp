// Assembly benchmark: the data part of the pattern of the equations and one
// build of the mixed-model equations on gendata files (bench/README.md).
//
//   assembly_bench PREFIX TRAITS [capacity [factor]]
//   assembly_bench --par FILE [capacity [factor]]
//
// reads PREFIX.ped and PREFIX.dat (gendata, one line per record, all traits
// of a record on it), writes bench.par (herd-year-season and sex fixed, a
// linear regression on age and the animal with its relationship matrix;
// with several traits one model for all traits, MODEL EQ) and runs the
// program's set-up steps in-process up to the least-squares check. Then it
// builds the pattern of the equations as the ordering does (the data pass
// data2adjac timed on its own, then the relationship blocks), orders it with
// the program's approximate minimum degree, makes a store of the factor
// with the ordered pattern itself (without the fill of a factorisation,
// whose size the full run needs on top; the right-hand side last), and
// times builds of the equations (build_mmm) at the starting values.
// capacity: slots of the row lists (default 12 x the equations x traits;
// 0 for the default); factor: also the size of the factor in that order.
// With --par the set-up reads the parameter file FILE (its data and
// pedigree files named there) instead of writing one. The recoding of the
// data and the least-squares check are timed apart from the rest of the
// set-up.
//
// Run under /usr/bin/time -v for the peak memory.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/stops.h"
#include "covariances/covs2parvec.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/ordering/adjacency.h"
#include "equations/assembly/buildmmm.h"
#include "equations/recoding/data_recode.h"
#include "equations/ordering/eqnorders.h"
#include "equations/ordering/pattern_rows.h"
#include "equations/numbering/equation_nos.h"
#include "estimation/get_estimates.h"
#include "linalg/linkedlist.h"
#include "equations/assembly/mmmrows.h"
#include "equations/numbering/lsqfixed.h"
#include "equations/recoding/new_eqnnos.h"
#include "input/data/data_scan1st.h"
#include "input/mapping/model2mudmap.h"
#include "input/pedigree/pedigree_list.h"
#include "input/parfile/readparfile.h"
#include "input/pedigree/reducepeds.h"
#include "main/runoptions.h"
#include "main/tarsil.h"
#include "main/tweaks.h"
#include "relationships/gen_inverses.h"
#include "state/estimates.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/sparse.h"

using namespace tarsil;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
double quietly(const char* what, F&& body) {
  std::ostringstream screen;
  auto* old = std::cout.rdbuf(screen.rdbuf());
  const auto t0 = std::chrono::steady_clock::now();
  try {
    body();
  } catch (const ProgrammedStop& s) {
    std::cout.rdbuf(old);
    std::cerr << screen.str() << what << ": " << s.text() << '\n';
    std::exit(1);
  }
  std::cout.rdbuf(old);
  return seconds_since(t0);
}

void write_par(const std::string& prefix, int nt) {
  std::ofstream p("bench.par");
  p << "DATA " << prefix << ".dat\nanimal\nhys 1000000\nsex 2\nage\n";
  for (int t = 1; t <= nt; ++t) p << "y" << t << "\n";
  p << "END\nPEDS " << prefix << ".ped\n";
  if (nt == 1) {
    p << "ANALYSIS UNI\nMODEL\n";
  } else {
    p << "ANALYSIS MUV " << nt << "\nMODEL EQ\n";
  }
  p << "FIX hys\nFIX sex\nCOV age(1)\nRAN animal NRM\n";
  for (int t = 1; t <= nt; ++t) {
    p << "TRAIT y" << t;
    if (nt > 1) p << " " << t;
    p << " -99\n";
  }
  p << "END MODEL\n";
  for (const char* name : {"animal", "residual"}) {
    p << "VAR " << name << " " << nt << "\n";
    for (int i = 1; i <= nt; ++i) {
      for (int j = i; j <= nt; ++j) p << (i == j ? (name[0] == 'a' ? 2.0 : 3.0) : 0.3) << " ";
      p << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator of the program's process, as its main sets it.
  const tarsil::base::ProcessAllocator allocator;
  if (argc < 3) {
    std::fprintf(stderr, "usage: assembly_bench PREFIX TRAITS [capacity [factor]]\n"
                         "       assembly_bench --par FILE [capacity [factor]]\n");
    return 2;
  }
  // With --par, the model of a parameter file of its own (the random
  // regressions of the test days), its traits those of the file.
  const bool own_par = std::string(argv[1]) == "--par";
  const std::string prefix = argv[1];
  if (!own_par) write_par(prefix, std::atoi(argv[2]));
  command_line = {"tarsil", "--batch", own_par ? argv[2] : "bench.par"};

  const double t_setup = quietly("set-up", [] {
    tarsil_startup();
    runoptions();
    read_parfile();
    tweak_options();
    model2mudmap();
    chkdata_sorted();
    reducepeds();
    pedigree_list();
    secateurs();
    data_scan1st();
    gen_inverses();
    equation_nos();
  });
  const double t_recode = quietly("data_recode", [] { data_recode(); });
  const double t_lsq = quietly("least squares", [] {
    covs2parvec(true, false, chosen_maximiser());
    lsq_fixed();
  });
  const int nt = numbers.nq;

  // The pattern as the ordering builds it: rows 1..n, the right-hand side n + 1.
  set_jeq();
  const std::int32_t n = numbers.nsrow;
  const std::int64_t cap =
      argc > 3 && std::atoll(argv[3]) > 0 ? std::atoll(argv[3])
                                          : std::min<std::int64_t>(2000000000, 12LL * n * std::max(nt, 1) + 1000);
  LinkedListBlock& ll = linked_list;
  ll.ifirst.assign(1, n + 2, 0);
  ll.lmxcol = static_cast<std::int32_t>(cap);
  ll.lmx1st = n + 2;
  ll.nrczhz = 0;
  pattern_rows().start(n);
  orders.ieqnew.assign(1, std::max(mmequations.neqns, 1), 0);
  sparse.llxrhs.assign(mmequations.neqns, 1, 0);
  const double t_data = quietly("data2adjac", [] { data2adjac(true, false, 1); });
  const std::int64_t after_data = ll.nrczhz;
  const double t_blocks = quietly("covar2adjac", [] {
    std::int32_t iwhich = 0;
    for (std::int32_t k = 1; k <= numbers.krand; ++k) covar2adjac(true, k, iwhich);
    merge_pattern();
  });
  // The half-stored pattern kept, the full lists ordered by the program's
  // ordering (approximate minimum degree).
  const std::int64_t nnz = pattern_rows().pairs();
  std::vector<std::int32_t> first(static_cast<std::size_t>(n) + 2), cols(pattern_rows().columns());
  for (std::int32_t r = 1; r <= n + 1; ++r)
    first[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(pattern_rows().start()[static_cast<std::size_t>(r - 1)] + 1);
  pattern_rows().release();
  const double t_order = quietly("ordering", [&] {
    const std::int64_t need = 2 * (std::int64_t{n} + nnz) + nnz / 5;
    base::Vec<std::int32_t> wide(1, need, "ivcol");
    for (std::int64_t k = 1; k <= nnz; ++k) wide(k) = cols[static_cast<std::size_t>(k - 1)];
    ll.ivcol = std::move(wide);
    for (std::int32_t r = 1; r <= n + 1; ++r) ll.ifirst(r) = first[static_cast<std::size_t>(r)];
    ll.nrczhz = static_cast<std::int32_t>(nnz);
    adjac2full(n);
    orders.invprm.assign(1, n + 2, 0);
    orders.ivperm.assign(1, n + 2, 0);
    orders.order_type = 2;
    orders.iamdopt = 0;
    std::int32_t nofsub = 0;
    find_order(nofsub);
    ll.ivcol.deallocate();
    ll.ifirst.deallocate();
  });

  // With "factor": the size of the factor in this order (symbolic
  // factorisation with compressed subscripts), which a full run needs.
  std::int64_t factor_lnz = -1;
  double factor_ops = 0.0;
  if (argc > 4 && std::string(argv[4]) == "factor") {
    quietly("symbolic factor", [&] {
      const std::int64_t need = 2 * (std::int64_t{n} + nnz) + 1;
      ll.ifirst.assign(1, n + 1, 0);
      ll.ivcol.assign(1, need, 0);
      for (std::int32_t r = 1; r <= n + 1; ++r) ll.ifirst(r) = first[static_cast<std::size_t>(r)];
      for (std::int64_t k = 1; k <= nnz; ++k) ll.ivcol(k) = cols[static_cast<std::size_t>(k - 1)];
      ll.nrczhz = static_cast<std::int32_t>(nnz);
      adjac2full(n);
      std::vector<std::int64_t> xlnz(static_cast<std::size_t>(n) + 1);
      std::vector<std::int32_t> xnzsub(static_cast<std::size_t>(n) + 1);
      std::int32_t maxsub = static_cast<std::int32_t>(std::min<std::int64_t>(4 * nnz + n, 2000000000));
      std::vector<std::int32_t> nzsub(static_cast<std::size_t>(maxsub));
      std::int32_t flag = 0;
      ssmbfct(n, ll.ifirst.data(), ll.ivcol.data(), orders.ivperm.data(), orders.invprm.data(), xlnz.data(),
              factor_lnz, xnzsub.data(), nzsub.data(), maxsub, flag);
      if (flag != 0) factor_lnz = -1;
      if (factor_lnz > 0) factor_ops = opscount(n, xlnz.data());
      ll.ivcol.deallocate();
      ll.ifirst.deallocate();
    });
    std::printf("factor of the ordered equations: %lld off-diagonal elements (%.1f GB), %.3g operations\n",
                static_cast<long long>(factor_lnz), 8.0 * static_cast<double>(factor_lnz) / 1e9, factor_ops);
  }

  // A store whose columns hold the ordered pattern itself (no fill of a
  // factorisation), the right-hand side last.
  const double t_store = quietly("store", [&] {
    const std::int32_t m = n + 1;
    numbers.nsrow = m;
    auto pos = [&](std::int32_t r) { return r == m ? m : orders.invprm(r); };
    std::vector<std::int64_t> start(static_cast<std::size_t>(m) + 2, 0);
    auto each_pair = [&](auto&& visit) {
      for (std::int32_t r = 1; r <= n; ++r)
        for (std::int32_t p = first[static_cast<std::size_t>(r)]; p < first[static_cast<std::size_t>(r) + 1]; ++p) {
          const std::int32_t a = pos(r), b = pos(cols[static_cast<std::size_t>(p - 1)]);
          visit(std::min(a, b), std::max(a, b));
        }
      for (std::int32_t r = 1; r <= n; ++r)
        if (sparse.llxrhs(r, 1) != 0) visit(pos(r), m);
    };
    each_pair([&](std::int32_t c, std::int32_t) { ++start[static_cast<std::size_t>(c) + 1]; });
    sparse.ixvec1.assign(1, m + 1, 0);
    sparse.ixvec2.assign(1, m + 1, 0);
    sparse.ixvec1(1) = 1;
    for (std::int32_t c = 1; c <= m; ++c)
      sparse.ixvec1(c + 1) = sparse.ixvec1(c) + start[static_cast<std::size_t>(c) + 1];
    for (std::int32_t c = 1; c <= m + 1; ++c) sparse.ixvec2(c) = static_cast<std::int32_t>(sparse.ixvec1(c));
    sparse.maxlnz = sparse.ixvec1(m + 1) - 1;
    sparse.maxsub = static_cast<std::int32_t>(sparse.maxlnz);
    sparse.ixsub.assign(1, std::max<std::int64_t>(sparse.maxlnz, 1), 0);
    std::vector<std::int64_t> fill(static_cast<std::size_t>(m) + 1, 0);
    each_pair([&](std::int32_t c, std::int32_t r) {
      sparse.ixsub(sparse.ixvec1(c) + fill[static_cast<std::size_t>(c)]++) = r;
    });
    for (std::int32_t c = 1; c <= m; ++c)
      std::sort(sparse.ixsub.data() + (sparse.ixvec1(c) - 1), sparse.ixsub.data() + (sparse.ixvec1(c + 1) - 1));
    first = {};
    cols = {};
    orders.ieqold.assign(1, std::max(mmequations.neqns, 1), 0);
    for (std::int32_t e = 1; e <= mmequations.neqns; ++e) {
      orders.ieqnew(e) = orders.jeq(e) > 0 ? orders.invprm(orders.jeq(e)) : 0;
      if (orders.ieqnew(e) > 0) orders.ieqold(orders.ieqnew(e)) = e;
    }
    new_eqnnos();
  });

  bool redo = false, invalid = false;
  const double t_inverses = quietly("inverses", [&] {
    rinverse(estimates.parvec, estimates.nparm, 0, invalid);
    std::int32_t currnd = 0;
    g_inverse(estimates.parvec, estimates.nparm, 0, currnd, invalid);
  });
  alloc_mmm_store();
  const double t_build = quietly("build_mmm", [&] { build_mmm(redo); });
  const double t_build2 = quietly("build_mmm", [&] { build_mmm(redo); });
  const double t_peds = quietly("mmm_peds_muv", [] { mmm_peds_muv(); });

  std::printf(
      "equations %d  subjects %d  set-up %.2f s  recoding %.3f s  least squares %.2f s  data2adjac %.2f s "
      "(%lld pairs)  relationship blocks %.2f s  pattern %lld  ordering %.2f s  store %.2f s (%lld elements)  "
      "inverses %.3f s  build_mmm %.2f s, again %.2f s (relationship blocks %.2f s)  redo %d  invalid %d\n",
      n, numbers.nsubject, t_setup, t_recode, t_lsq, t_data, static_cast<long long>(after_data), t_blocks,
      static_cast<long long>(nnz), t_order, t_store, static_cast<long long>(sparse.maxlnz), t_inverses, t_build,
      t_build2, t_peds, redo ? 1 : 0, invalid ? 1 : 0);
  return 0;
}
