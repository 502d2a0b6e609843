// The compressed store of the factor (finding elements, scattering a
// subject's block, the right-hand sides and the covariable block), the
// per-subject residual inverse of subjects with many records, the weights
// and the single-step additions, on small hand-made states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/records.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmmrows.h"
#include "linalg/blas_lapack.h"
#include "reset_state.h"
#include "scratch_dir.h"
#include "state/pxempc.h"

namespace tarsil::testing {
namespace {

// A store of order n whose columns hold the given rows (ascending), the
// subscripts of a column that continue its predecessor's shared with it.
void make_store(std::int32_t n, const std::vector<std::vector<std::int32_t>>& rows) {
  numbers.nsrow = n;
  sparse.ixvec1.assign(1, n + 1, 0);
  sparse.ixvec2.assign(1, n + 1, 0);
  std::vector<std::int32_t> sub;
  std::int64_t pos = 1;
  for (std::int32_t m = 1; m <= n; ++m) {
    const auto& r = rows[static_cast<std::size_t>(m - 1)];
    sparse.ixvec1(m) = pos;
    pos += static_cast<std::int64_t>(r.size());
    // Shared with the previous column when r is the tail of its rows.
    const auto& prev = m > 1 ? rows[static_cast<std::size_t>(m - 2)] : std::vector<std::int32_t>{};
    if (!r.empty() && prev.size() == r.size() + 1 && std::equal(r.begin(), r.end(), prev.begin() + 1)) {
      sparse.ixvec2(m) = sparse.ixvec2(m - 1) + 1;
    } else {
      sparse.ixvec2(m) = static_cast<std::int32_t>(sub.size()) + 1;
      sub.insert(sub.end(), r.begin(), r.end());
    }
  }
  sparse.ixvec1(n + 1) = pos;
  sparse.ixvec2(n + 1) = static_cast<std::int32_t>(sub.size()) + 1;
  sparse.maxlnz = pos - 1;
  sparse.maxsub = static_cast<std::int32_t>(sub.size());
  sparse.ixsub.assign(1, std::max<std::int64_t>(sparse.maxsub, 1), 0);
  for (std::size_t k = 0; k < sub.size(); ++k) sparse.ixsub(static_cast<std::int64_t>(k) + 1) = sub[k];
  sparse.dia.assign(1, n, 0.0);
  sparse.xspars.assign(1, std::max<std::int64_t>(sparse.maxlnz, 1), 0.0);
  sparse.xrhs.assign(1, n, 0.0);
}

class StoreTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset_all_state();
    options.batchrun = true;
    // Columns 1..6; column 2 shares the subscripts of column 1.
    rows_ = {{2, 4, 5, 6}, {4, 5, 6}, {}, {5, 6}, {6}, {}};
    make_store(6, rows_);
  }
  std::vector<std::vector<std::int32_t>> rows_;
};

TEST_F(StoreTest, ElementsFoundByBisectionOfTheirColumn) {
  std::map<std::pair<int, int>, std::int64_t> place;
  std::int64_t pos = 1;
  for (int m = 1; m <= 6; ++m)
    for (int r : rows_[static_cast<std::size_t>(m - 1)]) place[{r, m}] = pos++;
  for (int i = -1; i <= 8; ++i)
    for (int j = -1; j <= 8; ++j) {
      const auto it = place.find({std::max(i, j), std::min(i, j)});
      const std::int64_t want = (i == j || it == place.end()) ? 0 : it->second;
      EXPECT_EQ(isplok(i, j), want) << i << ", " << j;
    }
  orders.ieqold.assign(1, 6, 0);
  for (int k = 1; k <= 6; ++k) orders.ieqold(k) = 10 + k;
  const Outcome r = capture([] { isploc(3, 2); });
  ASSERT_TRUE(r.stopped);
  EXPECT_NE(r.out.find(" ***** ERROR : cannot locate element in compressed array"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Recoded row and column no. = 3 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Original equation no.s     = 13 12"), std::string::npos) << r.out;
}

// A subject with equations 1, 4 and 5 (ordered), one covariable equation
// (6), and one equation not in the system.
class ScatterTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    numbers.lim1 = 1;
    mmequations.cv_minus = 0;
    mudmap.cv_start11 = 0;
    mmequations.neqns = 6;
    orders.ieqnew.assign(1, 6, 0);
    const int map[] = {6, 1, 4, 5, 0, 2};  // equation e before ordering -> ordered
    for (int e = 1; e <= 6; ++e) orders.ieqnew(e) = map[e - 1];
    datavecs.jvec.assign(1, 4, 0);
    datavecs.jvec(1) = 1;
    datavecs.jvec(2) = 4;
    datavecs.jvec(3) = 0;
    datavecs.jvec(4) = 5;
    datavecs.nr = datavecs.nrgg = 4;
    sparse.qhq.allocate(0, 5, 1, 4);
    // Symmetric equation part (rows 2..5 = positions 1..4), covariable row 1.
    const double b[4][4] = {{4, 1, 7, 2}, {1, 3, 7, 0}, {7, 7, 7, 7}, {2, 0, 7, 5}};
    for (int m = 1; m <= 4; ++m) {
      sparse.qhq(0, m) = 10.0 * m;
      sparse.qhq(1, m) = 0.5 * m;
      for (int k = 1; k <= 4; ++k) sparse.qhq(1 + k, m) = b[k - 1][m - 1];
    }
  }
};

