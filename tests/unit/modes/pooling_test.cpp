// The pooling of partial estimates: the expected mean squares of the sire
// designs, the family covariance matrices of the built-in designs, the
// likelihood against a dense computation, its derivatives against finite
// differences, the parameter maps, and pooling partial matrices cut from
// one set of matrices back to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <filesystem>
#include <sstream>

#include "../../support/scratch_dir.h"
#include "covariances/covparams.h"
#include "main/runoptions.h"
#include "state/combinations.h"
#include "state/filenames.h"
#include "input/parfile/readparfile.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "modes/pooling/pool_internal.h"
#include "pool_run_fixture.h"
#include "services/trzroutines.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/itsum.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"
#include "state/residualvars.h"

namespace tarsil::testing {
namespace {

using Matrix = std::vector<std::vector<double>>;  // dense, row major, 0-based

Matrix zeros(int n) { return Matrix(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0)); }

// log|A| and tr(A^-1 B) by LAPACK (Cholesky factor and inverse).
void logdet_trace(const Matrix& a, const Matrix& b, double& logdet, double& tr) {
  const int n = static_cast<int>(a.size());
  std::vector<double> f(static_cast<std::size_t>(n * n));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) f[static_cast<std::size_t>(i + n * j)] = a[i][j];
  int info = 0;
  dpotrf_("L", &n, f.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  logdet = 0.0;
  for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(f[static_cast<std::size_t>(i + n * i)]);
  dpotri_("L", &n, f.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  tr = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double inv = i >= j ? f[static_cast<std::size_t>(i + n * j)] : f[static_cast<std::size_t>(j + n * i)];
      tr += inv * b[j][i];
    }
}

// Numerator relationships by the tabular method, animals in the order
// given (parents first); sire / dam 0 unknown, animals numbered from 1.
Matrix tabular_nrm(const std::vector<int>& sire, const std::vector<int>& dam, const std::vector<int>& order) {
  const int n = static_cast<int>(sire.size());
  Matrix a = zeros(n + 1);
  std::vector<int> done;
  for (int x : order) {
    const int s = sire[static_cast<std::size_t>(x - 1)], d = dam[static_cast<std::size_t>(x - 1)];
    for (int y : done) {
      a[x][y] = a[y][x] = 0.5 * a[s][y] + 0.5 * a[d][y];
    }
    a[x][x] = 1.0 + 0.5 * a[s][d];
    done.push_back(x);
  }
  return a;  // row / column 0 stand for unknown parents (all zero)
}

// The state of a pooling run over q traits and the random effects whose
// covariance options are given, every matrix of full order, "Cholesky",
// all parameters free.
void pool_state(int q, const std::vector<std::string>& kovrnd) {
  const int krand = static_cast<int>(kovrnd.size());
  numbers.krand = krand;
  numbers.mfit = q;
  numbers.nq = q;
  numbers.zero = 1e-8;
  numbers.eigzer = 1e-6;
  plpool.part_small = 1e-4;
  model.kkfit.assign(0, krand, q);
  model.krfit.assign(0, krand, q);
  model.diagonal.assign(0, krand, false);
  model.kovrnd.assign(1, std::max(krand, 1), "IDE");
  for (int k = 1; k <= krand; ++k) model.kovrnd(k) = kovrnd[static_cast<std::size_t>(k - 1)];
  model.cov.allocate(1, q * (q + 1) / 2, 0, krand);
  model.cov.fill(0.0);
  estimates.para_form.assign(0, krand, "Cholesky");
  estimates.logdiagonals.assign(0, krand, false);
  estimates.index.allocate(1, q, 0, krand);
  for (int k = 0; k <= krand; ++k)
    for (int i = 1; i <= q; ++i) estimates.index(i, k) = i;
  const int nparm = (krand + 1) * q * (q + 1) / 2;
  estimates.nparm = nparm;
  estimates.notfixed.assign(1, nparm, true);
  estimates.parlogs.assign(1, nparm, false);
  estimates.parbest.assign(1, nparm, 0.0);
  estimates.parvec.assign(1, nparm, 0.0);
  estimates.iparnos.allocate(1, 4, 1, nparm);
  int p = 0;
  for (int k = 0; k <= krand; ++k)
    for (int i = 0; i < q * (q + 1) / 2; ++i) estimates.iparnos(1, ++p) = k;
  estimates.xbest = -1e36;
  estimates.mestep = 1;
  residualvars.fixres.assign(1, q * (q + 1) / 2, false);
  options.penalize = false;
  options.batchrun = true;
  plpool.part_derivs = false;
  plpool.ires = 0;
  plpool.igen = plpool.icsq = plpool.imat = -1;
  plpool.sigall.allocate({1, 1, 0}, {q, q, krand});
  plpool.siginv.allocate({1, 1, 0}, {q, q, krand});
  plpool.sigptarg.allocate({1, 1, 0}, {q, q, krand});
  plpool.der1sig.allocate({1, 1, 1}, {q, q, nparm});
  derivs.der1.assign(1, nparm, 0.0);
  derivs.der2.assign(1, nparm * (nparm + 1) / 2, 0.0);
  derivs.grad.assign(1, nparm, 0.0);
  derivs.hess.assign(1, nparm * (nparm + 1) / 2, 0.0);
  plpool.qqall0.assign(1, nparm, true);
}

// The design: "pathalf" / "fullsib" with their sizes, or a family design.
void design(const std::string& word, int lsire, int ldam, int lpro) {
  plpool.pseudoped = word;
  plpool.lsire = lsire;
  plpool.ldam = ldam;
  plpool.lpro = lpro;
  const int q = numbers.mfit;
  if (word == "pathalf" || word == "fullsib") {
    plpool.nfam = 0;
    numbers.mobs = 0;
    plpool.ll = word == "pathalf" ? 2 : 3;
    plpool.qqall.allocate({1, 1, 1, 1}, {q, q, estimates.nparm, plpool.ll});
  } else {
    plpool.ll = 1;
    numbers.mobs = plpool.nfam * q;
    plpool.qqall.allocate({1, 1, 1, 1}, {numbers.mobs, numbers.mobs, estimates.nparm, 1});
  }
  plpool.dfvec.assign(1, plpool.ll, 0.0);
  if (word == "pathalf") {
    plpool.dfw = (lpro - 1) * lsire;
    plpool.dfb = lsire - 1;
    plpool.dfvec(1) = plpool.dfw;
    plpool.dfvec(2) = plpool.dfb;
  } else if (word == "fullsib") {
    plpool.dfw = (lpro - 1) * ldam * lsire;
    plpool.dfc = (ldam - 1) * lsire;
    plpool.dfb = lsire - 1;
    plpool.dfvec(1) = plpool.dfw;
    plpool.dfvec(2) = plpool.dfc;
    plpool.dfvec(3) = plpool.dfb;
  } else {
    plpool.dfb = lsire < 2 ? 1 : lsire - 1;
    plpool.dfvec(1) = plpool.dfb;
  }
}

// A built-in family design with the given roles (-1: none).
void family_design(const std::string& word, int nfam, int igen, int imat, int icsq) {
  plpool.nfam = nfam;
  plpool.igen = igen;
  plpool.imat = imat;
  plpool.icsq = icsq;
  plpool.kqvec.assign(0, numbers.krand, 0);
  plpool.pseucov.deallocate();
  set_pseucov();
  plpool.pseudoped = word;
  pseudo_inbuilt();
  design(word, 6, 0, 0);
}

// Partial analyses: trait lists and, per part, the matrices 0..K (q x q,
// positions of the part).
void parts(const std::vector<std::vector<int>>& traits, const std::vector<double>& weights) {
  const int q = numbers.mfit, krand = numbers.krand, n = static_cast<int>(traits.size());
  itsum.nfiles = n;
  itsum.weights.assign(1, n, 1.0);
  for (int p = 1; p <= n; ++p) itsum.weights(p) = weights[static_cast<std::size_t>(p - 1)];
  plpool.itr.allocate(0, q, 1, n);
  plpool.itr.fill(0);
  plpool.pcovs.allocate({1, 1, 0, 1}, {q, q, krand, n});
  plpool.pcovs.fill(0.0);
  for (int p = 1; p <= n; ++p) {
    const auto& t = traits[static_cast<std::size_t>(p - 1)];
    plpool.itr(0, p) = static_cast<int>(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) plpool.itr(static_cast<int>(i) + 1, p) = t[i];
  }
}

// Partial estimates equal to sub-matrices of the given full matrices
// (scaled by factor, to move them away from the pooled point).
void cut_from(const std::vector<Matrix>& full, double factor) {
  for (int p = 1; p <= itsum.nfiles; ++p) {
    const int n = plpool.itr(0, p);
    for (int k = 0; k <= numbers.krand; ++k)
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
          plpool.pcovs(i, j, k, p) =
              factor * full[static_cast<std::size_t>(k)][plpool.itr(i, p) - 1][plpool.itr(j, p) - 1];
  }
}

// Parameters (Cholesky factor column by column) of the matrices.
void set_point(const std::vector<Matrix>& full, base::Vec<double>& x) {
  const int q = numbers.mfit;
  int e = 0;
  for (std::size_t k = 0; k < full.size(); ++k) {
    e = 0;
    for (int i = 1; i <= q; ++i)
      for (int j = i; j <= q; ++j) model.cov(++e, static_cast<int>(k)) = full[k][i - 1][j - 1];
  }
  part_covs2parvec(x);
}

double objective(base::Vec<double>& x) {
  double f = 0.0, logl = 0.0;
  base::Vec<double> y = x;
  part_like(estimates.nparm, y, f, logl);
  return f;
}

const Matrix kG3 = {{4.0, 1.2, 0.6}, {1.2, 3.0, 0.9}, {0.6, 0.9, 2.5}};
const Matrix kE3 = {{6.0, 2.0, 1.0}, {2.0, 5.0, 1.5}, {1.0, 1.5, 4.0}};
const Matrix kC3 = {{1.0, 0.3, 0.2}, {0.3, 0.8, 0.1}, {0.2, 0.1, 0.9}};

TEST(PoolDesigns, SireDesignsGiveTheClosedForms) {
  plpool.lpro = 4;
  plpool.ldam = 5;
  base::Mat<double> g(1, 1, "g"), e(1, 1, "e"), c(1, 1, "c"), v1(1, 1, "v1"), v2(1, 1, "v2"), v3(1, 1, "v3");
  g(1, 1) = 4.0;
  e(1, 1) = 2.0;
  c(1, 1) = 1.0;
  get_phsmat(1, g, e, v1, v2);
  EXPECT_DOUBLE_EQ(v1(1, 1), 5.0);
  EXPECT_DOUBLE_EQ(v2(1, 1), 9.0);
  get_hfsmat(1, g, e, c, v1, v2, v3);
  EXPECT_DOUBLE_EQ(v1(1, 1), 4.0);
  EXPECT_DOUBLE_EQ(v2(1, 1), 12.0);
  EXPECT_DOUBLE_EQ(v3(1, 1), 32.0);
}

// The members of the built-in designs, typed from their member tables,
// parents from outside the family numbered after the members.
struct DesignPedigree {
  const char* word;
  int members;
  std::vector<int> sire, dam;
};

std::vector<DesignPedigree> design_pedigrees() {
  return {
      // family7: one sire (1) with dams 2 and 3, two progeny each; each
      // founder has parents of its own from outside (8..13).
      {"family7", 7, {8, 10, 12, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}, {9, 11, 13, 2, 2, 3, 3, 0, 0, 0, 0, 0, 0}},
      // bondari: S = 9, D1 = 10, D2 = 11, M1 = 12, M2 = 13.
      {"bondari", 8, {9, 9, 9, 9, 12, 12, 4, 4, 0, 0, 0, 0, 0}, {10, 10, 11, 11, 1, 1, 13, 13, 0, 0, 0, 0, 0}},
      {"famil11", 11, {0, 0, 0, 1, 1, 2, 2, 2, 2, 1, 1}, {0, 0, 0, 3, 3, 3, 3, 4, 4, 7, 7}},
      {"famil17", 17, {0, 0, 0, 0, 1, 1, 1, 1, 0, 4, 4, 8, 8, 0, 0, 12, 12},
       {0, 0, 0, 0, 2, 2, 3, 3, 0, 5, 5, 9, 9, 11, 11, 0, 0}},
  };
}

TEST(PoolDesigns, DirectGeneticColumnsAreTheRelationshipsOfTheMembers) {
  for (const DesignPedigree& d : design_pedigrees()) {
    SCOPED_TRACE(d.word);
    pool_state(1, {"NRM"});
    family_design(d.word, d.members, 1, -1, -1);
    std::vector<int> order;
    for (int i = d.members + 1; i <= static_cast<int>(d.sire.size()); ++i) order.push_back(i);
    for (int i = 1; i <= d.members; ++i) order.push_back(i);
    const Matrix a = tabular_nrm(d.sire, d.dam, order);
    for (int i = 1; i <= d.members; ++i)
      for (int j = i; j <= d.members; ++j)
        EXPECT_DOUBLE_EQ(plpool.pseucov(ihmssf(i, j, d.members), 1), a[i][j]) << i << "," << j;
    EXPECT_EQ(plpool.kqvec(0), 0);
    EXPECT_EQ(plpool.kqvec(1), 1);
    // The residual column keeps the identity.
    for (int i = 1; i <= d.members; ++i)
      for (int j = i; j <= d.members; ++j)
        EXPECT_EQ(plpool.pseucov(ihmssf(i, j, d.members), 0), i == j ? 1.0 : 0.0);
  }
}

TEST(PoolDesigns, MaternalColumnsFollowTheirRules) {
  struct Value {
    const char* word;
    int members, row;
    double direct, maternal, mpe;
  };
  // Hand-worked entries: maternal genetic is the relationship of the dams
  // (outside dams count in family7 and bondari, not in famil11 / famil17).
  const std::vector<Value> table = {
      {"family7", 7, 10, 0.5, 0.5, 0.0},   {"family7", 7, 4, 0.5, 0.0, 0.0},   {"family7", 7, 20, 0.5, 1.0, 1.0},
      {"bondari", 8, 5, 0.5, 0.5, 0.0},    {"bondari", 8, 25, 0.5, 0.0, 0.0},  {"bondari", 8, 29, 0.0625, 0.0, 0.0},
      {"bondari", 8, 2, 0.5, 1.0, 1.0},    {"famil11", 11, 62, 0.3125, 0.25, 0.0},
      {"famil17", 17, 21, 0.5, 0.0, 0.0},  {"famil17", 17, 72, 0.25, 0.25, 0.0},
      {"famil17", 17, 122, 0.25, 0.5, 0.0}, {"famil17", 17, 145, 0.25, 1.0, 1.0},
      {"famil17", 17, 146, 0.015625, 0.0, 0.0}, {"famil17", 17, 152, 0.25, 0.0, 0.0},
  };
  for (const Value& v : table) {
    SCOPED_TRACE(std::string(v.word) + " row " + std::to_string(v.row));
    pool_state(1, {"IDE", "NRM", "NRM"});
    // Roles in another order than the effect numbers.
    family_design(v.word, v.members, 2, 3, 1);
    EXPECT_EQ(plpool.kqvec(1), 2);
    EXPECT_EQ(plpool.kqvec(2), 3);
    EXPECT_EQ(plpool.kqvec(3), 1);
    EXPECT_DOUBLE_EQ(plpool.pseucov(v.row, 2), v.direct);
    EXPECT_DOUBLE_EQ(plpool.pseucov(v.row, 3), v.maternal);
    EXPECT_DOUBLE_EQ(plpool.pseucov(v.row, 1), v.mpe);
  }
}

TEST(PoolDesigns, RoleWithTheWrongCovarianceOptionStops) {
  pool_state(1, {"NRM", "IDE"});
  const Outcome o = capture([] { family_design("family7", 7, 1, 2, -1); });
  EXPECT_TRUE(o.stopped);
  EXPECT_NE(o.out.find("Mismatch pseudo family: RE numbers & covariance option"), std::string::npos);
  EXPECT_NE(o.out.find("Maternal additive genetic"), std::string::npos);
}

// S over two parts of a family design, against the family matrices built
// densely with relationships of the test's own.
TEST(PoolLikelihood, FamilyLikelihoodAgainstDenseComputation) {
  pool_state(2, {"NRM"});
  family_design("family7", 7, 1, -1, -1);
  parts({{1, 2}, {2}}, {1.0, 0.5});
  const Matrix g = {{4.0, 1.0}, {1.0, 3.0}}, e = {{6.0, 2.0}, {2.0, 5.0}};
  const std::vector<Matrix> est = {{{5.0, 1.5}, {1.5, 6.0}}, {{3.0, 0.5}, {0.5, 2.0}}};
  cut_from({est[0], est[1]}, 1.0);
  plpool.pcovs(1, 1, 0, 2) = 7.0;  // part 2 (trait 2 only): its own values
  plpool.pcovs(1, 1, 1, 2) = 2.5;
  set_point({e, g}, estimates.parvec);
  const double s = objective(estimates.parvec);

  const DesignPedigree d = design_pedigrees()[0];
  std::vector<int> order;
  for (int i = 8; i <= 13; ++i) order.push_back(i);
  for (int i = 1; i <= 7; ++i) order.push_back(i);
  const Matrix a = tabular_nrm(d.sire, d.dam, order);
  double expect = 0.0;
  for (int p = 1; p <= 2; ++p) {
    const std::vector<int> t = p == 1 ? std::vector<int>{1, 2} : std::vector<int>{2};
    const int qp = static_cast<int>(t.size()), m = 7 * qp;
    Matrix v = zeros(m), mm = zeros(m);
    for (int i = 0; i < 7; ++i)
      for (int j = 0; j < 7; ++j)
        for (int s1 = 0; s1 < qp; ++s1)
          for (int s2 = 0; s2 < qp; ++s2) {
            const int r = i * qp + s1, c = j * qp + s2;
            const double eij = i == j ? 1.0 : 0.0;
            v[r][c] = a[i + 1][j + 1] * g[t[s1] - 1][t[s2] - 1] + eij * e[t[s1] - 1][t[s2] - 1];
            mm[r][c] = a[i + 1][j + 1] * plpool.pcovs(s1 + 1, s2 + 1, 1, p) + eij * plpool.pcovs(s1 + 1, s2 + 1, 0, p);
          }
    double ld = 0.0, tr = 0.0;
    logdet_trace(v, mm, ld, tr);
    expect += qp * plpool.dfb * itsum.weights(p) * (ld + tr);
  }
  EXPECT_NEAR(s, expect, 1e-9 * std::fabs(expect));
  EXPECT_DOUBLE_EQ(estimates.xbest, -0.5 * s);
}

// tr(A B) of a half-stored A and a symmetric B given by its lower triangle:
// against the sum over all i, j of A(i, j) B(j, i) with both matrices full.
// The upper triangle of B is never read (it holds NaN here).
TEST(PoolLikelihood, TraceOfHalfStoredTimesSymmetricMatrix) {
  struct Case {
    int m;
    std::vector<double> a;  // upper triangle by rows
    std::vector<double> b;  // lower triangle by rows
  };
  const std::vector<Case> cases = {
      {0, {}, {}},
      {1, {2.5}, {-3.0}},
      {2, {1.5, -0.25, 4.0}, {2.0, 0.75, -1.5}},
      {3, {4.0, 1.0, -2.0, 3.0, 0.5, 6.0}, {1.0, -0.5, 2.0, 0.25, 3.0, -4.0}},
  };
  const double nan = std::nan("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    const int m = c.m, w = std::max(m, 1);
    base::Vec<double> a(std::max(m * (m + 1) / 2, 1), "a");
    for (std::size_t k = 0; k < c.a.size(); ++k) a(static_cast<base::index_t>(k + 1)) = c.a[k];
    base::Mat<double> b(w, w, "b");
    std::vector<std::vector<double>> af(w, std::vector<double>(w, 0.0)), bf = af;
    for (int i = 0, k = 0, l = 0; i < m; ++i) {
      for (int j = i; j < m; ++j, ++k) af[i][j] = af[j][i] = c.a[k];
      for (int j = 0; j <= i; ++j, ++l) {
        bf[i][j] = bf[j][i] = c.b[l];
        b(i + 1, j + 1) = c.b[l];
        if (j < i) b(j + 1, i + 1) = nan;
      }
    }
    double want = 0.0;
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) want += af[i][j] * bf[j][i];
    EXPECT_NEAR(trace_ahb(m, a, b), want, 1e-14 * (1.0 + std::fabs(want)));
  }
}

