// Small pedigrees in the pedigree list, their relationship matrices by the
// tabular method, dense inverses by LAPACK, and the sparse inverse read back
// from the row linked list.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/stops.h"
#include "linalg/blas_lapack.h"
#include "services/trzroutines.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/hhinverse.h"
#include "state/linked_list.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace tarsil::testing {

struct Animal {
  std::int32_t sire;
  std::int32_t dam;
  std::int32_t sex;  // 1 male, 2 female
};

using Dense = std::vector<std::vector<double>>;  // 0-based, (i-1, j-1)

inline Dense zeros(int n) { return Dense(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0)); }

// An inbred pedigree: full-sib, father-daughter and half-sib matings, unknown
// sires and dams, consecutive full sibs. Sires are males, dams females.
inline std::vector<Animal> inbred_pedigree() {
  return {
      {0, 0, 1},    // 1
      {0, 0, 2},    // 2
      {1, 2, 1},    // 3
      {1, 2, 2},    // 4  full sister of 3
      {3, 4, 2},    // 5  full-sib mating
      {3, 5, 1},    // 6  father-daughter
      {0, 4, 2},    // 7  unknown sire
      {6, 0, 1},    // 8  unknown dam
      {6, 5, 2},    // 9
      {8, 9, 2},    // 10
      {6, 9, 1},    // 11 father-daughter
      {0, 0, 2},    // 12
      {11, 12, 2},  // 13
      {11, 10, 1},  // 14
      {14, 13, 2},  // 15
      {14, 13, 2},  // 16 full sister numbered right after 15
      {14, 16, 1},  // 17 father-daughter
      {3, 7, 2},    // 18 half-sib mating
      {17, 18, 1},  // 19
      {8, 7, 2},    // 20
  };
}

// The numerator relationship matrix by the tabular method; the first nmf
// animals are metafounders with relationships gamma among them.
inline Dense tabular_nrm(const std::vector<Animal>& ped, const Dense& gamma = {}) {
  const int n = static_cast<int>(ped.size());
  const int nmf = static_cast<int>(gamma.size());
  Dense a = zeros(n);
  for (int i = 0; i < nmf; ++i)
    for (int j = 0; j < nmf; ++j) a[i][j] = gamma[i][j];
  for (int i = nmf; i < n; ++i) {
    const int s = ped[i].sire - 1, d = ped[i].dam - 1;
    for (int j = 0; j < i; ++j) {
      double v = 0.0;
      if (s >= 0) v += 0.5 * a[j][s];
      if (d >= 0) v += 0.5 * a[j][d];
      a[i][j] = a[j][i] = v;
    }
    a[i][i] = 1.0 + ((s >= 0 && d >= 0) ? 0.5 * a[s][d] : 0.0);
  }
  return a;
}

// The X-linked relationship matrix from the relationships of the X
// chromosomes themselves: a male carries one X, his dam's (a random one of
// her two), a female one X from her sire (his only one) and one from her dam;
// an unknown parent passes a base X. S is half the covariance of the sums of
// the animals' X chromosomes, so that a non-inbred female has 1.
inline Dense tabular_xlinked(const std::vector<Animal>& ped) {
  const int n = static_cast<int>(ped.size());
  std::vector<std::vector<int>> xs(static_cast<std::size_t>(n));  // X chromosomes of each animal
  std::vector<std::vector<int>> from;  // per chromosome: the dam's two (random choice) or the sire's one
  int nx = 0;
  for (int i = 0; i < n; ++i) {
    const int s = ped[i].sire - 1, d = ped[i].dam - 1;
    if (ped[i].sex == 2) {
      from.push_back(s >= 0 ? xs[s] : std::vector<int>{});
      xs[i].push_back(nx++);
    }
    from.push_back(d >= 0 ? xs[d] : std::vector<int>{});
    xs[i].push_back(nx++);
  }
  Dense g = zeros(nx);
  for (int x = 0; x < nx; ++x) {
    const std::vector<int>& src = from[static_cast<std::size_t>(x)];
    for (int y = 0; y < x; ++y) {
      double v = 0.0;
      for (int z : src) v += g[z][y] / static_cast<double>(src.size());
      g[x][y] = g[y][x] = v;
    }
    g[x][x] = 1.0;
  }
  Dense sm = zeros(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double v = 0.0;
      for (int x : xs[i])
        for (int y : xs[j]) v += g[x][y];
      sm[i][j] = 0.5 * v;
    }
  return sm;
}