TEST_F(ScatterTest, SubjectBlockAddsOneTriangleAndTheCovariableRows) {
  bool redo = false;
  qhq2mmm(true, redo);
  ASSERT_FALSE(redo);
  EXPECT_EQ(sparse.dia(1), 4.0);
  EXPECT_EQ(sparse.dia(4), 3.0);
  EXPECT_EQ(sparse.dia(5), 5.0);
  EXPECT_EQ(sparse.xspars(isplok(4, 1)), 1.0);  // once, not twice
  EXPECT_EQ(sparse.xspars(isplok(5, 1)), 2.0);
  EXPECT_EQ(sparse.xspars(isplok(5, 4)), 0.0);
  // The covariable (ordered 6) with each equation of the subject.
  EXPECT_EQ(sparse.xspars(isplok(6, 1)), 0.5);
  EXPECT_EQ(sparse.xspars(isplok(6, 4)), 1.0);
  EXPECT_EQ(sparse.xspars(isplok(6, 5)), 2.0);
  // Right-hand sides; the column of the equation not in the system adds
  // nothing.
  EXPECT_EQ(sparse.xrhs(1), 10.0);
  EXPECT_EQ(sparse.xrhs(4), 20.0);
  EXPECT_EQ(sparse.xrhs(5), 40.0);
  double sum = 0;
  for (double x : sparse.xrhs) sum += x;
  EXPECT_EQ(sum, 70.0);

  // Both triangles of a block that is not symmetric go to one place.
  sparse.xspars.fill(0.0);
  sparse.qhq(2, 4) = 2.5;
  qhq2mmm(false, redo);
  EXPECT_EQ(sparse.xspars(isplok(5, 1)), 4.5);
}

TEST_F(ScatterTest, MissingElementRequestsANewOrder) {
  datavecs.jvec(3) = 3;  // (3, 1) and (4, 3) have no place
  sparse.qhq(1, 3) = 0.0;
  options.details = true;
  bool redo = false;
  const Outcome r = capture([&] { qhq2mmm(true, redo); });
  EXPECT_TRUE(redo);
  EXPECT_NE(r.out.find(" qhq2mmm: redo 3 1  fe/re    7\n orig 3 1"), std::string::npos) << r.out;
  options.details = false;
  redo = true;
  qhq2mmm(true, redo);
  EXPECT_TRUE(redo);  // never cleared here
}