TEST(PoolLikelihood, NotPositiveDefiniteExpectationIsAnInvalidPoint) {
  // A coefficient matrix that is not positive definite makes V indefinite
  // although the pooled matrices are valid.
  pool_state(1, {"NRM"});
  plpool.nfam = 2;
  plpool.kqvec.assign(0, 1, 0);
  plpool.kqvec(1) = 1;
  plpool.pseucov.deallocate();
  set_pseucov();
  plpool.pseucov(2, 1) = -4.0;  // members 1 and 2 "related" -4: V indefinite
  design("userdef", 1, 0, 0);
  parts({{1}}, {1.0});
  cut_from({{{2.0}}, {{1.0}}}, 1.0);
  set_point({{{2.0}}, {{1.0}}}, estimates.parvec);
  double f = 0.0, logl = 0.0;
  part_like(estimates.nparm, estimates.parvec, f, logl);
  EXPECT_EQ(f, 1e36);
  EXPECT_EQ(logl, -1e36);
  EXPECT_EQ(estimates.xbest, -1e36);
}

// First derivatives of S against central differences, and the expected
// second derivatives against differences of the gradient where the partial
// estimates equal their expectations (there the two agree).
TEST(PoolLikelihood, DerivativesAgainstFiniteDifferences) {
  struct Case {
    const char* word;
    std::vector<std::string> kovrnd;
  };
  const std::vector<Case> cases = {{"pathalf", {"NRM"}}, {"fullsib", {"NRM", "IDE"}}, {"bondari", {"NRM", "IDE"}}};
  for (const Case& c : cases)
    for (double start : {1.0, 1.3}) {
      SCOPED_TRACE(std::string(c.word) + " start " + std::to_string(start));
      pool_state(3, c.kovrnd);
      if (std::string(c.word) == "bondari") {
        family_design("bondari", 8, 1, -1, 2);
      } else {
        design(c.word, 10, 5, 4);
        plpool.igen = 1;
        plpool.icsq = numbers.krand >= 2 ? 2 : -1;
      }
      std::vector<Matrix> full = {kE3, kG3};
      if (numbers.krand == 2) full.push_back(kC3);
      parts({{1, 2}, {2, 3}, {1, 3}, {3}}, {1.0, 2.0, 0.5, 1.0});
      std::vector<Matrix> scaled = full;
      for (auto& m : scaled)
        for (auto& r : m)
          for (auto& v : r) v *= start;
      cut_from(full, 1.0);
      set_point(scaled, estimates.parvec);
      const int n = estimates.nparm;
      plpool.part_derivs = true;
      base::Vec<double> x = estimates.parvec;
      double f = 0.0, logl = 0.0;
      part_like(n, x, f, logl);
      plpool.part_derivs = false;
      const base::Vec<double> der1 = derivs.der1, der2 = derivs.der2;
      for (int i = 1; i <= n; ++i) {
        const double h = 1e-5 * std::max(1.0, std::fabs(x(i)));
        base::Vec<double> up = x, dn = x;
        up(i) += h;
        dn(i) -= h;
        const double fd = (objective(up) - objective(dn)) / (2 * h);
        EXPECT_NEAR(der1(i), fd, 1e-5 * std::max(1.0, std::fabs(fd))) << "parameter " << i;
      }
      if (start != 1.0) continue;
      // At the point itself: M = V, the expected information is the Hessian.
      for (int i = 1; i <= n; ++i) {
        const double h = 1e-5 * std::max(1.0, std::fabs(x(i)));
        base::Vec<double> up = x, dn = x;
        up(i) += h;
        dn(i) -= h;
        plpool.part_derivs = true;
        double fu = 0.0, fl = 0.0;
        part_like(n, up, fu, logl);
        const base::Vec<double> gu = derivs.der1;
        part_like(n, dn, fl, logl);
        const base::Vec<double> gl = derivs.der1;
        plpool.part_derivs = false;
        for (int j = i; j <= n; ++j) {
          const double fd = (gu(j) - gl(j)) / (2 * h);
          EXPECT_NEAR(der2(ihmssf(i, j, n)), fd, 1e-4 * std::max(1.0, std::fabs(fd))) << i << "," << j;
        }
      }
    }
}

