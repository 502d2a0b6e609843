// The shrinkage of penalised starting matrices and the construction of the
// shrinkage target, with matrices whose correlations and eigenvalues are
// worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "../penalties/penalties_fixture.h"
#include "modes/bending/bending.h"
#include "scratch_dir.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/penalties.h"
#include "state/penfiles.h"

namespace tarsil::testing {

// The penalty routines' set-up: every state block at its start, a fresh
// working directory.
class BendingRoutines : public PenaltyRoutines {
 protected:
  // Residual and random effects of order 2 (half-stored columns of
  // model.cov); matrix 1 penalised.
  void two_matrices(const std::vector<double>& res, const std::vector<double>& g) {
    numbers.krand = 1;
    numbers.mfit = 2;
    model.kkfit.assign(0, 1, 2);
    model.diagonal.assign(0, 1, false);
    model.krandom.assign(0, 1, std::string("animal"));
    model.cov.allocate(1, 3, 0, 1);
    model.cov.fill(0.0);
    for (int i = 1; i <= 3; ++i) {
      model.cov(i, 0) = res[static_cast<std::size_t>(i - 1)];
      model.cov(i, 1) = g[static_cast<std::size_t>(i - 1)];
    }
    penalties.iirndpen.assign(0, 1, 0);
    penalties.iirndpen(1) = 1;
  }
};

TEST_F(BendingRoutines, StartingMatricesShrunk) {
  // Correlation 0.995: shrunk to 0.99, the variances kept. A correlation of
  // 0.98 (smallest eigenvalue 0.02) is left as it is, and no parameter
  // vector is rebuilt.
  two_matrices({1, 0, 1}, {4, 5.97, 9});
  bool changed = false;
  Outcome r = capture([&] { changed = rgstart_shrink(1); });
  ASSERT_FALSE(r.stopped) << r.stop;
  EXPECT_TRUE(changed);
  EXPECT_NE(r.out.find(" Matrix \"animal\" modified - shrinkage factor = 0.99497487437"), std::string::npos) << r.out;
  EXPECT_NEAR(model.cov(2, 1), 5.94, 1e-12);
  EXPECT_NEAR(model.cov(1, 1), 4.0, 1e-12);
  EXPECT_NEAR(model.cov(3, 1), 9.0, 1e-12);
  two_matrices({1, 0, 1}, {4, 5.88, 9});
  r = capture(check_rgstart);  // nothing changed: no parameter vector rebuilt
  EXPECT_FALSE(r.stopped) << r.stop;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(model.cov(2, 1), 5.88);
  // Variances of 1e-5 are valid.
  two_matrices({1, 0, 1}, {1e-5, 0.5e-5, 1e-5});
  r = capture([&] { changed = rgstart_shrink(1); });
  EXPECT_FALSE(r.stopped) << r.stop;
  EXPECT_FALSE(changed);
}

TEST_F(BendingRoutines, TargetBuiltAndWritten) {
  two_matrices({2, 0.5, 1}, {1, 0.5, 1});
  penalties.penchoice = "COVARM";
  Outcome r = capture(make_starget);
  ASSERT_FALSE(r.stopped) << r.stop;
  EXPECT_EQ(penalties.pentarget(1, 1), 3.0);
  EXPECT_EQ(penalties.pentarget(2, 1), 1.0);
  EXPECT_EQ(penalties.pentarget(2, 2), 2.0);
  EXPECT_NE(r.out.find("Phenotypic covariance matrix written to \"PenTargetMatrix\""), std::string::npos) << r.out;
  std::istringstream f(read_file("PenTargetMatrix"));
  std::vector<double> v;
  double x = 0.0;
  while (f >> x) v.push_back(x);
  EXPECT_EQ(v, (std::vector<double>{3, 1, 2}));
  // Correlations, and a file that was there is said to be replaced.
  penalties.penchoice = "CORREL";
  r = capture(make_starget);
  ASSERT_FALSE(r.stopped) << r.stop;
  EXPECT_NEAR(penalties.pentarget(2, 1), 1.0 / std::sqrt(6.0), 1e-15);
  EXPECT_NE(r.out.find("(the file there before is replaced)"), std::string::npos) << r.out;
  // Not positive definite: refused, the file left as it was.
  two_matrices({1, 1, 1}, {1, 1, 1});
  penalties.penchoice = "COVARM";
  r = capture(make_starget);
  EXPECT_REFUSAL(r, "Shrinkage target not positive definite!!!");
  std::istringstream g(read_file("PenTargetMatrix"));
  g >> x;
  EXPECT_EQ(x, 1.0);
}

}  // namespace tarsil::testing