TEST_F(ScatterTest, RightHandSidesAndCovariableBlockMovedWithoutLoss) {
  // Covariables: ordered 6 and 2 (equations 1 and 6 before ordering) hold
  // a tiny cross-product, moved as it is (no threshold on its scale).
  numbers.lim1 = 2;
  orders.ieqnew(2) = 2;
  orders.ieqnew(6) = 0;
  sparse.xhx.assign(2, 2, 0.0);
  sparse.xhx(1, 1) = 1e-9;
  sparse.xhx(1, 2) = 3e-12;
  sparse.xhx(2, 2) = 0.0;
  make_store(7, {{2, 6, 7}, {6, 7}, {}, {}, {7}, {7}, {}});
  sparse.xrhs(1) = 1.5;
  sparse.xrhs(5) = -2.0;
  bool redo = false;
  xrhs2spar(2, redo);
  ASSERT_FALSE(redo);
  EXPECT_EQ(sparse.xspars(isplok(1, 7)), 1.5);
  EXPECT_EQ(sparse.xspars(isplok(5, 7)), -2.0);
  EXPECT_EQ(sparse.dia(6), 1e-9);
  EXPECT_EQ(sparse.dia(2), 0.0);
  EXPECT_EQ(sparse.xspars(isplok(6, 2)), 3e-12);
  // A right-hand side without a place is not dropped: the equations must be
  // ordered again.
  sparse.xrhs(3) = 0.25;
  redo = false;
  xrhs2spar(2, redo);
  EXPECT_TRUE(redo);
  // Nor is a covariable cross-product.
  sparse.xrhs(3) = 0.0;
  make_store(7, {{2, 7}, {7}, {}, {}, {7}, {7}, {}});
  sparse.xrhs(1) = 1.5;
  redo = false;
  xrhs2spar(2, redo);
  EXPECT_TRUE(redo);
}

// The residual inverse of a subject with more records than the stored
// combinations cover, formed and inverted subject by subject.
class SubjectResidualTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    numbers.nq = 2;
    numbers.mobs = 4;
    numbers.mobx = 2;
    model.kkfit.assign(0, 0, 2);
    residualvars.repeat_resids = "INDESCR";
    residualvars.sige.assign(2, 2, 0.0);
    residualvars.sigr.assign(2, 2, 0.0);
    set(residualvars.sige, 3.0, 0.4, 2.5);
    set(residualvars.sigr, 1.0, 0.3, 0.8);
    combinations.ncombi = 1;
    combinations.nqcombi.assign(2, 1, 2);
    residualvars.detres.assign(1, 1, 0.0);
    ddvecs.zig.assign(4, 4, 9.0);  // what an earlier subject left
    ddvecs.llzig.assign(4, 4, true);
    ddvecs.zig_extent = 4;
  }
  static void set(base::Mat<double>& m, double a, double b, double c) {
    m(1, 1) = a;
    m(2, 1) = m(1, 2) = b;
    m(2, 2) = c;
  }
  // R of two records of each trait, INDESCR.
  std::vector<double> reference_r() const {
    const auto& e = residualvars.sige;
    const auto& p = residualvars.sigr;
    const int trait[] = {1, 1, 2, 2};
    std::vector<double> r(16);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const int a = trait[i], b = trait[j];
        r[static_cast<std::size_t>(j * 4 + i)] = p(a, b) + ((i == j || a != b) ? e(a, b) : 0.0);
      }
    return r;
  }
};

TEST_F(SubjectResidualTest, InverseAndLogDeterminantOfTheSubjectsMatrix) {
  std::vector<double> r = reference_r();
  const int n = 4;
  int info = 0;
  const char lower = 'L';
  dpotrf_(&lower, &n, r.data(), &n, &info, 1);
  double logdet = 0;
  for (int i = 0; i < 4; ++i) logdet += 2.0 * std::log(r[static_cast<std::size_t>(i * 5)]);
  dpotri_(&lower, &n, r.data(), &n, &info, 1);
  bool skip = true;
  get_rinv_muv(0, 1, 4, skip);
  EXPECT_FALSE(skip);
  for (int j = 1; j <= 4; ++j)
    for (int i = 1; i <= 4; ++i) {
      const double want = r[static_cast<std::size_t>(std::max(i, j) - 1 + (std::min(i, j) - 1) * 4)];
      EXPECT_NEAR(ddvecs.zig(i, j), want, 1e-12) << i << ", " << j;
      EXPECT_EQ(ddvecs.llzig(i, j), want != 0.0);
    }
  EXPECT_NEAR(residualvars.detres(1), logdet, 1e-12);
  EXPECT_FALSE(residualvars.zigdiag);
  // A smaller subject next: nothing of the larger one is left.
  combinations.nqcombi(2, 1) = 0;
  numbers.mobx = 1;
  get_rinv_muv(0, 1, 2, skip);
  EXPECT_EQ(ddvecs.zig(3, 3), 0.0);
  EXPECT_FALSE(ddvecs.llzig(4, 1));
}

