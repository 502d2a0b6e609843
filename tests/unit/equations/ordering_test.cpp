// Orderings (multiple minimum degree, approximate minimum degree with its
// dense rows set aside) and the symbolic factorisation with its
// operation count, checked on small graphs against known results and
// against a direct elimination on a dense 0/1 matrix.
#include <gtest/gtest.h>
#include <omp.h>
#include <suitesparse/amd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dense_supernodes.h"
#include "equations/ordering/eqnorders.h"
#include "progress_lines.h"
#include "scratch_dir.h"
#include "state/linked_list.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/sparse.h"

namespace tarsil::testing {
namespace {

using Edges = std::vector<std::pair<int, int>>;

// Full adjacency of n nodes, each list ascending; xadj(n+1) is one past the
// last neighbour, and room of 2n positions follows.
struct Graph {
  int n = 0;
  std::vector<std::int32_t> xadj, adj;
  Graph(int nodes, const Edges& edges) : n(nodes) {
    std::vector<std::set<int>> nb(static_cast<std::size_t>(n) + 1);
    for (auto [a, b] : edges) {
      nb[static_cast<std::size_t>(a)].insert(b);
      nb[static_cast<std::size_t>(b)].insert(a);
    }
    xadj.push_back(1);
    for (int v = 1; v <= n; ++v) {
      for (int w : nb[static_cast<std::size_t>(v)]) adj.push_back(w);
      xadj.push_back(static_cast<std::int32_t>(adj.size()) + 1);
    }
    adj.resize(adj.size() + 2 * static_cast<std::size_t>(n) + 2, 0);
  }
};

Edges grid(int rows, int cols) {
  Edges e;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const int v = r * cols + c + 1;
      if (c + 1 < cols) e.emplace_back(v, v + 1);
      if (r + 1 < rows) e.emplace_back(v, v + cols);
    }
  return e;
}

Edges complete(int n) {
  Edges e;
  for (int a = 1; a <= n; ++a)
    for (int b = a + 1; b <= n; ++b) e.emplace_back(a, b);
  return e;
}

Edges random_graph(int n, double p, unsigned seed) {
  std::mt19937 gen(seed);
  std::bernoulli_distribution coin(p);
  Edges e;
  for (int a = 1; a <= n; ++a)
    for (int b = a + 1; b <= n; ++b)
      if (coin(gen)) e.emplace_back(a, b);
  return e;
}

struct MmdResult {
  std::vector<std::int32_t> perm, invp;
  std::int32_t nofsub = 0;
};

MmdResult mmd(int n, const Edges& edges) {
  Graph g(n, edges);
  MmdResult r;
  r.perm.assign(static_cast<std::size_t>(n), 0);
  r.invp.assign(static_cast<std::size_t>(n), 0);
  ggenmmd(n, g.xadj.data(), g.adj.data(), r.invp.data(), r.perm.data(), 0, 2147483647, r.nofsub,
          static_cast<std::int64_t>(g.adj.size()));
  return r;
}

void expect_inverse_pair(const std::vector<std::int32_t>& perm, const std::vector<std::int32_t>& invp) {
  const auto n = static_cast<std::int32_t>(perm.size());
  std::vector<int> seen(static_cast<std::size_t>(n) + 1, 0);
  for (std::int32_t k = 1; k <= n; ++k) {
    const std::int32_t v = perm[static_cast<std::size_t>(k - 1)];
    ASSERT_GE(v, 1);
    ASSERT_LE(v, n);
    EXPECT_EQ(seen[static_cast<std::size_t>(v)]++, 0);
    EXPECT_EQ(invp[static_cast<std::size_t>(v - 1)], k);
  }
}

TEST(Genmmd, KnownOrdersOfSmallGraphs) {
  struct Case {
    const char* what;
    int n;
    Edges edges;
    std::vector<std::int32_t> perm;
    std::int32_t nofsub;
  };
  const std::vector<Case> cases = {
      {"one node", 1, {}, {1}, 0},
      {"isolated nodes, descending", 4, {}, {4, 3, 2, 1}, 0},
      {"path 1-2-3", 3, {{1, 2}, {2, 3}}, {3, 1, 2}, 2},
      {"complete graph", 4, complete(4), {4, 1, 2, 3}, 3},
      {"star with centre 1", 5, {{1, 2}, {1, 3}, {1, 4}, {1, 5}}, {5, 4, 3, 2, 1}, 4},
      {"grid 3 x 3", 9, grid(3, 3), {9, 7, 3, 1, 8, 2, 6, 4, 5}, 16},
      {"cycle 1-3-5-2-4-1", 5, {{1, 3}, {3, 5}, {5, 2}, {2, 4}, {4, 1}}, {5, 4, 3, 2, 1}, 7},
  };
  for (const Case& c : cases) {
    const MmdResult r = mmd(c.n, c.edges);
    EXPECT_EQ(r.perm, c.perm) << c.what;
    EXPECT_EQ(r.nofsub, c.nofsub) << c.what;
    expect_inverse_pair(r.perm, r.invp);
  }
}

TEST(Genmmd, NoNodesLeavesTheOutputs) {
  std::vector<std::int32_t> xadj{1}, adj{0}, perm{7}, invp{8};
  std::int32_t nofsub = 5;
  ggenmmd(0, xadj.data(), adj.data(), invp.data(), perm.data(), 0, 2147483647, nofsub, 1);
  EXPECT_EQ(perm[0], 7);
  EXPECT_EQ(invp[0], 8);
  EXPECT_EQ(nofsub, 5);
}

// Column counts of L (below the diagonal) and the rows of every column, by
// eliminating a dense 0/1 matrix in the given order.
std::vector<std::vector<int>> direct_columns(const Graph& g, const std::vector<std::int32_t>& perm,
                                             const std::vector<std::int32_t>& invp) {
  const int n = g.n;
  std::vector<std::vector<char>> a(static_cast<std::size_t>(n) + 1, std::vector<char>(static_cast<std::size_t>(n) + 1, 0));
  for (int v = 1; v <= n; ++v)
    for (int p = g.xadj[static_cast<std::size_t>(v - 1)]; p < g.xadj[static_cast<std::size_t>(v)]; ++p) {
      const int w = g.adj[static_cast<std::size_t>(p - 1)];
      a[static_cast<std::size_t>(invp[static_cast<std::size_t>(v - 1)])][static_cast<std::size_t>(invp[static_cast<std::size_t>(w - 1)])] = 1;
    }
  std::vector<std::vector<int>> cols(static_cast<std::size_t>(n) + 1);
  for (int k = 1; k <= n; ++k) {
    for (int i = k + 1; i <= n; ++i)
      if (a[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]) cols[static_cast<std::size_t>(k)].push_back(i);
    for (int i : cols[static_cast<std::size_t>(k)])
      for (int j : cols[static_cast<std::size_t>(k)]) a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = 1;
  }
  (void)perm;
  return cols;
}

struct Symbolic {
  std::vector<std::int64_t> xlnz;
  std::vector<std::int32_t> xnzsub, nzsub;
  std::int64_t maxlnz = 0;
  std::int32_t maxsub = 0;
};

// With grown, the store starts at capacity and grows by one subscript more
// than asked for each time, into a new store whose unwritten part holds -1.
Symbolic symbolic(const Graph& g, const std::vector<std::int32_t>& perm, const std::vector<std::int32_t>& invp,
                  std::int32_t capacity = 100000, bool grown = false, int* growths = nullptr) {
  Symbolic s;
  s.xlnz.assign(static_cast<std::size_t>(g.n) + 1, 0);
  s.xnzsub.assign(static_cast<std::size_t>(g.n) + 1, 0);
  s.nzsub.assign(static_cast<std::size_t>(capacity), 0);
  s.maxsub = capacity;
  s.maxlnz = static_cast<std::int64_t>(g.adj.size());
  std::int32_t flag = -1;
  const GrowSubscripts grow = [&](std::int64_t needed, std::int64_t written) -> SubscriptStore {
    EXPECT_GT(needed, static_cast<std::int64_t>(s.nzsub.size()));
    EXPECT_LE(written, static_cast<std::int64_t>(s.nzsub.size()));
    std::vector<std::int32_t> more(static_cast<std::size_t>(needed) + 1, -1);
    std::copy_n(s.nzsub.begin(), written, more.begin());
    s.nzsub.swap(more);
    if (growths != nullptr) ++*growths;
    return {s.nzsub.data(), static_cast<std::int64_t>(s.nzsub.size())};
  };
  ssmbfct(g.n, g.xadj.data(), g.adj.data(), perm.data(), invp.data(), s.xlnz.data(), s.maxlnz, s.xnzsub.data(),
          s.nzsub.data(), s.maxsub, flag, grown ? grow : GrowSubscripts{});
  EXPECT_EQ(flag, 0);
  return s;
}

std::vector<std::int32_t> natural(int n) {
  std::vector<std::int32_t> p(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) p[static_cast<std::size_t>(i)] = i + 1;
  return p;
}

TEST(Ssmbfct, KnownStructures) {
  struct Case {
    const char* what;
    int n;
    Edges edges;
    std::vector<std::int64_t> xlnz;
    std::vector<std::int32_t> xnzsub, nzsub;
  };
  const std::vector<Case> cases = {
      {"diagonal", 3, {}, {1, 1, 1, 1}, {0, 0, 0, 0}, {}},
      {"dense order 5", 5, complete(5), {1, 5, 8, 10, 11, 11}, {1, 2, 3, 4, 4, 4}, {2, 3, 4, 5}},
      {"path", 5, {{1, 2}, {2, 3}, {3, 4}, {4, 5}}, {1, 2, 3, 4, 5, 5}, {1, 2, 3, 4, 4, 4}, {2, 3, 4, 5}},
      {"arrow", 5, {{1, 5}, {2, 5}, {3, 5}, {4, 5}}, {1, 2, 3, 4, 5, 5}, {1, 1, 1, 1, 1, 1}, {5}},
      {"grid 2 x 3", 6, grid(2, 3), {1, 3, 6, 9, 11, 12, 12}, {1, 3, 4, 5, 6, 6, 6}, {2, 4, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    const Graph g(c.n, c.edges);
    const Symbolic s = symbolic(g, natural(c.n), natural(c.n));
    EXPECT_EQ(s.xlnz, c.xlnz) << c.what;
    EXPECT_EQ(s.xnzsub, c.xnzsub) << c.what;
    EXPECT_EQ(s.maxlnz, c.xlnz.back() - 1) << c.what;
    EXPECT_EQ(s.maxsub, static_cast<std::int32_t>(c.nzsub.size())) << c.what;
    EXPECT_EQ(std::vector<std::int32_t>(s.nzsub.begin(), s.nzsub.begin() + s.maxsub), c.nzsub) << c.what;
  }
}

TEST_F(ScratchDirTest, SubscriptStoreTooSmallStopsWithTheNeed) {
  const Graph g(5, complete(5));
  const Outcome exact = capture([&] { symbolic(g, natural(5), natural(5), 4); });
  EXPECT_FALSE(exact.stopped);
  const Outcome r = capture([&] { symbolic(g, natural(5), natural(5), 3); });
  ASSERT_TRUE(r.stopped);
  // The first line says in words what could not be done; the routine
  // comes only after it.
  const std::size_t said =
      r.out.find(" The structure of the factor of the equations needs more subscripts than its store holds\n");
  EXPECT_NE(said, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Routine "), std::string::npos) << r.out;
  const std::size_t routine = r.out.find("(SSMBFCT)");
  EXPECT_NE(routine, std::string::npos) << r.out;
  EXPECT_GT(routine, said) << r.out;
  EXPECT_NE(r.out.find("nzend = 4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("maxsub = 3"), std::string::npos) << r.out;
}

// Every column's rows, read through the compressed subscripts, are those of
// a direct elimination, for random graphs in natural, minimum degree and
// approximate minimum degree order.
TEST(Ssmbfct, ColumnsMatchADirectEliminationOnRandomGraphs) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    const int n = 10 + static_cast<int>(seed) * 3;
    const Edges e = random_graph(n, seed % 3 == 0 ? 0.35 : 0.1, seed);
    const Graph g(n, e);
    std::vector<std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>>> orders_tried;
    orders_tried.emplace_back(natural(n), natural(n));
    const MmdResult m = mmd(n, e);
    orders_tried.emplace_back(m.perm, m.invp);
    for (const auto& [perm, invp] : orders_tried) {
      const Symbolic s = symbolic(g, perm, invp);
      const auto cols = direct_columns(g, perm, invp);
      std::int64_t total = 0;
      for (int k = 1; k <= n; ++k) {
        const std::int64_t c = s.xlnz[static_cast<std::size_t>(k)] - s.xlnz[static_cast<std::size_t>(k - 1)];
        ASSERT_EQ(c, static_cast<std::int64_t>(cols[static_cast<std::size_t>(k)].size())) << "seed " << seed << " column " << k;
        for (std::int64_t p = 0; p < c; ++p)
          EXPECT_EQ(s.nzsub[static_cast<std::size_t>(s.xnzsub[static_cast<std::size_t>(k - 1)] - 1 + p)],
                    cols[static_cast<std::size_t>(k)][static_cast<std::size_t>(p)]);
        total += c;
      }
      EXPECT_EQ(s.maxlnz, total);
      // The count: c (c + 3) / 2 per column.
      double ops = 0;
      for (int k = 1; k <= n; ++k) {
        const double c = static_cast<double>(cols[static_cast<std::size_t>(k)].size());
        ops += c * (c + 3) / 2;
      }
      EXPECT_EQ(opscount(n, s.xlnz.data()), ops);
      // A store that starts with room for one subscript and grows as the
      // factorisation asks: the same structure.
      int growths = 0;
      const Symbolic grown = symbolic(g, perm, invp, 1, true, &growths);
      EXPECT_EQ(grown.xlnz, s.xlnz);
      EXPECT_EQ(grown.xnzsub, s.xnzsub);
      ASSERT_EQ(grown.maxsub, s.maxsub);
      EXPECT_TRUE(std::equal(grown.nzsub.begin(), grown.nzsub.begin() + grown.maxsub, s.nzsub.begin()));
      if (s.maxsub > 1) {
        EXPECT_GE(growths, 1);
      }
      // The matrix entries gathered by teams of 2, 5 and 16 threads: the
      // same structure to the last subscript.
      const std::int64_t per_thread = symbolic_columns_per_thread;
      symbolic_columns_per_thread = 1;
      for (const int threads : {2, 5, 16}) {
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        const Symbolic t = symbolic(g, perm, invp);
        omp_set_num_threads(before);
        EXPECT_EQ(t.xlnz, s.xlnz) << threads << " threads";
        EXPECT_EQ(t.xnzsub, s.xnzsub) << threads << " threads";
        EXPECT_EQ(t.maxsub, s.maxsub) << threads << " threads";
        EXPECT_TRUE(std::equal(t.nzsub.begin(), t.nzsub.begin() + t.maxsub, s.nzsub.begin())) << threads << " threads";
      }
      symbolic_columns_per_thread = per_thread;
    }
  }
}

// Minimum degree orders are permutations and fill no more than the
// natural order on grids, where the natural order fills heavily.
// The cost of a factor structure: operations, supernodes and the work of
// the supernodal factorisation, w^3/3 + b w^2 + b^2 w + 4 b^2 + 2000 per
// supernode of width w with b rows below. Known structures, and random
// graphs in their minimum-degree order against the supernodes of a direct
// elimination (a column joins the supernode above it when it holds every
// row up to that supernode's last column).
TEST(FactorWork, SupernodesAndWorkOfKnownAndEliminatedStructures) {
  const auto node = supernode_work;
  struct Case {
    const char* what;
    int n;
    Edges edges;
    double ops, work;
    int supernodes;
  };
  const std::vector<Case> cases = {
      {"complete graph of 5", 5, complete(5), 30, node(5, 0), 1},
      {"path of 6", 6, {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}, 10, 2 * node(2, 1) + node(2, 0), 3},
      {"three isolated nodes", 3, {}, 0, 3 * node(1, 0), 3},
  };
  for (const Case& c : cases) {
    const Graph g(c.n, c.edges);
    const Symbolic s = symbolic(g, natural(c.n), natural(c.n));
    const FactorWork f = factor_work(c.n, s.xlnz.data(), s.xnzsub.data(), s.nzsub.data());
    EXPECT_EQ(f.ops, c.ops) << c.what;
    EXPECT_NEAR(f.work, c.work, 1e-9 * c.work) << c.what;
    EXPECT_EQ(f.supernodes, c.supernodes) << c.what;
  }
  for (unsigned seed : {3u, 8u, 21u}) {
    const int n = 60;
    const Edges e = random_graph(n, 0.06, seed);
    const MmdResult m = mmd(n, e);
    const Graph g(n, e);
    const Symbolic s = symbolic(g, m.perm, m.invp);
    const FactorWork f = factor_work(n, s.xlnz.data(), s.xnzsub.data(), s.nzsub.data());
    const std::vector<std::vector<int>> cols = direct_columns(Graph(n, e), m.perm, m.invp);
    double work = 0;
    int supernodes = 0;
    for_each_supernode(n, cols, [&](int first, int last) {
      work += node(last - first + 1, static_cast<double>(cols[static_cast<std::size_t>(last)].size()));
      ++supernodes;
    });
    EXPECT_EQ(f.supernodes, supernodes) << "seed " << seed;
    EXPECT_NEAR(f.work, work, 1e-9 * work) << "seed " << seed;
  }
}

TEST(Genmmd, OrdersArePermutationsAndReduceFill) {
  for (int side : {4, 7, 12}) {
    const int n = side * side;
    const Edges e = grid(side, side);
    const MmdResult m = mmd(n, e);
    expect_inverse_pair(m.perm, m.invp);
    const Graph g(n, e);
    EXPECT_LE(symbolic(g, m.perm, m.invp).maxlnz, symbolic(g, natural(n), natural(n)).maxlnz);
  }
}

// The pattern of an animal model in miniature: animals linked to their
// parents and mates, herd-year-season levels of a few dozen records each
// and two sex levels that touch half of the records. The levels reach ever
// more animals as these are eliminated, so their degrees are far above the
// minimum for most of the ordering and their updates wait. The order is a
// permutation, its subscript bound holds, and its fill is that of the
// library's approximate minimum degree within a few per cent.
// The fill of our order and of the library's approximate minimum degree on
// one graph; the subscript bound of ours checked on the way.
std::pair<double, double> fill_beside_library(int n, const Edges& e) {
  const MmdResult m = mmd(n, e);
  expect_inverse_pair(m.perm, m.invp);
  const Graph g(n, e);
  const Symbolic ours = symbolic(g, m.perm, m.invp, 2000000);
  EXPECT_GE(m.nofsub, ours.maxsub);
  std::vector<std::int32_t> ap{0}, ai;  // 0-based columns
  for (int v = 1; v <= n; ++v) {
    for (int p = g.xadj[static_cast<std::size_t>(v - 1)]; p < g.xadj[static_cast<std::size_t>(v)]; ++p)
      ai.push_back(g.adj[static_cast<std::size_t>(p - 1)] - 1);
    ap.push_back(static_cast<std::int32_t>(ai.size()));
  }
  std::vector<std::int32_t> lib(static_cast<std::size_t>(n));
  double control[AMD_CONTROL], info[AMD_INFO];
  amd_defaults(control);
  EXPECT_EQ(amd_order(n, ap.data(), ai.data(), lib.data(), control, info), AMD_OK);
  std::vector<std::int32_t> perm(static_cast<std::size_t>(n)), invp(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    perm[static_cast<std::size_t>(k)] = lib[static_cast<std::size_t>(k)] + 1;
    invp[static_cast<std::size_t>(lib[static_cast<std::size_t>(k)])] = k + 1;
  }
  return {static_cast<double>(ours.maxlnz), static_cast<double>(symbolic(g, perm, invp, 2000000).maxlnz)};
}

TEST(Genmmd, LevelsOfManyRecordsFillAsLittleAsApproximateMinimumDegree) {
  for (unsigned seed : {3u, 11u}) {
    std::mt19937 gen(seed);
    const int animals = 1200, hys = 50, sexes = 2, n = hys + sexes + animals;
    Edges e;
    std::uniform_int_distribution<int> pick_hys(1, hys), pick_sex(1, sexes);
    for (int a = 1; a <= animals; ++a) {
      const int v = hys + sexes + a;
      if (a > 100) {  // parents among the earlier animals, mates joined
        std::uniform_int_distribution<int> parent(1, a - 1);
        const int s = hys + sexes + parent(gen), d = hys + sexes + parent(gen);
        e.emplace_back(std::min(v, s), std::max(v, s));
        if (d != s) {
          e.emplace_back(std::min(v, d), std::max(v, d));
          e.emplace_back(std::min(s, d), std::max(s, d));
        }
      }
      if (a % 5 != 0) {  // a record: its herd-year-season and sex
        e.emplace_back(pick_hys(gen), v);
        e.emplace_back(hys + pick_sex(gen), v);
      }
    }
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
    const auto [ours, theirs] = fill_beside_library(n, e);
    EXPECT_LE(ours, 1.03 * theirs) << "seed " << seed;
  }
}

// Nodes whose degree falls steeply: a grid whose every seventh node also
// carries 30 leaves. The leaves go first and leave such a node with its
// grid neighbours only; a node whose update waits must come back to the
// lists in time, or the grid is ordered badly.
TEST(Genmmd, NodesWhoseDegreeFallsAreOrderedInTime) {
  const int side = 24, grid_nodes = side * side;
  Edges e = grid(side, side);
  int n = grid_nodes;
  for (int v = 7; v <= grid_nodes; v += 7)
    for (int leaf = 0; leaf < 30; ++leaf) e.emplace_back(v, ++n);
  const auto [ours, theirs] = fill_beside_library(n, e);
  EXPECT_LE(ours, 1.03 * theirs);
}

// The degree the ordering holds for a node when it eliminates it is the
// node's degree, and no node that waits in the degree lists has a smaller
// one: the test follows the order in an elimination graph of its own and
// checks both, node by node. Nodes of very many neighbours are numbered
// last and left out of the degrees. Nodes whose degree falls while their
// updates wait (the hubs of many leaves), the levels of many records and
// sires of many progeny (nodes in many elements that overlap the new one)
// are among the cases, so the degree formed when a waiting node reaches
// the head of the lists and the bounds a node waits at are checked too.
//
// Which nodes wait in the lists: every node not reached by an elimination
// since the stage began. The test does not see where a stage begins, but a
// stage eliminates at one degree, so the nodes reached since the degree
// last changed hold all that the stage has reached. A node that is one of
// several with the same neighbours may be merged into another and out of
// the lists; a node with no such twin is its own supernode, so its degree
// in the elimination graph is the external degree the ordering holds.
TEST(Genmmd, EliminationsAreAtExactMinimumDegrees) {
  struct Case {
    const char* what;
    int n;
    Edges edges;
  };
  std::vector<Case> cases;
  {
    const int side = 16;
    Edges e = grid(side, side);
    int n = side * side;
    for (int v = 7; v <= side * side; v += 7)
      for (int leaf = 0; leaf < 30; ++leaf) e.emplace_back(v, ++n);
    cases.push_back({"grid with hubs of leaves", n, e});
  }
  {
    std::mt19937 gen(5);
    const int animals = 500, hys = 25, n = hys + 2 + animals;
    Edges e;
    std::uniform_int_distribution<int> pick_hys(1, hys), pick_sex(1, 2);
    for (int a = 1; a <= animals; ++a) {
      const int v = hys + 2 + a;
      if (a > 50) {
        std::uniform_int_distribution<int> parent(1, a - 1);
        const int s = hys + 2 + parent(gen), d = hys + 2 + parent(gen);
        e.emplace_back(std::min(v, s), std::max(v, s));
        if (d != s) {
          e.emplace_back(std::min(v, d), std::max(v, d));
          e.emplace_back(std::min(s, d), std::max(s, d));
        }
      }
      e.emplace_back(pick_hys(gen), v);
      e.emplace_back(hys + pick_sex(gen), v);
    }
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
    cases.push_back({"levels of many records", n, e});
  }
  {
    // Ten sires, each with some sixty progeny over two hundred dams; every
    // animal has a record in one of forty herd-year-seasons.
    std::mt19937 gen(17);
    const int sires = 10, dams = 200, young = 600, hys = 40;
    const int first_animal = hys + 1, n = hys + sires + dams + young;
    Edges e;
    std::uniform_int_distribution<int> pick_hys(1, hys), pick_sire(0, sires - 1), pick_dam(0, dams - 1);
    auto add = [&](int a, int b) { e.emplace_back(std::min(a, b), std::max(a, b)); };
    for (int a = 0; a < young; ++a) {
      const int v = first_animal + sires + dams + a;
      const int s = first_animal + pick_sire(gen), d = first_animal + sires + pick_dam(gen);
      add(v, s);
      add(v, d);
      add(s, d);
      add(pick_hys(gen), v);
    }
    for (int p = first_animal; p < first_animal + sires + dams; ++p) add(pick_hys(gen), p);
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
    cases.push_back({"sires of many progeny", n, e});
  }
  for (const Case& c : cases) {
    struct Step {
      std::int32_t node, mdeg;
    };
    std::vector<Step> steps;
    ggenmmd_internal::elimination_hook = [&](std::int32_t v, std::int32_t d) { steps.push_back({v, d}); };
    const MmdResult m = mmd(c.n, c.edges);
    ggenmmd_internal::elimination_hook = nullptr;
    expect_inverse_pair(m.perm, m.invp);
    // The supernode of each reported node: it and the nodes after it in the
    // order up to the next reported node.
    std::vector<char> reported(static_cast<std::size_t>(c.n) + 1, 0);
    for (const Step& s : steps) reported[static_cast<std::size_t>(s.node)] = 1;
    std::vector<std::set<int>> adj(static_cast<std::size_t>(c.n) + 1);
    for (auto [a, b] : c.edges) {
      adj[static_cast<std::size_t>(a)].insert(b);
      adj[static_cast<std::size_t>(b)].insert(a);
    }
    // Nodes of more than max(16, 10 sqrt(n)) neighbours come last, fewest
    // neighbours first, and count in no degree.
    std::vector<int> dense;
    std::vector<char> is_dense(static_cast<std::size_t>(c.n) + 1, 0);
    for (int v = 1; v <= c.n; ++v)
      if (static_cast<double>(adj[static_cast<std::size_t>(v)].size()) > std::max(16.0, 10.0 * std::sqrt(c.n))) {
        dense.push_back(v);
        is_dense[static_cast<std::size_t>(v)] = 1;
      }
    std::stable_sort(dense.begin(), dense.end(), [&](int a, int b) {
      return adj[static_cast<std::size_t>(a)].size() < adj[static_cast<std::size_t>(b)].size();
    });
    const std::size_t last = m.perm.size() - dense.size();
    EXPECT_EQ(std::vector<std::int32_t>(m.perm.begin() + static_cast<std::ptrdiff_t>(last), m.perm.end()),
              std::vector<std::int32_t>(dense.begin(), dense.end()))
        << c.what;
    auto eliminate = [&](int v) {
      for (int a : adj[static_cast<std::size_t>(v)]) {
        adj[static_cast<std::size_t>(a)].erase(v);
        for (int b : adj[static_cast<std::size_t>(v)])
          if (a != b) adj[static_cast<std::size_t>(a)].insert(b);
      }
      adj[static_cast<std::size_t>(v)].clear();
    };
    auto degree_of = [&](int v) {
      int degree = 0;
      for (int w : adj[static_cast<std::size_t>(v)]) degree += is_dense[static_cast<std::size_t>(w)] ? 0 : 1;
      return degree;
    };
    // Closed neighbourhoods without the dense nodes.
    auto closed = [&](int v) {
      std::set<int> s{v};
      for (int w : adj[static_cast<std::size_t>(v)])
        if (!is_dense[static_cast<std::size_t>(w)]) s.insert(w);
      return s;
    };
    std::vector<char> gone(static_cast<std::size_t>(c.n) + 1, 0), reached(static_cast<std::size_t>(c.n) + 1, 0);
    // Isolated nodes come first, unreported.
    std::size_t pos = 0;
    while (pos < m.perm.size() && !reported[static_cast<std::size_t>(m.perm[pos])]) {
      gone[static_cast<std::size_t>(m.perm[pos])] = 1;
      eliminate(m.perm[pos++]);
    }
    std::int32_t stage_degree = -1;
    for (const Step& s : steps) {
      ASSERT_LT(pos, m.perm.size());
      ASSERT_EQ(m.perm[pos], s.node) << c.what;
      // The node's own supernode: the nodes up to the next reported one.
      std::size_t end = pos + 1;
      while (end < last && !reported[static_cast<std::size_t>(m.perm[end])]) ++end;
      // Every node of the supernode is in the closed neighbourhood of the
      // node. One with the same closed neighbourhood may have been merged
      // before the elimination (it then counts in no degree) or by it (a
      // node whose neighbours the elimination took in); one with a smaller
      // closed neighbourhood only by it.
      const std::set<int> own = closed(s.node);
      int twins = 0;
      for (std::size_t k = pos + 1; k < end; ++k) {
        const std::set<int> other = closed(m.perm[k]);
        EXPECT_TRUE(std::includes(own.begin(), own.end(), other.begin(), other.end()))
            << c.what << ": node " << m.perm[k] << " merged into node " << s.node;
        if (other == own) ++twins;
      }
      EXPECT_LE(s.mdeg, degree_of(s.node) + 1) << c.what << ": degree of node " << s.node;
      EXPECT_GE(s.mdeg, degree_of(s.node) - twins + 1) << c.what << ": degree of node " << s.node;
      if (s.mdeg != stage_degree) {
        stage_degree = s.mdeg;
        std::fill(reached.begin(), reached.end(), 0);
      }
      for (std::size_t k = pos; k < end; ++k) gone[static_cast<std::size_t>(m.perm[k])] = 1;
      for (int v = 1; v <= c.n; ++v) {
        const auto vi = static_cast<std::size_t>(v);
        if (gone[vi] || is_dense[vi] || reached[vi]) continue;
        const int degree = degree_of(v);
        if (degree + 1 >= s.mdeg) continue;
        bool twin = false;
        const std::set<int> neighbourhood = closed(v);
        for (int w : adj[vi])
          if (!is_dense[static_cast<std::size_t>(w)] && !gone[static_cast<std::size_t>(w)] && closed(w) == neighbourhood)
            twin = true;
        EXPECT_TRUE(twin) << c.what << ": node " << v << " of degree " << degree << " waits while node " << s.node
                          << " is eliminated at degree " << s.mdeg - 1;
      }
      for (std::size_t k = pos; k < end; ++k) {
        for (int w : adj[static_cast<std::size_t>(m.perm[k])]) reached[static_cast<std::size_t>(w)] = 1;
        eliminate(m.perm[k]);
      }
      pos = end;
    }
    EXPECT_EQ(pos, last);
    if (std::string(c.what) == "levels of many records") {
      EXPECT_EQ(dense.size(), 2u) << "the sex levels are dense";
    }
  }
}

// find_order on the state blocks: both methods, every variant of the
// approximate method, give a permutation with its inverse.
TEST_F(ScratchDirTest, FindOrderGivesPermutationsByEveryMethod) {
  const int side = 9, n = side * side + 1;
  Edges e = grid(side, side);
  for (int v = 1; v < n; ++v) e.emplace_back(v, n);  // a dense last row
  numbers.ibig = 2147483647;
  for (auto [type, opt] : std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 5}}) {
    const Graph g(n, e);
    linked_list.ifirst.assign(1, n + 1, 0);
    linked_list.ivcol.assign(1, static_cast<std::int64_t>(g.adj.size()), 0);
    for (int i = 0; i <= n; ++i) linked_list.ifirst(i + 1) = g.xadj[static_cast<std::size_t>(i)];
    for (std::size_t i = 0; i < g.adj.size(); ++i) linked_list.ivcol(static_cast<std::int64_t>(i) + 1) = g.adj[i];
    numbers.nsrow = n;
    orders.order_type = type;
    orders.iamdopt = opt;
    orders.ivperm.assign(1, n, 0);
    orders.invprm.assign(1, n, 0);
    orders.ieqnew.assign(1, n, 0);
    std::int32_t nofsub = 0;
    const Outcome r = capture([&] { find_order(nofsub); });
    ASSERT_FALSE(r.stopped) << r.stop;
    std::vector<std::int32_t> perm(orders.ivperm.begin(), orders.ivperm.end());
    std::vector<std::int32_t> invp(orders.invprm.begin(), orders.invprm.end());
    expect_inverse_pair(perm, invp);
    EXPECT_NE(r.out.find(type == 1 ? " Equations ordered by multiple minimum degree (" + std::to_string(n) + " rows)\n"
                                   : " Equations ordered by approximate minimum degree (" + std::to_string(n) + " rows)\n"),
              std::string::npos)
        << r.out;
    if (opt == 1 || opt == 2) {
      EXPECT_EQ(perm.back(), n) << "the dense row is ordered last";
    }
    // The order is as good as the natural one on this graph.
    const Graph g2(n, e);
    EXPECT_LE(symbolic(g2, perm, invp, 1000000).maxlnz, symbolic(g2, natural(n), natural(n), 1000000).maxlnz);
  }
}

// Dense rows set aside: which rows go last, and in what order.
TEST_F(ScratchDirTest, AmdpreSetsAsideTheDenseRows) {
  struct Case {
    const char* what;
    int n;
    Edges edges;
    std::vector<std::int32_t> last;  // rows expected at positions n, n-1, ...
    int dense_lines;
  };
  Edges star10, two10, two20;
  for (int v = 1; v <= 9; ++v) star10.emplace_back(v, 10);
  for (int v = 1; v <= 10; ++v)
    for (int w : {9, 10})
      if (v != w && !(v == 9 && w == 10)) two10.emplace_back(v, w);
  two10.emplace_back(9, 10);
  for (int v = 1; v <= 20; ++v)
    for (int w : {19, 20})
      if (v != w && !(v == 19 && w == 20)) two20.emplace_back(v, w);
  two20.emplace_back(19, 20);
  const std::vector<Case> cases = {
      {"star of 10", 10, star10, {10}, 1},
      {"complete 10", 10, complete(10), {10}, 10},
      {"two full rows, n = 10", 10, two10, {10}, 2},
      {"two full rows, n = 20", 20, two20, {20, 19}, 2},
      {"no dense row", 7, complete(7), {}, 0},
  };
  for (const Case& c : cases) {
    for (int variant : {1, 2}) {
      Graph g(c.n, c.edges);
      const auto n = static_cast<std::size_t>(c.n);
      std::vector<std::int32_t> len(n), nv(n), next(n), last(n), head(n), elen(n), degree(n), w(n), map(n);
      for (std::size_t i = 0; i < n; ++i) len[i] = g.xadj[i + 1] - g.xadj[i];
      std::int32_t pfree = g.xadj[n], ncmpa = 0;
      const Outcome r = capture([&] {
        amdpre(variant, c.n, g.xadj.data(), g.adj.data(), len.data(), static_cast<std::int32_t>(g.adj.size()), pfree,
               nv.data(), next.data(), last.data(), head.data(), elen.data(), degree.data(), ncmpa, w.data(),
               2147483647, map.data());
      });
      expect_inverse_pair(last, elen);
      for (std::size_t k = 0; k < c.last.size(); ++k) EXPECT_EQ(last[n - 1 - k], c.last[k]) << c.what;
      std::size_t lines = 0;
      for (std::size_t p = r.out.find("dense"); p != std::string::npos; p = r.out.find("dense", p + 1)) ++lines;
      EXPECT_EQ(lines, static_cast<std::size_t>(c.dense_lines)) << c.what;
    }
  }
}

// The order find_order gives by approximate minimum degree (variant 0: on
// the whole graph, the method of large equations) for the adjacency of g.
std::vector<std::int32_t> amd_order_of(const Graph& g, std::string* out = nullptr, std::int32_t variant = 0) {
  const int n = g.n;
  linked_list.ifirst.assign(1, n + 1, 0);
  linked_list.ivcol.assign(1, static_cast<std::int64_t>(g.adj.size()), 0);
  for (int i = 0; i <= n; ++i) linked_list.ifirst(i + 1) = g.xadj[static_cast<std::size_t>(i)];
  for (std::size_t i = 0; i < g.adj.size(); ++i) linked_list.ivcol(static_cast<std::int64_t>(i) + 1) = g.adj[i];
  numbers.ibig = 2147483647;
  numbers.nsrow = n;
  orders.order_type = 2;
  orders.iamdopt = variant;
  orders.ivperm.assign(1, n, 0);
  orders.invprm.assign(1, n, 0);
  orders.ieqnew.assign(1, n, 0);
  std::int32_t nofsub = 0;
  const Outcome r = capture([&] { find_order(nofsub); });
  EXPECT_FALSE(r.stopped) << r.stop;
  if (out != nullptr) *out = r.out;
  std::vector<std::int32_t> perm(orders.ivperm.begin(), orders.ivperm.end());
  expect_inverse_pair(perm, std::vector<std::int32_t>(orders.invprm.begin(), orders.invprm.end()));
  return perm;
}

// Rows of more than max(16, 0.3 sqrt(n)) neighbours, when they are few, are
// set aside and ordered last; rows of fewer are ordered by their degrees.
// The graph: a hub joined to leaves of its own, which minimum degree orders
// right after its leaves (their degree 1 and then its own lie below the
// degrees of a grid beside them); the hub just above and just below the
// threshold.
TEST_F(ScratchDirTest, ApproximateMinimumDegreeSetsAsideRowsAboveThreeTenthsOfTheRootOfTheOrder) {
  const int side = 100, grid_nodes = side * side;
  for (const bool above : {true, false}) {
    // The threshold for about grid_nodes + 31 rows, and a hub degree on
    // either side.
    const double threshold = std::max(16.0, 0.3 * std::sqrt(static_cast<double>(grid_nodes + 32)));
    const int leaves = above ? static_cast<int>(std::floor(threshold)) + 1 : static_cast<int>(std::ceil(threshold)) - 1;
    const int n = 1 + leaves + grid_nodes;
    ASSERT_EQ(leaves > std::max(16.0, 0.3 * std::sqrt(static_cast<double>(n))), above);
    Edges e;
    for (int v = 2; v <= 1 + leaves; ++v) e.emplace_back(1, v);  // the hub is row 1
    for (auto [a, b] : grid(side, side)) e.emplace_back(a + 1 + leaves, b + 1 + leaves);
    const std::vector<std::int32_t> perm = amd_order_of(Graph(n, e));
    if (above) {
      EXPECT_EQ(perm.back(), 1) << "a hub of " << leaves << " neighbours is ordered last";
    } else {
      const auto at = std::find(perm.begin(), perm.end(), 1) - perm.begin() + 1;
      EXPECT_LE(at, n / 2) << "a hub of " << leaves << " neighbours is ordered by its degree";
    }
  }
}

// The bound above which a row is set aside, on degree lists whose bound is
// known: max(16, 0.3 sqrt(n)) while at most 4 sqrt(n) rows lie above that;
// else 20 times the average number of neighbours, within 0.3 sqrt(n) and
// the library's 10 sqrt(n).
TEST(AmdDenseBound, FewRowsAboveThreeTenthsOfTheRootElseTwentyTimesTheAverage) {
  struct Case {
    const char* what;
    int n;
    std::vector<std::pair<int, int>> rows;  // (how many rows, their neighbours); the rest have none
    std::int32_t bound;
  };
  const std::vector<Case> cases = {
      {"no rows", 0, {}, 16},
      {"small graph: at least 16", 100, {{100, 2}}, 16},
      {"one hub, 0.3 sqrt(n)", 10000, {{9999, 4}, {1, 5000}}, 30},
      {"400 rows above 0.3 sqrt(n), 4 sqrt(n): 0.3 sqrt(n)", 10000, {{400, 31}, {9600, 4}}, 30},
      {"401 rows above, average 5.08 x 20", 10000, {{401, 31}, {9599, 4}}, 101},
      {"500 rows of 40, average 5.8 x 20", 10000, {{500, 40}, {9500, 4}}, 116},
      {"many rows, 20 x average below 0.3 sqrt(n)", 10000, {{450, 31}, {9550, 0}}, 30},
      {"every row of 100: the library's 10 sqrt(n)", 10000, {{10000, 100}}, 1000},
      {"complete of 40: never above n", 40, {{40, 39}}, 40},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> len;
    for (auto [count, degree] : c.rows) len.insert(len.end(), static_cast<std::size_t>(count), degree);
    len.resize(static_cast<std::size_t>(c.n), 0);
    EXPECT_EQ(amd_dense_bound(c.n, len.data()), c.bound) << c.what;
  }
}

// The pattern of a random regression of two traits in miniature: per animal
// six equations (two coefficients of the genetic curve and one of the
// permanent environment per trait) joined to each other, the genetic ones
// to those of the parents and the parents' to each other; per trait
// herd-year-season levels of some 24 records each and three covariables of
// a fixed curve, which a record joins to its animal's equations of the
// trait. Half the animals' equations have more than max(16, 0.3 sqrt(n))
// neighbours, so that setting aside such rows ordered them last as one
// dense block. Orders by approximate minimum degree (every variant) need
// about the operations of the multiple minimum degree, both counted by a
// dense elimination, and only the covariables of the fixed curves, which
// touch every record, are ordered last.
TEST_F(ScratchDirTest, ApproximateMinimumDegreeOfARandomRegressionCostsWhatMinimumDegreeCosts) {
  const int animals = 240, founders = 40, hys = 30, per_animal = 6, curve = 3;
  const int first_animal = 2 * hys + 2 * curve + 1, n = first_animal - 1 + per_animal * animals;
  auto curve_row = [&](int t, int j) { return 2 * hys + t * curve + j + 1; };  // t 0..1, j 0..2
  auto eq = [&](int a, int k) { return first_animal + per_animal * a + k; };   // k 0..5: t * 3 + coefficient
  std::mt19937 gen(17);
  std::uniform_int_distribution<int> level(0, hys - 1);
  Edges e;
  auto join = [&](int a, int b) { e.emplace_back(std::min(a, b), std::max(a, b)); };
  for (int a = 0; a < animals; ++a) {
    for (int k = 0; k < per_animal; ++k)
      for (int l = k + 1; l < per_animal; ++l) join(eq(a, k), eq(a, l));
    if (a >= founders) {
      std::uniform_int_distribution<int> parent(0, a - 1);
      const int sire = parent(gen), dam = parent(gen);
      for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 2; ++j) {
            join(eq(a, 3 * t + i), eq(sire, 3 * t + j));
            if (dam != sire) {
              join(eq(a, 3 * t + i), eq(dam, 3 * t + j));
              join(eq(sire, 3 * t + i), eq(dam, 3 * t + j));
            }
          }
    }
    for (int record = 0; record < 3; ++record)
      for (int t = 0; t < 2; ++t) {
        const int h = t * hys + level(gen) + 1;
        for (int k = 0; k < 3; ++k) {
          join(h, eq(a, 3 * t + k));
          for (int j = 0; j < curve; ++j) {
            join(curve_row(t, j), eq(a, 3 * t + k));
            join(curve_row(t, j), h);
          }
        }
      }
  }
  std::sort(e.begin(), e.end());
  e.erase(std::unique(e.begin(), e.end()), e.end());
  const Graph g(n, e);
  int above = 0;
  for (int v = 1; v <= n; ++v) above += g.xadj[static_cast<std::size_t>(v)] - g.xadj[static_cast<std::size_t>(v - 1)] > 16;
  ASSERT_GT(above, 4 * std::sqrt(static_cast<double>(n)));
  auto operations = [&](const std::vector<std::int32_t>& perm) {
    std::vector<std::int32_t> invp(perm.size());
    for (std::size_t k = 0; k < perm.size(); ++k) invp[static_cast<std::size_t>(perm[k] - 1)] = static_cast<std::int32_t>(k) + 1;
    double ops = 0;
    for (const std::vector<int>& col : direct_columns(g, perm, invp)) {
      const double c = static_cast<double>(col.size());
      ops += c * (c + 3) / 2;
    }
    return ops;
  };
  const double mmd_ops = operations(mmd(n, e).perm);
  for (const std::int32_t variant : {0, 1, 2}) {
    SCOPED_TRACE("variant " + std::to_string(variant));
    const std::vector<std::int32_t> perm = amd_order_of(g, nullptr, variant);
    EXPECT_LE(operations(perm), 1.25 * mmd_ops);
    std::set<int> last(perm.end() - 2 * curve, perm.end()), curves;
    for (int t = 0; t < 2; ++t)
      for (int j = 0; j < curve; ++j) curves.insert(curve_row(t, j));
    EXPECT_EQ(last, curves);
  }
}

// At a zero interval the multiple minimum degree ordering writes a line
// after every stage, with the share of the nodes numbered; the library's
// approximate minimum degree, which does not say how far it has come,
// writes the time every interval while it runs (at a zero interval the
// first line at once), and nothing when it ends within the interval (a
// day). The orders are those of a run without lines.
TEST_F(ScratchDirTest, OrderingsWriteProgressLines) {
  {
    const int side = 40, n = side * side;
    const MmdResult quiet = mmd(n, grid(side, side));
    MmdResult shown;
    Outcome r;
    {
      const ProgressInterval every(0);
      r = capture([&] { shown = mmd(n, grid(side, side)); });
    }
    EXPECT_EQ(shown.perm, quiet.perm);
    const std::vector<ProgressLine> lines = progress_lines(r.out);
    ASSERT_GE(lines.size(), 10u) << r.out;
    EXPECT_GE(expect_growing_shares(lines, "ordering (multiple minimum degree)"), 90);
  }
  {
    const int side = 300, n = side * side;
    const Graph g(n, grid(side, side));
    std::string usual, out;
    std::vector<std::int32_t> quiet;
    {
      const ProgressInterval day(86400);
      quiet = amd_order_of(g, &usual);
    }
    EXPECT_TRUE(progress_lines(usual).empty()) << usual;
    std::vector<std::int32_t> shown;
    {
      const ProgressInterval every(0);
      shown = amd_order_of(g, &out);
    }
    EXPECT_EQ(shown, quiet);
    const std::vector<ProgressLine> lines = progress_lines(out);
    ASSERT_GE(lines.size(), 1u) << out;
    for (const ProgressLine& l : lines) {
      EXPECT_EQ(l.phase, "ordering (approximate minimum degree)");
      EXPECT_EQ(l.percent, -1);
    }
  }
}

// The library's order as the program called it before its arrays were
// copied into a block of their own: amd_2 on the caller's arrays, made
// 0-based in place. The block (and the arrays given, with the block
// refused) give the same order and inverse on graphs with dense rows,
// with empty rows, and with neither, with and without the library's
// aggressive absorption (amd and amdbar).
TEST(AmdAdapter, OrderInABlockOfItsOwnIsTheOrderInPlace) {
  Edges hubs = grid(30, 30);  // rows 1..900, two hubs joined to most of them
  for (int v = 1; v <= 900; ++v) {
    if (v % 3 != 0) hubs.emplace_back(v, 901);
    if (v % 2 == 0) hubs.emplace_back(v, 902);
  }
  Edges gaps = random_graph(400, 0.01, 7);  // rows 401..420 have no neighbours
  struct Case {
    const char* what;
    int n;
    Edges edges;
  };
  const std::vector<Case> cases = {
      {"grid", 625, grid(25, 25)},
      {"random", 300, random_graph(300, 0.03, 3)},
      {"two dense rows", 902, hubs},
      {"empty rows", 420, gaps},
      {"complete", 40, complete(40)},
      {"one row", 1, {}},
  };
  const std::int64_t saved = amd_block_words;
  for (const Case& c : cases)
    for (const bool aggressive : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (aggressive ? ", amd" : ", amdbar"));
      const auto n = static_cast<std::size_t>(c.n);
      // The present call by hand.
      std::vector<std::int32_t> want(n);
      std::int32_t want_ncmpa = -1;  // compressions of the library's arrays
      {
        Graph g(c.n, c.edges);
        std::vector<std::int32_t> len(n), nv(n), next(n), last(n), head(n), elen(n), degree(n), w(n);
        for (std::size_t i = 0; i < n; ++i) len[i] = g.xadj[i + 1] - g.xadj[i];
        const std::int32_t pfree = g.xadj[n];
        for (std::size_t i = 0; i < n; ++i) g.xadj[i] -= 1;
        for (std::int32_t p = 0; p < pfree - 1; ++p) g.adj[static_cast<std::size_t>(p)] -= 1;
        double control[AMD_CONTROL], info[AMD_INFO];
        amd_defaults(control);
        control[AMD_DENSE] = (amd_dense_bound(c.n, len.data()) + 0.5) / std::sqrt(static_cast<double>(c.n));
        control[AMD_AGGRESSIVE] = aggressive ? 1 : 0;
        amd_2(c.n, g.xadj.data(), g.adj.data(), len.data(), static_cast<std::int32_t>(g.adj.size()), pfree - 1, nv.data(),
              next.data(), last.data(), head.data(), elen.data(), degree.data(), w.data(), control, info);
        for (std::size_t k = 0; k < n; ++k) want[k] = last[k] + 1;
        want_ncmpa = static_cast<std::int32_t>(info[AMD_NCMPA]);
      }
      // The hubs, set aside, come last.
      if (c.n == 902) {
        EXPECT_EQ((std::set<int>{want[n - 1], want[n - 2]}), (std::set<int>{901, 902}));
      }
      for (const std::int64_t bound : {saved, std::int64_t{0}}) {
        amd_block_words = bound;
        Graph g(c.n, c.edges);
        std::vector<std::int32_t> len(n), nv(n), next(n), last(n), head(n), elen(n), degree(n), w(n);
        for (std::size_t i = 0; i < n; ++i) len[i] = g.xadj[i + 1] - g.xadj[i];
        std::int32_t pfree = g.xadj[n], ncmpa = -1;
        if (aggressive) {
          amd(c.n, g.xadj.data(), g.adj.data(), len.data(), static_cast<std::int32_t>(g.adj.size()), pfree, nv.data(),
              next.data(), last.data(), head.data(), elen.data(), degree.data(), ncmpa, w.data());
        } else {
          amdbar(c.n, g.xadj.data(), g.adj.data(), len.data(), static_cast<std::int32_t>(g.adj.size()), pfree, nv.data(),
                 next.data(), last.data(), head.data(), elen.data(), degree.data(), ncmpa, w.data(), 2147483647);
        }
        amd_block_words = saved;
        EXPECT_EQ(last, want) << (bound == 0 ? "in place" : "in a block");
        EXPECT_EQ(ncmpa, want_ncmpa);
        expect_inverse_pair(last, elen);
      }
    }
}

