// Element look-ups of the coefficient matrix and its inverse, and the terms
// W C^-1 W' of the residual step of the EM algorithm: the look-ups against
// the stores they read and a dense inverse; W C^-1 W' on a small model
// assembled by the program, against the design rows written by the test
// and a dense LAPACK inverse of the assembled coefficient matrix.
#include <omp.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../equations/mme_fixture.h"
#include "equations/recoding/recodedata.h"
#include "estimation/likelihood/setup4like.h"
#include "equations/assembly/buildmmm.h"
#include "estimation/em/emsteps.h"
#include "linalg/ggsfct.h"
#include "linalg/qjgsfct_nodes.h"
#include "linalg/takahashi.h"
#include "sparse_fixture.h"
#include "state/datavecs.h"
#include "state/densemme.h"
#include "state/filenames.h"
#include "state/likelihoods.h"
#include "state/model.h"
#include "state/px_lnklst.h"
#include "state/solutions.h"
#include "state/wcwnw.h"

namespace tarsil::testing {
namespace {

class EmSteps : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    sparse = SparseBlock{};
    solutions = SolutionsBlock{};
    densemme = DensemmeBlock{};
    px_lnklst = PxLnklstBlock{};
    wcwnw = WcwnwBlock{};
    options.dense_mme = false;
  }
  void TearDown() override {
    sparse = SparseBlock{};
    densemme = DensemmeBlock{};
    px_lnklst = PxLnklstBlock{};
    wcwnw = WcwnwBlock{};
    options.dense_mme = false;
    ScratchDirTest::TearDown();
  }
};

double lhs(std::int32_t i, std::int32_t j) {
  double v = -1.0;
  get_lhselm(v, i, j);
  return v;
}
double lhs2(std::int32_t i, std::int32_t j) {
  double v = -1.0;
  get_lhs2elm(v, i, j);
  return v;
}
double zhz(std::int32_t i, std::int32_t j) {
  double v = -1.0;
  get_zhzelm(v, i, j);
  return v;
}

// After a sparse inverse: the elements of C^-1 within the pattern, 0
// outside it and for equation 0, the factor's value in the right-hand-side
// row; the data part from sparse.fdia and the elements kept by
// keep_data_part.
TEST_F(EmSteps, LookUpsInTheSparseStore) {
  const sparse_fixture::Problem p = sparse_fixture::make_problem({30, 0.1, 4, {{20, 6, 0.3}}, true, false});
  p.install();
  sparse_fixture::set_partition(sparse_fixture::partition_of(p));
  qjgsfct_right_nodes(p.n, sparse.ixvec1, sparse.xspars, sparse.ixvec2, sparse.ixsub, sparse.dia);
  const base::Vec<double> factor = sparse.xspars;
  solutions.solns.allocate(0, p.n);
  takainv_nodes(p.n);
  // Dense inverse of C.
  const int m = p.n - 1;
  Dense c(m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) c(i, j) = p.at(i, j);
  const Dense z = spd_inverse(c);
  // The data part: the matrix as assembled, kept from the store.
  const base::Vec<double> inverse_dia = sparse.dia, inverse = sparse.xspars;
  sparse.dia = p.dia;
  sparse.xspars = p.xspars;
  sparse.fdia.allocate(1, p.n);
  keep_data_part();
  sparse.dia = inverse_dia;
  sparse.xspars = inverse;
  std::int64_t nonzero = 0;
  for (std::int64_t k = 1; k <= p.maxlnz; ++k) nonzero += p.xspars(k) != 0.0;
  EXPECT_EQ(sparse.ndata, nonzero);
  // Every kept element once, column by column and down each column.
  {
    std::int32_t last_col = 0, last_row = 0, seen = 0;
    for_data_elements([&](std::int32_t i, std::int32_t j, double v) {
      EXPECT_TRUE(j > last_col || (j == last_col && i > last_row));
      EXPECT_EQ(v, p.at(i - 1, j - 1));
      EXPECT_NE(v, 0.0);
      last_col = j;
      last_row = i;
      ++seen;
    });
    EXPECT_EQ(seen, nonzero);
  }
  int stored = 0, outside = 0;
  for (int i = 0; i <= p.n; ++i)
    for (int j = 0; j <= p.n; ++j) {
      const double v = lhs(i, j);
      EXPECT_EQ(v, lhs(j, i));
      EXPECT_EQ(lhs2(i, j), lhs2(j, i));
      if (i == 0 || j == 0) {
        EXPECT_EQ(v, 0.0);
        EXPECT_EQ(lhs2(i, j), 0.0);
        continue;
      }
      const int lo = std::min(i, j), hi = std::max(i, j);
      if (lo != hi && !p.in_factor(hi - 1, lo - 1)) {
        EXPECT_EQ(v, 0.0);
        EXPECT_EQ(lhs2(i, j), 0.0);
        ++outside;
        continue;
      }
      if (hi == p.n && lo < p.n) {
        // The right-hand-side row keeps the factor's value; the data part
        // gives the right-hand side.
        EXPECT_EQ(v, factor(p.ixvec1(lo + 1) - 1));
        EXPECT_EQ(lhs2(i, j), p.at(hi - 1, lo - 1));
        continue;
      }
      if (hi == p.n) {
        EXPECT_EQ(lhs2(i, j), p.at(p.n - 1, p.n - 1));
        continue;
      }
      EXPECT_NEAR(v, z(i - 1, j - 1), 1e-12);
      EXPECT_EQ(lhs2(i, j), p.at(i - 1, j - 1));
      ++stored;
    }
  EXPECT_GT(stored, 100);
  EXPECT_GT(outside, 100);
  // With sparse equations a negative selector gives nothing.
  EXPECT_EQ(lhs2(3, -1), 0.0);
}