TEST_F(SubjectResidualTest, MatrixThatIsNotPositiveDefiniteMakesAnInvalidPoint) {
  set(residualvars.sige, 1.0, 2.0, 1.0);  // indefinite temporary part
  datavecs.isub = 17;
  bool skip = false;
  get_rinv_muv(0, 1, 4, skip);
  EXPECT_TRUE(skip);
  EXPECT_EQ(ddvecs.rinv_invalid, 17);
  for (int j = 1; j <= 4; ++j)
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(ddvecs.zig(i, j), 0.0);
  // Not of full rank: the listing and the stop.
  set(residualvars.sige, 0.0, 0.0, 0.0);
  set(residualvars.sigr, 1.0, 1.0, 1.0);
  const Outcome r = capture([&] { get_rinv_muv(0, 1, 4, skip); });
  ASSERT_TRUE(r.stopped);
  EXPECT_NE(r.out.find("***** ERROR: Residual cov. matrix not of full rank"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      Dimension   =       4"), std::string::npos) << r.out;
}

// The derivative of the residual inverse for one residual parameter.
TEST_F(StoreTest, DerivativeOfTheResidualInverse) {
  numbers.nq = 2;
  numbers.mobs = 2;
  numbers.mfit = 2;
  estimates.iparnos.assign(4, 1, 0);
  residualvars.rd0.allocate({1, 1, 1}, {2, 2, 1});
  residualvars.rd0.fill(0.0);
  residualvars.rd0(1, 2, 1) = residualvars.rd0(2, 1, 1) = 1.0;
  residualvars.llrdr.assign(1, 1, true);
  residualvars.llrd2.assign(1, 1, true);
  residualvars.trres1.assign(1, 1, 0.0);
  residualvars.accum_trres1 = true;
  ddvecs.zig.assign(2, 2, 0.0);
  ddvecs.zig(1, 1) = 1.0;
  ddvecs.zig(2, 2) = 0.25;  // R = diag(1, 4)
  const std::int32_t counts[2] = {1, 1};
  bool skip = false;
  get_rdr1(2, 1, 1, 2, counts, skip);
  EXPECT_FALSE(skip);
  EXPECT_DOUBLE_EQ(ddvecs.rdnow(1, 2), 1.0);  // R^-1 dR, not its transpose
  EXPECT_DOUBLE_EQ(ddvecs.rdnow(2, 1), 0.25);
  EXPECT_DOUBLE_EQ(ddvecs.zig(1, 2), -0.25);
  EXPECT_DOUBLE_EQ(ddvecs.zig(2, 1), -0.25);
  EXPECT_DOUBLE_EQ(ddvecs.zig(1, 1), 0.0);
  EXPECT_DOUBLE_EQ(residualvars.trres1(1, 1), 0.0);
  EXPECT_TRUE(residualvars.llrdr(1, 1));
  // A parameter that does not touch the subject's records.
  residualvars.rd0.fill(0.0);
  get_rdr1(2, 1, 1, 2, counts, skip);
  EXPECT_TRUE(skip);
  EXPECT_FALSE(residualvars.llrdr(1, 1));
  EXPECT_FALSE(residualvars.llrd2(1, 1));
}

// R^-1 dR and -R^-1 dR R^-1 of a subject whose residual inverse is full,
// against dense products: a small subject (plain loops) and one of more
// records than those loops take (the library's kernels).
TEST_F(StoreTest, DerivativeOfAFullResidualInverse) {
  for (const int n : {3, 50}) {
    SCOPED_TRACE(n);
    numbers.nq = n;
    numbers.mobs = n;
    numbers.mfit = n;
    estimates.iparnos.assign(4, 1, 0);
    residualvars.rd0.allocate({1, 1, 1}, {n, n, 1});
    residualvars.rd0.fill(0.0);
    residualvars.llrdr.assign(1, 1, true);
    residualvars.llrd2.assign(1, 1, true);
    residualvars.trres1.assign(1, 1, 0.0);
    residualvars.accum_trres1 = true;
    residualvars.zigdiag = false;
    residualvars.repeat_resids = "INDESCR";
    ddvecs.rdnow.deallocate();
    // Z = M M' + n I (symmetric, positive definite), dR symmetric with
    // zeros and both signs.
    std::vector<double> m(static_cast<std::size_t>(n * n)), z(m.size()), dr(m.size(), 0.0);
    for (int k = 0; k < n * n; ++k) m[static_cast<std::size_t>(k)] = std::sin(1.0 + 0.37 * k);
    ddvecs.zig.assign(n, n, 0.0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        double s = i == j ? n : 0.0;
        for (int k = 0; k < n; ++k) s += m[static_cast<std::size_t>(k * n + i)] * m[static_cast<std::size_t>(k * n + j)];
        z[static_cast<std::size_t>(j * n + i)] = s;
        ddvecs.zig(i + 1, j + 1) = s;
        if (i <= j && (i + 2 * j) % 3 != 1) {
          const double d = 0.25 * ((i * 7 + j * 3) % 5 - 2) + 0.1;
          dr[static_cast<std::size_t>(j * n + i)] = dr[static_cast<std::size_t>(i * n + j)] = d;
          residualvars.rd0(i + 1, j + 1, 1) = residualvars.rd0(j + 1, i + 1, 1) = d;
        }
      }
    // Dense references: P = Z dR, Q = -P Z.
    std::vector<double> pz(m.size()), q(m.size());
    const double one = 1.0, zero = 0.0, minus = -1.0;
    const char no = 'N';
    dgemm_(&no, &no, &n, &n, &n, &one, z.data(), &n, dr.data(), &n, &zero, pz.data(), &n, 1, 1);
    dgemm_(&no, &no, &n, &n, &n, &minus, pz.data(), &n, z.data(), &n, &zero, q.data(), &n, 1, 1);
    std::vector<std::int32_t> counts(static_cast<std::size_t>(n), 1);
    bool skip = false;
    get_rdr1(n, 1, 1, n, counts, skip);
    ASSERT_FALSE(skip);
    double trace = 0.0, scale = 0.0;
    for (int k = 0; k < n * n; ++k) scale = std::max(scale, std::fabs(q[static_cast<std::size_t>(k)]));
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(j * n + i);
        EXPECT_NEAR(ddvecs.rdnow(i + 1, j + 1), pz[k], 1e-12 * scale) << i << ", " << j;
        EXPECT_NEAR(ddvecs.zig(i + 1, j + 1), q[k], 1e-12 * scale) << i << ", " << j;
        if (i == j) trace += pz[k];
      }
    EXPECT_NEAR(residualvars.trres1(1, 1), trace, 1e-12 * scale);
  }
}

// Coefficient patterns per trait combination: fixed-effect slots and one
// slot of 1 per random effect (none for PEQ and for the genetic groups),
// or the loadings of the factor in a reduced-rank analysis.
TEST_F(StoreTest, CoefficientPatternsOfTheCombinations) {
  numbers.nq = 2;
  numbers.mobs = 3;
  numbers.meff = 5;
  numbers.nfxx.assign(1, 2, 3);
  numbers.nfxx(2) = 2;
  numbers.nrand.assign(1, 2, 2);
  numbers.nrand(2) = 1;
  ddvecs.kkst.assign(2, 2, 0);
  ddvecs.kkst(1, 1) = 3;
  ddvecs.kkst(2, 1) = 4;
  ddvecs.kkst(1, 2) = 2;
  model.covrand(1, 1) = "NRM";
  model.covrand(2, 1) = "PEQ";
  model.covrand(1, 2) = "NRM";
  combinations.ncombi = 1;
  combinations.nqcombi.assign(2, 1, 2);
  combinations.nqcombi(2, 1) = 1;
  dvec_combs_muv(false);
  const double want[3][5] = {{1, 1, 1, 1, 0}, {1, 1, 1, 1, 0}, {1, 1, 1, 0, 0}};
  for (int m = 1; m <= 3; ++m)
    for (int p = 1; p <= 5; ++p) {
      EXPECT_EQ(ddvecs.dd_all(p, m, 1), want[m - 1][p - 1]) << p << ", " << m;
      EXPECT_EQ(ddvecs.lldd_all(p, m, 1), want[m - 1][p - 1] != 0.0);
      EXPECT_EQ(ddvecs.l1dd_all(p, m, 1), want[m - 1][p - 1] == 1.0);
    }
  // Reduced rank: random effect 1 (matrix 1, two components) loads the
  // factor's row of the trait; every loading is flagged present, a zero one
  // too (the pattern of the equations must hold what the loadings can
  // fill), and a loading of exactly 1 is a unit.
  model.covrand(2, 1) = "IDE";
  geneticgroups.rr_ggroups = "gg";
  model.random(2, 1) = "gg";  // the genetic groups: no pattern slot
  numbers.meff = 5;
  numbers.nfxx(1) = 1;
  ddvecs.kkst(1, 1) = 1;
  ddvecs.kkst(2, 1) = 3;
  ddvecs.kkst(1, 2) = 2;
  model.nranno.assign(7, 2, 1);
  model.iqrun(1, 1) = 1;
  model.iqrun(2, 1) = 2;
  model.krfit.assign(0, 1, 2);
  numbers.mfit = 2;
  randomvars.sigs.allocate({1, 1, 1}, {2, 2, 1});
  randomvars.sigs(1, 1, 1) = 1.0;
  randomvars.sigs(1, 2, 1) = 0.0;
  randomvars.sigs(2, 1, 1) = 0.6;
  randomvars.sigs(2, 2, 1) = 0.8;
  dvec_combs_muv(true);
  const double pc[3][5] = {{1, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 1, 0.6, 0.8, 0}};
  const bool present[3][5] = {{1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {1, 1, 1, 1, 0}};
  for (int m = 1; m <= 3; ++m)
    for (int p = 1; p <= 5; ++p) {
      EXPECT_EQ(ddvecs.dd_all(p, m, 1), pc[m - 1][p - 1]) << p << ", " << m;
      EXPECT_EQ(ddvecs.lldd_all(p, m, 1), present[m - 1][p - 1]) << p << ", " << m;
      EXPECT_EQ(ddvecs.l1dd_all(p, m, 1), pc[m - 1][p - 1] == 1.0);
    }
}

// A record whose design holds a coefficient marked present at 0 (a
// reduced-rank loading at 0 now): the pattern pass links its equation with
// every equation of the record's row, as for any coefficient that is not
// 0; the pass with values adds an explicit 0.
TEST_F(StoreTest, PatternHoldsACoefficientPresentAtZero) {
  numbers.nq = 1;
  numbers.lim1 = 0;
  numbers.nfr.assign(1, 1, 0);
  numbers.nfxx.assign(1, 1, 1);
  numbers.neff.assign(1, 1, 3);
  datavecs.nr = datavecs.nrgg = 3;
  datavecs.nobs = 1;
  datavecs.ynq.assign(1, 1, 1);
  datavecs.yvec.assign(1, 1, 2.0);
  datavecs.ieqnr.allocate(1, 3, 1, 1);
  for (int k = 1; k <= 3; ++k) datavecs.ieqnr(k, 1) = k;
  ddvecs.dd.allocate(1, 3, 1, 1);
  ddvecs.lldd.allocate(1, 3, 1, 1);
  ddvecs.l1dd.allocate(1, 3, 1, 1);
  const double dd[3] = {1.0, 0.8, 0.0};  // fixed effect, loadings on two components
  for (int k = 1; k <= 3; ++k) {
    ddvecs.dd(k, 1) = dd[k - 1];
    ddvecs.lldd(k, 1) = true;
    ddvecs.l1dd(k, 1) = dd[k - 1] == 1.0;
  }
  ddvecs.zig.assign(1, 1, 0.5);
  ddvecs.llzig.assign(1, 1, true);
  residualvars.zigdiag = true;
  alloc_qhq(3);
  sparse.llqhq.allocate(0, 3, 1, 3);
  sparse.llqhq.fill(false);
  sparse.llqhq_only = true;
  get_row(1, 1, sparse.row, sparse.lrow);
  for (int k = 0; k <= 3; ++k) EXPECT_TRUE(sparse.lrow(k)) << k;
  row2qhq(1, 1, sparse.row, sparse.lrow);
  for (int m = 1; m <= 3; ++m)
    for (int k = 0; k <= 3; ++k) EXPECT_TRUE(sparse.llqhq(k, m)) << k << ", " << m;
  sparse.llqhq_only = false;
  get_row(1, 1, sparse.row, sparse.lrow);
  const double want[4] = {1.0, 0.5, 0.4, 0.0};
  for (int k = 0; k <= 3; ++k) {
    EXPECT_EQ(sparse.row(k), want[k]) << k;
    EXPECT_EQ(sparse.lrow(k), want[k] != 0.0) << k;
  }
  deall_qhq();
}

// Weights acting on the residual inverse take the variance of the record's
// trait from that trait's own row of the matrix named, whatever its order.
class WeightsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    init();
  }
  static void init() {
    reset_all_state();
    options.batchrun = true;
    numbers.nq = 3;
    numbers.mobs = 2;
    numbers.meff = 1;
    numbers.krand = 2;
    numbers.nrand.assign(1, 3, 0);
    model.kkfit.assign(0, 2, 0);
    model.kkfit(0) = 3;
    model.kkfit(1) = 2;  // random effect 1: traits 2 and 3
    model.kkfit(2) = 3;
    model.cov.allocate(1, 6, 0, 2);
    model.cov.fill(0.0);
    const double e[] = {5, 0, 0, 6, 0, 7}, g1[] = {4, 0.5, 9}, g2[] = {1, 0, 0, 2, 0, 3};
    for (int p = 1; p <= 6; ++p) {
      model.cov(p, 0) = e[p - 1];
      model.cov(p, 2) = g2[p - 1];
      if (p <= 3) model.cov(p, 1) = g1[p - 1];
    }
    model.krandom.assign(0, 2, "x");
    model.nranno.assign(7, 3, 0);
    for (int q = 2; q <= 3; ++q) {
      numbers.nrand(q) = 2;
      model.nranno(1, q) = 2;
      model.nranno(2, q) = 1;
      model.iqrun(q, 1) = q;
      model.iqrun(q, 2) = q - 1;
    }
    model.nranno(1, 1) = 2;
    model.iqrun(1, 1) = 1;
    numbers.nrand(1) = 1;
    datavecs.nobs = 2;
    datavecs.isub = 3;
    datavecs.ynq.assign(1, 2, 2);
    datavecs.ynq(2) = 3;
    weightedanal.weight.assign(1, 2, 2.0);
    weightedanal.weight(2) = 3.0;
    weightedanal.weight2.assign(1, 2, 0.0);
    ddvecs.zig.assign(2, 2, 0.5);
    ddvecs.zig(1, 1) = ddvecs.zig(2, 2) = 1.0;
    ddvecs.llzig.assign(2, 2, true);
  }
};