TEST(PoolParameters, MapsBetweenMatricesAndParameters) {
  pool_state(2, {"NRM"});
  model.cov(1, 0) = 4.0;
  model.cov(2, 0) = 2.0;
  model.cov(3, 0) = 5.0;
  model.cov(1, 1) = 1.0;
  model.cov(2, 1) = 0.0;
  model.cov(3, 1) = 9.0;
  base::Vec<double> x(6, "x");
  part_covs2parvec(x);
  const std::vector<double> expect = {2.0, 1.0, 2.0, 1.0, 0.0, 3.0};
  for (int i = 1; i <= 6; ++i) EXPECT_DOUBLE_EQ(x(i), expect[static_cast<std::size_t>(i - 1)]) << i;
  base::Mat<double> hh(2, 2, "hh"), chol(2, 2, "chol");
  std::int32_t ij = 0;
  bool invalid = false;
  part_parvec2covs(x, 0, ij, 2, hh, chol, invalid);
  EXPECT_EQ(ij, 3);
  EXPECT_DOUBLE_EQ(hh(1, 1), 4.0);
  EXPECT_DOUBLE_EQ(hh(2, 1), 2.0);
  EXPECT_DOUBLE_EQ(hh(2, 2), 5.0);
  EXPECT_FALSE(invalid);
  // A diagonal factor element of 0 is raised to plpool.part_small; "Original"
  // elements that make the matrix indefinite mark the point invalid.
  x(1) = 0.0;
  ij = 0;
  part_parvec2covs(x, 0, ij, 2, hh, chol, invalid);
  EXPECT_DOUBLE_EQ(x(1), 1e-4);
  estimates.para_form(1) = "Original";
  x(4) = 1.0;
  x(5) = 2.0;
  x(6) = 1.0;
  invalid = false;
  part_parvec2covs(x, 1, ij, 2, hh, chol, invalid);
  EXPECT_TRUE(invalid);
  EXPECT_DOUBLE_EQ(hh(1, 2), 2.0);
  // The constraint raises the eigenvalue -1 to 1.001e-4, keeping 3.
  constrain(x);
  EXPECT_NEAR(model.cov(1, 1), 0.5 * (3.0 + 1.001e-4), 1e-12);
  EXPECT_NEAR(model.cov(2, 1), 0.5 * (3.0 - 1.001e-4), 1e-12);
}

