// The full-rank equations of a reduced-rank model for the parameter-
// expanded EM steps: numbering, recoding into recoded4.bin, the pattern of
// the row store and the data part X'R^-1X, X'R^-1Z, Z'R^-1Z and the
// right-hand side rebuilt by each value pass, against a dense reference
// formed in the test from the records it wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "covariances/covs2parvec.h"
#include "estimation/em/fullmodel/fullmodel.h"
#include "linalg/linkedlist.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/em/pxem/pxem.h"
#include "estimation/em/pxem/pxem_setup.h"
#include "likelihood_fixture.h"
#include "estimation/em/emsteps.h"
#include "linalg/qjroutines.h"
#include "state/densemme.h"
#include "state/means.h"
#include "state/options.h"
#include "state/px_lnklst.h"

namespace tarsil::testing {

namespace {

// Three traits, some missing; the genetic matrix fitted by its leading two
// principal components. residual: upper triangle by rows.
std::string pc_par(const std::string& residual = "3.0 0.8 0.4\n2.5 0.6\n2.0\n", bool incore = false,
                   bool means = false) {
  std::string columns = data_columns;
  if (incore) columns.replace(columns.find("d.dat"), 5, "d.dat COR");
  return columns + "ANALYSIS MUV PC 3\nMODEL EQ\nFIX herd\nFIX sex\n" + (means ? "MEAN\n" : "") +
         "RAN animal NRM\n"
         "TRAIT y1 1 -99\nTRAIT y2 2 -99\nTRAIT y3 3 -99\nEND MODEL\n"
         "VAR animal 3 2\n2.0 0.5 0.3\n1.5 0.2\n1.0\nVAR residual 3\n" +
         residual;
}

std::map<std::string, std::string> files() { return {{"d.dat", data_text(true)}, {"p.ped", ped_text(true)}}; }

// X'R^-1X, X'R^-1Z, Z'R^-1Z and X'/Z'R^-1y of the full-rank model,
// formed densely from the records the test wrote, for the residual
// covariance matrix r. Equation layout: herd and sex of trait 1, 2, 3
// (3 + 2 levels each), then 3 equations per animal level, then the means.
Reference dense_full(const Dense& r) {
  const int nlev = levels.rn_nlev(1, 1);
  int n = 15 + 3 * nlev;
  std::vector<int> mean_eq(3, 0);
  for (int t = 1; t <= 3; ++t)
    if (model.mean(t)) mean_eq[static_cast<std::size_t>(t - 1)] = ++n;
  Reference ref(n);
  for (const Animal& a : animals(true)) {
    if (a.id < 13) continue;
    std::vector<int> obs;
    for (int t = 0; t < 3; ++t)
      if (a.y[t] != -99) obs.push_back(t);
    std::vector<Reference::Record> recs;
    Dense ro(static_cast<int>(obs.size()));
    for (std::size_t i = 0; i < obs.size(); ++i) {
      const int t = obs[i];
      Reference::Record rec;
      rec.design.push_back({5 * t + (a.herd - 9), 1.0});
      rec.design.push_back({5 * t + 3 + a.sex, 1.0});
      rec.design.push_back({15 + 3 * (animal_level(1, a.id) - 1) + t + 1, 1.0});
      if (mean_eq[static_cast<std::size_t>(t)] > 0) rec.design.push_back({mean_eq[static_cast<std::size_t>(t)], 1.0});
      rec.y = options.ycenter ? a.y[t] - means.tr_xbar(t + 1) : a.y[t];
      recs.push_back(rec);
      for (std::size_t j = 0; j < obs.size(); ++j) ro(static_cast<int>(i), static_cast<int>(j)) = r(t, obs[j]);
    }
    if (!recs.empty()) ref.subject(recs, spd_inverse(ro));
  }
  return ref;
}

// Every element of the full-model matrix (through the element reader) and
// of its right-hand side against the reference.
void expect_full_equals(const Reference& want) {
  const int n = want.neqns();
  ASSERT_EQ(pxempc.nsrow2, n);
  const Dense& c = want.matrix();
  int bad = 0;
  for (int i = 1; i <= n; ++i) {
    for (int j = i; j <= n; ++j) {
      double got = -1.0;
      get_zhzelm(got, j, i);
      const double w = c(i - 1, j - 1);
      if (std::abs(got - w) > 1e-10 * (1.0 + std::abs(w)) && ++bad <= 10)
        ADD_FAILURE() << "element (" << i << ", " << j << "): " << got << ", dense " << w;
    }
    const double w = c(i - 1, n);
    if (std::abs(px_lnklst.zrhs(i) - w) > 1e-10 * (1.0 + std::abs(w)) && ++bad <= 10)
      ADD_FAILURE() << "right-hand side " << i << ": " << px_lnklst.zrhs(i) << ", dense " << w;
  }
  EXPECT_EQ(bad, 0);
}

Dense residual_matrix() {
  Dense r(3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) r(i - 1, j - 1) = model.cov(ihmssf(i, j, 3), 0);
  return r;
}

std::string log_text() {
  std::ifstream in("TARSIL.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Store {
  bool dense, incore, means;
};

class PxemFull : public Likelihood, public ::testing::WithParamInterface<Store> {
 protected:
  void TearDown() override {
    options.principal = false;
    options.dense_mme = false;
    px_lnklst = PxLnklstBlock{};
    densemme.zhzfull.deallocate();
    densemme.zhzdia.deallocate();
    Likelihood::TearDown();
  }
  // The set-up of the full model, in the row store or densely.
  static Outcome full_setup(bool dense) {
    options.dense_mme = dense;
    const Outcome out = capture([] {
      pxem_setup();
      alloc_resids();
    });
    options.dense_mme = false;
    return out;
  }
  static Outcome value_pass() {
    return capture([] { px_mmm_data(true, true); });
  }
};

}  // namespace

// The full model's numbering and recoding, then two value passes: each
// rebuilds the data part of the full-rank equations (not twice its values)
// from recoded4.bin, for the covariance matrices of the moment, in the row
// store and in the dense store alike.
TEST_P(PxemFull, ValuePassesBuildTheDataPartOfTheFullModel) {
  const bool dense = GetParam().dense, incore = GetParam().incore;
  set_up(pc_par("3.0 0.8 0.4\n2.5 0.6\n2.0\n", incore, GetParam().means), files());
  for (int t = 1; t <= 3; ++t) ASSERT_EQ(model.mean(t), GetParam().means);
  ASSERT_TRUE(options.principal);
  ASSERT_EQ(options.dat_incore, incore);
  ASSERT_EQ(model.krfit(1), 2);
  std::filesystem::remove("TARSIL.log");
  const Outcome s = full_setup(dense);
  ASSERT_FALSE(s.stopped) << s.stop << s.out;
  // The animal effect takes three equations per level in the full model,
  // two in the ordinary equations.
  EXPECT_EQ(pxempc.rn_start2(1), 15);
  EXPECT_EQ(pxempc.meff2, pxempc.neff2(1));
  EXPECT_EQ(std::filesystem::exists("recoded4.bin"), !incore);
  const std::string log = log_text();
  EXPECT_NE(log.find("Start set-up steps for PX-EM"), std::string::npos) << log;
  EXPECT_NE(log.find("Set-up steps for PX-EM completed"), std::string::npos) << log;
  EXPECT_EQ(px_lnklst.dense_mme2, dense);
  if (!dense) {
    // Compressed rows cut to their length; the animals' levels are linked
    // only within a level (one subject per animal).
    EXPECT_EQ(px_lnklst.jfirst(pxempc.nsrow2 + 1), px_lnklst.nrczhz + 1);
    EXPECT_EQ(px_lnklst.jvcol.size(), px_lnklst.nrczhz);
    EXPECT_FALSE(px_lnklst.jnext.allocated());
  }
  const Reference want = dense_full(residual_matrix());
  for (int pass = 1; pass <= 2; ++pass) {
    const Outcome v = value_pass();
    ASSERT_FALSE(v.stopped) << v.stop << v.out;
    SCOPED_TRACE("pass " + std::to_string(pass));
    expect_full_equals(want);
  }
  EXPECT_FALSE(weightedanal.scale2);
}

INSTANTIATE_TEST_SUITE_P(Stores, PxemFull,
                         ::testing::Values(Store{false, false, false}, Store{true, false, false},
                                           Store{false, true, false}, Store{false, false, true}),
                         [](const ::testing::TestParamInfo<Store>& i) {
                           return std::string(i.param.dense ? "Dense" : "RowLists") + (i.param.incore ? "InCore" : "") +
                                  (i.param.means ? "WithMeans" : "");
                         });

// A residual covariance that is zero when the pattern is found and not
// zero later (a free parameter that passes through zero): animals with
// records of traits 1 and 2 only have a diagonal residual inverse at the
// set-up, yet the positions linking their two equations are in the
// pattern, and the value pass at the new covariance equals the dense
// reference. (A covariance that starts at zero is held there for good.)
TEST_F(PxemFull, ZeroResidualCovarianceAtSetUpKeepsCrossTraitPositions) {
  set_up(pc_par(), files());
  ASSERT_TRUE(base::same_text(estimates.para_form(0), "Original"));
  ASSERT_EQ(estimates.parvec(2), 0.8);  // the residual covariance of traits 1 and 2
  Dense r = residual_matrix();
  estimates.parvec(2) = r(0, 1) = r(1, 0) = 0.0;
  const Outcome s = full_setup(false);
  ASSERT_FALSE(s.stopped) << s.stop << s.out;
  for (double r12 : {0.0, 0.8, -0.5}) {
    estimates.parvec(2) = r(0, 1) = r(1, 0) = r12;
    const Outcome v = value_pass();
    ASSERT_FALSE(v.stopped) << v.stop << v.out;
    SCOPED_TRACE("covariance " + std::to_string(r12));
    expect_full_equals(dense_full(r));
  }
}

// A value pass at residual parameters that give no valid residual matrix
// (a covariance larger than the variances allow) stops with a message: the
// inverses held are those of another point.
TEST_F(PxemFull, InvalidResidualMatrixStopsTheValuePass) {
  set_up(pc_par(), files());
  const Outcome s = full_setup(false);
  ASSERT_FALSE(s.stopped) << s.stop << s.out;
  ASSERT_EQ(estimates.parvec(2), 0.8);
  estimates.parvec(2) = 5.0;
  const Outcome v = value_pass();
  EXPECT_TRUE(v.stopped);
  EXPECT_NE(v.out.find("PX-EM: Invalid residual covariance matrix"), std::string::npos) << v.out;
}

// Only the random effect of a single-effect model: its flag is set, and
// the recoding finds no subject with two of its levels.
TEST_F(PxemFull, NoAcrossFlags) {
  set_up(pc_par(), files());
  const Outcome s = full_setup(false);
  ASSERT_FALSE(s.stopped) << s.stop << s.out;
  const Outcome n = capture([] { set_noacross2(); });
  ASSERT_FALSE(n.stopped) << n.stop;
  EXPECT_TRUE(pxempc.noacross(1));
  EXPECT_TRUE(pxempc.noacross_full(1));
}

// With the run only solving for the effects, the set-up changes nothing
// and writes nothing.
TEST_F(PxemFull, BlupOnlyRunsNoSetUp) {
  set_up(pc_par(), files());
  std::filesystem::remove("TARSIL.log");
  std::filesystem::remove("recoded4.bin");
  options.bluponly = true;
  const Outcome s = capture([] { pxem_setup(); });
  options.bluponly = false;
  ASSERT_FALSE(s.stopped) << s.stop;
  EXPECT_FALSE(std::filesystem::exists("recoded4.bin"));
  EXPECT_EQ(log_text(), "");
  EXPECT_FALSE(px_lnklst.zdia.allocated());
}

// The row lists of the second store: elements placed in any order come out
// of the compression in ascending columns per row, each pair once; the
// look-up finds them; a store without a free slot stops the placing.
class PxLnkloc : public ScratchDirTest {};

TEST_F(PxLnkloc, PlacesLooksUpAndRefusesBeyondItsSlots) {
  px_lnklst = PxLnklstBlock{};
  px_lnklst.jfirst.assign(1, 5, 0);
  px_lnklst.jvcol.assign(1, 5, 0);
  px_lnklst.jnext.assign(1, 5, 0);
  const int pairs[][2] = {{4, 3}, {1, 4}, {4, 2}, {3, 4}, {2, 3}, {4, 2}};
  std::vector<int> placed;
  for (const auto& p : pairs) placed.push_back(lnkloc(p[0], p[1], false));
  EXPECT_EQ(placed, (std::vector<int>{1, 2, 3, 1, 4, 3}));
  EXPECT_EQ(px_lnklst.nrczhz, 4);
  sort_lnklst(4, 5, px_lnklst.jfirst, px_lnklst.jnext, px_lnklst.jvcol);
  const std::vector<int> starts = {1, 1, 1, 2, 5};
  for (int r = 1; r <= 5; ++r) EXPECT_EQ(px_lnklst.jfirst(r), starts[static_cast<std::size_t>(r - 1)]) << r;
  const std::vector<int> cols = {2, 1, 2, 3};
  for (int p = 1; p <= 4; ++p) EXPECT_EQ(px_lnklst.jvcol(p), cols[static_cast<std::size_t>(p - 1)]) << p;
  EXPECT_EQ(lnkloc(2, 4, true), 3);
  EXPECT_EQ(lnkloc(1, 3, true), 0);
  EXPECT_EQ(lnkloc(1, 2, true), 0);
  Outcome r = capture([] { lnkloc(0, 2, true); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.stop.rfind("lnkloc row/col no", 0), 0u) << r.stop;
  // Two slots: the third element has none.
  px_lnklst = PxLnklstBlock{};
  px_lnklst.jfirst.assign(1, 4, 0);
  px_lnklst.jvcol.assign(1, 2, 0);
  px_lnklst.jnext.assign(1, 2, 0);
  r = capture([] {
    lnkloc(2, 1, false);
    lnkloc(3, 1, false);
    lnkloc(3, 2, false);
  });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.out.find("\"lnkloc\" : dimensions exceeded !!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("... current limit is 2"), std::string::npos) << r.out;
  px_lnklst = PxLnklstBlock{};
}

}  // namespace tarsil::testing