// Dense equations: the data part from densemme (the diagonal from zhzdia,
// the rest from the strict upper triangle of zhzfull, a negative j the
// data-part right-hand side in sparse.fdia). The full-rank data part of a
// reduced-rank analysis: diagonal from px_lnklst.zdia in both storages,
// off-diagonal elements from zhzfull's upper triangle with dense_mme2.
TEST_F(EmSteps, LookUpsInTheDenseStores) {
  options.dense_mme = true;
  densemme.zhzfull.allocate(1, 4, 1, 4);
  densemme.zhzdia.allocate(1, 4);
  sparse.fdia.allocate(1, 4);
  for (int i = 1; i <= 4; ++i) {
    densemme.zhzdia(i) = 10.0 * i;
    sparse.fdia(i) = -1.0 * i;
    for (int j = 1; j <= 4; ++j) densemme.zhzfull(i, j) = 100.0 * i + j;
  }
  EXPECT_EQ(lhs2(3, 3), 30.0);
  EXPECT_EQ(lhs2(3, -1), -3.0);
  EXPECT_EQ(lhs2(4, 2), 204.0);
  EXPECT_EQ(lhs2(2, 4), 204.0);
  EXPECT_EQ(lhs2(0, 2), 0.0);
  EXPECT_EQ(lhs2(2, 0), 0.0);
  EXPECT_EQ(lhs(0, 3), 0.0);
  px_lnklst.zdia.allocate(1, 4);
  for (int i = 1; i <= 4; ++i) px_lnklst.zdia(i) = 0.5 * i;
  for (bool dense2 : {true, false}) {
    px_lnklst.dense_mme2 = dense2;
    EXPECT_EQ(zhz(2, 2), 1.0);
    EXPECT_EQ(zhz(0, 2), 0.0);
    EXPECT_EQ(zhz(3, 0), 0.0);
  }
  px_lnklst.dense_mme2 = true;
  EXPECT_EQ(zhz(4, 1), 104.0);
  EXPECT_EQ(zhz(1, 4), 104.0);
  // The dense store's element accessor: the lower triangle, either order.
  EXPECT_EQ(lhs(3, 1), 301.0);
  EXPECT_EQ(lhs(1, 3), 301.0);
  // The compressed rows of the second row store: row 3 holds column 1, row
  // 4 column 2.
  px_lnklst.dense_mme2 = false;
  px_lnklst.jfirst.allocate(1, 5);
  px_lnklst.jvcol.allocate(1, 2);
  px_lnklst.zhz.allocate(1, 2);
  const int starts[] = {1, 1, 1, 2, 3};
  for (int i = 1; i <= 5; ++i) px_lnklst.jfirst(i) = starts[i - 1];
  px_lnklst.jvcol(1) = 1;
  px_lnklst.jvcol(2) = 2;
  px_lnklst.zhz(1) = 7.5;
  px_lnklst.zhz(2) = 8.5;
  EXPECT_EQ(zhz(3, 1), 7.5);
  EXPECT_EQ(zhz(1, 3), 7.5);
  EXPECT_EQ(zhz(2, 4), 8.5);
  EXPECT_EQ(zhz(4, 1), 0.0);
  EXPECT_EQ(zhz(2, 1), 0.0);
}