// The penalty towards a target covariance matrix: its derivatives (the
// second ones exact for the Cholesky parameters) against differences.
TEST(PoolPenalty, CovarianceTargetDerivativesAgainstFiniteDifferences) {
  pool_state(2, {"NRM"});
  design("pathalf", 10, 0, 4);
  plpool.igen = 1;
  parts({}, {});
  options.penalize = true;
  penalties.penchoice = "COVARM";
  penalties.ptune = 0.7;
  penalties.pentarget.assign(2, 2, 0.0);
  penalties.pentarget(1, 1) = 3.0;
  penalties.pentarget(1, 2) = penalties.pentarget(2, 1) = 0.5;
  penalties.pentarget(2, 2) = 2.0;
  set_point({{{5.0, 1.0}, {1.0, 4.0}}, {{2.0, 0.4}, {0.4, 1.5}}}, estimates.parvec);
  const int n = estimates.nparm;
  base::Vec<double> x = estimates.parvec;
  plpool.part_derivs = true;
  double f = 0.0, logl = 0.0;
  part_like(n, x, f, logl);
  plpool.part_derivs = false;
  const base::Vec<double> der1 = derivs.der1, der2 = derivs.der2;
  for (int i = 1; i <= n; ++i) {
    const double h = 1e-5;
    base::Vec<double> up = x, dn = x;
    up(i) += h;
    dn(i) -= h;
    EXPECT_NEAR(der1(i), (objective(up) - objective(dn)) / (2 * h), 1e-6) << i;
    for (int j = i; j <= n; ++j) {
      base::Vec<double> pp = x, pm = x, mp = x, mm = x;
      pp(i) += h;
      pp(j) += h;
      pm(i) += h;
      pm(j) -= h;
      mp(i) -= h;
      mp(j) += h;
      mm(i) -= h;
      mm(j) -= h;
      const double fd = (objective(pp) - objective(pm) - objective(mp) + objective(mm)) / (4 * h * h);
      EXPECT_NEAR(der2(ihmssf(i, j, n)), fd, 2e-4) << i << "," << j;
    }
  }
  options.penalize = false;
}

