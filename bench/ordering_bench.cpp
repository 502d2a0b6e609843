// Ordering benchmark: the pattern of an animal model on gendata files
// (hys and sex fixed per trait, animal with the relationship inverse, all
// traits of a record joined through the residual covariances, right-hand
// side last), built in the row linked list as the pattern builder does, then
// spread to full lists, ordered by the program's ordering and symbolically
// factorised; side by side, the same pattern ordered by CHOLMOD's AMD and
// counted by CHOLMOD's analysis (the same counter for both orders).
//
//   ordering_bench PREFIX TRAITS [mmd]
//
// reads PREFIX.ped and PREFIX.dat (gendata, one data line per record).
#include <suitesparse/cholmod.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "equations/ordering/adjacency.h"
#include "equations/ordering/eqnorders.h"
#include "linalg/linkedlist.h"
#include "state/linked_list.h"
#include "state/numbers.h"
#include "state/orders.h"

using namespace tarsil;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time of the calling thread: on a loaded machine the orderings
// (one thread each) are compared by it as well as by the wall clock.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Counts {
  double lnz = 0, flops = 0;
};

// nnz(L) below the diagonal and the flop count of CHOLMOD's analysis of
// the pattern (full lists xadj/adj, 1-based) in the order perm (0-based).
Counts cholmod_counts(cholmod_sparse* a, std::vector<int>& perm, cholmod_common* cc) {
  cc->nmethods = 1;
  cc->method[0].ordering = CHOLMOD_GIVEN;
  cc->postorder = 0;
  cc->supernodal = CHOLMOD_SIMPLICIAL;
  cholmod_factor* l = cholmod_analyze_p(a, perm.data(), nullptr, 0, cc);
  Counts c{cc->lnz - static_cast<double>(a->nrow), cc->fl};
  cholmod_free_factor(&l, cc);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ordering_bench PREFIX TRAITS [mmd]\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const int nt = std::atoi(argv[2]);
  const bool use_mmd = argc > 3 && std::string(argv[3]) == "mmd";

  // Pedigree and data.
  std::vector<std::int32_t> sire{0}, dam{0};
  {
    std::ifstream in(prefix + ".ped");
    std::int64_t a, s, d;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      ls >> a >> s >> d;
      sire.push_back(static_cast<std::int32_t>(s));
      dam.push_back(static_cast<std::int32_t>(d));
    }
  }
  const auto nanim = static_cast<std::int32_t>(sire.size() - 1);
  struct Rec {
    std::int32_t animal, hys, sex;
    std::vector<char> has;
  };
  std::vector<Rec> recs;
  std::unordered_map<std::int64_t, std::int32_t> hys_code;
  {
    std::ifstream in(prefix + ".dat");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      Rec r;
      std::int64_t hys;
      double age;
      ls >> r.animal >> hys >> r.sex >> age;
      r.has.assign(static_cast<std::size_t>(nt), 0);
      for (int t = 0; t < nt; ++t) {
        double y;
        ls >> y;
        r.has[static_cast<std::size_t>(t)] = y != -99;
      }
      auto [it, fresh] = hys_code.try_emplace(hys, static_cast<std::int32_t>(hys_code.size()) + 1);
      r.hys = it->second;
      recs.push_back(r);
    }
  }
  const auto nhys = static_cast<std::int32_t>(hys_code.size());
  // Equations: per trait hys levels and 2 sexes, then the animals (nt each).
  const std::int32_t nfix = nt * (nhys + 2);
  const std::int32_t n = nfix + nanim * nt;
  auto hys_eq = [&](int t, std::int32_t h) { return t * (nhys + 2) + h; };
  auto sex_eq = [&](int t, std::int32_t s) { return t * (nhys + 2) + nhys + s; };
  auto ani_eq = [&](int t, std::int32_t a) { return nfix + (a - 1) * nt + t + 1; };

  // Pattern in the row linked list, as the builder does: one insertion of
  // the columns of each row of each record and relationship element.
  const auto t0 = std::chrono::steady_clock::now();
  numbers.nsrow = n + 1;
  std::int64_t cap = 0;
  for (const Rec& r : recs) {
    (void)r;
    cap += 3LL * nt * 3 * nt;
  }
  cap += 6LL * nanim * nt * nt + 2LL * n;
  LinkedListBlock& ll = linked_list;
  ll.ifirst.assign(1, n + 2, 0);
  ll.inext.assign(1, cap, 0);
  ll.ivcol.assign(1, cap, 0);
  ll.lmxcol = static_cast<std::int32_t>(cap);
  ll.lmx1st = n + 2;
  ll.lnkint = 0;
  std::vector<std::int32_t> eqs, cols;
  std::vector<double> vals(1024, 0.0);
  // The sex rows are dense (they meet every hys level): as the pattern
  // builder does for dense equations, their columns are gathered during the
  // pass and inserted in one step afterwards.
  std::unordered_map<std::int32_t, std::vector<std::int32_t>> dense_rows;
  auto is_sex = [&](std::int32_t e) { return e <= nfix && (e - 1) % (nhys + 2) + 1 > nhys; };
  auto insert_all = [&](std::vector<std::int32_t>& e) {
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
    for (std::size_t i = 1; i < e.size(); ++i) {
      if (is_sex(e[i])) {
        auto& d = dense_rows[e[i]];
        d.insert(d.end(), e.begin(), e.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (vals.size() < i) vals.resize(i);
      lnkzhz(e[i], static_cast<std::int32_t>(i), std::span<const std::int32_t>(e.data(), i), vals, false);
    }
  };
  std::vector<char> rhs(static_cast<std::size_t>(n) + 1, 0);
  for (const Rec& r : recs) {
    eqs.clear();
    for (int t = 0; t < nt; ++t)
      if (r.has[static_cast<std::size_t>(t)]) {
        eqs.push_back(hys_eq(t, r.hys));
        eqs.push_back(sex_eq(t, r.sex));
        eqs.push_back(ani_eq(t, r.animal));
      }
    for (std::int32_t e : eqs) rhs[static_cast<std::size_t>(e)] = 1;
    insert_all(eqs);
  }
  for (std::int32_t a = 1; a <= nanim; ++a) {
    std::vector<std::int32_t> fam{a};
    if (sire[static_cast<std::size_t>(a)] > 0) fam.push_back(sire[static_cast<std::size_t>(a)]);
    if (dam[static_cast<std::size_t>(a)] > 0) fam.push_back(dam[static_cast<std::size_t>(a)]);
    eqs.clear();
    for (std::int32_t m : fam)
      for (int t = 0; t < nt; ++t) eqs.push_back(ani_eq(t, m));
    insert_all(eqs);
  }
  for (auto& [row, c] : dense_rows) {
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    if (vals.size() < c.size()) vals.resize(c.size());
    lnkzhz(row, static_cast<std::int32_t>(c.size()), c, vals, false);
  }
  const double t_insert = seconds_since(t0);
  // Right-hand side last, compression and full lists (the driver's steps).
  const auto t1 = std::chrono::steady_clock::now();
  cols.clear();
  for (std::int32_t i = 1; i <= n; ++i)
    if (rhs[static_cast<std::size_t>(i)]) cols.push_back(i);
  vals.resize(cols.size());
  lnkzhz(n + 1, static_cast<std::int32_t>(cols.size()), cols, vals, false);
  sort_lnklst(n + 1, ll.lmxcol, ll.ifirst, ll.inext, ll.ivcol);
  const std::int64_t m = ll.nrczhz;
  ll.inext.deallocate();
  {
    base::Vec<std::int32_t> grown(std::min<std::int64_t>(2 * (n + 1 + m) + m / 5, 2147483647), "ivcol");
    for (std::int64_t k = 1; k <= m; ++k) grown(k) = ll.ivcol(k);
    ll.ivcol.swap(grown);
  }
  adjac2full(n + 1);
  const double t_full = seconds_since(t1);
  // A copy of the full pattern for CHOLMOD and the symbolic factorisation.
  const std::int32_t N = n + 1;
  std::vector<std::int32_t> xadj(ll.ifirst.begin(), ll.ifirst.begin() + N + 1);
  std::vector<std::int32_t> adj(ll.ivcol.begin(), ll.ivcol.begin() + 2 * m);

  // The program's ordering of the n equations (the right-hand side is left
  // out of the order and appended last, as the driver does).
  numbers.ibig = 2147483647;
  numbers.nsrow = n;
  orders.order_type = use_mmd ? 1 : 2;
  orders.iamdopt = 0;
  orders.ivperm.assign(1, N, 0);
  orders.invprm.assign(1, N, 0);
  orders.ieqnew.assign(1, N, 0);
  // Drop the right-hand-side row from the lists (it is the last row; its
  // entries are the last of every list they appear in).
  {
    std::int32_t w = 1;
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::int32_t b = ll.ifirst(i), e = ll.ifirst(i + 1);
      ll.ifirst(i) = w;
      for (std::int32_t p = b; p < e; ++p)
        if (ll.ivcol(p) != N) ll.ivcol(w++) = ll.ivcol(p);
    }
    ll.ifirst(n + 1) = w;
  }
  const auto t2 = std::chrono::steady_clock::now();
  const double c2 = thread_seconds();
  std::int32_t nofsub = 0;
  find_order(nofsub);
  const double t_order = seconds_since(t2), c_order = thread_seconds() - c2;
  orders.ivperm(N) = N;
  orders.invprm(N) = N;

  // CHOLMOD: the same pattern (with the right-hand side) as an upper triangle.
  cholmod_common cc;
  cholmod_start(&cc);
  std::int64_t nzu = 0;
  for (std::int32_t j = 1; j <= N; ++j)
    for (std::int32_t p = xadj[static_cast<std::size_t>(j - 1)]; p < xadj[static_cast<std::size_t>(j)]; ++p)
      if (adj[static_cast<std::size_t>(p - 1)] < j) ++nzu;
  cholmod_sparse* a = cholmod_allocate_sparse(static_cast<std::size_t>(N), static_cast<std::size_t>(N),
                                              static_cast<std::size_t>(nzu + N), 1, 1, 1, CHOLMOD_PATTERN, &cc);
  auto* ap = static_cast<int*>(a->p);
  auto* ai = static_cast<int*>(a->i);
  std::int64_t q = 0;
  for (std::int32_t j = 1; j <= N; ++j) {
    ap[j - 1] = static_cast<int>(q);
    for (std::int32_t p = xadj[static_cast<std::size_t>(j - 1)]; p < xadj[static_cast<std::size_t>(j)]; ++p)
      if (adj[static_cast<std::size_t>(p - 1)] < j) ai[q++] = adj[static_cast<std::size_t>(p - 1)] - 1;
    ai[q++] = j - 1;
  }
  ap[N] = static_cast<int>(q);
  std::vector<int> cperm(static_cast<std::size_t>(N));
  const auto t3 = std::chrono::steady_clock::now();
  const double c3 = thread_seconds();
  cholmod_amd(a, nullptr, 0, cperm.data(), &cc);
  const double t_cholmod = seconds_since(t3), c_cholmod = thread_seconds() - c3;
  std::vector<int> tperm(static_cast<std::size_t>(N));
  for (std::int32_t k = 0; k < N; ++k) tperm[static_cast<std::size_t>(k)] = orders.ivperm(k + 1) - 1;
  const Counts ours = cholmod_counts(a, tperm, &cc);
  const Counts theirs = cholmod_counts(a, cperm, &cc);

  // The program's symbolic factorisation and operation count, when the
  // factor is of a size this machine holds comfortably.
  double t_symb = -1, ops = -1;
  std::int64_t maxlnz = -1;
  std::int32_t maxsub = 0;
  if (ours.lnz < 6e8) {
    std::vector<std::int64_t> xlnz(static_cast<std::size_t>(N) + 1);
    std::vector<std::int32_t> xnzsub(static_cast<std::size_t>(N) + 1);
    std::vector<std::int32_t> nzsub(static_cast<std::size_t>(std::min<double>(2e9, 4.0 * (2 * m) + 1e6)));
    maxsub = static_cast<std::int32_t>(nzsub.size());
    std::vector<std::int32_t> perm(orders.ivperm.begin(), orders.ivperm.begin() + N);
    std::vector<std::int32_t> invp(orders.invprm.begin(), orders.invprm.begin() + N);
    const auto t4 = std::chrono::steady_clock::now();
    std::int32_t flag = 0;
    maxlnz = static_cast<std::int64_t>(adj.size());
    ssmbfct(N, xadj.data(), adj.data(), perm.data(), invp.data(), xlnz.data(), maxlnz, xnzsub.data(), nzsub.data(),
            maxsub, flag);
    ops = opscount(N, xlnz.data());
    t_symb = seconds_since(t4);
  }
  std::printf("equations %d  nnz(A) offdiag %lld  records %zu\n", N, static_cast<long long>(m), recs.size());
  std::printf("pattern: insert %.2f s, compress+full %.2f s\n", t_insert, t_full);
  std::printf("ordering (%s): %.2f s   CHOLMOD AMD: %.2f s   time ratio %.2f\n", use_mmd ? "MMD" : "AMD", t_order,
              t_cholmod, t_order / t_cholmod);
  std::printf("processor time of the thread: ordering %.3f s   CHOLMOD AMD %.3f s   ratio %.2f\n", c_order, c_cholmod,
              c_order / c_cholmod);
  std::printf("nnz(L) ours %.4g  CHOLMOD %.4g  ratio %.3f;  flops ours %.4g CHOLMOD %.4g\n", ours.lnz, theirs.lnz,
              ours.lnz / theirs.lnz, ours.flops, theirs.flops);
  if (t_symb >= 0)
    std::printf("symbolic factorisation %.2f s: maxlnz %lld (CHOLMOD count %.0f), subscripts %d, operations %.4g\n",
                t_symb, static_cast<long long>(maxlnz), ours.lnz, maxsub, ops);
  cholmod_free_sparse(&a, &cc);
  cholmod_finish(&cc);
  return 0;
}