// ---- W C^-1 W' on a model assembled by the program

// Animals 1..50: ten founders, then offspring; three traits, some missing.
struct Animal {
  int id, sire, dam, herd, sex;
  double age;
  double y[3];  // -99 missing
};

std::vector<Animal> animals() {
  std::vector<Animal> a;
  for (int i = 1; i <= 50; ++i) {
    Animal x{i, 0, 0, 10 + i % 3, 1 + i % 2, 20.0 + (i * 13) % 17 + 0.5 * (i % 3), {0, 0, 0}};
    if (i > 10) {
      x.sire = 1 + (i * 3) % 5;
      x.dam = 6 + (i * 7) % 5;
    }
    if (i > 30) {
      x.sire = 11 + (i % 7) * 2;
      x.dam = 12 + (i % 5) * 2;
    }
    x.y[0] = (i % 7 == 3) ? -99 : 5.0 + 0.3 * (i % 7) + 0.05 * i + 0.2 * x.sex;
    x.y[1] = (i % 5 == 0) ? -99 : 2.0 + 0.1 * (i % 11) - 0.01 * i * (x.herd - 10);
    x.y[2] = (i % 4 == 1) ? -99 : 9.0 - 0.2 * (i % 6) + 0.03 * x.age;
    a.push_back(x);
  }
  return a;
}

double mean_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

class WcwNew : public EmSteps, public ::testing::WithParamInterface<bool> {};