TEST_F(ScratchDirTest, OperationCountReportAndFileLine) {
  const Graph g(5, complete(5));
  numbers.nsrow = 5;
  sparse.ixvec1.assign(1, 6, 0);
  const Symbolic s = symbolic(g, natural(5), natural(5));
  for (int k = 0; k < 6; ++k) sparse.ixvec1(k + 1) = s.xlnz[static_cast<std::size_t>(k)];
  sparse.maxlnz = s.maxlnz;
  sparse.maxsub = s.maxsub;
  orders.order_type = 1;
  double ops = 0;
  const Outcome r = capture([&] { after_symbfact(5, 999999999999999.0, ops); });
  EXPECT_EQ(ops, 30.0);
  EXPECT_EQ(r.out, " Factor of the equations: 10 elements, 30 operations to factorise\n");
  std::ifstream in("OperationCounts");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "MMD" + std::string(19, ' ') + "            10" + std::string(17, ' ') + "30." + "    0.00");
  // The notice above one billion operations, verbose runs only.
  options.verbose = true;
  sparse.ixvec1(2) = 1 + 53000;  // one column of 53000 entries: 1.4e9 operations
  for (int k = 3; k <= 6; ++k) sparse.ixvec1(k) = sparse.ixvec1(2);
  const Outcome big = capture([&] { after_symbfact(5, 0.0, ops); });
  EXPECT_NE(big.out.find("requires    1 billion operations !"), std::string::npos) << big.out;
}

}  // namespace
}  // namespace tarsil::testing