TEST_F(WeightsTest, MaceWeightsScaledByTheVarianceOfTheTrait) {
  weightedanal.weigh_type = "macewt";
  weightedanal.imace = 1;
  scale_obs(0);
  const double w2 = 2.0 / 4.0, w3 = 3.0 / 9.0;  // variances of traits 2 and 3 in matrix 1
  EXPECT_DOUBLE_EQ(ddvecs.zig(1, 1), w2);
  EXPECT_DOUBLE_EQ(ddvecs.zig(2, 2), w3);
  EXPECT_DOUBLE_EQ(ddvecs.zig(1, 2), 0.5 * std::sqrt(w2 * w3));
  EXPECT_DOUBLE_EQ(ddvecs.zig(2, 1), ddvecs.zig(1, 2));
  EXPECT_NEAR(weightedanal.detwts, -std::log(w2) - std::log(w3), 1e-14);
}

// Design weights multiply the design coefficients (a unit coefficient
// becomes the weight), the raw trait value is restored and the residual
// inverse stays; during a pass over the full-rank model of PX-EM the
// weights go on that model's coefficients and the ordinary ones stay.
TEST_F(WeightsTest, DesignWeightsGoOnTheCoefficientsOfTheModelInThePass) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full-rank model" : "ordinary model");
    init();
    weightedanal.weigh_type = "design";
    weightedanal.scale2 = full;
    means.tr_xbar.assign(1, 3, 0.0);
    means.tr_xbar(2) = 10.0;
    means.tr_xbar(3) = 20.0;
    datavecs.yvec.assign(1, 2, 1.0);
    datavecs.xcov.assign(1, 2, 0.0);
    numbers.nfr.assign(1, 3, 0);
    for (base::Mat<double>* m : {&ddvecs.dd, &pxempc.dd2}) {
      m->assign(2, 2, 1.0);
      (*m)(2, 1) = 0.5;  // a coefficient that is not 1
    }
    for (base::Mat<bool>* m : {&ddvecs.lldd, &pxempc.lldd2}) m->assign(2, 2, true);
    for (base::Mat<bool>* m : {&ddvecs.l1dd, &pxempc.l1dd2}) {
      m->assign(2, 2, true);
      (*m)(2, 1) = false;
    }
    numbers.meff = 2;
    pxempc.meff2 = 2;
    scale_obs(0);
    base::Mat<double>& weighted = full ? pxempc.dd2 : ddvecs.dd;
    base::Mat<double>& kept = full ? ddvecs.dd : pxempc.dd2;
    EXPECT_DOUBLE_EQ(weighted(1, 1), 2.0);
    EXPECT_DOUBLE_EQ(weighted(2, 1), 1.0);
    EXPECT_DOUBLE_EQ(weighted(1, 2), 3.0);
    EXPECT_FALSE((full ? pxempc.l1dd2 : ddvecs.l1dd)(1, 1));
    EXPECT_DOUBLE_EQ(kept(1, 1), 1.0);
    EXPECT_DOUBLE_EQ(kept(2, 1), 0.5);
    EXPECT_TRUE((full ? ddvecs.l1dd : pxempc.l1dd2)(1, 1));
    EXPECT_DOUBLE_EQ(datavecs.yvec(1), 11.0);
    EXPECT_DOUBLE_EQ(datavecs.yvec(2), 21.0);
    EXPECT_DOUBLE_EQ(ddvecs.zig(1, 2), 0.5);
  }
  weightedanal.scale2 = false;
}