// Partial matrices cut from one positive definite set pool back to it:
// scoring from a start away from it ends there (the maximum, where M = V).
TEST(PoolEstimation, PartialMatricesPoolBackToTheirSource) {
  struct Case {
    const char* word;
    std::vector<std::string> kovrnd;
  };
  for (const Case& c : std::vector<Case>{{"pathalf", {"NRM"}}, {"famil11", {"NRM"}}}) {
    SCOPED_TRACE(c.word);
    pool_state(3, c.kovrnd);
    if (std::string(c.word) == "famil11")
      family_design("famil11", 11, 1, -1, -1);
    else {
      design("pathalf", 10, 0, 4);
      plpool.igen = 1;
    }
    parts({{1, 2}, {1, 3}, {2, 3}}, {1.0, 1.0, 1.0});
    cut_from({kE3, kG3}, 1.0);
    for (double start : {0.6, 1.5}) {
      Matrix e = kE3, g = kG3;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          e[i][j] *= start * (i == j ? 1.0 : 0.5);
          g[i][j] *= (2.0 - start) * (i == j ? 1.0 : 0.3);
        }
      set_point({e, g}, estimates.parvec);
      estimates.xbest = -1e36;
      double fvalue = 0.0, logl = 0.0;
      const FreeParameters free = all_parameters_free(estimates.nparm);
      for (int round = 0; round < 6; ++round)
        part_mscore(10, estimates.nparm, free, estimates.parvec, fvalue, logl);
      std::int32_t ij = 0;
      bool invalid = false;
      base::Mat<double> hh(3, 3, "hh"), chol(3, 3, "chol");
      for (int k = 0; k <= 1; ++k) {
        part_parvec2covs(estimates.parvec, k, ij, 3, hh, chol, invalid);
        const Matrix& want = k == 0 ? kE3 : kG3;
        for (int i = 1; i <= 3; ++i)
          for (int j = 1; j <= 3; ++j) EXPECT_NEAR(hh(i, j), want[i - 1][j - 1], 1e-4) << k << ":" << i << j;
      }
      EXPECT_FALSE(invalid);
    }
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// The run up to the first estimation, then the results of a best point
// written as the estimation driver writes it: a parameter file read in the
// test's folder, parts cut exactly from one pair of matrices (so that the
// averaged start is the source itself).
TEST(PoolFlow, SetUpAndResultsOfAnEstimation) {
  TempDir dir;
  InFolder in(dir.path());
  FreeParameters free;
  const Outcome o = set_up_pool_run(dir, kE3, kG3, "PENALTY CANEIG ORG 0.5\n", true, &free);
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  EXPECT_EQ(plpool.pseudoped, "pathalf");
  EXPECT_EQ(plpool.ll, 2);
  EXPECT_EQ(estimates.nparm, 12);
  EXPECT_EQ(free.nfree, 12);
  for (int i = 1; i <= 12; ++i) {
    EXPECT_FALSE(free.held(i)) << i;
    EXPECT_EQ(free.place(i), i) << i;
  }
  EXPECT_EQ(penalties.npenal, 1);
  options.penalize = false;  // the unpenalised estimation
  penalties.ptune = 0.0;
  // The averaged start is the source: the likelihood is at its maximum.
  plpool.dfw = 30;
  plpool.dfb = 9;
  plpool.dfvec(1) = 30;
  plpool.dfvec(2) = 9;
  plpool.part_derivs = true;
  base::Vec<double> x = estimates.parvec;
  double f = 0.0, logl = 0.0;
  part_like(estimates.nparm, x, f, logl);
  plpool.part_derivs = false;
  for (int i = 1; i <= estimates.nparm; ++i) EXPECT_NEAR(derivs.der1(i), 0.0, 1e-8) << i;
  // The simplex from a perturbed start lowers -2 log L and keeps the best
  // point; the results of that point follow.
  base::Vec<double> y = estimates.parvec;
  for (int i = 1; i <= estimates.nparm; ++i) y(i) *= 1.05;
  estimates.xbest = -1e36;
  const double f0 = objective(y);
  double fmin = 0.0;
  const Outcome s = capture([&] { part_simplex(fmin, y, estimates.nparm); });
  ASSERT_FALSE(s.stopped) << s.stop << s.out;
  EXPECT_LT(fmin, f0);
  EXPECT_NEAR(-2.0 * estimates.xbest, fmin, 1e-9 * std::fabs(fmin));
  const Outcome w = capture([] {
    constrain(estimates.parbest);
    writebestpoint(-2, 0, nullptr);
    part_writestims(0);
    // The same point as the estimate of the tuning factor: no distance.
    part_writestims(1);
    side_by_side();
  });
  ASSERT_FALSE(w.stopped) << w.stop << w.out;
  EXPECT_DOUBLE_EQ(plpool.fnorm(1), 0.0);
  EXPECT_DOUBLE_EQ(plpool.fnormp(1), 0.0);
  EXPECT_TRUE(dir.exists("PoolBestPoint_unpen"));
  EXPECT_TRUE(dir.exists("PoolBestPoint_t0.500000"));
  // The results file goes in place whole at the end of the run.
  EXPECT_FALSE(dir.exists("PoolEstimates.out"));
  base::finish_all_staged();
  const std::string res = dir.read("PoolEstimates.out");
  for (const char* text : {"Pooled estimates of covariance components", "Pseudo pedigree structure",
                           "No. of parameters", "Estimates of residual covariances", "Estimates for RE  1",
                           "Covariance structure = ", "Estimates of phenotypic covariances", "Tuning factor =",
                           "F-norm diff(unpenal) =", "Estimates side by side", "Froben. Norm-Phen",
                           "V.ratio", "Correl.", "E.value", "Eigenvalues for Residual"})
    EXPECT_NE(res.find(text), std::string::npos) << text << "\n" << res;
  // The matrices kept for the table, in standard units (each element over
  // the units of its two traits, the square roots of the traits'
  // phenotypic variances in the parts, E + G): close to the source after
  // the simplex.
  auto unit = [](int t) { return std::sqrt(kE3[t - 1][t - 1] + kG3[t - 1][t - 1]); };
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      const double u = unit(i) * unit(j);
      EXPECT_NEAR(plpool.zig(i, j, 0, 0) * u, kE3[i - 1][j - 1], 0.05 * kE3[i - 1][i - 1]);
      EXPECT_NEAR(plpool.zig(i, j, 2, 0) * u, kE3[i - 1][j - 1] + kG3[i - 1][j - 1],
                  0.05 * (kE3[i - 1][i - 1] + kG3[i - 1][i - 1]));
    }

  // Unpenalised matrices that differ from the estimates, off the diagonal
  // most: the distance of each matrix is the Frobenius norm of the whole
  // difference, sqrt(sum over all i, j of d_ij^2), every element off the
  // diagonal counted twice; the residual's and the animal's distances add
  // up, the phenotypic one stands alone. Each prints with its block. The
  // distances are those of the matrices in the units of the traits.
  auto step = [](int i, int j, int k) { return i == j ? 0.02 * (k + 1) : 0.05 * (i + j) + 0.03 * k; };
  for (int k = 0; k <= 2; ++k)
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 3; ++i) plpool.zig(i, j, k, 0) += step(i, j, k);
  plpool.fnorm(1) = 0.0;
  plpool.fnormp(1) = 0.0;
  const Outcome again = capture([] { part_writestims(1); });
  ASSERT_FALSE(again.stopped) << again.stop << again.out;
  // The matrices are symmetric, held by their lower triangles.
  double want[3] = {0.0, 0.0, 0.0};
  for (int k = 0; k <= 2; ++k)
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 3; ++i) {
        const int r = std::max(i, j), c = std::min(i, j);
        const double est = k < 2 ? plpool.sig(r, c, k) : plpool.sig(r, c, 0) + plpool.sig(r, c, 1);
        const double d = (est - plpool.zig(r, c, k, 0)) * unit(r) * unit(c);
        want[k] += d * d;
      }
  for (double& w : want) w = std::sqrt(w);
  EXPECT_NEAR(plpool.fnorm(1), want[0] + want[1], 1e-12);
  EXPECT_NEAR(plpool.fnormp(1), want[2], 1e-12);
  base::finish_all_staged();
  const std::string text = dir.read("PoolEstimates.out");
  std::vector<double> printed;
  for (std::size_t at = text.find("F-norm diff(unpenal) ="); at != std::string::npos;
       at = text.find("F-norm diff(unpenal) =", at + 1))
    printed.push_back(std::stod(text.substr(at + 22, 12)));
  ASSERT_GE(printed.size(), 3u) << text;
  // Printed to five significant digits (g12.5): within half a unit of the
  // fifth.
  for (int k = 0; k <= 2; ++k)
    EXPECT_NEAR(printed[printed.size() - 3 + static_cast<std::size_t>(k)], want[k],
                0.5 * std::pow(10.0, std::floor(std::log10(want[k])) - 4.0))
        << k;
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// An estimates file as the writer of subset analyses lays it out: count and
// names (30 to a line), trait numbers (30 to a line), then per matrix a
// header in fixed columns and one row per line.
std::string estimates_file(const std::vector<int>& traits, const std::vector<Matrix>& mats,
                           const std::vector<std::string>& names) {
  std::ostringstream f;
  const int n = static_cast<int>(traits.size());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%4d", n);
  f << buf;
  for (int i = 0; i < n; ++i) {
    if (i > 0 && i % 30 == 0) f << "\n";
    f << "  t" << traits[static_cast<std::size_t>(i)];
  }
  f << "\n";
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%4d", traits[static_cast<std::size_t>(i)]);
    f << buf;
    if ((i + 1) % 30 == 0 || i + 1 == n) f << "\n";
  }
  for (std::size_t k = 0; k < mats.size(); ++k) {
    std::snprintf(buf, sizeof buf, "%4d%4d    %-20s", static_cast<int>(k), n, names[k].c_str());
    f << buf << "\n";
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) f << " " << mats[k][static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
      f << "\n";
    }
  }
  // The numbers of records per trait, per pair and the levels of the
  // random effects.
  f << " \n";
  for (int i = 0; i < n; ++i) f << " 50";
  f << "\n";
  for (int i = 0; i < n * (n + 1) / 2; ++i) f << " 40";
  f << "\n";
  for (std::size_t k = 1; k < mats.size(); ++k) f << " 300";
  f << "\n";
  return f.str();
}