TEST_P(WcwNew, SubjectTermsEqualTheDenseProducts) {
  const bool nodes = GetParam();
  std::ostringstream ped, dat;
  for (const Animal& a : animals()) {
    ped << a.id << " " << a.sire << " " << a.dam << "\n";
    if (a.id > 10)
      dat << a.id << " " << a.herd << " " << a.sex << " " << a.age << " " << a.y[0] << " " << a.y[1] << " " << a.y[2]
          << "\n";
  }
  const std::string par = R"(DATA d.dat
animal
herd 3
sex 2
age
y1
y2
y3
END
PEDS p.ped
ANALYSIS MUV 3
MODEL EQ
FIX herd
FIX sex
COV age(1)
RAN animal NRM
TRAIT y1 1 -99
TRAIT y2 2 -99
TRAIT y3 3 -99
END MODEL
VAR animal 3
2.0 0.5 0.3
1.5 0.2
1.0
VAR residual 3
3.0 0.8 0.4
2.5 0.6
2.0
)";
  const Outcome setup = run_setup(par, {{"d.dat", dat.str()}, {"p.ped", ped.str()}});
  ASSERT_TRUE(setup.normal_end) << setup.stop << setup.out;
  bool redo = true;
  const Outcome built = build_at_start(redo);
  ASSERT_FALSE(built.stopped) << built.stop << built.out;
  ASSERT_FALSE(redo);

  // Dense C^-1 over the equations of the system, in the numbering before
  // ordering.
  const Assembled got = spread_store();
  const int neqns = mmequations.neqns;
  std::vector<int> kept;
  for (int e = 1; e <= neqns; ++e)
    if (orders.ieqnew(e) > 0) kept.push_back(e);
  Dense c(static_cast<int>(kept.size()));
  for (std::size_t a = 0; a < kept.size(); ++a)
    for (std::size_t b = 0; b < kept.size(); ++b)
      c(static_cast<int>(a), static_cast<int>(b)) = got.c(kept[a] - 1, kept[b] - 1);
  const Dense cinv = spd_inverse(c);
  std::map<int, int> place;  // equation -> row of cinv
  for (std::size_t a = 0; a < kept.size(); ++a) place[kept[a]] = static_cast<int>(a);

  // The inverse in the store.
  const std::int32_t n = numbers.nsrow;
  solutions.solns.allocate(0, n);
  likelihoods.current.allocate(1, 1);
  if (nodes) {
    options.supernode = true;
    sparse.mmdense = 0;
    partition_factor();
    qjgsfct_right_nodes(n, sparse.ixvec1, sparse.xspars, sparse.ixvec2, sparse.ixsub, sparse.dia);
    ASSERT_FALSE(options.switch2old);
    takainv_nodes(n);
  } else {
    std::int32_t iflag = 0;
    ggsfct(0, n, sparse.ixvec1, sparse.xspars, sparse.ixvec2, sparse.ixsub, sparse.dia, iflag, 1e-8, false);
    ASSERT_EQ(iflag, 0);
    takaha_inverse(n);
  }

  // The design rows of the records, written from the test's data.
  std::vector<double> ages[3];
  for (const Animal& a : animals())
    if (a.id > 10)
      for (int t = 0; t < 3; ++t)
        if (a.y[t] != -99) ages[t].push_back(a.age);
  const std::vector<int> ids = animal_ids(1);
  std::map<int, Animal> by_id;
  for (const Animal& a : animals()) by_id[a.id] = a;
  auto design = [&](int id, int q) {
    const Animal& a = by_id.at(id);
    std::vector<std::pair<int, double>> d = {{mudmap.fx_start(1, q) + fixed_level(1, q, a.herd), 1.0},
                                             {mudmap.fx_start(2, q) + fixed_level(2, q, a.sex), 1.0},
                                             {mudmap.cv_start(1, q) + 1, a.age - mean_of(ages[q - 1])},
                                             {mudmap.rn_start(1) + 3 * (animal_level(1, id) - 1) + q, 1.0}};
    if (model.mean(q)) d.push_back({mmequations.neq_mean(q), 1.0});
    return d;
  };

  // wcwnw sized as the EM algorithm sizes it.
  std::int32_t b = 0;
  for (int q = 1; q <= numbers.nq; ++q) b += numbers.mxobs(q) * (numbers.nfr(q) + numbers.neff(q) + 1);
  const std::int32_t mobs = numbers.mobs;
  WcwnwBlock& w = wcwnw;
  w.nn.allocate(1, mobs);
  w.iadd.allocate(1, b, 1, mobs);
  w.jadd.allocate(1, b, 1, mobs);
  w.unity.allocate(1, b, 1, mobs);
  w.row.allocate(1, b, 1, mobs);
  w.wc.allocate(1, n);
  w.mmall.allocate(1, n);
  w.iiall.allocate(1, n);
  w.llall.allocate(1, n);
  w.cc.allocate(1, static_cast<std::int64_t>(b) * (b + 1) / 2);
  w.llcc.allocate(1, static_cast<std::int64_t>(b) * (b + 1) / 2);
  w.wcw.allocate(1, mobs, 1, mobs);

  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  int subjects = 0, multi = 0;
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    get_recdata(isubj, 52, 53);
    get_dvec_muv(0, datavecs.icombi);
    const std::int32_t nobs = datavecs.nobs;
    // Values already in place are added to.
    for (int i = 1; i <= mobs; ++i)
      for (int j = 1; j <= mobs; ++j) w.wcw(j, i) = 0.25 * (i + 2 * j);
    wcwnew();
    const int id = ids[static_cast<std::size_t>(datavecs.iraand(1, 1) - 1)];
    ++subjects;
    multi += nobs > 1;
    for (int i = 1; i <= nobs; ++i)
      for (int j = i; j <= nobs; ++j) {
        double want = 0;
        for (auto [ei, xi] : design(id, datavecs.ynq(i)))
          for (auto [ej, xj] : design(id, datavecs.ynq(j))) {
            if (orders.ieqnew(ei) == 0 || orders.ieqnew(ej) == 0) continue;
            want += xj * cinv(place.at(ej), place.at(ei)) * xi;
          }
        EXPECT_NEAR(w.wcw(j, i) - 0.25 * (i + 2 * j), want, 1e-10 * (1 + std::abs(want)))
            << "animal " << id << " records " << j << ", " << i;
      }
    // The upper triangle is left alone.
    for (int i = 1; i <= nobs; ++i)
      for (int j = 1; j < i; ++j) EXPECT_EQ(w.wcw(j, i), 0.25 * (i + 2 * j));
  }
  deall_recdata(52, 53);
  int recorded = 0;  // animals 11..50 with a record (animal 45 has none)
  for (const Animal& a : animals()) recorded += a.id > 10 && (a.y[0] != -99 || a.y[1] != -99 || a.y[2] != -99);
  EXPECT_EQ(subjects, recorded);
  EXPECT_GT(multi, 20);
  // Nothing of a subject stays marked for the next.
  for (std::int32_t e = 1; e <= n; ++e) {
    ASSERT_FALSE(w.llall(e));
    ASSERT_EQ(w.mmall(e), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, WcwNew, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Supernodal" : "ColumnWise"; });

}  // namespace
}  // namespace tarsil::testing
