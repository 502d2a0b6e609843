// Completion of the factor by the SNP rows: the forward substitution
// through L11 in the sparse store and in the dense store, against L11
// times the result giving back the SNP row, on the worked case and on a
// case with couplings beyond the equations without SNPs.
#include <gtest/gtest.h>

#include <vector>

#include "modes/snp/snp_vimble.h"
#include "state/densemme.h"
#include "state/options.h"
#include "state/snp_analyses.h"
#include "state/sparse.h"

namespace tarsil::testing {
namespace {

// L11 of order 3 (lower, by columns) with an element of column 1 in row 4
// (past the equations without SNPs), two SNP rows.
struct Case {
  std::vector<std::vector<double>> l;  // l[i][j], i >= j, 0-based
  std::vector<std::vector<double>> c;  // SNP rows (coefficients with eqs 1..n1)
};

void load(const Case& k, bool dense) {
  const int n1 = static_cast<int>(k.l.size()), nn = static_cast<int>(k.c.size()), n2 = n1 + nn;
  SnpAnalysesBlock& s = snp_analyses;
  s = SnpAnalysesBlock{};
  s.nsrow1 = n1;
  s.nsrow2 = n2;
  s.xdense.allocate(1, n2, n1 + 1, n2);
  s.xdense.fill(-7.0);  // rows past n1 must come back as they are
  for (int e = 0; e < nn; ++e)
    for (int i = 0; i < n1; ++i) s.xdense(i + 1, n1 + 1 + e) = k.c[e][i];
  options.dense_mme = dense;
  if (dense) {
    densemme.zhzfull.allocate(1, n2, 1, n2);
    densemme.zhzfull.fill(99.0);  // the upper triangle is not read
    for (int i = 0; i < n1; ++i)
      for (int j = 0; j <= i; ++j) densemme.zhzfull(i + 1, j + 1) = k.l[i][j];
    return;
  }
  // Compressed columns: every non-zero below the diagonal, plus row n1 + 1
  // in column 1.
  sparse = SparseBlock{};
  sparse.dia.allocate(1, n2);
  sparse.ixvec1.allocate(1, n2 + 1);
  sparse.ixvec2.allocate(1, n2 + 1);
  std::vector<int> rows;
  std::vector<double> vals;
  for (int j = 0; j < n2; ++j) {
    sparse.ixvec1(j + 1) = static_cast<std::int64_t>(vals.size()) + 1;
    sparse.ixvec2(j + 1) = static_cast<std::int32_t>(rows.size()) + 1;
    sparse.dia(j + 1) = j < n1 ? k.l[j][j] : 1.0;
    for (int i = j + 1; i < n1; ++i)
      if (k.l[i][j] != 0.0) {
        rows.push_back(i + 1);
        vals.push_back(k.l[i][j]);
      }
    if (j == 0 && n2 > n1) {
      rows.push_back(n1 + 1);
      vals.push_back(5.0);
    }
  }
  sparse.ixvec1(n2 + 1) = static_cast<std::int64_t>(vals.size()) + 1;
  sparse.ixvec2(n2 + 1) = static_cast<std::int32_t>(rows.size()) + 1;
  sparse.ixsub.allocate(1, std::max<std::int64_t>(1, static_cast<std::int64_t>(rows.size())));
  sparse.xspars.allocate(1, std::max<std::int64_t>(1, static_cast<std::int64_t>(vals.size())));
  for (std::size_t p = 0; p < rows.size(); ++p) {
    sparse.ixsub(static_cast<std::int64_t>(p) + 1) = rows[p];
    sparse.xspars(static_cast<std::int64_t>(p) + 1) = vals[p];
  }
}

TEST(CompleteCholfact, ForwardSubstitutionInBothStores) {
  const Case cases[] = {
      // The worked case: L11 = [2 0; 1 3], row (4, 5) -> (2, 1).
      {{{2.0, 0.0}, {1.0, 3.0}}, {{4.0, 5.0}}},
      // Order 3 with a zero first coefficient and two rows.
      {{{2.0, 0.0, 0.0}, {0.5, 1.5, 0.0}, {-1.0, 0.25, 3.0}}, {{0.0, 3.0, -2.0}, {1.0, 0.0, 4.0}}},
  };
  for (const bool dense : {false, true})
    for (const Case& k : cases) {
      SCOPED_TRACE(dense ? "dense" : "sparse");
      load(k, dense);
      complete_cholfact();
      const int n1 = static_cast<int>(k.l.size()), nn = static_cast<int>(k.c.size());
      for (int e = 0; e < nn; ++e) {
        for (int i = 0; i < n1; ++i) {
          double s = 0.0;
          for (int j = 0; j <= i; ++j) s += k.l[i][j] * snp_analyses.xdense(j + 1, n1 + 1 + e);
          EXPECT_NEAR(s, k.c[e][i], 1e-13);
        }
        for (int r = n1 + 1; r <= n1 + nn; ++r) EXPECT_EQ(snp_analyses.xdense(r, n1 + 1 + e), -7.0);
      }
      if (k.l.size() == 2) {
        EXPECT_DOUBLE_EQ(snp_analyses.xdense(1, 3), 2.0);
        EXPECT_DOUBLE_EQ(snp_analyses.xdense(2, 3), 1.0);
      }
    }
  options = OptionsBlock{};
}

}  // namespace
}  // namespace tarsil::testing