void list_state(int q, const std::vector<std::string>& files) {
  pool_state(q, {"NRM"});
  model.krandom.assign(0, 1, "");
  model.krandom(0) = "residual";
  model.krandom(1) = "animal";
  plpool.part_singlin = false;
  itsum.nfiles = static_cast<int>(files.size());
  itsum.fnames.allocate(1, itsum.nfiles);
  itsum.weights.assign(1, itsum.nfiles, 1.0);
  for (int p = 1; p <= itsum.nfiles; ++p) itsum.fnames(p) = files[static_cast<std::size_t>(p - 1)];
  combinations.pairs.allocate(1, q, 1, q);
  combinations.pairs.fill(0);
  plpool.itr.deallocate();
  plpool.pcovs.deallocate();
}

// The limit of the pooling (SMALL of the POOL block) is its own: the set-up
// leaves the run-wide limits as they were, and the floor of the parameters
// of a diagonal factor element and the validity of a point take the
// pooling's limit.
TEST(PoolFlow, TheLimitOfThePoolingIsItsOwn) {
  TempDir dir;
  InFolder in(dir.path());
  const Outcome o = set_up_pool_run(dir, kE3, kG3, "SMALL 0.001\n", false);
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  EXPECT_DOUBLE_EQ(plpool.part_small, 0.001);
  const NumbersBlock defaults;
  EXPECT_EQ(numbers.eigen_floor, defaults.eigen_floor);
  EXPECT_EQ(numbers.caneig_margin, defaults.caneig_margin);
  EXPECT_EQ(numbers.pxem_pivot, defaults.pxem_pivot);
  EXPECT_EQ(numbers.loglike_match, defaults.loglike_match);
  // A diagonal element of the residual factor of 0.0005 is raised to the
  // pooling's 0.001 (variance 1e-6, below it: invalid).
  base::Vec<double> x = estimates.parvec;
  x(1) = 0.0005;
  base::Mat<double> hh(3, 3, "hh"), chol(3, 3, "chol");
  std::int32_t ij = 0;
  bool invalid = false;
  estimates.mestep = 1;  // as the likelihood sets it
  part_parvec2covs(x, 0, ij, 3, hh, chol, invalid);
  EXPECT_DOUBLE_EQ(x(1), 0.001);
  EXPECT_TRUE(invalid);
}

