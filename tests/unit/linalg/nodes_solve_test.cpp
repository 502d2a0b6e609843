// Forward substitution of a block of right-hand sides through the
// supernodal factor against a dense triangular solve with LAPACK's factor:
// the one-thread road and the road by subtrees with one and several
// threads (the same to the last bit; the one-thread road too when the
// program has several threads), several partitions and numbers of
// right-hand sides.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "linalg/nodes_solve.h"
#include "linalg/qjgsfct_nodes.h"
#include "services/threads.h"
#include "sparse_fixture.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/sparse.h"

using namespace tarsil;
using sparse_fixture::Problem;
using sparse_fixture::Spec;

namespace {

class NodesSolve : public ::testing::Test {
 protected:
  void SetUp() override {
    sparse = SparseBlock{};
    numbers = NumbersBlock{};
    options.supernode = true;
    threads_ = omp_get_max_threads();
    min_ = nodes_solve::parallel_min;
    block_ = nodes_solve::row_block;
    work_ = nodes_solve::team_work_min;
  }
  void TearDown() override {
    set_program_threads(threads_);
    nodes_solve::parallel_min = min_;
    nodes_solve::row_block = block_;
    nodes_solve::team_work_min = work_;
    sparse = SparseBlock{};
  }
  int threads_ = 1, min_ = 0, block_ = 0;
  std::int64_t work_ = 0;
};

// S = L11^-1 X over the first n-1 rows and the last row less L(n, 1:n-1) S,
// from the dense factor l (by columns) and the right-hand sides x (np per
// equation).
std::vector<double> dense_forward(const std::vector<double>& l, int n, int np, std::vector<double> x) {
  for (int j = 0; j < n - 1; ++j) {
    const double d = l[static_cast<std::size_t>(j) * n + j];
    for (int k = 0; k < np; ++k) x[static_cast<std::size_t>(j) * np + k] /= d;
    for (int r = j + 1; r < n; ++r) {
      const double v = l[static_cast<std::size_t>(j) * n + r];
      for (int k = 0; k < np; ++k) x[static_cast<std::size_t>(r) * np + k] -= v * x[static_cast<std::size_t>(j) * np + k];
    }
  }
  return x;
}

// The factor of the problem by the supernodal scheme on the partition,
// installed in the sparse block.
Problem factored(const Spec& spec, bool maximal) {
  Problem p = sparse_fixture::make_problem(spec);
  sparse_fixture::set_partition(maximal ? sparse_fixture::partition_of(p) : sparse_fixture::single_columns(p.n));
  options.switch2old = false;
  qjgsfct_right_nodes(p.n, p.ixvec1, p.xspars, p.ixvec2, p.ixsub, p.dia);
  EXPECT_FALSE(options.switch2old);
  p.install();
  return p;
}

TEST_F(NodesSolve, EveryRoadGivesTheDenseSolve) {
  const Spec two_blocks{1200, 0.002, 9, {{300, 40, 0.4}, {600, 300, 0.6}, {900, 300, 0.0}}, true, false};
  const Spec scattered{600, 0.01, 4, {{200, 30, 0.3}}, true, false};
  struct Case {
    const char* name;
    Spec spec;
    bool maximal;
  };
  for (const Case& c : {Case{"two blocks", two_blocks, true},
                        Case{"scattered", scattered, true}, Case{"single columns", scattered, false}}) {
    const Problem base = sparse_fixture::make_problem(c.spec);
    const std::vector<double> l = sparse_fixture::lapack_factor(base);
    const Problem p = factored(c.spec, c.maximal);
    const int n = p.n;
    for (int np : {1, 20}) {
      std::mt19937 gen(static_cast<unsigned>(np * 31 + n));
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      std::vector<double> x0(static_cast<std::size_t>(n) * np);
      for (double& v : x0) v = u(gen);
      const std::vector<double> want = dense_forward(l, n, np, x0);
      double scale = 0;
      for (double v : want) scale = std::max(scale, std::abs(v));
      auto solve = [&](int threads, bool by_subtrees) {
        set_program_threads(threads);
        nodes_solve::parallel_min = by_subtrees ? 0 : n + 1;
        nodes_solve::row_block = 7;  // many pieces of the rows below
        nodes_solve::team_work_min = 0;
        std::vector<double> x = x0;
        nodes_forward_rhs(n, n - 1, np, x.data());
        return x;
      };
      const std::vector<double> serial = solve(1, false), one = solve(1, true);
      for (const auto* got : {&serial, &one}) {
        double err = 0;
        for (std::size_t i = 0; i < want.size(); ++i) err = std::max(err, std::abs((*got)[i] - want[i]));
        EXPECT_LT(err, 1e-11 * scale) << c.name << ", " << np << " right-hand sides"
                                      << (got == &serial ? ", one-thread road" : ", by subtrees");
      }
      for (int threads : {2, 4, 16}) {
        const std::vector<double> many = solve(threads, true);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < want.size(); ++i) differ += many[i] != one[i];
        EXPECT_EQ(differ, 0u) << c.name << ", " << np << " right-hand sides, " << threads << " threads";
      }
      // The road of the calling thread (factors below the order) gives the
      // same bits whatever the threads the program has: its BLAS calls must
      // not split their work by the threads of the serial steps.
      for (int threads : {3, 16}) {
        const std::vector<double> many = solve(threads, false);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < want.size(); ++i) differ += many[i] != serial[i];
        EXPECT_EQ(differ, 0u) << c.name << ", " << np << " right-hand sides, one-thread road at " << threads
                              << " threads";
      }
    }
  }
}

}  // namespace