// Inverse and log determinant of a positive-definite matrix (LAPACK).
inline Dense dense_inverse(const Dense& a, double& logdet) {
  const int n = static_cast<int>(a.size());
  std::vector<double> m(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) m[static_cast<std::size_t>(i + j * n)] = a[i][j];
  int info = 0;
  dpotrf_("L", &n, m.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  logdet = 0.0;
  for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(m[static_cast<std::size_t>(i + i * n)]);
  dpotri_("L", &n, m.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  Dense r = zeros(n);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) r[i][j] = r[j][i] = m[static_cast<std::size_t>(i + j * n)];
  return r;
}

// The matrix held in the row linked list (lower triangle by rows), made
// symmetric; checks the storage rules on the way: columns ascending along
// each chain, none above the row.
inline Dense list_matrix(int n) {
  Dense r = zeros(n);
  for (int i = 1; i <= n; ++i) {
    int last = 0;
    for (std::int32_t p = linked_list.ifirst(i); p > 0; p = linked_list.inext(p)) {
      const int c = linked_list.ivcol(p);
      EXPECT_GT(c, last) << "row " << i;
      EXPECT_LE(c, i) << "row " << i;
      last = c;
      r[i - 1][c - 1] = r[c - 1][i - 1] = linked_list.zhz(p);
    }
  }
  return r;
}

inline void expect_matrix_near(const Dense& got, const Dense& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    for (std::size_t j = 0; j < want.size(); ++j)
      EXPECT_NEAR(got[i][j], want[i][j], tol) << what << " element (" << i + 1 << ", " << j + 1 << ")";
}

// Every structurally non-zero element of the dense inverse must be stored,
// and nothing else (an element that is zero by cancellation may be stored).
inline std::int32_t count_nonzero_lower(const Dense& a) {
  std::int32_t c = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j)
      if (std::abs(a[i][j]) > 1e-12) ++c;
  return c;
}

// Allocates the row linked list with values, empty (what the count and
// allocation step leaves).
inline void fresh_list(std::int32_t rows, std::int32_t capacity) {
  LinkedListBlock& ll = linked_list;
  ll.ifirst.assign(1, rows + 1, 0);
  ll.inext.assign(1, capacity, 0);
  ll.ivcol.assign(1, capacity, 0);
  ll.zhz.assign(1, capacity, 0.0);
  ll.lmx1st = rows + 1;
  ll.lmxcol = capacity;
  ll.nrczhz = 0;
  ll.lnktxt = "NRMInv";
}

// Each test in a fresh directory with the state blocks it uses reset and the
// pedigree put in as relationship matrix 1.
class NrmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    close_trzlog();
    errorlines = ErrorlinesBlock{};
    options = OptionsBlock{};
    options.terse = true;
    numbers.zero = 1e-8;
    numbers.ibig = 2147483647;
    filenames = FilenamesBlock{};
    model = ModelBlock{};
    pedigreelist = PedigreelistBlock{};
    nnrminverse = NnrminverseBlock{};
    randasfix = RandasfixBlock{};
    linked_list = LinkedListBlock{};
    hhinverse = HhinverseBlock{};
  }
  void TearDown() override {
    close_trzlog();
    std::filesystem::current_path(old_);
  }

  void set_pedigree(const std::vector<Animal>& ped) {
    const auto n = static_cast<std::int32_t>(ped.size());
    n_ = n;
    PedigreelistBlock& pl = pedigreelist;
    pl.iranno.assign(1, 1, 1);
    pl.nannew.assign(1, 1, n);
    pl.idwec.allocate(1, n, 1, 1);
    pl.jdwec.allocate(1, n, 1, 1);
    pl.kdwec.allocate(1, n, 1, 1);
    pl.jwsex.allocate(1, n, 1, 1);
    for (std::int32_t i = 1; i <= n; ++i) {
      pl.idwec(i, 1) = 1000 + 10 * i;
      pl.jdwec(i, 1) = ped[static_cast<std::size_t>(i - 1)].sire;
      pl.kdwec(i, 1) = ped[static_cast<std::size_t>(i - 1)].dam;
      pl.jwsex(i, 1) = ped[static_cast<std::size_t>(i - 1)].sex;
    }
    nnrminverse.inbreed.assign(n, 1, 0.0);
    nnrminverse.inbrset.assign(1, 1, false);
    nnrminverse.nrmdiag.assign(1, n, 0.0);
    randasfix.asfixed.assign(0, n, false);
    fresh_list(n, 6 * n + 10);
    nnrminverse.detl = 0.0;
  }

  TempDir dir_;
  std::filesystem::path old_;
  std::int32_t n_ = 0;
};

}  // namespace tarsil::testing