TEST(PoolInput, EstimatesFilesOfSubsetAnalyses) {
  TempDir dir;
  InFolder in(dir.path());
  // 31 traits: names and trait numbers run over two lines each.
  std::vector<int> t31;
  for (int i = 31; i >= 1; --i) t31.push_back(i);
  Matrix e = zeros(31), g = zeros(31);
  for (int i = 0; i < 31; ++i) {
    e[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = 2.0 + i;
    g[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = 1.0;
  }
  e[0][1] = 0.6000001;  // triangles that differ by rounding: taken as their mean
  e[1][0] = 0.5999999;
  dir.write("big.dat", estimates_file(t31, {e, g}, {"residual", "animal"}));
  list_state(31, {"big.dat"});
  const Outcome o = capture([] { collect_part_ests(); });
  ASSERT_FALSE(o.stopped) << o.stop << o.out;
  EXPECT_EQ(plpool.itr(0, 1), 31);
  EXPECT_EQ(plpool.itr(1, 1), 31);
  EXPECT_EQ(plpool.itr(31, 1), 1);
  EXPECT_NEAR(plpool.pcovs(1, 2, 0, 1), 0.6, 1e-15);
  EXPECT_NEAR(plpool.pcovs(2, 1, 0, 1), 0.6, 1e-15);
  EXPECT_DOUBLE_EQ(plpool.pcovs(31, 31, 0, 1), 32.0);
  // Pairs from the residual matrix: traits 31 and 30 (positions 1, 2).
  EXPECT_EQ(combinations.pairs(31, 30), 1);
  EXPECT_EQ(combinations.pairs(30, 31), 1);
  EXPECT_EQ(combinations.pairs(29, 31), 0);
  EXPECT_EQ(combinations.pairs(5, 5), 1);
}

TEST(PoolInput, FaultyEstimatesFilesAreRefused) {
  const Matrix e = {{2.0, 0.5}, {0.5, 3.0}}, g = {{1.0, 0.2}, {0.2, 1.0}};
  struct Case {
    const char* name;
    std::string text, message;
  };
  std::string bad_header = estimates_file({1, 2}, {e, g}, {"residual", "animal"});
  bad_header.replace(bad_header.find("   1   2    animal"), 4, "   7");
  // An effect of trait 1 only (order 1): pooling takes matrices of every
  // trait of a part.
  std::string bad_order = estimates_file({1, 2}, {e, {{1.0, 0.0}, {0.0, 0.0}}}, {"residual", "animal"});
  bad_order.replace(bad_order.find("   1   2    animal"), 8, "   1   1");
  Matrix e_skew = e;
  e_skew[1][0] = 0.7;
  const std::vector<Case> cases = {
      {"TraitNumberAboveTheTraits", estimates_file({1, 4}, {e, g}, {"residual", "animal"}),
       "Error: trait no. out of range: 4"},
      // Every pooled matrix of such a part would be singular.
      {"TraitGivenTwice", estimates_file({1, 1}, {e, g}, {"residual", "animal"}),
       "Error: trait no. 1 is given twice for part 1"},
      // Partial estimates that are no covariance matrices make the pooled
      // likelihood unbounded; the line of the block is named.
      {"ResidualNotPositiveDefinite", estimates_file({1, 2}, {{{6.0, 20.0}, {20.0, 5.0}}, g}, {"residual", "animal"}),
       "block \"residual\" (line 3) is not positive semi-definite"},
      // Two triangles that differ more than by rounding: which would be
      // the estimate?
      {"TrianglesDiffer", estimates_file({1, 2}, {e_skew, g}, {"residual", "animal"}),
       "block \"residual\" (line 3) gives the covariance of traits 1 and 2 as 0.7 in row 2 but as 0.5"},
      {"ResidualSingular", estimates_file({1, 2}, {{{2.0, 2.0}, {2.0, 2.0}}, g}, {"residual", "animal"}),
       "file \"part.dat\", line 3: give a positive definite residual matrix"},
      {"GeneticNegativeVariance", estimates_file({1, 2}, {e, {{1.0, 0.0}, {0.0, -0.5}}}, {"residual", "animal"}),
       "block \"animal\" (line 6) gives trait 2 the variance -0.5"},
      {"MatrixNumberOutOfRange", bad_header, "block number 7 where 1 is expected"},
      {"OrderOfFit", bad_order, "Order of fit & no. of traits do not agree"},
      {"NameInOtherCase", estimates_file({1, 2}, {e, g}, {"residual", "Animal"}), "Mismatch in model/random effects names"},
      {"RowCutShort", estimates_file({1, 2}, {e, g}, {"residual", "animal"}).substr(0, 60),
       "the file ends where row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    InFolder in(dir.path());
    dir.write("part.dat", c.text);
    list_state(3, {"part.dat"});
    const Outcome o = capture([] { collect_part_ests(); });
    EXPECT_TRUE(o.stopped);
    EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
  }
}

}  // namespace
}  // namespace tarsil::testing

namespace tarsil::testing {
namespace {

// A part whose traits repeat one (which the readers refuse) makes every
// point invalid: such an estimation stops after its first round instead of
// calling the unchanged value of no point a convergence.
TEST(PoolEstimation, NoValidPointIsNoConvergence) {
  pool_state(2, {"NRM"});
  design("pathalf", 10, 0, 4);
  plpool.igen = 1;
  parts({{1, 1}, {1, 2}}, {1.0, 1.0});
  const Matrix e = {{6.0, 2.0}, {2.0, 5.0}}, g = {{4.0, 1.2}, {1.2, 3.0}};
  cut_from({e, g}, 1.0);
  set_point({e, g}, estimates.parvec);
  const FreeParameters free = all_parameters_free(estimates.nparm);
  const Outcome o = capture([&] { get_partests(5, free); });
  EXPECT_REFUSAL(o, "no point of round 1 gave a valid likelihood");
  EXPECT_FALSE(estimates.xbest > -1e35);
}

// The penalty on canonical eigenvalues against hand-worked values.
TEST(PoolPenalty, CanonicalEigenvaluePenaltyValues) {
  struct Case {
    const char* name;
    std::vector<Matrix> mats;
    const char* form;
    double expect;
  };
  const double l3 = std::log(3.0);
  const std::vector<Case> cases = {
      // Residual only: the eigenvalues 0.6 and 0.2 themselves, mean 0.4.
      {"ResidualOnly", {{{0.2, 0.0}, {0.0, 0.6}}}, "ORIGINAL", 0.08},
      // Phenotypic matrix 4 I: canonical eigenvalues 0.25 and 0.75 of both.
      {"TwoMatrices", {{{1.0, 0.0}, {0.0, 3.0}}, {{3.0, 0.0}, {0.0, 1.0}}}, "ORIGINAL", 0.25},
      {"TwoMatricesLogarithms", {{{1.0, 0.0}, {0.0, 3.0}}, {{3.0, 0.0}, {0.0, 1.0}}}, "LOGARITH", 2.0 * l3 * l3},
      // Proportional matrices: every canonical eigenvalue the same.
      {"Proportional", {{{2.0, 0.5}, {0.5, 1.0}}, {{6.0, 1.5}, {1.5, 3.0}}}, "ORIGINAL", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> kov(c.mats.size() - 1, "NRM");
    pool_state(2, kov);
    for (std::size_t k = 0; k < c.mats.size(); ++k)
      for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j)
          plpool.sigall(i, j, static_cast<int>(k)) = c.mats[k][static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
    penalties.penchoice = "CANEIG";
    penalties.pen_form = c.form;
    penalties.bothlogs = std::string(c.form) == "LOGARITH";
    penalties.ptune = 10.0;
    double f = 1.0;
    const Outcome o = capture([&] { addpen_likep(f); });
    EXPECT_NEAR(f, 1.0 + 10.0 * c.expect, 1e-10);
  }
  // One matrix with variances above 1: every eigenvalue is clamped, the
  // penalty is a constant, and the run says so.
  pool_state(2, {});
  plpool.sigall(1, 1, 0) = 3.0;
  plpool.sigall(2, 2, 0) = 2.0;
  penalties.pen_form = "ORIGINAL";
  penalties.bothlogs = false;
  double f = 0.0;
  const Outcome o = capture([&] { addpen_likep(f); });
  EXPECT_NEAR(f, 0.0, 1e-12);
  EXPECT_NE(o.out.find("the penalty is constant"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace tarsil::testing