TEST_F(WeightsTest, SireAndDamWeightsUseTheTraitsRows) {
  weightedanal.weigh_type = "sirdam";
  weightedanal.iwtsir = 1;
  weightedanal.iwtdam = 2;
  weightedanal.weight(1) = 0.25;  // sire's inbreeding
  weightedanal.weight2(1) = 0.5;  // dam's inbreeding
  weightedanal.weight(2) = 0.0;
  weightedanal.weight2(2) = 0.0;
  scale_obs(0);
  // Record 1, trait 2: sire variance 4, dam variance 2, residual 6.
  const double ww = 1.0 - (0.25 * 4 + 0.5 * 2) / (4 + 2 + 6);
  EXPECT_DOUBLE_EQ(ddvecs.zig(1, 1), 1.0 / ww);
  EXPECT_DOUBLE_EQ(ddvecs.zig(2, 2), 1.0);
  EXPECT_DOUBLE_EQ(ddvecs.zig(1, 2), 0.5 / std::sqrt(ww));
  EXPECT_NEAR(weightedanal.detwts, std::log(ww), 1e-14);
}

TEST_F(WeightsTest, FactorsThatAreNotPositiveAreRefused) {
  struct Case {
    const char* type;
    std::function<void()> set;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"covres", [] { weightedanal.weight(2) = -1.0; }, "the weight -1 is not a positive number"},
      {"design", [] { weightedanal.weight(1) = std::nan(""); }, "the weight nan is not a positive number"},
      {"macewt", [] { weightedanal.imace = 2; model.cov(4, 2) = 0.0; },
       "the variance of the trait in matrix \"x\" is 0, not a positive number"},
      {"sirdam",
       [] {
         weightedanal.iwtsir = 1;
         weightedanal.iwtdam = 2;
         weightedanal.weight(1) = 2.0;
         weightedanal.weight2(1) = 2.0;
       },
       "give the factor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    init();
    weightedanal.weigh_type = c.type;
    c.set();
    const Outcome r = capture([] { scale_obs(0); });
    ASSERT_TRUE(r.stopped);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      Subject no. 3 in data-file order, its record"), std::string::npos) << r.out;
  }
}

// An adder of another mode's equations that drops every block.
void drop_block(std::int32_t, std::int32_t, std::int32_t, double, const base::Mat<double>&, const base::Mat<bool>&, bool,
                bool) {}

// The single-step additions: a pair of animals given twice is refused, not
// added twice.
TEST_F(StoreTest, SingleStepPairGivenTwiceIsRefused) {
  levels.rn_nlev.assign(1, 1, 5);
  model.krandom.assign(0, 1, "animal");
  {
    base::RecordWriter out("H22grm.bin");
    out.write(std::int32_t{1}, std::int32_t{1}, 0.5);
    out.write(std::int32_t{3}, std::int32_t{1}, 0.25);
    out.write(std::int32_t{1}, std::int32_t{3}, 0.25);
    out.commit();
  }
  base::Mat<double> zig(1, 1, "zig");
  base::Mat<bool> llzig(1, 1, "llzig");
  const Outcome r = capture([&] { hinv47(1, llzig, zig, true, true, drop_block); });
  ASSERT_TRUE(r.stopped);
  EXPECT_NE(r.out.find("***** ERROR : file \"H22grm.bin\" gives the pair of animals 3 and 1 more than once"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace tarsil::testing
